// DeviceIoControl round trips through the API socket (a real aersys) and through the in-process
// backend, against the kernel test driver (a control code it does not know completes at once,
// without touching the device: the cheapest request there is).
//
//   build/bin/api_bench
#include <benchmark/benchmark.h>

#include <cstdio>

#include "drivers/engine/aerioctl.h"
#include "platform/api/api.h"
#include "platform/api/inproc.h"
#include "platform/base/serial.h"
#include "platform/kernel/host.h"
#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

namespace {

// One system root for the whole run: aersys serves KTEST1 over the socket, and the same device
// is started by a kernel inside this process for the in-process backend.
struct Fixture {
  Fixture() {
    if (!root.ok() || !aer::test::AddKtestDevice("0000", 1) || !system.Start()) {
      std::fprintf(stderr, "api_bench: no system: %s\n", system.Errors().c_str());
      return;
    }
    socketHandle = CreateFileA("KTEST1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!NT_SUCCESS(aer::kernel::KernelStart())) return;
    aer::kernel::KernelPnpStart();
    aer::ApiUseInProcessKernel();
    inProcessHandle = CreateFileA("KTEST1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  aer::test::TempRoot root;
  aer::test::RunningSystem system;
  HANDLE socketHandle = INVALID_HANDLE_VALUE;
  HANDLE inProcessHandle = INVALID_HANDLE_VALUE;
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture;  // main() closes and stops what it holds
  return *fixture;
}

void RoundTrips(benchmark::State& state, HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) {
    state.SkipWithError("device not open");
    return;
  }
  DWORD done;
  for (auto _ : state) {
    BOOL ok = DeviceIoControl(handle, IOCTL_AER_NO_OPERATION, nullptr, 0, nullptr, 0, &done, nullptr);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SocketDeviceIoControl(benchmark::State& state) { RoundTrips(state, Shared().socketHandle); }
void BM_InProcessDeviceIoControl(benchmark::State& state) { RoundTrips(state, Shared().inProcessHandle); }

BENCHMARK(BM_SocketDeviceIoControl)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_InProcessDeviceIoControl)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Shared();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CloseHandle(Shared().socketHandle);
  CloseHandle(Shared().inProcessHandle);
  aer::kernel::KernelStop();
  Shared().system.Stop();
  return 0;
}
