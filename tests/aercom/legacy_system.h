// An emulated Windows NT 4 system as a user runs it: a fresh root laid out by
// `aersys install --windows 4.0` (so aersys loads the legacy driver aercom at start, and neither
// the Plug and Play driver nor its relay service runs), a simulated two-port Aerlo device on
// 127.0.0.2, port keys under the driver's Parameters key the way the manager writes them, and
// `aersys run`. Applications reach the ports and the administrative device through the user-mode
// API over the API socket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drivers/aercom/aercomadm.h"
#include "platform/api/api.h"
#include "tests/aerlosim/simproc.h"
#include "tests/e2e/system.h"
#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

namespace aercomtest {

inline constexpr const char* kDeviceAddress = "127.0.0.2";
inline constexpr const char* kParameters = "System\\CurrentControlSet\\Services\\aercom\\Parameters";

// One Port%04d key. A value named in `omit` is left out.
struct PortKey {
  DWORD com = 0;
  unsigned simPort = 0;
  DWORD transmissionMode = 0;
  DWORD fifo = 0;
  DWORD sessionRecovery = 1;
  DWORD netTimeout = 5000;
  std::string omit;
};

class LegacySystemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes Parameters\Port%04d (index from 1) and Parameters\Ports = count.
  void WritePortKey(unsigned index, const PortKey& port);
  void SetPortCount(DWORD count);
  // `aersys run`; true once it answers.
  bool StartSystem();
  // The administrative record for COM `com` on the simulator's port `simPort`.
  AercomAdminRecord Record(DWORD com, unsigned simPort);
  // One request to \\.\Aercomadm with `length` bytes of the encoded record; the Win32 error
  // (ERROR_SUCCESS when DeviceIoControl succeeded).
  DWORD Admin(DWORD code, const AercomAdminRecord& record, DWORD length = AERCOM_ADMIN_RECORD_SIZE);
  // Event log texts of the driver, in order.
  std::vector<std::string> DriverEvents();
  size_t CountEvents(const std::string& text);
  bool WaitEvent(const std::string& text);
  // $AERLO_ROOT/dev/COMn
  std::string Tty(const std::string& name);
  std::string Diagnostics();

  std::unique_ptr<aer::test::TempRoot> root;
  std::unique_ptr<simtest::SimProcess> sim;
  aer::test::RunningSystem system;
};

// The application side and the waits are those of the end-to-end tests.
using e2etest::CountInLog;
using e2etest::Echoes;
using e2etest::OpenPort;
using e2etest::Pattern;
using e2etest::ReadFor;
using e2etest::WaitUntil;
using e2etest::WriteAll;

}  // namespace aercomtest
