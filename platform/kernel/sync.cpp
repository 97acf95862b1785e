// Interrupt level, spin locks, the cancel lock, pool and the dispatcher: events, semaphores,
// mutexes and the waits on them (timers and threads are dispatcher objects too, see dpc.cpp and
// thread.cpp).
//
// Design: one process-wide dispatcher lock guards the signal state and wait list of every
// dispatcher object. A waiting thread puts one wait block per object on the objects' wait lists
// and sleeps on a condition variable of its own; whoever raises an object's signal state walks
// that object's wait list with the lock held, satisfies the waits that can now be satisfied
// (taking the object where the type says so: synchronization events reset, semaphores count down,
// mutexes get an owner), unlinks all blocks of a satisfied wait and wakes its thread. A wait is
// therefore satisfied exactly once, by the thread that made it possible.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/fault/fault.h"
#include "platform/kernel/internal.h"

namespace aer::kernel {
namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;

const std::chrono::steady_clock::time_point g_bootTime = std::chrono::steady_clock::now();

KSPIN_LOCK g_cancelLock = {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP, PASSIVE_LEVEL};

// Fault injection of pool allocations: the allocation that brings the count to zero fails.
std::atomic<LONG> g_poolFailCountdown{0};

struct Waiter;

struct WaitBlock {
  LIST_ENTRY entry;  // in the object's WaitListHead
  Waiter* waiter;
  DISPATCHER_HEADER* object;
};

struct Waiter {
  std::condition_variable wake;
  KTHREAD* thread;
  WAIT_TYPE type;
  ULONG count;
  WaitBlock* blocks;
  bool linked = false;
  bool satisfied = false;
  NTSTATUS result = STATUS_SUCCESS;
};

bool SignalledFor(DISPATCHER_HEADER* header, KTHREAD* thread) {
  if (header->Type == MutantObject) {
    auto* mutex = reinterpret_cast<KMUTEX*>(header);
    return header->SignalState > 0 || mutex->OwnerThread == thread;
  }
  return header->SignalState > 0;
}

// Takes the object for a satisfied wait, as its type says.
void Acquire(DISPATCHER_HEADER* header, KTHREAD* thread) {
  switch (header->Type) {
    case EventSynchronizationObject:
    case kTimerSynchronizationObject:
      header->SignalState = 0;
      break;
    case SemaphoreObject:
      header->SignalState--;
      break;
    case MutantObject:
      header->SignalState--;
      reinterpret_cast<KMUTEX*>(header)->OwnerThread = thread;
      break;
    default:
      break;
  }
}

bool TrySatisfyLocked(Waiter* waiter) {
  if (waiter->type == WaitAny) {
    for (ULONG i = 0; i < waiter->count; ++i) {
      DISPATCHER_HEADER* object = waiter->blocks[i].object;
      if (SignalledFor(object, waiter->thread)) {
        Acquire(object, waiter->thread);
        waiter->result = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        return true;
      }
    }
    return false;
  }
  for (ULONG i = 0; i < waiter->count; ++i)
    if (!SignalledFor(waiter->blocks[i].object, waiter->thread)) return false;
  for (ULONG i = 0; i < waiter->count; ++i) Acquire(waiter->blocks[i].object, waiter->thread);
  waiter->result = STATUS_SUCCESS;
  return true;
}

void UnlinkLocked(Waiter* waiter) {
  if (!waiter->linked) return;
  for (ULONG i = 0; i < waiter->count; ++i) RemoveEntryList(&waiter->blocks[i].entry);
  waiter->linked = false;
}

NTSTATUS Wait(ULONG count, DISPATCHER_HEADER** objects, WAIT_TYPE type, LARGE_INTEGER* timeout) {
  KASSERT(count > 0 && count <= MAXIMUM_WAIT_OBJECTS);
  WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
  Waiter waiter;
  waiter.thread = KeGetCurrentThread();
  waiter.type = type;
  waiter.count = count;
  waiter.blocks = blocks;
  for (ULONG i = 0; i < count; ++i) {
    KASSERT(objects[i] != nullptr);
    blocks[i].waiter = &waiter;
    blocks[i].object = objects[i];
  }
  const bool forever = timeout == nullptr;
  const LONGLONG due = forever ? 0 : DueInterruptTime(timeout->QuadPart);

  std::unique_lock<std::mutex> lock(g_dispatcherLock);
  if (TrySatisfyLocked(&waiter)) return waiter.result;
  if (!forever && (timeout->QuadPart == 0 || due <= static_cast<LONGLONG>(KeQueryInterruptTime())))
    return STATUS_TIMEOUT;
  // A wait that would block is only legal below DISPATCH_LEVEL.
  KASSERT(t_irql < DISPATCH_LEVEL);
  for (ULONG i = 0; i < count; ++i) InsertTailList(&objects[i]->WaitListHead, &blocks[i].entry);
  waiter.linked = true;
  const auto deadline = g_bootTime + std::chrono::nanoseconds(due * 100);
  while (!waiter.satisfied) {
    if (forever) {
      waiter.wake.wait(lock);
    } else if (waiter.wake.wait_until(lock, deadline) == std::cv_status::timeout &&
               !waiter.satisfied) {
      UnlinkLocked(&waiter);
      return STATUS_TIMEOUT;
    }
  }
  return waiter.result;
}

}  // namespace

std::mutex g_dispatcherLock;

namespace {

// The dispatcher lock and the spin locks guard a few instructions each, and with many ports
// thousands of threads take them: a contended one spins briefly before it sleeps, which spares
// both the sleep and the futex wake-up of its owner's release.
void MakeAdaptive(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// Before any thread of the process can take it: this runs while the library is loaded.
[[maybe_unused]] const bool g_dispatcherLockAdaptive = (MakeAdaptive(g_dispatcherLock.native_handle()), true);

}  // namespace

void BugCheck(const char* what, const char* file, int line) {
  std::fprintf(stderr, "aer_kernel: bug check: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

void SetCurrentIrql(KIRQL irql) { t_irql = irql; }

void InitializeDispatcherHeader(DISPATCHER_HEADER* header, LONG type, LONG signalState) {
  header->Type = type;
  header->SignalState = signalState;
  InitializeListHead(&header->WaitListHead);
}

void WakeWaitersLocked(DISPATCHER_HEADER* header) {
  // Restart from the head after every satisfied wait: unlinking its blocks may remove any entry.
  bool progress = true;
  while (progress && header->SignalState > 0) {
    progress = false;
    for (LIST_ENTRY* e = header->WaitListHead.Flink; e != &header->WaitListHead; e = e->Flink) {
      Waiter* waiter = CONTAINING_RECORD(e, WaitBlock, entry)->waiter;
      if (TrySatisfyLocked(waiter)) {
        UnlinkLocked(waiter);
        waiter->satisfied = true;
        waiter->wake.notify_one();
        progress = true;
        break;
      }
    }
  }
}

LONGLONG DueInterruptTime(LONGLONG dueTime) {
  const auto now = static_cast<LONGLONG>(KeQueryInterruptTime());
  if (dueTime < 0) return now - dueTime;
  if (dueTime == 0) return now;
  LARGE_INTEGER system;
  KeQuerySystemTime(&system);
  return dueTime > system.QuadPart ? now + (dueTime - system.QuadPart) : now;
}

void KernelFailPoolAllocation(ULONG nth) { g_poolFailCountdown.store(static_cast<LONG>(nth)); }

bool FaultCountdownHit(std::atomic<LONG>* countdown) {
  LONG left = countdown->load();
  while (left > 0)
    if (countdown->compare_exchange_weak(left, left - 1)) return left == 1;
  return false;
}

}  // namespace aer::kernel

using namespace aer::kernel;

KIRQL KeGetCurrentIrql() { return t_irql; }

void* ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG) {
  if (FaultCountdownHit(&g_poolFailCountdown) || aer::fault::Hit(aer::fault::kAlloc)) return nullptr;
  return std::calloc(1, bytes == 0 ? 1 : bytes);
}

void ExFreePool(void* block) { std::free(block); }

void RtlFreeAnsiString(ANSI_STRING* string) {
  ExFreePool(string->Buffer);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

// ---------------------------------------------------------------------------------------------
// Spin locks

void KeInitializeSpinLock(KSPIN_LOCK* lock) {
  MakeAdaptive(&lock->Mutex);
  lock->OwnerIrql = PASSIVE_LEVEL;
}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
  *oldIrql = t_irql;
  t_irql = DISPATCH_LEVEL;
  pthread_mutex_lock(&lock->Mutex);
  lock->OwnerIrql = *oldIrql;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql) {
  KASSERT(t_irql == DISPATCH_LEVEL);
  pthread_mutex_unlock(&lock->Mutex);
  t_irql = oldIrql;
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
  KASSERT(t_irql == DISPATCH_LEVEL);
  pthread_mutex_lock(&lock->Mutex);
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
  KASSERT(t_irql == DISPATCH_LEVEL);
  pthread_mutex_unlock(&lock->Mutex);
}

void IoAcquireCancelSpinLock(KIRQL* oldIrql) { KeAcquireSpinLock(&g_cancelLock, oldIrql); }
void IoReleaseCancelSpinLock(KIRQL oldIrql) { KeReleaseSpinLock(&g_cancelLock, oldIrql); }

// ---------------------------------------------------------------------------------------------
// Events, semaphores, mutexes

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
  InitializeDispatcherHeader(&event->Header,
                             type == NotificationEvent ? EventNotificationObject
                                                       : EventSynchronizationObject,
                             state ? 1 : 0);
}

LONG KeSetEvent(KEVENT* event, LONG, BOOLEAN) {
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  WakeWaitersLocked(&event->Header);
  return previous;
}

LONG KeResetEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(KEVENT* event) { KeResetEvent(event); }

LONG KeReadStateEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  return event->Header.SignalState;
}

void KeInitializeSemaphore(KSEMAPHORE* semaphore, LONG count, LONG limit) {
  KASSERT(count >= 0 && limit > 0 && count <= limit);
  InitializeDispatcherHeader(&semaphore->Header, SemaphoreObject, count);
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(KSEMAPHORE* semaphore, LONG, LONG adjustment, BOOLEAN) {
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  LONG previous = semaphore->Header.SignalState;
  KASSERT(adjustment > 0 && previous <= semaphore->Limit - adjustment);
  semaphore->Header.SignalState = previous + adjustment;
  WakeWaitersLocked(&semaphore->Header);
  return previous;
}

LONG KeReadStateSemaphore(KSEMAPHORE* semaphore) {
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  return semaphore->Header.SignalState;
}

void KeInitializeMutex(KMUTEX* mutex, ULONG) {
  InitializeDispatcherHeader(&mutex->Header, MutantObject, 1);
  mutex->OwnerThread = nullptr;
}

LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN) {
  KTHREAD* self = KeGetCurrentThread();
  std::lock_guard<std::mutex> lock(g_dispatcherLock);
  // Releasing a mutex the thread does not own is a driver bug.
  KASSERT(mutex->OwnerThread == self && mutex->Header.SignalState <= 0);
  LONG previous = mutex->Header.SignalState;
  mutex->Header.SignalState++;
  if (mutex->Header.SignalState == 1) {
    mutex->OwnerThread = nullptr;
    WakeWaitersLocked(&mutex->Header);
  }
  return previous;
}

// ---------------------------------------------------------------------------------------------
// Waits

NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               LARGE_INTEGER* timeout) {
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  return Wait(1, &header, WaitAny, timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, void* objects[], WAIT_TYPE waitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* timeout, void*) {
  KASSERT(count <= MAXIMUM_WAIT_OBJECTS);
  DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
  for (ULONG i = 0; i < count; ++i) headers[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
  return Wait(count, headers, waitType, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* interval) {
  KASSERT(t_irql < DISPATCH_LEVEL);
  const LONGLONG due = DueInterruptTime(interval->QuadPart);
  std::this_thread::sleep_until(g_bootTime + std::chrono::nanoseconds(due * 100));
  return STATUS_SUCCESS;
}

ULONGLONG KeQueryInterruptTime() {
  auto elapsed = std::chrono::steady_clock::now() - g_bootTime;
  return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
}

void KeQuerySystemTime(LARGE_INTEGER* currentTime) {
  // Seconds from 1601-01-01 to 1970-01-01.
  constexpr LONGLONG kEpochDifference = 11644473600LL;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  currentTime->QuadPart = (static_cast<LONGLONG>(now.tv_sec) + kEpochDifference) * 10000000LL +
                          now.tv_nsec / 100;
}
