// A root made by `aersys install` (with the update tool and aerdrv.inf in Program), free local
// ports for the relay service, and helpers that run the setup tools as programs on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/api.h"
#include "platform/devinst/setupapi.h"
#include "platform/sysroot/sysroot.h"
#include "tests/devinst/registry_snapshot.h"
#include "tests/support/devices.h"
#include "tests/support/free_port.h"
#include "tests/support/run_program.h"
#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

namespace setuptest {

// Polls every 20 ms until the limit, then checks once more after it. A condition that becomes true
// right at the deadline still counts, and a zero limit still tests once.
template <typename F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

inline bool KeyExists(const std::string& path) {
  HKEY key;
  // Any failure to open, not only a missing key, gives false.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary root must exist before `aersys install` runs, so that the install lands inside
    // it; a failed ASSERT here skips the test body.
    root_ = std::make_unique<aer::test::TempRoot>();
    ASSERT_TRUE(root_->ok());
    aer::test::ProgramResult install = aer::test::RunProgram({aer::test::BinPath("aersys"), "install"});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    ASSERT_TRUE(Exists(Tool())) << install.out;
    ASSERT_TRUE(Exists(Inf())) << install.out;
    // The relay service listens only where the registry says; other systems share the machine.
    const std::string parameters = "System\\CurrentControlSet\\Services\\aerdrv\\Parameters";
    // These values are written after the install, so they replace any the install left. Each port
    // is probed as TCP on 127.0.0.1.
    for (const char* name : {"RedundantPort", "SecureTCPPort", "RawPort"})
      aer::test::SetDword(parameters, name, aer::test::FreePort());
    // These two are probed as TCP on all addresses; AutoIpReport below is probed as UDP.
    for (const char* name : {"ReversePipelinkData", "ReversePipelinkCommand"})
      aer::test::SetDword(parameters, name, aer::test::FreePort(SOCK_STREAM, "0.0.0.0"));
    aer::test::SetDword("SOFTWARE\\TAVO\\AerloSearch", "AutoIpReport", aer::test::FreePort(SOCK_DGRAM, "0.0.0.0"));
  }
  void TearDown() override {
    // pid() is non-negative only after a successful Start that has not been stopped. The system is
    // stopped and its exit status checked before the root it runs on is removed.
    if (system_.pid() >= 0) {
      EXPECT_EQ(system_.Stop(), 0) << system_.Errors();
    }
    root_.reset();
  }

  static std::string Tool() { return aer::ProgramDir() + "/vtpnpupg"; }
  static std::string Inf() { return aer::ProgramDir() + "/aerdrv.inf"; }

  // A present root device as the installer leaves it; `service` empty leaves it unbound.
  static void AddDevice(const std::string& instance, const std::string& hardwareIds, const std::string& service = "",
                        DWORD com = 0, bool phantom = false) {
    // The HardwareID passes through empty, so MakeDevice leaves it out; it is written here raw so
    // that a multi-id list goes in exactly as given.
    HKEY key = aer::test::MakeDevice(instance, "");
    RegSetValueExA(key, "HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(hardwareIds.data()),
                   static_cast<DWORD>(hardwareIds.size()));
    if (!service.empty()) aer::test::SetText(key, "Service", service);
    if (phantom) aer::test::SetDword(key, "Phantom", 1);
    RegCloseKey(key);
    // com 0 creates no Device Parameters key at all.
    if (com != 0) {
      HKEY parameters = aer::test::HardwareKey(instance);
      WritePortValues(parameters, com);
      RegCloseKey(parameters);
    }
  }

  // The values the driver needs to make COMn (the device behind it is never reached here).
  static void WritePortValues(HKEY key, DWORD com) {
    aer::test::SetDword(key, "IPAddress", 0x7F000002);
    aer::test::SetDword(key, "COMNO", com);
    aer::test::SetDword(key, "DataPort", 950);
    aer::test::SetDword(key, "CmdPort", 966);
    aer::test::SetText(key, "PortName", "COM" + std::to_string(com));
  }

  // Makes a one-item REG_MULTI_SZ: "AB" becomes "AB\0\0", four bytes, ending both the string and
  // the list.
  static std::string Ids(const std::string& id) { return id + std::string(2, '\0'); }

  static std::string InstanceText(const std::string& instance, const char* name) {
    HKEY key;
    char text[256] = {};
    DWORD size = sizeof text - 1;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, aer::test::InstanceKey(instance).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return "<no device>";
    const LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? text : "<none>";
  }

  // The instances under Enum\Root\PORTS.
  static std::vector<std::string> Instances() {
    std::vector<std::string> names;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\Root\\PORTS", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
      return names;
    char name[AER_MAX_KEY_NAME + 1];
    for (DWORD i = 0;; ++i) {
      // Reset each round, because RegEnumKeyExA replaces it with the name's length, which then
      // sizes the string. The loop stops at the first failure, normally when no subkeys are left.
      DWORD chars = sizeof name;
      if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(name, chars);
    }
    RegCloseKey(key);
    return names;
  }

  // Only the tool's standard output, used in failure messages; its exit code is ignored.
  static std::string Devices() {
    return aer::test::RunProgram({aer::test::BinPath("aersys"), "devices"}).out;
  }

  std::unique_ptr<aer::test::TempRoot> root_;
  aer::test::RunningSystem system_;
};

}  // namespace setuptest
