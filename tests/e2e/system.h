// The whole system as a user runs it: a fresh root laid out by `aersys install`, a simulated
// two-port Aerlo device on 127.0.0.2 (aerlosim with its command log and control socket), Plug and
// Play COM ports provisioned in the registry the way the device installer writes them, free local
// ports for the relay service, and `aersys run` with its auto-start service aerdrvsvc.
// Applications reach the ports through the user-mode API over the API socket.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/api/api.h"
#include "platform/svcctl/winsvc.h"
#include "tests/aerlosim/simproc.h"
#include "tests/support/free_port.h"
#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

namespace e2etest {

inline constexpr const char* kDeviceAddress = "127.0.0.2";
inline constexpr const char* kDriverParameters = "System\\CurrentControlSet\\Services\\aerdrv\\Parameters";

// One COM port as the manager stores it: the device's address, its data and command ports.
struct PortSetup {
  std::string instance;  // NNNN under Enum\Root\PORTS
  DWORD com = 0;
  std::string address = kDeviceAddress;
  uint16_t dataPort = 0;
  uint16_t cmdPort = 0;
  DWORD netTimeout = 5000;
  DWORD sessionRecovery = 1;
  DWORD returnError = 0;
};

class SystemTest : public ::testing::Test {
 protected:
  // The root, `aersys install`, the simulator (two ports) and free local relay ports; the system
  // itself starts with StartSystem, after the test has provisioned its ports.
  void SetUp() override;
  void TearDown() override;

  // Writes the root device and its `Device Parameters` (the whole per-port value set).
  void ProvisionPort(const PortSetup& port);
  // A port of the simulator: COM `com` on the simulator's serial port `simPort`.
  PortSetup SimPort(const std::string& instance, DWORD com, unsigned simPort);
  // `aersys run`, then waits until the relay service reports running.
  bool StartSystem();

  DWORD ServiceState();
  bool WaitServiceState(DWORD state, std::chrono::milliseconds limit = std::chrono::seconds(60));
  DWORD DriverParameter(const char* name);
  void SetDriverParameter(const char* name, DWORD value);
  // Runs a program of this build against the test's root.
  aer::test::ProgramResult Run(const std::vector<std::string>& argv);
  // What a failing check should show: aersys's errors, the event log and the simulator's log.
  std::string Diagnostics();

  std::unique_ptr<aer::test::TempRoot> root;
  std::unique_ptr<simtest::SimProcess> sim;
  aer::test::RunningSystem system;
};

// Opens a port as an application does, with read time-outs that return what has arrived (or
// nothing after `readWaitMs`). INVALID_HANDLE_VALUE with the last error kept on failure.
HANDLE OpenPort(const std::string& name, DWORD readWaitMs = 200);

// Writes everything (one WriteFile may take less); false on a failed call.
bool WriteAll(HANDLE port, const std::string& data);
// Reads until `n` bytes have arrived or `limit` has passed; returns what arrived.
std::string ReadFor(HANDLE port, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Writes `probe` and reads it back from the echoing device.
bool Echoes(HANDLE port, const std::string& probe);
// Bytes that differ between ports and positions, so that a lost, doubled or misrouted piece shows.
std::string Pattern(size_t n, unsigned seed);

template <typename F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// How many times the simulator's log holds `text`.
size_t CountInLog(const std::string& log, const std::string& text);

}  // namespace e2etest
