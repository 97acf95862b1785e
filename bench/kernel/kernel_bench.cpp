// Costs of the kernel stand-in, in-process:
//  - control request round trips per second through KernelSubmit to a driver that completes at
//    once (in the caller's thread), and to one that pends and completes from its DPC;
//  - creating many waiting system threads (a system may run thousands of ports with five threads
//    each): time per thread and resident memory per thread.
//
//   kernel_bench [REQUESTS] [THREADS]     defaults 200000 and 2000
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/host.h"

namespace {

using namespace aer::kernel;
using Clock = std::chrono::steady_clock;

// Dispatch pends only kIoctlByDpc; any other code, kIoctlAtOnce included, completes inline.
constexpr ULONG kIoctlAtOnce = 1;
constexpr ULONG kIoctlByDpc = 2;

// Holds a single request. RoundTrips waits for each completion before submitting the next, and a
// second pending request would overwrite this one.
IRP* g_pending;  // the request the DPC completes (one at a time)
KDPC g_dpc;

// Completes the pending request with success and 4 bytes of output from the DPC, not from the
// submitting thread.
void CompleteFromDpc(KDPC*, void*, void*, void*) {
  IRP* irp = g_pending;
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 4;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Handles every major function. Device control with kIoctlByDpc is marked pending, handed to the
// DPC, and answered with STATUS_PENDING; everything else completes here, with Information 4 for
// device control and 0 otherwise.
NTSTATUS Dispatch(DEVICE_OBJECT*, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
      stack->Parameters.DeviceIoControl.IoControlCode == kIoctlByDpc) {
    // The request is marked pending before the DPC is queued, because the DPC may complete it
    // before Dispatch returns.
    IoMarkIrpPending(irp);
    g_pending = irp;
    KeInsertQueueDpc(&g_dpc, nullptr, nullptr);
    return STATUS_PENDING;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? 4 : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Puts Dispatch in every major-function slot and creates the device and its BENCH link, which main
// opens. It returns the first failing status.
NTSTATUS BenchEntry(DRIVER_OBJECT* driver, const char*) {
  for (auto& dispatch : driver->MajorFunction) dispatch = Dispatch;
  KeInitializeDpc(&g_dpc, CompleteFromDpc, nullptr);
  DEVICE_OBJECT* device;
  NTSTATUS status = IoCreateDevice(driver, 0, "\\Device\\Bench", FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (NT_SUCCESS(status)) status = IoCreateSymbolicLink("\\DosDevices\\BENCH", "\\Device\\Bench");
  return status;
}

// Done sets `finished` under the mutex. The predicate wait in RoundTrips then also catches a
// completion that came inline, before the wait began.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  static void Done(void* context, NTSTATUS, ULONG_PTR, const void*) {
    auto* w = static_cast<Waiter*>(context);
    std::lock_guard<std::mutex> lock(w->mutex);
    w->finished = true;
    w->done.notify_one();
  }
};

// Submits `count` requests one after another, each waiting for its completion, and returns
// requests per second; 200000 in 0.5 s gives 400000. The Waiter lives on the stack until its wait
// returns.
double RoundTrips(FILE_OBJECT* file, ULONG code, int count) {
  ULONG input = 0;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    Waiter waiter;
    IRP* irp;
    KernelSubmit(file, IRP_MJ_DEVICE_CONTROL, code, &input, 4, 4, Waiter::Done, &waiter, &irp);
    std::unique_lock<std::mutex> lock(waiter.mutex);
    waiter.done.wait(lock, [&] { return waiter.finished; });
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident size in KiB from the VmRSS line, with +6 skipping the "VmRSS:" label. It returns 0 if
// the line is absent.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// A notification event: one KeSetEvent releases every waiting thread and stays signaled.
KEVENT g_release;

void WaitForRelease(void*) { KeWaitForSingleObject(&g_release, Executive, KernelMode, FALSE, nullptr); }

// Creates `count` system threads that all block on g_release, then measures creation time and
// resident-memory growth per thread. It then releases them and waits for each to end.
void Threads(int count) {
  KeInitializeEvent(&g_release, NotificationEvent, FALSE);
  std::vector<KTHREAD*> threads;
  long before = ResidentKiB();
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    HANDLE handle;
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, WaitForRelease, nullptr))) {
      std::printf("thread %d could not be created\n", i);
      break;
    }
    KTHREAD* thread;
    // The reference taken before ZwClose keeps the thread object valid for the later wait and
    // dereference.
    ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, reinterpret_cast<void**>(&thread), nullptr);
    ZwClose(handle);
    threads.push_back(thread);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long after = ResidentKiB();
  KeSetEvent(&g_release, IO_NO_INCREMENT, FALSE);
  for (KTHREAD* thread : threads) {
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
  }
  std::printf("system threads: %zu created and waiting, %.1f us each, %.1f KiB resident each\n", threads.size(),
              seconds * 1e6 / static_cast<double>(threads.size()),
              static_cast<double>(after - before) / static_cast<double>(threads.size()));
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 200000;
  int threads = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (!NT_SUCCESS(KernelStart()) ||
      !NT_SUCCESS(KernelLoadDriverInProcess("bench", BenchEntry, nullptr, nullptr))) {
    std::fprintf(stderr, "kernel_bench: the kernel did not start\n");
    return 1;
  }
  FILE_OBJECT* file;
  if (!NT_SUCCESS(KernelOpenFile("BENCH", &file))) {
    std::fprintf(stderr, "kernel_bench: cannot open the bench device\n");
    return 1;
  }
  std::printf("control requests completed at once: %.0f per second\n", RoundTrips(file, kIoctlAtOnce, requests));
  // Requests that go through the DPC run a quarter as many times.
  std::printf("control requests completed by a DPC: %.0f per second\n",
              RoundTrips(file, kIoctlByDpc, requests / 4));
  KernelCloseFile(file);
  Threads(threads);
  KernelStop();
  return 0;
}
