/*
 * Lets the user change the two ports on which reverse connections are listened for. The
 * constructor reads the stored ports into the model and keeps them as originals, the show event
 * puts them in the fields, and the accept button validates, confirms, probes and stores them. A
 * port is probed only when it differs from its original, by opening and at once closing a
 * listening socket on it.
 */
#include "manager/reverse_form.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "manager/core/apply.h"
#include "manager/core/regstore.h"
#include "manager/core/texts.h"
#include "manager/formutil.h"

TFormReverse::TFormReverse(TDsList& model, QWidget* parent) : QDialog(parent), model_(model) {
  setObjectName(QStringLiteral("FormReverse"));
  setWindowTitle(tr("Reverse Pipelink Settings"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);

  auto* group = new QGroupBox(tr("Settings"), this);
  auto* note = new QLabel(tr("Please CLOSE all Reverse Pipelink ports before modifing the value. Otherwise, the "
                             "setting will not be applied."),
                          group);
  note->setWordWrap(true);
  m_label_data = new QLabel(tr("Listening Data Port"), group);
  m_label_cmd = new QLabel(tr("Listening Command Port"), group);
  m_rev_dataport = new QLineEdit(group);
  m_rev_dataport->setObjectName(QStringLiteral("m_rev_dataport"));
  m_rev_cmdport = new QLineEdit(group);
  m_rev_cmdport->setObjectName(QStringLiteral("m_rev_cmdport"));
  for (QLineEdit* field : {m_rev_dataport, m_rev_cmdport}) field->setMaximumWidth(90);
  m_label_data->setBuddy(m_rev_dataport);
  m_label_cmd->setBuddy(m_rev_cmdport);

  auto* grid = new QGridLayout(group);
  grid->addWidget(note, 0, 0, 1, 3);
  grid->addWidget(m_label_data, 1, 0);
  grid->addWidget(m_rev_dataport, 1, 1);
  grid->addWidget(new QLabel(tr("(default:63950)"), group), 1, 2);
  grid->addWidget(m_label_cmd, 2, 0);
  grid->addWidget(m_rev_cmdport, 2, 1);
  grid->addWidget(new QLabel(tr("(default:63966)"), group), 2, 2);
  grid->setColumnStretch(2, 1);

  auto* buttons = new QDialogButtonBox(this);
  m_ok = buttons->addButton(tr("Apply the Settings"), QDialogButtonBox::AcceptRole);
  m_ok->setObjectName(QStringLiteral("m_ok"));
  m_ok->setDefault(true);
  m_cancel = buttons->addButton(QDialogButtonBox::Cancel);
  m_cancel->setObjectName(QStringLiteral("m_cancel"));
  connect(m_ok, &QPushButton::clicked, this, &TFormReverse::m_okClick);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addWidget(buttons);
  setMinimumWidth(420);

  // Read once per dialog; origDataPort and origCmdPort are what the edits are compared with, so
  // unchanged ports are never probed.
  ReadReverseListeners(model_.osClass(), &model_.reverseDataPort, &model_.reverseCmdPort);
  origDataPort = model_.reverseDataPort;
  origCmdPort = model_.reverseCmdPort;
}

void TFormReverse::showEvent(QShowEvent* event) {
  // Every show resets the fields to the originals, discarding text left from an earlier show.
  m_rev_dataport->setText(QString::number(origDataPort));
  m_rev_cmdport->setText(QString::number(origCmdPort));
  QDialog::showEvent(event);
}

int TFormReverse::check_listen_port(long port) {
  // Binds every local address on the port and listens; 0 means both worked. A socket that cannot
  // be created also returns -1, the same as a busy port. The socket is closed before returning, so
  // the port is not held.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(s, SOMAXCONN) == 0;
  ::close(s);
  return free ? 0 : -1;
}

bool TFormReverse::ReadPort(QLineEdit* field, int64_t* port) {
  if (!FieldToInt(field, port)) return false;
  // Ports below 1024 or above 65535 show message 238 and focus the field; e.g. 80 is refused. A
  // field that FieldToInt rejects returns false without that message here.
  if (*port >= 1024 && *port <= 65535) return true;
  ShowText(this, MsgKind::kError, 238);
  field->setFocus();
  return false;
}

void TFormReverse::m_okClick() {
  int64_t data, cmd;
  // The data field is checked first, and the first bad field stops the checks.
  if (!ReadPort(m_rev_dataport, &data) || !ReadPort(m_rev_cmdport, &cmd)) return;
  // Unchanged values close the dialog as rejected after warning 211, as does declining the
  // confirmation below.
  if (data == origDataPort && cmd == origCmdPort) {
    ShowText(this, MsgKind::kWarning, 211);
    reject();
    return;
  }
  if (ShowText(this, MsgKind::kInformation, 240, MsgButtons::kYesNo) != MsgAnswer::kYes) {
    reject();
    return;
  }
  const struct {
    int64_t port;
    uint32_t orig;
    QLabel* label;
    QLineEdit* field;
  } checks[] = {{data, origDataPort, m_label_data, m_rev_dataport}, {cmd, origCmdPort, m_label_cmd, m_rev_cmdport}};
  // Each changed port is probed in turn; a busy one shows message 239 with "%s" replaced by its
  // label, e.g. "Listening Data Port", and keeps the dialog open.
  for (const auto& check : checks)
    if (check.port != check.orig && check_listen_port(static_cast<long>(check.port)) != 0) {
      ShowMessage(this, MsgKind::kError, QString::fromLatin1(MgrText(239)).replace(QLatin1String("%s"), check.label->text()));
      check.field->setFocus();
      return;
    }
  // The model takes the new ports before the write, and the service is notified with 130 only
  // after a successful write.
  model_.reverseDataPort = static_cast<uint32_t>(data);
  model_.reverseCmdPort = static_cast<uint32_t>(cmd);
  // The key belongs to the installed driver and is never created here: without it nothing was
  // stored, and saying so beats a dialog that pretends it was.
  if (!WriteReverseListeners(model_.osClass(), model_.reverseDataPort, model_.reverseCmdPort)) {
    ShowMessage(this, MsgKind::kError, tr("The settings could not be stored: the driver's parameters are missing."));
    reject();
    return;
  }
  NotifyService(130);
  accept();
}
