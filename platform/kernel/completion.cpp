// Host completions that happen at DISPATCH_LEVEL.
//
// A driver may complete a host request from a DPC or while it holds a spin lock. The host's
// callback may block (it sends the result on a socket, or submits the next request), which must
// happen neither on the DPC thread (every timer and DPC of the system would wait) nor at
// DISPATCH_LEVEL. Such completions are queued to the completion thread, which delivers them one
// after another at PASSIVE_LEVEL, in the order they completed. Completions at PASSIVE_LEVEL are
// delivered at once by the thread that completes them.
#include <thread>

#include "platform/kernel/internal.h"

namespace aer::kernel {
namespace {

std::mutex g_completionLock;
std::condition_variable g_completionWake;
LIST_ENTRY g_completions = {&g_completions, &g_completions};  // IRPs by Tail.Overlay.ListEntry
bool g_completionStop = false;                               // g_completionLock
std::thread g_completionThread;  // started and joined by KernelStart/KernelStop's thread

void CompletionThreadMain() {
  std::unique_lock<std::mutex> lock(g_completionLock);
  for (;;) {
    if (IsListEmpty(&g_completions)) {
      if (g_completionStop) return;
      g_completionWake.wait(lock);
      continue;
    }
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(&g_completions), IRP, Tail.Overlay.ListEntry);
    lock.unlock();
    HostIrpDeliver(irp);
    lock.lock();
  }
}

}  // namespace

void HostCompletionQueue(IRP* irp) {
  std::lock_guard<std::mutex> lock(g_completionLock);
  InsertTailList(&g_completions, &irp->Tail.Overlay.ListEntry);
  g_completionWake.notify_one();
}

void CompletionThreadStart() {
  std::lock_guard<std::mutex> lock(g_completionLock);
  g_completionStop = false;
  g_completionThread = std::thread(CompletionThreadMain);
}

// Delivers what is queued, then ends the thread.
void CompletionThreadStop() {
  {
    std::lock_guard<std::mutex> lock(g_completionLock);
    g_completionStop = true;
    g_completionWake.notify_one();
  }
  if (g_completionThread.joinable()) g_completionThread.join();
}

}  // namespace aer::kernel
