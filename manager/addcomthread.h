// The apply worker: runs one apply on its own thread while the progress dialog shows how far it
// got, and hands its percentages to that dialog.
#pragma once

#include <QThread>
#include <atomic>
#include <functional>
#include <string>

#include "manager/core/dslist.h"

class TLoadForm;

class TAddComThread : public QThread {
  Q_OBJECT

 public:
  // The job gets the apply's environment (start directory, the dialog's cancel event, this
  // worker's progress setter) and returns 1 for success, 0 for failure.
  using Job = std::function<int(ApplyEnv&)>;
  TAddComThread(Job job, std::string startDir);
  ~TAddComThread() override;

  // Links the progress dialog; called by the dialog before it starts the worker.
  void Link(TLoadForm* form);
  // On the worker thread: forwards the percent to the dialog.
  void set_progress(int percent);
  // Valid once the thread has finished.
  int returnValue() const { return returnValue_.load(); }

 protected:
  void run() override;

 private:
  Job job_;
  // Written before start() and read only by the worker.
  ApplyEnv env_;
  TLoadForm* form_ = nullptr;
  // Written by the worker, read after wait().
  std::atomic<int> returnValue_{0};
};
