// Dispatcher objects, waits, timers, DPCs and system threads of the kernel stand-in.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/kernel/host.h"

namespace {

using namespace aer::kernel;

// Converts milliseconds to an NT relative time, which is a negative count of 100 ns units. For
// example, 120 ms becomes -1,200,000.
LARGE_INTEGER Relative(LONGLONG milliseconds) {
  LARGE_INTEGER t;
  t.QuadPart = -milliseconds * 10000;
  return t;
}

// KeQueryInterruptTime counts in 100 ns units, so the difference is divided by 10000 to give
// milliseconds. The division truncates, so 119.9 ms reads as 119.
LONGLONG ElapsedMs(ULONGLONG since) { return static_cast<LONGLONG>((KeQueryInterruptTime() - since) / 10000); }

// SetUp starts the kernel before each test and TearDown stops it after. The ASSERT in SetUp ends
// the test at once if the start fails.
class KernelSync : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KernelStart(), STATUS_SUCCESS); }
  void TearDown() override { KernelStop(); }
};

// Runs a body on a system thread and waits for its thread object.
struct ThreadRun {
  // Creates the thread, then takes a reference to its thread object through the handle before
  // closing the handle. The reference is what Wait and the destructor use once the handle is gone.
  explicit ThreadRun(KSTART_ROUTINE* routine, void* context) {
    HANDLE handle;
    EXPECT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, routine, context), STATUS_SUCCESS);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, reinterpret_cast<void**>(&thread), nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
  }
  NTSTATUS Wait(LONGLONG milliseconds) {
    LARGE_INTEGER timeout = Relative(milliseconds);
    return KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout);
  }
  // Leaving a scope that holds a ThreadRun waits up to 20 s for the thread to end, then drops the
  // reference. That is why results written by the body can be read right after the scope closes;
  // the wait's status is ignored here.
  ~ThreadRun() {
    Wait(20000);
    ObDereferenceObject(thread);
  }
  KTHREAD* thread = nullptr;
};

// woken is atomic because both waiting threads may increment it at once.
struct Waiters {
  KEVENT* event;
  std::atomic<int> woken{0};
};

// Waits at most one second on the event; only a successful wait is counted, so a timed-out waiter
// leaves woken unchanged.
void WaitForEvent(void* context) {
  auto* w = static_cast<Waiters*>(context);
  LARGE_INTEGER timeout = Relative(1000);
  if (KeWaitForSingleObject(w->event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) w->woken++;
}

// Each pass makes two waiters, pauses 100 ms so both can block, then signals once. Closing the
// inner scope runs both ThreadRun destructors, so woken is final before it is checked.
TEST_F(KernelSync, SynchronizationEventReleasesOneWaiterNotificationReleasesAll) {
  for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
    KEVENT event;
    KeInitializeEvent(&event, type, FALSE);
    Waiters waiters{&event};
    {
      ThreadRun a(WaitForEvent, &waiters), b(WaitForEvent, &waiters);
      LARGE_INTEGER pause = Relative(100);
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
      KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    }
    // The synchronization event woke one waiter and reset itself; the other timed out.
    EXPECT_EQ(waiters.woken.load(), type == SynchronizationEvent ? 1 : 2);
    // A synchronization event is consumed by the waiter it releases and reads 0, while a
    // notification event stays signalled and reads 1.
    EXPECT_EQ(KeReadStateEvent(&event), type == SynchronizationEvent ? 0 : 1);
  }
}

TEST_F(KernelSync, WaitTimesOutAfterItsInterval) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  ULONGLONG start = KeQueryInterruptTime();
  LARGE_INTEGER timeout = Relative(120);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  // A wait may end late but never early, so only a lower bound on the elapsed time is checked.
  EXPECT_GE(ElapsedMs(start), 120);
  // A zero interval is a poll: an unsignalled event returns STATUS_TIMEOUT without blocking.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  start = KeQueryInterruptTime();
  LARGE_INTEGER delay = Relative(80);
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  EXPECT_GE(ElapsedMs(start), 80);
}

struct MutexCase {
  KMUTEX* mutex;
  NTSTATUS result;
};

// Runs on another thread and waits 50 ms for the mutex. On success it releases the mutex at once,
// so the next case sees the mutex as it was before.
void TryMutex(void* context) {
  auto* c = static_cast<MutexCase*>(context);
  LARGE_INTEGER timeout = Relative(50);
  c->result = KeWaitForSingleObject(c->mutex, Executive, KernelMode, FALSE, &timeout);
  if (c->result == STATUS_SUCCESS) KeReleaseMutex(c->mutex, FALSE);
}

// The test thread acquires the mutex twice, leaving it held with a count of 2. Another thread
// times out until both releases are done; after the first release the mutex is still held once.
TEST_F(KernelSync, MutexIsRecursiveForItsOwnerOnly) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  // STATUS_PENDING is only a starting value, distinct from both outcomes the checks expect.
  MutexCase other{&mutex, STATUS_PENDING};
  { ThreadRun run(TryMutex, &other); }
  EXPECT_EQ(other.result, STATUS_TIMEOUT);
  KeReleaseMutex(&mutex, FALSE);
  { ThreadRun run(TryMutex, &other); }
  EXPECT_EQ(other.result, STATUS_TIMEOUT);  // still held once
  KeReleaseMutex(&mutex, FALSE);
  { ThreadRun run(TryMutex, &other); }
  EXPECT_EQ(other.result, STATUS_SUCCESS);
}

TEST_F(KernelSync, WaitAnyAndWaitAllTakeWhatTheyWaitedFor) {
  KEVENT event;
  KSEMAPHORE semaphore;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  // The semaphore starts with a count of 0 and a limit of 10.
  KeInitializeSemaphore(&semaphore, 0, 10);
  void* objects[] = {&event, &semaphore};
  LARGE_INTEGER timeout = Relative(30);

  // The count becomes 2. With the event unsignalled, WaitAny is satisfied by index 1, returns
  // STATUS_WAIT_1 and takes one unit, so 2 becomes 1.
  KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 2, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr),
            STATUS_WAIT_1);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
  // WaitAll with the event not signalled takes nothing.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
            STATUS_TIMEOUT);
  // A WaitAll that times out leaves every object untouched, so the semaphore stays at 1.
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  // With both objects signalled, WaitAll takes one unit from the semaphore (1 to 0) and resets the
  // synchronization event.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// runs counts calls. firstRunMs holds the elapsed time of the first call, with -1 meaning no call
// yet. wrongLevel counts calls not made at DISPATCH_LEVEL, and start is the base for elapsed
// times.
struct DpcLog {
  std::atomic<int> runs{0};
  std::atomic<LONGLONG> firstRunMs{-1};
  std::atomic<int> wrongLevel{0};
  ULONGLONG start = 0;
};

void CountDpc(KDPC*, void* context, void*, void*) {
  auto* log = static_cast<DpcLog*>(context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) log->wrongLevel++;
  LONGLONG expected = -1;
  // The exchange only replaces the -1 sentinel, so later runs keep the first run's time.
  log->firstRunMs.compare_exchange_strong(expected, ElapsedMs(log->start));
  log->runs++;
}

// Checks every 5 ms until the limit, then checks once more. The result is true even if the
// condition only became true at the deadline.
bool WaitFor(const std::function<bool()>& condition, int milliseconds = 10000) {
  for (int waited = 0; waited < milliseconds; waited += 5) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

TEST_F(KernelSync, TimersSignalAndQueueTheirDpcs) {
  DpcLog log;
  log.start = KeQueryInterruptTime();
  KDPC dpc;
  KeInitializeDpc(&dpc, CountDpc, &log);
  KTIMER timer;
  KeInitializeTimer(&timer);
  // KeSetTimer reports whether the timer was already queued. The first arming returns FALSE; the
  // second returns TRUE because the 5 s arming was pending, and the second arming replaces it with
  // 60 ms.
  EXPECT_FALSE(KeSetTimer(&timer, Relative(5000), &dpc));
  EXPECT_TRUE(KeSetTimer(&timer, Relative(60), &dpc));  // re-armed, earlier
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return log.runs == 1; }));
  // At least 60 ms from the same start shows the DPC ran no earlier than the re-armed due time.
  EXPECT_GE(log.firstRunMs.load(), 60);
  EXPECT_EQ(log.wrongLevel.load(), 0);
  EXPECT_FALSE(KeCancelTimer(&timer));  // expired already

  // Periodic until cancelled. A cancelled timer would have expired before a marker timer set
  // later for a later time: once the marker has expired, and its DPCs have run, the cancelled
  // timer has shown whatever it was going to show.
  KTIMER marker;
  KeInitializeTimer(&marker);
  // Arms the marker without a DPC, waits for it, then flushes the DPC queue. After that, every DPC
  // queued before the marker expired has run.
  auto passMarker = [&marker](LONGLONG milliseconds) {
    KeSetTimer(&marker, Relative(milliseconds), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&marker, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    KeFlushQueuedDpcs();
  };
  // Makes the timer periodic: the first expiry comes after 10 ms and then one every 10 ms, each
  // queuing the DPC.
  KeSetTimerEx(&timer, Relative(10), 10, &dpc);
  ASSERT_TRUE(WaitFor([&] { return log.runs >= 4; }));
  // The cancel returns TRUE because a periodic timer stays queued. The flush lets a DPC queued
  // just before the cancel finish before runs is sampled.
  EXPECT_TRUE(KeCancelTimer(&timer));
  KeFlushQueuedDpcs();
  int runs = log.runs;
  // 60 ms spans several 10 ms periods, so a timer still running would have raised runs.
  passMarker(60);
  EXPECT_EQ(log.runs.load(), runs);

  // A cancelled timer neither signals nor queues.
  KeSetTimer(&timer, Relative(30), &dpc);
  EXPECT_TRUE(KeCancelTimer(&timer));
  passMarker(80);
  LARGE_INTEGER now{};
  // STATUS_TIMEOUT here needs two things: re-arming cleared the signal left by the earlier
  // expiries, and the cancelled timer never set it again.
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);
  EXPECT_EQ(log.runs.load(), runs);
}

// release is a notification event, so once set it stays set for every poll. started counts DPCs
// that began and ran counts those that finished.
struct Blocker {
  KEVENT release;
  std::atomic<int> started{0};
  std::atomic<int> ran{0};
};

// Holds the single DPC thread busy until release is set, so any other DPC queued meanwhile stays
// queued.
void BlockingDpc(KDPC*, void* context, void*, void*) {
  auto* b = static_cast<Blocker*>(context);
  b->started++;
  LARGE_INTEGER zero{};
  // DPCs may only poll: a wait with a time-out of zero is legal at DISPATCH_LEVEL.
  while (KeWaitForSingleObject(&b->release, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  b->ran++;
}

TEST_F(KernelSync, DpcsQueueOnceAndCanBeRemoved) {
  Blocker blocker;
  KeInitializeEvent(&blocker.release, NotificationEvent, FALSE);
  KDPC first, second;
  KeInitializeDpc(&first, BlockingDpc, &blocker);
  KeInitializeDpc(&second, BlockingDpc, &blocker);
  EXPECT_TRUE(KeInsertQueueDpc(&first, nullptr, nullptr));
  ASSERT_TRUE(WaitFor([&] { return blocker.started == 1; }));  // running, holds the DPC thread
  // second is still queued while first runs. Inserting it again returns FALSE, and removing it
  // succeeds once, then returns FALSE.
  EXPECT_TRUE(KeInsertQueueDpc(&second, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&second, nullptr, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&second));
  EXPECT_FALSE(KeRemoveQueueDpc(&second));
  KeSetEvent(&blocker.release, IO_NO_INCREMENT, FALSE);
  KeFlushQueuedDpcs();
  // The removed DPC never ran, so only the first one finished.
  EXPECT_EQ(blocker.ran.load(), 1);
}

struct ThreadFacts {
  // irql starts at DISPATCH_LEVEL, so PASSIVE_LEVEL can only come from the thread writing it.
  KIRQL irql = DISPATCH_LEVEL;
  size_t stack = 0;
};

void RecordThread(void* context) {
  auto* facts = static_cast<ThreadFacts*>(context);
  facts->irql = KeGetCurrentIrql();
  pthread_attr_t attributes;
  // pthread_getattr_np reads the attributes of the running thread, giving the stack size the
  // thread actually got.
  pthread_getattr_np(pthread_self(), &attributes);
  pthread_attr_getstacksize(&attributes, &facts->stack);
  pthread_attr_destroy(&attributes);
}

TEST_F(KernelSync, SystemThreadsRunAtPassiveLevelOnSmallStacks) {
  ThreadFacts facts;
  {
    ThreadRun run(RecordThread, &facts);
    // Confirms the body finished within 10 s; the destructor's own wait then finds the thread
    // object already signalled.
    EXPECT_EQ(run.Wait(10000), STATUS_SUCCESS);
  }
  EXPECT_EQ(facts.irql, PASSIVE_LEVEL);
  EXPECT_GT(facts.stack, 0u);
  EXPECT_LE(facts.stack, 1024u * 1024u);
}

// The fixture already started the kernel, so a second start is refused. After a stop, a fresh
// start must run timer DPCs again, shown by one 10 ms timer firing its DPC once.
TEST_F(KernelSync, KernelRestartsAndRefusesASecondStart) {
  EXPECT_EQ(KernelStart(), STATUS_INVALID_DEVICE_STATE);
  KernelStop();
  ASSERT_EQ(KernelStart(), STATUS_SUCCESS);
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, CountDpc, &log);
  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, Relative(10), &dpc);
  EXPECT_TRUE(WaitFor([&] { return log.runs == 1; }));
}

using KernelSyncDeathTest = KernelSync;

TEST_F(KernelSyncDeathTest, BlockingWaitAtDispatchLevelIsABugCheck) {
  // The kernel runs threads of its own. The threadsafe style therefore re-runs the test in a fresh
  // child process instead of forking one in which those threads would be missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // Holding the spin lock raises IRQL to DISPATCH_LEVEL, where a wait with a non-zero time-out is
  // expected to bug check. The child must die with "bug check" in its output.
  EXPECT_DEATH(
      {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        LARGE_INTEGER timeout = Relative(10);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
      },
      "bug check");
  // Releasing a mutex that the thread never acquired is also expected to bug check.
  EXPECT_DEATH(
      {
        KMUTEX mutex;
        KeInitializeMutex(&mutex, 0);
        KeReleaseMutex(&mutex, FALSE);
      },
      "bug check");
}

}  // namespace
