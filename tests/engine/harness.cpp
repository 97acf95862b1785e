/*
 * Builds an in-process driver for the engine tests and drives requests through it. TestDriverEntry
 * registers the engine's dispatch routines, creates COM7 and COM8 with their links and starts each
 * port's engine threads. The frame reports every port as started and at full power, and at each
 * open it hands the port its FrameConfig. Kernel makes a fresh system root, resets both
 * configurations, starts the kernel and loads the driver, and leaves ok false if either step
 * fails. Port submits requests through the kernel's file I/O, and Pending collects each completion
 * under its lock so Request can wait for it.
 */
#include "tests/engine/harness.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace enginetest {
namespace {

// COM7 is the port of every test; COM8 is there for the tests that need a second port at once.
const ULONG kComNumbers[2] = {7, 8};
FrameConfig g_config[2];
EngineDriver g_driver;
DEVICE_OBJECT* g_device[2] = {};
std::mutex g_configLock;

// Only COM8's extension maps to slot 1; anything else, including any lookup made before COM8
// exists, falls back to COM7's slot 0.
int PortIndex(PortExtension* ext) { return g_device[1] != nullptr && ext == EngineExt(g_device[1]) ? 1 : 0; }

NTSTATUS GateCheck(PortExtension*, IRP*) { return STATUS_SUCCESS; }
BOOLEAN IsStarted(PortExtension*) { return TRUE; }
BOOLEAN IsFullPower(PortExtension*) { return TRUE; }
// Copies the port's own settings, but writes its relay ports into driver-wide fields, so whichever
// port opened last decides the relay ports for both.
void ReadConfig(PortExtension* ext, PortConfig* config) {
  std::lock_guard<std::mutex> g(g_configLock);
  const FrameConfig& c = g_config[PortIndex(ext)];
  *config = c.port;
  __atomic_store_n(&ext->Driver->RawPort, c.rawPort, __ATOMIC_SEQ_CST);
  __atomic_store_n(&ext->Driver->SecureTCPPort, c.securePort, __ATOMIC_SEQ_CST);
  __atomic_store_n(&ext->Driver->RedundantPort, c.redundantPort, __ATOMIC_SEQ_CST);
}
void SetBusy(PortExtension*, BOOLEAN) {}

const EngineFrame kFrame = {GateCheck, IsStarted, IsFullPower, ReadConfig, SetBusy};

// For index 0 this gives "\Device\aerdrv7" and "\DosDevices\COM7".
void DeviceNames(int index, char device[32], char link[32]) {
  snprintf(device, 32, "\\Device\\aerdrv%u", kComNumbers[index]);
  snprintf(link, 32, "\\DosDevices\\COM%u", kComNumbers[index]);
}

// Each port's threads stop before its link and device go, and slots a failed entry never filled
// are skipped.
void TestUnload(DRIVER_OBJECT*) {
  for (int i = 0; i < 2; ++i) {
    if (g_device[i] == nullptr) continue;
    char device[32], link[32];
    DeviceNames(i, device, link);
    EngineStopThreads(EngineExt(g_device[i]));
    IoDeleteSymbolicLink(link);
    IoDeleteDevice(g_device[i]);
    g_device[i] = nullptr;
  }
  AsppRelease(&g_driver);
}

// The first failing step returns its status; devices created before it stay in g_device, and
// TestUnload deletes them.
NTSTATUS TestDriverEntry(DRIVER_OBJECT* driver, const char*) {
  g_driver = EngineDriver{};
  strcpy(g_driver.HostName, "ENGINE-TEST");
  g_driver.HostNameLength = strlen(g_driver.HostName);
  if (AsppInit(&g_driver) == 0) return STATUS_INSUFFICIENT_RESOURCES;
  driver->MajorFunction[IRP_MJ_CREATE] = MainOpen;
  driver->MajorFunction[IRP_MJ_CLOSE] = MainClose;
  driver->MajorFunction[IRP_MJ_READ] = MainRead;
  driver->MajorFunction[IRP_MJ_WRITE] = MainWrite;
  driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = MainFlush;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = MainIoctl;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = MainInternalIoctl;
  driver->MajorFunction[IRP_MJ_CLEANUP] = MainCleanup;
  driver->MajorFunction[IRP_MJ_QUERY_INFORMATION] = MainQueryInfo;
  driver->MajorFunction[IRP_MJ_SET_INFORMATION] = MainSetInfo;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = MainShutdown;
  driver->DriverUnload = TestUnload;
  for (int i = 0; i < 2; ++i) {
    char device[32], link[32];
    DeviceNames(i, device, link);
    NTSTATUS status = IoCreateDevice(driver, sizeof(PortExtension), device, FILE_DEVICE_SERIAL_PORT, 0, TRUE,
                                     &g_device[i]);
    if (!NT_SUCCESS(status)) return status;
    PortExtension* ext = EngineExt(g_device[i]);
    EngineInitPort(ext, g_device[i], &g_driver, &kFrame, kComNumbers[i]);
    IoCreateSymbolicLink(link, device);
    // Clearing DO_DEVICE_INITIALIZING marks the device ready for opens, as in the Windows I/O
    // model; it happens before the threads start.
    g_device[i]->Flags |= DO_BUFFERED_IO;
    g_device[i]->Flags &= ~DO_DEVICE_INITIALIZING;
    status = EngineStartThreads(ext);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace

// Any number other than 8 selects COM7's slot; for example, TestConfig(3) returns COM7's
// configuration.
FrameConfig& TestConfig(ULONG com) { return g_config[com == kComNumbers[1] ? 1 : 0]; }
PortExtension* TestPort() { return g_device[0] != nullptr ? EngineExt(g_device[0]) : nullptr; }

Kernel::Kernel() {
  char tmpl[] = "/tmp/aer-engine-XXXXXX";
  root_ = mkdtemp(tmpl);
  // Set before KernelStart, so the kernel works under the fresh temporary root rather than the
  // caller's.
  setenv("AERLO_ROOT", root_.c_str(), 1);
  for (int i = 0; i < 2; ++i) {
    // Every Kernel resets both slots, so a test never inherits settings that an earlier test
    // changed.
    g_config[i] = FrameConfig{};
    PortConfig& c = g_config[i].port;
    c.IPAddress = 0x7F000002;
    c.ComNo = kComNumbers[i];
    c.DataPort = 950;
    c.CmdPort = 966;
    c.FastFlush = 1;
    c.SessionRecovery = 1;
    c.NetTimeOut = 2000;
    c.KeepSecureConn = 1;
  }
  if (!NT_SUCCESS(aer::kernel::KernelStart())) return;
  ok = NT_SUCCESS(aer::kernel::KernelLoadDriverInProcess("aerengtest", TestDriverEntry, nullptr, &driver_));
}

Kernel::~Kernel() {
  aer::kernel::KernelStop();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// When the driver returns output, `information` bytes are copied from it. completedAt lets tests
// compare when requests finished.
void Pending::OnDone(void* context, NTSTATUS status, ULONG_PTR information, const void* output) {
  auto* p = static_cast<Pending*>(context);
  std::lock_guard<std::mutex> g(p->lock_);
  p->result.status = status;
  p->result.information = information;
  if (output != nullptr) p->result.output.assign(static_cast<const char*>(output), information);
  p->completedAt = std::chrono::steady_clock::now();
  p->done_ = true;
  p->cv_.notify_all();
}

Pending::~Pending() {
  // A test that stops early may leave its request in flight; its completion would write into
  // freed memory.
  if (irp == nullptr || Done()) return;
  // Cancel's result is not checked here; only the bounded wait decides whether the request is
  // gone.
  Cancel();
  if (!Wait(std::chrono::milliseconds(30000))) {
    fprintf(stderr, "a request neither completed nor could be cancelled\n");
    abort();
  }
}

bool Pending::Done() {
  std::lock_guard<std::mutex> g(lock_);
  return done_;
}

bool Pending::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(lock_);
  return cv_.wait_for(g, limit, [this] { return done_; });
}

bool Pending::Cancel() { return aer::kernel::KernelCancel(irp) != FALSE; }

NTSTATUS Port::Open(const char* name) { return aer::kernel::KernelOpenFile(name, &file); }

// Setting file to null after closing makes a later Close or the destructor do nothing.
void Port::Close() {
  if (file != nullptr) aer::kernel::KernelCloseFile(file);
  file = nullptr;
}

Port::~Port() { Close(); }

NTSTATUS Port::Start(Pending* p, UCHAR major, ULONG code, const std::string& input, ULONG outputLength) {
  return aer::kernel::KernelSubmit(file, major, code, input.data(), static_cast<ULONG>(input.size()), outputLength,
                                   Pending::OnDone, p, &p->irp);
}

// The 30-second limit is longer than Wait's 20-second default. When it passes, the caller gets
// STATUS_IO_TIMEOUT with no output.
Result Port::Request(UCHAR major, ULONG code, const std::string& input, ULONG outputLength) {
  Pending p;
  Start(&p, major, code, input, outputLength);
  if (!p.Wait(std::chrono::milliseconds(30000))) return Result{STATUS_IO_TIMEOUT, {}};  // ~Pending cancels it
  return p.result;
}

Result Port::Ioctl(ULONG code, const std::string& input, ULONG outputLength) {
  return Request(IRP_MJ_DEVICE_CONTROL, code, input, outputLength);
}
Result Port::Write(const std::string& bytes) { return Request(IRP_MJ_WRITE, 0, bytes, 0); }
Result Port::Read(ULONG length) { return Request(IRP_MJ_READ, 0, "", length); }

}  // namespace enginetest
