// DPCs and timers.
//
// Design: one DPC thread per kernel instance. It owns the timer queue (ordered by due interrupt
// time) and the DPC queue, both guarded by the dispatcher lock. It sleeps until the earliest timer
// is due or something is queued; it first expires every due timer (signal it, re-arm a periodic
// one, queue its DPC), then runs one queued DPC at DISPATCH_LEVEL with no kernel lock held, and
// starts over. DPC routines therefore run one at a time, in queue order, never concurrently with
// each other, and a timer's DPC runs after the timer was signalled.
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "platform/kernel/internal.h"

namespace aer::kernel {
namespace {

// All guarded by g_dispatcherLock.
std::set<std::pair<LONGLONG, KTIMER*>> g_timers;
LIST_ENTRY g_dpcQueue = {&g_dpcQueue, &g_dpcQueue};
bool g_dpcRunning = false;  // a DPC routine is executing
bool g_dpcStop = false;
std::condition_variable g_dpcWake;  // the DPC thread: work or an earlier timer
std::condition_variable g_dpcIdle;  // KeFlushQueuedDpcs: the queue ran empty

std::thread g_dpcThread;  // started and joined by the thread that runs KernelStart/KernelStop

void QueueDpcLocked(KDPC* dpc) {
  if (dpc->Inserted) return;
  dpc->Inserted = 1;
  InsertTailList(&g_dpcQueue, &dpc->DpcListEntry);
}

void ExpireTimersLocked(LONGLONG now) {
  while (!g_timers.empty() && g_timers.begin()->first <= now) {
    KTIMER* timer = g_timers.begin()->second;
    g_timers.erase(g_timers.begin());
    timer->Inserted = 0;
    timer->Header.SignalState = 1;
    WakeWaitersLocked(&timer->Header);
    if (timer->Period > 0) {
      timer->DueTime += static_cast<LONGLONG>(timer->Period) * 10000;
      if (timer->DueTime <= now) timer->DueTime = now + 1;
      g_timers.insert({timer->DueTime, timer});
      timer->Inserted = 1;
    }
    if (timer->Dpc != nullptr) QueueDpcLocked(timer->Dpc);
  }
}

void DpcThreadMain() {
  SetCurrentIrql(DISPATCH_LEVEL);
  std::unique_lock<std::mutex> lock(g_dispatcherLock);
  while (!g_dpcStop) {
    ExpireTimersLocked(static_cast<LONGLONG>(KeQueryInterruptTime()));
    if (!IsListEmpty(&g_dpcQueue)) {
      KDPC* dpc = CONTAINING_RECORD(RemoveHeadList(&g_dpcQueue), KDPC, DpcListEntry);
      dpc->Inserted = 0;
      KDEFERRED_ROUTINE* routine = dpc->DeferredRoutine;
      void* context = dpc->DeferredContext;
      void* argument1 = dpc->SystemArgument1;
      void* argument2 = dpc->SystemArgument2;
      g_dpcRunning = true;
      lock.unlock();
      routine(dpc, context, argument1, argument2);
      // A DPC routine must give back every spin lock it took.
      KASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
      lock.lock();
      g_dpcRunning = false;
      if (IsListEmpty(&g_dpcQueue)) g_dpcIdle.notify_all();
      continue;
    }
    if (g_timers.empty()) {
      g_dpcWake.wait(lock);
    } else {
      auto due = std::chrono::steady_clock::now() +
                 std::chrono::nanoseconds((g_timers.begin()->first -
                                           static_cast<LONGLONG>(KeQueryInterruptTime())) * 100);
      g_dpcWake.wait_until(lock, due);
    }
  }
}

}  // namespace

NTSTATUS DpcThreadStart() {
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  g_dpcStop = false;
  g_dpcThread = std::thread(DpcThreadMain);
  return STATUS_SUCCESS;
}

void DpcThreadStop() {
  {
    std::lock_guard<std::mutex> lock(g_dispatcherLock);
    g_dpcStop = true;
    g_dpcWake.notify_all();
  }
  if (g_dpcThread.joinable()) g_dpcThread.join();
  // Whatever drivers left armed or queued belongs to a kernel instance that is gone.
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  for (auto& entry : g_timers) entry.second->Inserted = 0;
  g_timers.clear();
  while (!IsListEmpty(&g_dpcQueue))
    CONTAINING_RECORD(RemoveHeadList(&g_dpcQueue), KDPC, DpcListEntry)->Inserted = 0;
  g_dpcIdle.notify_all();
}

}  // namespace aer::kernel

using namespace aer::kernel;

void KeInitializeDpc(KDPC* dpc, KDEFERRED_ROUTINE* routine, void* context) {
  dpc->DpcListEntry.Flink = dpc->DpcListEntry.Blink = nullptr;
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
  dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
  dpc->Inserted = 0;
}

BOOLEAN KeInsertQueueDpc(KDPC* dpc, void* argument1, void* argument2) {
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  if (dpc->Inserted) return FALSE;
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  QueueDpcLocked(dpc);
  g_dpcWake.notify_one();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(KDPC* dpc) {
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  if (!dpc->Inserted) return FALSE;
  RemoveEntryList(&dpc->DpcListEntry);
  dpc->Inserted = 0;
  if (IsListEmpty(&g_dpcQueue) && !g_dpcRunning) g_dpcIdle.notify_all();
  return TRUE;
}

void KeFlushQueuedDpcs() {
  // The DPC thread waiting for itself would never wake.
  KASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  std::unique_lock<std::mutex> lock(g_dispatcherLock);
  g_dpcIdle.wait(lock, [] { return (IsListEmpty(&g_dpcQueue) && !g_dpcRunning) || g_dpcStop; });
}

void KeInitializeTimer(KTIMER* timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE type) {
  InitializeDispatcherHeader(&timer->Header,
                             type == NotificationTimer ? TimerNotificationObject
                                                       : kTimerSynchronizationObject,
                             0);
  timer->DueTime = 0;
  timer->Period = 0;
  timer->Dpc = nullptr;
  timer->TimerListEntry.Flink = timer->TimerListEntry.Blink = nullptr;
  timer->Inserted = 0;
}

BOOLEAN KeSetTimer(KTIMER* timer, LARGE_INTEGER dueTime, KDPC* dpc) {
  return KeSetTimerEx(timer, dueTime, 0, dpc);
}

BOOLEAN KeSetTimerEx(KTIMER* timer, LARGE_INTEGER dueTime, LONG period, KDPC* dpc) {
  KASSERT(period >= 0);
  const LONGLONG due = DueInterruptTime(dueTime.QuadPart);
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  const BOOLEAN wasSet = timer->Inserted ? TRUE : FALSE;
  if (timer->Inserted) g_timers.erase({timer->DueTime, timer});
  timer->Header.SignalState = 0;
  timer->DueTime = due;
  timer->Period = period;
  timer->Dpc = dpc;
  timer->Inserted = 1;
  const bool earliest = g_timers.empty() || due < g_timers.begin()->first;
  g_timers.insert({due, timer});
  if (earliest) g_dpcWake.notify_one();
  return wasSet;
}

BOOLEAN KeCancelTimer(KTIMER* timer) {
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  if (!timer->Inserted) return FALSE;
  g_timers.erase({timer->DueTime, timer});
  timer->Inserted = 0;
  return TRUE;
}

BOOLEAN KeReadStateTimer(KTIMER* timer) {
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  return timer->Header.SignalState > 0 ? TRUE : FALSE;
}
