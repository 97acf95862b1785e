/*
 * Sends every message box, opened page and file choice through one replaceable sink, builds and
 * widens report-list columns from text-number tables, and turns a field's text into a number.
 * ShowMessage, ShowText, ChooseFile and OpenHelpPage all call through g_sink, which starts at the
 * desktop sink. FieldToInt parses with ParseFrameworkInt and, on failure, reports through that
 * same sink, so a test sink also sees the error box.
 */
#include "manager/formutil.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QTreeWidget>
#include <QUrl>
#include <climits>

#include "manager/core/texts.h"

namespace {

class DesktopSink : public UiSink {
 public:
  MsgAnswer Message(QWidget* parent, MsgKind kind, const QString& text, MsgButtons buttons) override {
    QMessageBox::Icon icon = kind == MsgKind::kError     ? QMessageBox::Critical
                             : kind == MsgKind::kWarning ? QMessageBox::Warning
                                                         : QMessageBox::Information;
    QMessageBox::StandardButtons set = buttons == MsgButtons::kYesNo       ? QMessageBox::Yes | QMessageBox::No
                                       : buttons == MsgButtons::kYesCancel ? QMessageBox::Yes | QMessageBox::Cancel
                                                                           : QMessageBox::Ok;
    QMessageBox box(icon, MgrQText(401), text, set, parent);
    // Any answer other than Yes, No or Cancel, the Ok button included, comes back as kOk.
    switch (box.exec()) {
      case QMessageBox::Yes: return MsgAnswer::kYes;
      case QMessageBox::No: return MsgAnswer::kNo;
      case QMessageBox::Cancel: return MsgAnswer::kCancel;
      default: return MsgAnswer::kOk;
    }
  }
  void OpenUrl(const QUrl& url) override { QDesktopServices::openUrl(url); }
};

DesktopSink g_desktop;
// Never null: SetUiSink turns nullptr back into &g_desktop, so callers use it without a check.
UiSink* g_sink = &g_desktop;
QString g_startDir;

// Blanks, an optional sign, then decimal digits or a "$" / "0x" hexadecimal form, within 32 bits.
bool ParseFrameworkInt(const QString& text, int64_t* value) {
  int i = 0;
  const int n = text.size();
  while (i < n && text[i] == QLatin1Char(' ')) ++i;
  bool negative = false;
  // Only '-' makes the number negative; '+' is consumed and changes nothing.
  if (i < n && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) negative = text[i++] == QLatin1Char('-');
  int base = 10;
  if (i < n && text[i] == QLatin1Char('$')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && text[i] == QLatin1Char('0') && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
    base = 16;
    i += 2;
  }
  // An empty digit part fails, so "", "  -", "$" and "0x" are all rejected.
  if (i == n) return false;
  int64_t result = 0;
  for (; i < n; ++i) {
    // A non-ASCII character becomes '\0' and maps to 99, which fails like any other non-digit, a
    // trailing blank included.
    const char c = text[i].unicode() < 128 ? static_cast<char>(text[i].unicode()) : '\0';
    int digit = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 99;
    if (digit >= base) return false;
    result = result * base + digit;
    // Checked after every digit, so the next multiply starts from at most UINT_MAX and cannot
    // overflow int64_t.
    if (result > int64_t(UINT_MAX)) return false;
  }
  // Decimal keeps the signed 32-bit range: "-2147483648" passes, "2147483648" fails.
  if (base == 10 && result > (negative ? int64_t(INT_MAX) + 1 : int64_t(INT_MAX))) return false;
  // Hexadecimal is read as a 32-bit pattern: "$FFFFFFFF" gives -1, and "-$FFFFFFFF" gives 1.
  if (base == 16) result = static_cast<int32_t>(static_cast<uint32_t>(result));
  *value = negative ? -result : result;
  return true;
}

}  // namespace

QString UiSink::ChooseFile(QWidget* parent, bool save, const QString& filter) {
  return save ? QFileDialog::getSaveFileName(parent, QString(), QString(), filter)
              : QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
}

void SetUiSink(UiSink* sink) { g_sink = sink != nullptr ? sink : &g_desktop; }

MsgAnswer ShowMessage(QWidget* parent, MsgKind kind, const QString& text, MsgButtons buttons) {
  return g_sink->Message(parent, kind, text, buttons);
}

MsgAnswer ShowText(QWidget* parent, MsgKind kind, int id, MsgButtons buttons) {
  return ShowMessage(parent, kind, MgrQText(id), buttons);
}

QString ChooseFile(QWidget* parent, bool save, const QString& filter) {
  return g_sink->ChooseFile(parent, save, filter);
}

QString MgrQText(int id) { return QString::fromLatin1(MgrText(id)); }

void SetStartDirectory(const QString& dir) { g_startDir = dir; }
QString StartDirectory() { return g_startDir.isEmpty() ? QDir::currentPath() : g_startDir; }

void OpenHelpPage(const char* page) {
  g_sink->OpenUrl(QUrl::fromLocalFile(QDir(StartDirectory()).filePath(QStringLiteral("help/") + QLatin1String(page))));
}

void CreateColumns(QTreeWidget* view, const ColumnSpec* columns, size_t count) {
  QStringList captions;
  for (size_t i = 0; i < count; ++i) captions << MgrQText(columns[i].textId);
  // The column count is set first, so that the later setColumnWidth calls have columns to address.
  view->setColumnCount(static_cast<int>(count));
  view->setHeaderLabels(captions);
  for (size_t i = 0; i < count; ++i) view->setColumnWidth(static_cast<int>(i), columns[i].width);
  view->header()->setSortIndicatorShown(false);
}

void WidenColumns(QTreeWidget* view) {
  const QAbstractItemView* items = view;
  // sizeHintForColumn is reached through the QAbstractItemView base, where it is public; columns
  // only grow here and never shrink.
  for (int column = 0; column < view->columnCount(); ++column)
    if (items->sizeHintForColumn(column) > view->columnWidth(column))
      view->setColumnWidth(column, items->sizeHintForColumn(column));
}

bool FieldToInt(QLineEdit* field, int64_t* value) {
  // *value is written only when parsing succeeds, so a failed field leaves it as it was.
  if (ParseFrameworkInt(field->text(), value)) return true;
  ShowMessage(field->window(), MsgKind::kError,
              QStringLiteral("'%1' is not a valid integer value").arg(field->text()));
  field->setFocus();
  return false;
}
