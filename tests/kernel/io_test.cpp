// The I/O manager with two small drivers linked into the test: "lower" owns two named devices,
// "upper" attaches a filter on top of one of them and watches completions come back up.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/host.h"

namespace {

using namespace aer::kernel;

// LowerDispatch compares a control code only against kIoctlEcho, so every other code, kIoctlHold
// included, takes the hold path; kIoctlHold's value matters only in that it differs.
constexpr ULONG kIoctlEcho = 1;  // completes at once, output "ok"
constexpr ULONG kIoctlHold = 2;  // pends until the test completes it (cancellable)

// Set by LowerEntry and UpperEntry; the test fixture reloads the drivers for each test, so these
// are overwritten each time.
DEVICE_OBJECT* g_lower;
DEVICE_OBJECT* g_exclusive;
DEVICE_OBJECT* g_upper;

// The held request (cancel lock).
IRP* g_held;

// What the upper filter's completion routine saw.
std::atomic<int> g_upperCompletions{0};
std::atomic<bool> g_upperSawPending{false};
std::atomic<DEVICE_OBJECT*> g_upperRoutineDevice{nullptr};
std::atomic<bool> g_upperTakeBack{false};  // return STATUS_MORE_PROCESSING_REQUIRED once
IRP* g_takenBack;

// Returns `status` so a dispatch routine can return its own completion status in one line;
// IoStatus is filled before IoCompleteRequest because completion routines and the host callback
// read it from there.
NTSTATUS Complete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Runs with the cancel lock held (its IRQL is in irp->CancelIrql), so clearing g_held here cannot
// race CompleteHeld or cleanup; the request is completed only after the lock is released.
void CancelHeld(DEVICE_OBJECT*, IRP* irp) {
  g_held = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED, 0);
}

// Completes the held request from the calling thread, as a driver's worker would.
bool CompleteHeld(NTSTATUS status) {
  // IoSetCancelRoutine returning nullptr means the cancel path already took the routine and owns
  // completion, so the request must not be completed here too; the caller then gets false.
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IRP* irp = g_held;
  if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return false;
  }
  g_held = nullptr;
  IoReleaseCancelSpinLock(irql);
  // Writes four bytes into the output buffer, so the held request must have been submitted with an
  // output length of at least 4, as every hold in these tests is.
  std::memcpy(irp->AssociatedIrp.SystemBuffer, "held", 4);
  Complete(irp, status, 4);
  return true;
}

NTSTATUS LowerDispatch(DEVICE_OBJECT*, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_READ:
      // A read fills exactly the requested length, e.g. Length 5 gives "rrrrr" with Information 5.
      std::memset(irp->AssociatedIrp.SystemBuffer, 'r', stack->Parameters.Read.Length);
      return Complete(irp, STATUS_SUCCESS, stack->Parameters.Read.Length);
    case IRP_MJ_DEVICE_CONTROL:
      if (stack->Parameters.DeviceIoControl.IoControlCode == kIoctlEcho) {
        std::memcpy(irp->AssociatedIrp.SystemBuffer, "ok", 2);
        return Complete(irp, STATUS_SUCCESS, 2);
      } else {
        KIRQL irql;
        // Marking pending, setting the cancel routine and recording g_held all happen under the
        // cancel lock, so a cancel, which needs that lock, cannot run before g_held names the
        // request.
        IoAcquireCancelSpinLock(&irql);
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelHeld);
        g_held = irp;
        IoReleaseCancelSpinLock(irql);
        return STATUS_PENDING;
      }
    // Cancels the held request only when it was sent on the file being cleaned up; if the cancel
    // routine was already taken, cancellation is completing it and cleanup leaves it alone.
    case IRP_MJ_CLEANUP: {
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      IRP* held = g_held;
      if (held != nullptr && IoGetCurrentIrpStackLocation(held)->FileObject == stack->FileObject &&
          IoSetCancelRoutine(held, nullptr) != nullptr) {
        g_held = nullptr;
        IoReleaseCancelSpinLock(irql);
        // Completed after the lock is dropped, as in CancelHeld; the cleanup request itself is
        // completed after the held one.
        Complete(held, STATUS_CANCELLED, 0);
      } else {
        IoReleaseCancelSpinLock(irql);
      }
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    default:
      return Complete(irp, STATUS_SUCCESS, 0);
  }
}

// Only these five major functions get a routine; any other, such as IRP_MJ_WRITE, is refused by
// the I/O manager. Each step runs only if the previous one succeeded, and the first failure is
// returned.
NTSTATUS LowerEntry(DRIVER_OBJECT* driver, const char*) {
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_READ, IRP_MJ_DEVICE_CONTROL})
    driver->MajorFunction[major] = LowerDispatch;
  NTSTATUS status = IoCreateDevice(driver, 0, "\\Device\\Lower", FILE_DEVICE_UNKNOWN, 0, FALSE, &g_lower);
  if (NT_SUCCESS(status)) status = IoCreateSymbolicLink("\\DosDevices\\LOWER1", "\\Device\\Lower");
  if (NT_SUCCESS(status))
    status = IoCreateDevice(driver, 0, "\\Device\\Exclusive", FILE_DEVICE_UNKNOWN, 0, TRUE, &g_exclusive);
  if (NT_SUCCESS(status)) status = IoCreateSymbolicLink("\\??\\EXCL1", "\\Device\\Exclusive");
  return status;
}

// Called as the request completes upward, with `device` being the filter's own device. When the
// lower driver returned STATUS_PENDING the routine must mark the request pending again so the
// pending state reaches the caller.
NTSTATUS UpperDone(DEVICE_OBJECT* device, IRP* irp, void*) {
  g_upperCompletions++;
  g_upperRoutineDevice = device;
  if (irp->PendingReturned) {
    g_upperSawPending = true;
    IoMarkIrpPending(irp);
  }
  // exchange(false) makes the take-back happen once: STATUS_MORE_PROCESSING_REQUIRED stops
  // completion here, and the request stays unfinished until someone calls IoCompleteRequest on
  // g_takenBack.
  if (g_upperTakeBack.exchange(false)) {
    g_takenBack = irp;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS UpperDispatch(DEVICE_OBJECT* device, IRP* irp) {
  // The extension holds the device returned by IoAttachDeviceToDeviceStack in UpperEntry.
  DEVICE_OBJECT* lower = *static_cast<DEVICE_OBJECT**>(device->DeviceExtension);
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    // Only control requests get a copied stack location and the completion routine (on success,
    // error and cancel); other majors skip their location, so g_upperCompletions counts control
    // requests only.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, UpperDone, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(lower, irp);
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS UpperEntry(DRIVER_OBJECT* driver, const char*) {
  for (auto& dispatch : driver->MajorFunction) dispatch = UpperDispatch;
  // The extension is sized for the one pointer stored next; the device is unnamed and is reached
  // only by being attached on top of g_lower.
  NTSTATUS status = IoCreateDevice(driver, sizeof(DEVICE_OBJECT*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_upper);
  if (!NT_SUCCESS(status)) return status;
  *static_cast<DEVICE_OBJECT**>(g_upper->DeviceExtension) = IoAttachDeviceToDeviceStack(g_upper, g_lower);
  return STATUS_SUCCESS;
}

// One host request and its completion.
struct Request {
  // Done is the host completion callback with the Request as context; it copies `information`
  // bytes of output and wakes Wait. `irp` is filled by KernelSubmit for KernelCancel.
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  NTSTATUS status = STATUS_PENDING;
  std::string output;
  IRP* irp = nullptr;

  static void Done(void* context, NTSTATUS status, ULONG_PTR information, const void* output) {
    auto* r = static_cast<Request*>(context);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->calls++;
    r->status = status;
    if (output != nullptr) r->output.assign(static_cast<const char*>(output), information);
    r->changed.notify_all();
  }
  NTSTATUS Submit(FILE_OBJECT* file, UCHAR major, ULONG code, ULONG outputLength) {
    // Every request sends the same two input bytes "in".
    return KernelSubmit(file, major, code, "in", 2, outputLength, Done, this, &irp);
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false when no completion arrives within 10 seconds.
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return calls > 0; });
  }
};

class KernelIo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KernelStart(), STATUS_SUCCESS);
    ASSERT_EQ(KernelLoadDriverInProcess("lower", LowerEntry, nullptr, nullptr), STATUS_SUCCESS);
    // The upper filter's globals outlive a test, so they are reset before each.
    g_upperCompletions = 0;
    g_upperSawPending = false;
    g_upperRoutineDevice = nullptr;
  }
  void TearDown() override { KernelStop(); }
};

TEST_F(KernelIo, NamesResolveThroughLinksInEverySpelling) {
  const struct {
    const char* name;
    NTSTATUS status;
  } cases[] = {
      {"LOWER1", STATUS_SUCCESS},          {"lower1", STATUS_SUCCESS},
      {"\\\\.\\LOWER1", STATUS_SUCCESS},   {"\\DosDevices\\LOWER1", STATUS_SUCCESS},
      {"\\??\\Lower1", STATUS_SUCCESS},    {"\\Device\\Lower", STATUS_SUCCESS},
      {"LOWER2", STATUS_OBJECT_NAME_NOT_FOUND}, {"\\Device\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND},
      {"", STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const auto& c : cases) {
    FILE_OBJECT* file = nullptr;
    EXPECT_EQ(KernelOpenFile(c.name, &file), c.status) << c.name;
    if (file != nullptr) {
      EXPECT_EQ(file->DeviceObject, g_lower) << c.name;
      KernelCloseFile(file);
    }
  }
  // Link names compare without regard to case, so "lower1" collides with the existing LOWER1 link;
  // the same holds for the device name below.
  EXPECT_EQ(IoCreateSymbolicLink("\\DosDevices\\lower1", "\\Device\\Exclusive"), STATUS_OBJECT_NAME_COLLISION);
  DEVICE_OBJECT* duplicate;
  EXPECT_EQ(IoCreateDevice(g_lower->DriverObject, 0, "\\Device\\LOWER", FILE_DEVICE_UNKNOWN, 0, FALSE, &duplicate),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(IoDeleteSymbolicLink("\\DosDevices\\LOWER1"), STATUS_SUCCESS);
  FILE_OBJECT* file;
  EXPECT_EQ(KernelOpenFile("LOWER1", &file), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KernelIo, ExclusiveDeviceOpensOnceAtATime) {
  FILE_OBJECT* first;
  FILE_OBJECT* second;
  ASSERT_EQ(KernelOpenFile("EXCL1", &first), STATUS_SUCCESS);
  EXPECT_EQ(KernelOpenFile("\\\\.\\EXCL1", &second), STATUS_ACCESS_DENIED);
  KernelCloseFile(first);
  ASSERT_EQ(KernelOpenFile("\\\\.\\EXCL1", &second), STATUS_SUCCESS);
  KernelCloseFile(second);
}

TEST_F(KernelIo, BufferedRequestsReturnTheDriversOutput) {
  FILE_OBJECT* file;
  ASSERT_EQ(KernelOpenFile("LOWER1", &file), STATUS_SUCCESS);
  Request read;
  EXPECT_EQ(read.Submit(file, IRP_MJ_READ, 0, 5), STATUS_SUCCESS);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.output, "rrrrr");
  Request echo;
  echo.Submit(file, IRP_MJ_DEVICE_CONTROL, kIoctlEcho, 8);
  ASSERT_TRUE(echo.Wait());
  EXPECT_EQ(echo.status, STATUS_SUCCESS);
  EXPECT_EQ(echo.output, "ok");
  Request bad;
  // The refusal is both returned and delivered through Done, which Wait then sees.
  EXPECT_EQ(bad.Submit(file, IRP_MJ_WRITE, 0, 0), STATUS_INVALID_DEVICE_REQUEST);  // no write routine
  ASSERT_TRUE(bad.Wait());
  EXPECT_EQ(bad.status, STATUS_INVALID_DEVICE_REQUEST);
  KernelCloseFile(file);
  Request late;
  // After close the handle is refused at submission and Done is never called.
  EXPECT_EQ(late.Submit(file, IRP_MJ_READ, 0, 1), STATUS_INVALID_HANDLE);
  EXPECT_EQ(late.calls, 0);
}

TEST_F(KernelIo, PendingRequestIsCancelledOrCompletedByCleanup) {
  FILE_OBJECT* file;
  ASSERT_EQ(KernelOpenFile("LOWER1", &file), STATUS_SUCCESS);
  Request held;
  EXPECT_EQ(held.Submit(file, IRP_MJ_DEVICE_CONTROL, kIoctlHold, 4), STATUS_PENDING);
  EXPECT_TRUE(KernelCancel(held.irp));
  ASSERT_TRUE(held.Wait());
  EXPECT_EQ(held.status, STATUS_CANCELLED);

  Request completed;
  completed.Submit(file, IRP_MJ_DEVICE_CONTROL, kIoctlHold, 4);
  // Completing from another thread models a driver worker; join makes completion finish before
  // Wait.
  std::thread worker([] { CompleteHeld(STATUS_SUCCESS); });
  worker.join();
  ASSERT_TRUE(completed.Wait());
  EXPECT_EQ(completed.output, "held");
  EXPECT_FALSE(KernelCancel(completed.irp));  // finished: not touched

  Request open;
  open.Submit(file, IRP_MJ_DEVICE_CONTROL, kIoctlHold, 4);
  KernelCloseFile(file);  // cleanup completes it before close returns
  EXPECT_EQ(open.calls, 1);
  EXPECT_EQ(open.status, STATUS_CANCELLED);
}

TEST_F(KernelIo, CompletionRoutinesRunOnTheWayUp) {
  ASSERT_EQ(KernelLoadDriverInProcess("upper", UpperEntry, nullptr, nullptr), STATUS_SUCCESS);
  FILE_OBJECT* file;
  // The open resolves to the top of the stack, the filter, once it is attached.
  ASSERT_EQ(KernelOpenFile("LOWER1", &file), STATUS_SUCCESS);  // goes to the top: the filter

  Request echo;
  EXPECT_EQ(echo.Submit(file, IRP_MJ_DEVICE_CONTROL, kIoctlEcho, 4), STATUS_SUCCESS);
  ASSERT_TRUE(echo.Wait());
  EXPECT_EQ(g_upperCompletions.load(), 1);
  EXPECT_FALSE(g_upperSawPending.load());
  EXPECT_EQ(g_upperRoutineDevice.load(), g_upper);

  // Pending below: the routine sees PendingReturned; taking the request back stops completion
  // until the filter completes it again.
  g_upperTakeBack = true;
  Request held;
  EXPECT_EQ(held.Submit(file, IRP_MJ_DEVICE_CONTROL, kIoctlHold, 4), STATUS_PENDING);
  ASSERT_TRUE(CompleteHeld(STATUS_SUCCESS));
  EXPECT_TRUE(g_upperSawPending.load());
  EXPECT_EQ(held.calls, 0);
  // The filter finishes the taken-back request itself; the output "held" and Information 4 from
  // the lower driver's completion remain, only the status changes.
  g_takenBack->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
  IoCompleteRequest(g_takenBack, IO_NO_INCREMENT);
  ASSERT_TRUE(held.Wait());
  EXPECT_EQ(held.calls, 1);
  EXPECT_EQ(held.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(held.output, "held");
  KernelCloseFile(file);
}

TEST_F(KernelIo, RequestWithoutMemoryIsRefusedBeforeItIsSent) {
  FILE_OBJECT* file;
  ASSERT_EQ(KernelOpenFile("LOWER1", &file), STATUS_SUCCESS);
  KernelFailPoolAllocation(1);
  Request read;
  EXPECT_EQ(read.Submit(file, IRP_MJ_READ, 0, 4), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(read.calls, 0);
  // The argument counts allocations ahead: 1 fails the next one, 2 lets the request's allocation
  // through and fails its buffer; after that allocations succeed again.
  KernelFailPoolAllocation(2);  // the request itself, then its buffer
  EXPECT_EQ(read.Submit(file, IRP_MJ_READ, 0, 4), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(read.Submit(file, IRP_MJ_READ, 0, 4), STATUS_SUCCESS);  // one failure only
  ASSERT_TRUE(read.Wait());
  KernelCloseFile(file);  // nothing was left in flight by the failures
}

struct Built {
  KEVENT event;
  IO_STATUS_BLOCK status{};
  char output[8] = {};
};

// Runs on a system thread; the request goes straight to g_lower with three input bytes and an
// eight-byte output buffer. Echo completes at once, so the wait runs only if the driver returned
// STATUS_PENDING.
void SendBuilt(void* context) {
  auto* built = static_cast<Built*>(context);
  KeInitializeEvent(&built->event, NotificationEvent, FALSE);
  IRP* irp = IoBuildDeviceIoControlRequest(kIoctlEcho, g_lower, const_cast<char*>("abc"), 3, built->output,
                                           sizeof built->output, FALSE, &built->event, &built->status);
  if (IoCallDriver(g_lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&built->event, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(KernelIo, BuiltControlRequestCopiesItsResultBack) {
  Built built;
  HANDLE thread;
  ASSERT_EQ(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, SendBuilt, &built), STATUS_SUCCESS);
  KTHREAD* object;
  // A reference to the thread object is taken before closing the handle so the wait below has an
  // object to wait on; it is released once the thread has ended.
  ASSERT_EQ(ObReferenceObjectByHandle(thread, 0, nullptr, KernelMode, reinterpret_cast<void**>(&object), nullptr),
            STATUS_SUCCESS);
  ZwClose(thread);
  KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(object);
  EXPECT_EQ(built.status.Status, STATUS_SUCCESS);
  EXPECT_EQ(built.status.Information, 2u);
  EXPECT_EQ(std::string(built.output, 2), "ok");
  // The built request's completion signals its event even though SendBuilt did not wait on it.
  EXPECT_EQ(KeReadStateEvent(&built.event), 1);
}

}  // namespace
