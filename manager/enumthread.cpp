// The search worker and the search glue (enumthread.h).
#include "manager/enumthread.h"

#include <memory>

#include "manager/discovery/found.h"

namespace {

// Only the window thread starts, polls and frees the worker, so g_worker needs no lock. The
// stop flag is written there and read by the worker's callback.
std::unique_ptr<TEnumThread> g_worker;
std::atomic<bool> g_stopRequested{false};

void AddToModel(const DS_INFO_EX& record, void* list) { static_cast<TDsList*>(list)->AddFound(record); }
size_t ModelFoundCount(void* list) { return static_cast<TDsList*>(list)->FoundCount(); }

}  // namespace

TEnumThread::TEnumThread(TDsList& model, const std::atomic<bool>* stopRequested)
    : model_(model), stopRequested_(stopRequested) {}

TEnumThread::~TEnumThread() {
  if (thread_.joinable()) thread_.join();
}

void TEnumThread::Start() { thread_ = std::thread(&TEnumThread::Run, this); }

// The search worker's job: one search with the manager's callback rules; its status is not
// shown (a failed search lists nothing).
void TEnumThread::Run() {
  aer::disc::FoundSink sink{AddToModel, ModelFoundCount, &model_};
  aer::disc::RunSearchInto(sink, stopRequested_, nullptr, nullptr);
  searchDone.store(true);
}

void start_search(TDsList& model) {
  finish_search();
  model.ClearFound();
  g_stopRequested.store(false);
  g_worker = std::make_unique<TEnumThread>(model, &g_stopRequested);
  g_worker->Start();
}

void request_search_stop() { g_stopRequested.store(true); }

bool poll_search_done() {
  if (!g_worker) return true;
  if (!g_worker->searchDone.load()) return false;
  g_worker.reset();
  return true;
}

void finish_search() {
  if (!g_worker) return;
  request_search_stop();
  g_worker.reset();
}
