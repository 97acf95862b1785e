// aerdrvmgr on a running emulated Windows NT 4 system: add, set and remove reach the legacy driver
// through its administrative device (\\.\Aercomadm) and rewrite Services\aercom\Parameters, and a
// serial application talks to the simulated device through the tty of each new port.
#include <sys/stat.h>

#include "platform/sysroot/sysroot.h"
#include "tests/aercom/legacy_system.h"
#include "tests/support/run_program.h"

namespace {

using aer::test::ProgramResult;
using aercomtest::kParameters;
using aercomtest::WaitUntil;

class ManagerLegacyTest : public aercomtest::LegacySystemTest {
 protected:
  ProgramResult Mgr(std::vector<std::string> args) {
    args.insert(args.begin(), aer::ProgramDir() + "/aerdrvmgr");
    return aer::test::RunProgram(args);
  }

  // A DWORD under the driver's Parameters key ("" for the key itself); -1 when it is missing.
  static long long Dword(const std::string& subkey, const char* name) {
    std::string path = subkey.empty() ? kParameters : std::string(kParameters) + "\\" + subkey;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
    DWORD value = 0, size = sizeof value, type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_DWORD ? static_cast<long long>(value) : -1;
  }

  bool TtyExists(const std::string& name) {
    struct stat info;
    return stat(Tty(name).c_str(), &info) == 0;
  }

  // The serial application's run; when it returns, the tty front has let go of the port too (the
  // driver refuses to remove an open port, so the next edit must not race the tty's close).
  ProgramResult SerialClient(const std::string& name) {
    ProgramResult result = aer::test::RunProgram(
        {"/usr/bin/python3", std::string(AER_SOURCE_DIR) + "/tests/e2e/serial_client.py", Tty(name), "--bytes", "4096"});
    EXPECT_TRUE(WaitUntil([&] {
      HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (port == INVALID_HANDLE_VALUE) return false;
      CloseHandle(port);
      return true;
    })) << name << " stays open";
    return result;
  }
};

TEST_F(ManagerLegacyTest, AddSetAndRemoveReachTheDriverAndRewriteItsKey) {
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  const std::string data = std::to_string(sim->port(0).data_port);
  const std::string cmd = std::to_string(sim->port(0).cmd_port);

  // Added: the driver makes COM1 at once, and the key lists it for the next start.
  ProgramResult add = Mgr({"add", "--lan", aercomtest::kDeviceAddress, "--data-port", data, "--cmd-port", cmd});
  ASSERT_EQ(add.exit_code, 0) << add.err << Diagnostics();
  EXPECT_EQ(Dword("", "Ports"), 1);
  const std::pair<const char*, long long> values[] = {
      {"IPAddress", 0x7F000002}, {"DataPort", sim->port(0).data_port}, {"CmdPort", sim->port(0).cmd_port},
      {"COMNO", 1},             {"NetTimeOut", 20000},                 {"SessionRecovery", 1},
      {"EnableRedundant", 1},
  };
  for (const auto& [name, value] : values) EXPECT_EQ(Dword("Port0001", name), value) << name;
  ASSERT_TRUE(WaitUntil([&] { return TtyExists("COM1"); })) << Diagnostics();
  ProgramResult client = SerialClient("COM1");
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Diagnostics();

  // A new COM number: the driver drops COM1 and makes COM4 on the same device port.
  ProgramResult set = Mgr({"set", "COM1", "--com", "4", "--timeout", "7000"});
  ASSERT_EQ(set.exit_code, 0) << set.err << Diagnostics();
  EXPECT_EQ(Dword("", "Ports"), 1);
  EXPECT_EQ(Dword("Port0001", "COMNO"), 4);
  EXPECT_EQ(Dword("Port0001", "NetTimeOut"), 7000);
  ASSERT_TRUE(WaitUntil([&] { return TtyExists("COM4") && !TtyExists("COM1"); })) << Diagnostics();
  client = SerialClient("COM4");
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Diagnostics();
  EXPECT_EQ(Mgr({"list"}).out, "COM4\tPipelink LAN\t127.0.0.2\t-\t" + data + "\t" + cmd + "\t-\toff\tunchanged\n");

  // Open, the port cannot go: the apply fails and says so, and the key still lists the port
  // the driver kept.
  HANDLE held = CreateFileA("COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ProgramResult refused = Mgr({"remove", "COM4"});
  CloseHandle(held);
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_EQ(refused.err.rfind("error 226: ", 0), 0u) << refused.err;
  EXPECT_EQ(Dword("", "Ports"), 1);
  EXPECT_EQ(Dword("Port0001", "COMNO"), 4);
  EXPECT_TRUE(TtyExists("COM4"));

  // Removed: gone from the driver and from the key.
  ProgramResult remove = Mgr({"remove", "COM4"});
  ASSERT_EQ(remove.exit_code, 0) << remove.err << Diagnostics();
  EXPECT_EQ(Dword("", "Ports"), 0);
  EXPECT_EQ(Dword("Port0001", "COMNO"), -1);
  EXPECT_TRUE(WaitUntil([&] { return !TtyExists("COM4"); })) << Diagnostics();
  HANDLE gone = CreateFileA("COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(gone, INVALID_HANDLE_VALUE);
  if (gone != INVALID_HANDLE_VALUE) CloseHandle(gone);
  EXPECT_EQ(Mgr({"list"}).out, "");
}

}  // namespace
