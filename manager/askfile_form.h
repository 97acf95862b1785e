// The small file dialog of export and import: the chosen file's name, a Browse button that opens
// the desktop's save or open dialog, and OK once a name is chosen.
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

class TFAskFileForm : public QDialog {
  Q_OBJECT

 public:
  explicit TFAskFileForm(QWidget* parent = nullptr);

  // Set by the caller before showing: the save dialog instead of the open one, and the INI
  // filter (which also gives the chosen name the extension .ini).
  bool saveMode = false;
  bool iniFilter = false;

  QString fileName() const { return fileName_; }

  QLineEdit* m_file_name;
  QPushButton* m_browse;
  QPushButton* m_ok;
  QPushButton* m_cancel;

 public slots:
  void m_browseClick();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString fileName_;
};
