// The COM port settings dialog (comport_form.h). The rules shared with the command line (the
// stop-bit rule, the timeout range, the COM number range, encryption's minimum timeout, marking a
// changed port) are the core's (portedit.h).
#include "manager/comport_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstring>

#include "manager/core/portedit.h"
#include "manager/core/texts.h"
#include "manager/formutil.h"

namespace {

// The object name is set from a Latin-1 C string, so each widget can be found by its name.
QCheckBox* Check(QWidget* parent, const char* name, const QString& text) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(QString::fromLatin1(name));
  return box;
}

QComboBox* Combo(QWidget* parent, const char* name, const QStringList& items) {
  auto* box = new QComboBox(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->addItems(items);
  return box;
}

QLabel* Note(QWidget* parent, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

// The MAC as the masked edit shows it: six pairs separated by colons.
QString WithColons(const char* mac) {
  QString digits = QString::fromLatin1(mac);
  QStringList pairs;
  for (int i = 0; i < digits.size(); i += 2) pairs << digits.mid(i, 2);
  return pairs.join(QLatin1Char(':'));
}

}  // namespace

// Builds four tabs, each with its own "apply to all selected ports" box, plus the OK, Cancel and
// Help buttons. FormCreate runs last because it hides widgets that must already exist.
TFComSet::TFComSet(TDsList& model, QWidget* parent) : QDialog(parent), model_(model) {
  setObjectName(QStringLiteral("FComSet"));
  setWindowTitle(QStringLiteral("COM Port Setting"));

  m_sel_port = new QLabel(this);
  m_sel_port->setObjectName(QStringLiteral("m_sel_port"));
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(QStringLiteral("Port Number: "), this));
  top->addWidget(m_sel_port, 1);

  m_pages = new QTabWidget(this);
  m_pages->setObjectName(QStringLiteral("m_pages"));

  auto* basic = new QWidget;
  m_com_auto = Check(basic, "m_com_auto", QStringLiteral("Auto Enumerating COM Number for Selected Ports."));
  // Left empty here; FillComNumbers refills it each time a port is loaded.
  m_com_num = Combo(basic, "m_com_num", {});
  auto* basicForm = new QFormLayout;
  basicForm->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  basicForm->addRow(QStringLiteral("COM Number"), m_com_num);
  auto* basicPage = new QVBoxLayout(basic);
  basicPage->addWidget(m_com_auto);
  basicPage->addLayout(basicForm);
  basicPage->addStretch();
  m_pages->addTab(basic, QStringLiteral("Basic Settings"));

  auto* advanced = new QWidget;
  m_adv_auto = Check(advanced, "m_adv_auto", QStringLiteral("Apply All Selected Ports"));
  // The item order is the stored value: txMode and fifo are used directly as item indexes.
  m_tx_mode = Combo(advanced, "m_tx_mode", {MgrQText(102), MgrQText(103)});
  m_fifo = Combo(advanced, "m_fifo", {MgrQText(105), MgrQText(106)});
  m_net_tout = new QLineEdit(advanced);
  m_net_tout->setObjectName(QStringLiteral("m_net_tout"));
  // Five characters are enough for the largest allowed timeout, 20000.
  m_net_tout->setMaxLength(5);
  m_net_tout->setMaximumWidth(80);
  auto* timeoutRow = new QHBoxLayout;
  timeoutRow->addWidget(m_net_tout);
  timeoutRow->addWidget(new QLabel(QStringLiteral("ms (500 - 20000)"), advanced));
  timeoutRow->addStretch();
  m_reconnection = Check(advanced, "m_reconnection", QStringLiteral("Auto Network Re-Connection"));
  m_return_err = Check(advanced, "m_return_err", QStringLiteral("Return error if network is unavailable"));
  m_fast_flush = Check(advanced, "m_fast_flush", QStringLiteral("Fast Flush (Only flush local buffer)"));
  chk_autoip = Check(advanced, "chk_autoip", QStringLiteral("Enable Auto IP Report"));
  msk_mac_addr = new QLineEdit(advanced);
  msk_mac_addr->setObjectName(QStringLiteral("msk_mac_addr"));
  // The mask takes six pairs of letters or digits, with "_" for blanks.
  msk_mac_addr->setInputMask(QStringLiteral("nn:nn:nn:nn:nn:nn;_"));
  QFont courier(QStringLiteral("Courier New"));
  courier.setStyleHint(QFont::Monospace);
  msk_mac_addr->setFont(courier);
  // Wide enough for a full MAC in the monospace font, plus 16 pixels.
  msk_mac_addr->setFixedWidth(QFontMetrics(courier).horizontalAdvance(QStringLiteral("00:00:00:00:00:00")) + 16);
  lbl_mac_addr = new QLabel(QStringLiteral("MAC Address"), advanced);
  lbl_mac_addr->setObjectName(QStringLiteral("lbl_mac_addr"));
  lbl_mac_addr->setBuddy(msk_mac_addr);
  auto* advancedForm = new QFormLayout;
  advancedForm->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  advancedForm->addRow(QStringLiteral("Tx Mode"), m_tx_mode);
  advancedForm->addRow(QStringLiteral("FIFO"), m_fifo);
  advancedForm->addRow(QStringLiteral("Network Timeout"), timeoutRow);
  advancedForm->addRow(m_reconnection);
  advancedForm->addRow(m_return_err);
  advancedForm->addRow(m_fast_flush);
  advancedForm->addRow(chk_autoip);
  advancedForm->addRow(lbl_mac_addr, msk_mac_addr);
  auto* advancedPage = new QVBoxLayout(advanced);
  advancedPage->addWidget(m_adv_auto);
  advancedPage->addLayout(advancedForm);
  advancedPage->addWidget(Note(advanced, QStringLiteral("The FIFO settings will overwrite the firmware setting .")));
  advancedPage->addStretch();
  m_pages->addTab(advanced, QStringLiteral("Advanced Settings"));

  auto* serial = new QWidget;
  m_ser_auto = Check(serial, "m_ser_auto", QStringLiteral("Apply All Selected Ports"));
  QStringList bauds;
  // The items follow kBaudTable, so the selected index is stored as baudIndex.
  for (uint32_t baud : kBaudTable) bauds << QString::number(baud);
  m_baud_box = Combo(serial, "m_baud_box", bauds);
  // The orders of the parity, data bits, stop bits and flow control items are the stored values;
  // for example, data bits index 0 means 5 bits.
  m_parity_box = Combo(serial, "m_parity_box",
                       {QStringLiteral("None"), QStringLiteral("Odd"), QStringLiteral("Even"), QStringLiteral("Mark"),
                        QStringLiteral("Space")});
  m_databits_box = Combo(serial, "m_databits_box",
                         {QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"), QStringLiteral("8")});
  m_stopbits_box = Combo(serial, "m_stopbits_box", {QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("2")});
  m_flowctl_box = Combo(serial, "m_flowctl_box",
                        {QStringLiteral("None"), QStringLiteral("RTS/CTS"), QStringLiteral("XON/XOFF")});
  auto* serialForm = new QFormLayout;
  serialForm->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  serialForm->addRow(QStringLiteral("Baud Rate"), m_baud_box);
  serialForm->addRow(QStringLiteral("Parity"), m_parity_box);
  serialForm->addRow(QStringLiteral("Data Bits"), m_databits_box);
  serialForm->addRow(QStringLiteral("Stop Bits"), m_stopbits_box);
  serialForm->addRow(QStringLiteral("Flow Control"), m_flowctl_box);
  auto* serialPage = new QVBoxLayout(serial);
  serialPage->addWidget(m_ser_auto);
  serialPage->addLayout(serialForm);
  serialPage->addWidget(Note(serial, QStringLiteral("(*These options will be saved on registry and used on few "
                                                    "applications such as serial printer driver. In general case "
                                                    "you can ignore these settings.)")));
  serialPage->addStretch();
  m_pages->addTab(serial, QStringLiteral("Serial Parameters"));

  m_page_security = new QWidget;
  m_secure_auto = Check(m_page_security, "m_secure_auto", QStringLiteral("Apply All Selected Ports"));
  m_enable_secure = Check(m_page_security, "m_enable_secure", QStringLiteral("Enable Data Encryption"));
  m_keep_conn = Check(m_page_security, "m_keep_conn", QStringLiteral("Keep connection"));
  auto* securityPage = new QVBoxLayout(m_page_security);
  securityPage->addWidget(m_secure_auto);
  securityPage->addWidget(m_enable_secure);
  securityPage->addWidget(m_keep_conn);
  securityPage->addWidget(
      Note(m_page_security, QStringLiteral("In Reverse Pipelink mode, \"Keep connection\" is not supported.")));
  securityPage->addStretch();
  m_pages->addTab(m_page_security, QStringLiteral("Security"));

  m_ok = new QPushButton(QStringLiteral("OK"), this);
  m_ok->setObjectName(QStringLiteral("m_ok"));
  m_ok->setDefault(true);
  m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
  m_cancel->setObjectName(QStringLiteral("m_cancel"));
  m_help = new QPushButton(QStringLiteral("Help"), this);
  m_help->setObjectName(QStringLiteral("m_help"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_help);
  buttons->addStretch();
  buttons->addWidget(m_ok);
  buttons->addWidget(m_cancel);

  auto* main = new QVBoxLayout(this);
  main->addLayout(top);
  main->addWidget(m_pages, 1);
  main->addLayout(buttons);
  resize(520, 420);

  connect(m_ok, &QPushButton::clicked, this, &TFComSet::m_okClick);
  // Cancel closes the dialog directly, while OK must pass the checks in m_okClick.
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_help, &QPushButton::clicked, this, &TFComSet::m_helpClick);
  connect(m_enable_secure, &QCheckBox::clicked, this, &TFComSet::m_enable_secureClick);
  connect(chk_autoip, &QCheckBox::clicked, this, &TFComSet::chk_autoipClick);
  FormCreate();
}

bool TFComSet::OldWindows() const {
  return model_.osClass() == kOsWin9x || model_.osClass() == kOsWinNT4;
}

// Always opens on the first tab. On Win9x and NT4 the security tab and the Auto IP widgets are
// hidden as well.
void TFComSet::FormCreate() {
  m_pages->setCurrentIndex(0);
  if (!OldWindows()) return;
  m_pages->setTabVisible(m_pages->indexOf(m_page_security), false);
  chk_autoip->hide();
  lbl_mac_addr->hide();
  msk_mac_addr->hide();
}

// One item per COM index below the port limit. The port's own number is marked, and a number in
// use is marked instead of being marked as assigned.
void TFComSet::FillComNumbers(const COMINFO& port) {
  m_com_num->clear();
  QStringList items;
  for (uint32_t index = 0; index < model_.portLimit(); ++index) {
    QString text = MgrQText(100) + QString::number(index + 1);
    if (index == port.comIndex) text += QStringLiteral(" (%1)").arg(MgrQText(108));
    if (model_.IsComInUse(index)) {
      text += QStringLiteral(" (%1)").arg(MgrQText(109));
    } else if (model_.IsComAssigned(index)) {
      text += QStringLiteral(" (%1)").arg(MgrQText(110));
    }
    items << text;
  }
  m_com_num->addItems(items);
  m_com_num->setCurrentIndex(port.comIndex);
}

// Loads the first selected row into the dialog and remembers the first row and the count for
// m_okClick.
void TFComSet::load_port_settings(uint32_t firstRow, uint32_t count) {
  firstRow_ = firstRow;
  count_ = count;
  const COMINFO& port = *model_.RecordOfRow(firstRow);
  reverse_ = port.isReverse == 1;
  FillComNumbers(port);
  m_tx_mode->setCurrentIndex(port.txMode);
  m_fifo->setCurrentIndex(port.fifo);
  m_baud_box->setCurrentIndex(static_cast<int>(port.baudIndex));
  m_parity_box->setCurrentIndex(static_cast<int>(port.parity));
  m_databits_box->setCurrentIndex(static_cast<int>(port.dataBits));
  uint32_t stopBits = port.stopBits;
  // The stop bits are adjusted to the data bits before they are shown, so the dialog never shows a
  // combination the rule forbids.
  StopBitRule(port.dataBits, &stopBits);
  m_stopbits_box->setCurrentIndex(static_cast<int>(stopBits));
  m_flowctl_box->setCurrentIndex(static_cast<int>(port.flowControl));

  // The apply-all boxes are usable and checked only when two or more ports are selected; with one
  // port they are off and disabled.
  bool several = count >= 2;
  for (QCheckBox* box : {m_com_auto, m_adv_auto, m_ser_auto, m_secure_auto}) {
    box->setEnabled(several);
    box->setChecked(several);
  }
  m_fast_flush->setChecked(port.fastFlush == 1);
  m_sel_port->setText(QString::number(count) + QLatin1Char(' ') + MgrQText(207));

  // Auto IP counts as on only when the stored MAC has exactly 12 characters.
  bool reports = strlen(port.macAddress) == 12;
  chk_autoip->setChecked(reports);
  lbl_mac_addr->setEnabled(reports);
  msk_mac_addr->setEnabled(reports);
  msk_mac_addr->setText(reports ? WithColons(port.macAddress) : QString());

  m_net_tout->setText(QString::number(port.netTimeout));
  m_reconnection->setChecked(port.sessionRecovery != 0);
  m_return_err->setChecked(port.returnError != 0);
  m_enable_secure->setChecked(port.enableSecure != 0);
  m_keep_conn->setChecked(port.keepSecureConn != 0);
  // Encryption can be changed only on OS classes above NT4, and "Keep connection" follows the
  // encryption box.
  m_enable_secure->setEnabled(model_.osClass() > kOsWinNT4);
  m_keep_conn->setEnabled(m_enable_secure->isChecked());
  // A reverse port never offers "Keep connection" or Auto IP, whatever the stored values are.
  if (reverse_) {
    m_keep_conn->setEnabled(false);
    chk_autoip->setEnabled(false);
    lbl_mac_addr->setEnabled(false);
    msk_mac_addr->setEnabled(false);
  }
}

// The same rule as in load_port_settings: a reverse port keeps "Keep connection" disabled.
void TFComSet::m_enable_secureClick() { m_keep_conn->setEnabled(!reverse_ && m_enable_secure->isChecked()); }

void TFComSet::chk_autoipClick() {
  bool on = chk_autoip->isChecked();
  lbl_mac_addr->setEnabled(on);
  msk_mac_addr->setEnabled(on);
  // Unchecking clears the MAC, so checking the box again starts from an empty field.
  if (!on) msk_mac_addr->clear();
}

void TFComSet::m_helpClick() { OpenHelpPage("aerdrvmgr_com_set.htm"); }

void TFComSet::m_okClick() {
  bool ok = false;
  // Anything that is not a base-10 integer in range keeps the dialog open with error 227.
  int timeout = m_net_tout->text().toInt(&ok, 10);
  if (!ok || timeout < kMinNetTimeout || timeout > kMaxNetTimeout) {
    ShowText(this, MsgKind::kError, 227);
    return;
  }
  // This is not a refusal: a timeout below the encryption minimum is raised to it and the dialog
  // goes on, so the raised value is what gets stored.
  if (m_enable_secure->isChecked() && timeout < static_cast<int>(kSecureTimeout)) {
    ShowMessage(this, MsgKind::kInformation, QString::asprintf(MgrText(229), static_cast<int>(kSecureTimeout)));
    m_net_tout->setText(QString::number(kSecureTimeout));
  }
  // A MAC the Auto IP report cannot use is refused as the add dialog and the command line do.
  if (chk_autoip->isChecked() && chk_autoip->isEnabled() && !OldWindows() &&
      MacDigits(msk_mac_addr->text().remove(QLatin1Char(':')).toStdString()).empty()) {
    ShowText(this, MsgKind::kError, 236);
    // Switches to the Advanced Settings tab, where the MAC field is.
    m_pages->setCurrentIndex(1);
    msk_mac_addr->setFocus();
    return;
  }
  // With auto-numbering, every selected port must get a number starting at the chosen one; if they
  // do not all fit, error 203 is shown.
  if (m_com_auto->isChecked() && !ComNumbersFit(model_, static_cast<uint32_t>(m_com_num->currentIndex()), count_)) {
    ShowText(this, MsgKind::kError, 203);
    return;
  }
  accept();
}

// k is the row's position among the selected rows. Row 0 always takes every tab's values, while
// later rows take only the tabs whose apply-all box is checked.
void TFComSet::store_port_settings(uint32_t row, uint32_t k) {
  COMINFO edited = *model_.RecordOfRow(row);
  bool reverse = edited.isReverse == 1;
  if (k == 0 || m_com_auto->isChecked())
    edited.comIndex = static_cast<uint16_t>(m_com_num->currentIndex() + static_cast<int>(k));
  if (k == 0 || m_adv_auto->isChecked()) {
    edited.txMode = static_cast<uint8_t>(m_tx_mode->currentIndex());
    edited.fifo = static_cast<uint8_t>(m_fifo->currentIndex());
    edited.netTimeout = m_net_tout->text().toUInt();
    edited.sessionRecovery = m_reconnection->isChecked() ? 1 : 0;
    edited.returnError = m_return_err->isChecked() ? 1 : 0;
    edited.fastFlush = m_fast_flush->isChecked() ? 1 : 0;
    // A reverse port keeps its stored MAC. Otherwise the MAC is stored without colons and in lower
    // case, or empty when Auto IP is off.
    if (!reverse) {
      QString mac = chk_autoip->isChecked() ? msk_mac_addr->text().remove(QLatin1Char(':')).toLower() : QString();
      CopyText(edited.macAddress, mac.toLatin1().constData());
    }
  }
  if (k == 0 || m_ser_auto->isChecked()) {
    edited.baudIndex = static_cast<uint32_t>(m_baud_box->currentIndex());
    edited.parity = static_cast<uint32_t>(m_parity_box->currentIndex());
    edited.dataBits = static_cast<uint32_t>(m_databits_box->currentIndex());
    edited.stopBits = static_cast<uint32_t>(m_stopbits_box->currentIndex());
    edited.flowControl = static_cast<uint32_t>(m_flowctl_box->currentIndex());
    // The rule is applied again to the stored values, so a later row gets stop bits that are valid
    // for the data bits it now has.
    StopBitRule(edited.dataBits, &edited.stopBits);
  }
  if (k == 0 || m_secure_auto->isChecked()) {
    SetSecurity(&edited, m_enable_secure->isChecked());
    // A reverse port's keepSecureConn is left as it was.
    if (!reverse) edited.keepSecureConn = m_keep_conn->isChecked() ? 1 : 0;
  }
  // All changes reach the model only through CommitPortEdit, which takes the whole edited copy.
  CommitPortEdit(model_, row, edited);
}
