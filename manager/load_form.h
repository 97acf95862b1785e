// The progress dialog of an apply: started with its worker, it shows the worker's percent every
// 50 ms and closes itself half a second after 100 %. It has no close box; its Cancel button only
// sets the cancel event, which terminates a running update tool, and the apply goes on to its end.
#pragma once

#include <QDialog>
#include <atomic>

#include "manager/core/apply.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class TAddComThread;

class TLoadForm : public QDialog {
  Q_OBJECT

 public:
  TLoadForm(TAddComThread* worker, QWidget* parent = nullptr);
  ~TLoadForm() override;

  // Any thread.
  void SetProgressPercent(int percent) { progressPercent_.store(percent); }
  CancelEvent& cancelEvent() { return cancelEvent_; }

  QProgressBar* m_load_step;
  QLabel* m_step;
  QPushButton* Button1;
  QTimer* m_load_timer;

 public slots:
  void m_load_timerTimer();
  void Button1Click();
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormShow();

  TAddComThread* worker_;
  // Set by the worker, read by the timer.
  std::atomic<int> progressPercent_{0};
  // Exists before the worker starts and after it ends: the worker's tool wait uses it.
  CancelEvent cancelEvent_;
  bool started_ = false;
  bool closing_ = false;
};
