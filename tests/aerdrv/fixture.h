// The driver image aerdrv.sys in an in-process kernel with a fresh system root: root port
// devices provisioned in the registry, requests through the kernel's file I/O, Plug and Play
// requests sent to a port's device directly where a test needs to stand between two of them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/engine/engine.h"
#include "platform/eventlog/eventlog.h"
#include "platform/kernel/host.h"
#include "platform/registry/registry.h"
#include "tests/engine/peers.h"
#include "tests/support/temp_root.h"

namespace aerdrvtest {

using Values = std::map<std::string, DWORD>;

// The values of a valid port: address, ports and COMNO.
Values PortValues(DWORD comNumber);

struct Completion {
  NTSTATUS status = STATUS_PENDING;
  std::string output;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Root device ROOT\PORTS\<instance> bound to aerdrv, with these device parameters (no
  // Device Parameters key at all when `withParameters` is false).
  void AddPort(const std::string& instance, const Values& values, bool withParameters = true);
  void SetParameter(const std::string& instance, const std::string& name, DWORD value);
  void SetBinaryParameter(const std::string& instance, const std::string& name, const std::string& bytes);
  void SetServiceValue(const char* name, DWORD value);
  void UnbindPort(const std::string& instance);

  // The device of COMn (the function device of our driver), nullptr when there is none.
  DEVICE_OBJECT* PortDevice(DWORD comNumber);
  PortExtension* Port(DWORD comNumber);
  aer::kernel::KernelPnpDevice DeviceInfo(const std::string& instance);
  std::string SerialCommValue(const std::string& deviceName);  // "" when missing
  // Sends a Plug and Play request to the top of the device's stack and waits for it.
  NTSTATUS SendPnp(DEVICE_OBJECT* device, UCHAR minor);
  // Entries of the event log written by the driver.
  std::vector<aer::EventEntry> DriverEvents();

  // A scripted device behind a relay on RawPort (the default of every test).
  void UseRelay();

  std::unique_ptr<aer::test::TempRoot> root;
  enginetest::FakeDevice device;
  std::unique_ptr<enginetest::Relay> relay;
};

// A request of an open file, completed asynchronously.
class Pending {
 public:
  ~Pending();
  NTSTATUS Start(FILE_OBJECT* file, UCHAR major, ULONG code, const std::string& input, ULONG outputLength);
  bool Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
  bool Done();
  Completion result;

 private:
  static void OnDone(void* context, NTSTATUS status, ULONG_PTR information, const void* output);
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  IRP* irp_ = nullptr;
};

Completion Request(FILE_OBJECT* file, UCHAR major, ULONG code, const std::string& input, ULONG outputLength);

template <typename F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace aerdrvtest
