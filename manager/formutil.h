// What every form of the manager shares: the message boxes and the help pages (through one sink
// that tests replace), the list columns made from (text number, width) tables, and the reading of
// a number typed into a field.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>

class QLineEdit;
class QTreeWidget;
class QUrl;
class QWidget;

enum class MsgKind { kInformation, kWarning, kError };
enum class MsgButtons { kOk, kYesNo, kYesCancel };
enum class MsgAnswer { kOk, kYes, kNo, kCancel };

// Where the forms' message boxes, opened pages and file choices go. The program's own sink shows
// modal QMessageBox boxes titled with text 401, hands pages to the desktop and asks with the
// desktop's file dialogs; a test installs one that records what was shown and answers.
class UiSink {
 public:
  virtual ~UiSink() = default;
  virtual MsgAnswer Message(QWidget* parent, MsgKind kind, const QString& text, MsgButtons buttons) = 0;
  virtual void OpenUrl(const QUrl& url) = 0;
  // The save dialog (which asks before overwriting) or the open dialog; "" when cancelled.
  // `filter` is in Qt's form ("COM Settings (*.ini);;All File (*.*)").
  virtual QString ChooseFile(QWidget* parent, bool save, const QString& filter);
};

// Installs a sink; nullptr puts the program's own back.
void SetUiSink(UiSink* sink);

MsgAnswer ShowMessage(QWidget* parent, MsgKind kind, const QString& text,
                      MsgButtons buttons = MsgButtons::kOk);
// The message of a text number.
MsgAnswer ShowText(QWidget* parent, MsgKind kind, int id, MsgButtons buttons = MsgButtons::kOk);

// The file chosen through the sink.
QString ChooseFile(QWidget* parent, bool save, const QString& filter);

// The manager's text of a number (texts.h) as a QString.
QString MgrQText(int id);

// Opens help/<page> below the start directory, as the desktop opens a local HTML file.
void OpenHelpPage(const char* page);
// The start directory: where the program's help pages, aerdrv.inf and vtpnpupg are. The program
// sets it to its own directory at start-up; until then it is the current directory.
void SetStartDirectory(const QString& dir);
QString StartDirectory();

// One list column: caption by text number, width in pixels.
struct ColumnSpec {
  int textId;
  int width;
};
// Replaces the columns of a report-style list with the table's.
void CreateColumns(QTreeWidget* view, const ColumnSpec* columns, size_t count);
// Widens every column whose texts do not fit: the table's widths are the least a column gets.
void WidenColumns(QTreeWidget* view);

// The number in a field as the framework converts it: optional blanks and sign, decimal digits
// or a "$"/"0x" hexadecimal form, nothing else. On failure shows "'%s' is not a valid integer
// value" (error box) with the field's text, focuses the field and returns false.
bool FieldToInt(QLineEdit* field, int64_t* value);
