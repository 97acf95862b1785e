// The search worker and the manager's side of a search: one search at a time into the model's
// found-device list, on its own thread, so that the searching dialog's window never waits for it.
#pragma once

#include <QThread>
#include <atomic>

#include "manager/core/dslist.h"

// Runs one search (the manager's callback keeps the devices that the model table knows, at most
// 512, and ends the search at a stop request) and then sets searchDone.
class TEnumThread : public QThread {
  Q_OBJECT

 public:
  TEnumThread(TDsList& model, const std::atomic<bool>* stopRequested);

  std::atomic<bool> searchDone{false};

 protected:
  void run() override;

 private:
  TDsList& model_;
  const std::atomic<bool>* stopRequested_;
};

// Empties the found-device list and starts a search worker on it. A worker of an earlier search
// that has not ended yet is stopped and waited for first. Window thread only.
void start_search(TDsList& model);
// Asks the running search to end at its next new device or cycle end.
void request_search_stop();
// True when no search runs (a worker that has ended is freed here); false while one runs.
bool poll_search_done();
// Stops a running search and waits for its worker: the program calls it before it ends.
void finish_search();
