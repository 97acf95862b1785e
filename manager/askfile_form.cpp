/*
 * Builds the export/import file dialog: a group with a read-only name field and a Browse button,
 * and an OK/Cancel box wired to accept and reject. The caller sets saveMode and iniFilter before
 * showing it and reads fileName() after exec. showEvent enables OK only once a name exists.
 * m_browseClick asks ChooseFile for a path and, with iniFilter, forces the extension .ini. It then
 * keeps the full path in fileName_, shows a shortened copy with the full path as tooltip, and
 * enables OK.
 */
#include "manager/askfile_form.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "manager/formutil.h"

namespace {
// The width the chosen name is shortened to.
constexpr int kNameWidth = 241;
}  // namespace

TFAskFileForm::TFAskFileForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FAskFileForm"));
  setWindowTitle(tr("Select File"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);

  auto* group = new QGroupBox(tr("Select File"), this);
  auto* label = new QLabel(tr("File Name:"), group);
  m_file_name = new QLineEdit(group);
  m_file_name->setObjectName(QStringLiteral("m_file_name"));
  m_file_name->setReadOnly(true);
  m_file_name->setMinimumWidth(kNameWidth + 12);
  m_browse = new QPushButton(tr("Browse"), group);
  m_browse->setObjectName(QStringLiteral("m_browse"));
  auto* row = new QHBoxLayout(group);
  row->addWidget(label);
  row->addWidget(m_file_name, 1);
  row->addWidget(m_browse);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  m_ok = buttons->button(QDialogButtonBox::Ok);
  m_ok->setObjectName(QStringLiteral("m_ok"));
  m_cancel = buttons->button(QDialogButtonBox::Cancel);
  m_cancel->setObjectName(QStringLiteral("m_cancel"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(m_browse, &QPushButton::clicked, this, &TFAskFileForm::m_browseClick);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addWidget(buttons);
}

void TFAskFileForm::showEvent(QShowEvent* event) {
  // Evaluated on every show, so a dialog shown again keeps OK enabled when an earlier Browse
  // already chose a name.
  m_ok->setEnabled(!fileName_.isEmpty());
  QDialog::showEvent(event);
}

void TFAskFileForm::m_browseClick() {
  // Qt separates filters with ";;", so with iniFilter the list reads "COM Settings (*.ini);;All
  // File (*.*)"; otherwise only the catch-all filter remains.
  QString filter = iniFilter ? tr("COM Settings (*.ini);;") : QString();
  filter += tr("All File (*.*)");
  QString chosen = ChooseFile(this, saveMode, filter);
  // An empty result is a cancelled chooser; the earlier name and the OK state stay as they were.
  if (chosen.isEmpty()) return;
  if (iniFilter) {
    QFileInfo info(chosen);
    // The extension is replaced, not appended: "/tmp/ports.txt" gives "ports" and so
    // "/tmp/ports.ini", "a.b.c" gives "a.b.ini", and "ports" without a suffix becomes "ports.ini".
    const QString base = info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    chosen = info.dir().filePath(base + QStringLiteral(".ini"));
  }
  fileName_ = chosen;
  // Only the display is elided in the middle to kNameWidth pixels; fileName_ and the tooltip keep
  // the full path.
  m_file_name->setText(m_file_name->fontMetrics().elidedText(chosen, Qt::ElideMiddle, kNameWidth));
  m_file_name->setToolTip(chosen);
  m_ok->setEnabled(true);
}
