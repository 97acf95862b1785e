// The search worker and the manager's side of a search: one search at a time into the model's
// found-device list, on its own thread, so that the searching dialog's window never waits for it.
#pragma once

#include <atomic>
#include <thread>

#include "manager/core/dslist.h"

// Runs one search on its own thread (the manager's callback keeps the devices that the model
// table knows, at most 512, and ends the search at a stop request) and then sets searchDone.
// The destructor waits for the thread.
class TEnumThread {
 public:
  TEnumThread(TDsList& model, const std::atomic<bool>* stopRequested);
  ~TEnumThread();
  TEnumThread(const TEnumThread&) = delete;
  TEnumThread& operator=(const TEnumThread&) = delete;

  void Start();

  std::atomic<bool> searchDone{false};

 private:
  void Run();

  TDsList& model_;
  const std::atomic<bool>* stopRequested_;
  std::thread thread_;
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
