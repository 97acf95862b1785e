// The searching dialog ("Searching"): runs one search on the search worker, lists the devices as
// they are found, counts down the seconds a search goes on without a new device, and closes
// itself when the search has ended. Stop, the close box and Escape ask the search to end and
// leave the dialog open until it has: the found list is final when the dialog is gone.
#pragma once

#include <QDialog>
#include <QElapsedTimer>

#include "manager/core/dslist.h"

class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;

class Tenum_form : public QDialog {
  Q_OBJECT

 public:
  explicit Tenum_form(TDsList& model, QWidget* parent = nullptr);

  void reject() override;
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private slots:
  void m_enum_timerTimer();
  void m_stop_enumClick();

 private:
  void FormCreate();
  void FormShow();

  TDsList& model_;
  size_t shownCount_ = 0;
  QElapsedTimer lastChange_;  // since the number of found devices last changed
  int countdown_ = 5;

  QLabel* m_enum_msg;
  QTreeWidget* m_enum_list;
  QPushButton* m_stop_enum;
  QTimer* m_enum_timer;
};
