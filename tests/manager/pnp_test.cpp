// aerdrvmgr on a running system (Windows 7 emulated): the port it adds is created as a root
// device through the device installer and vtpnpupg, the service serves it after the rescan and a
// serial application talks to the simulated device through its tty; later edits rewrite,
// restart or recreate the device as the apply decides.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "manager/core/regstore.h"
#include "platform/profile/profile.h"
#include "platform/sysroot/sysroot.h"
#include "tests/e2e/system.h"
#include "tests/support/devices.h"

namespace {

using aer::test::ProgramResult;
using e2etest::WaitUntil;

class ManagerSystemTest : public e2etest::SystemTest {
 protected:
  ProgramResult Mgr(std::vector<std::string> args) {
    args.insert(args.begin(), aer::ProgramDir() + "/aerdrvmgr");
    return Run(args);
  }

  ProgramResult AddSimPort(unsigned simPort) {
    return Mgr({"add", "--lan", e2etest::kDeviceAddress, "--data-port", std::to_string(sim->port(simPort).data_port),
                "--cmd-port", std::to_string(sim->port(simPort).cmd_port)});
  }

  // The instance key (below Root\PORTS) of the device with this hardware id; "" when none has it.
  static std::string InstanceOf(const std::string& hardwareId) {
    HKEY ports;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPnpPortsKey, 0, KEY_READ, &ports) != ERROR_SUCCESS) return "";
    std::string found;
    for (DWORD i = 0; found.empty(); ++i) {
      char name[256];
      DWORD chars = sizeof name;
      if (RegEnumKeyExA(ports, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      HKEY instance;
      if (RegOpenKeyExA(ports, name, 0, KEY_READ, &instance) != ERROR_SUCCESS) continue;
      std::string id;
      if (RegReadFirstString(instance, "HardwareID", 64, &id) && id == hardwareId) found = name;
      RegCloseKey(instance);
    }
    RegCloseKey(ports);
    return found;
  }

  static std::string Dword(DWORD value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

  std::string Params(const std::string& instance) {
    return std::string(kPnpPortsKey) + "\\" + instance + "\\Device Parameters";
  }

  std::string Tty(const std::string& name) { return aer::DevDir() + "/" + name; }
  bool WaitTty(const std::string& name) {
    struct stat info;
    return WaitUntil([&] { return stat(Tty(name).c_str(), &info) == 0; });
  }
  ProgramResult SerialClient(const std::string& name) {
    return Run({"/usr/bin/python3", std::string(AER_SOURCE_DIR) + "/tests/e2e/serial_client.py", Tty(name),
                "--bytes", "4096"});
  }
};

TEST_F(ManagerSystemTest, AddedPortIsCreatedWithItsValuesServedAndTalksThroughItsTty) {
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  ProgramResult add = AddSimPort(0);
  ASSERT_EQ(add.exit_code, 0) << add.err << Diagnostics();
  std::string instance = InstanceOf("AERDRVPort001");
  ASSERT_FALSE(instance.empty()) << Diagnostics();

  struct Expect {
    const char* name;
    DWORD type;
    std::string data;
  } expected[] = {
      {"IPAddress", REG_DWORD, Dword(0x7F000002)},
      {"IPAddress1", REG_SZ, "127.0.0.2"},
      {"IPAddress2", REG_SZ, ""},
      {"MacAddress", REG_SZ, ""},
      {"DataPort", REG_DWORD, Dword(sim->port(0).data_port)},
      {"CmdPort", REG_DWORD, Dword(sim->port(0).cmd_port)},
      {"COMNO", REG_DWORD, Dword(1)},
      {"TransmissionMode", REG_DWORD, Dword(0)},
      {"FIFO", REG_DWORD, Dword(0)},
      {"FastFlush", REG_DWORD, Dword(1)},
      {"PortName", REG_SZ, "COM1"},
      {"SessionRecovery", REG_DWORD, Dword(1)},
      {"ReturnError", REG_DWORD, Dword(0)},
      {"NetTimeOut", REG_DWORD, Dword(20000)},
      {"EnableSecure", REG_DWORD, Dword(0)},
      {"EnableRedundant", REG_DWORD, Dword(1)},
      {"IsReverseCOM", REG_DWORD, Dword(0)},
      {"KeepSecureConn", REG_DWORD, Dword(0)},
  };
  for (const Expect& e : expected) {
    DWORD type;
    EXPECT_EQ(aer::test::RawValue(Params(instance), e.name, &type), e.data) << e.name;
    EXPECT_EQ(type, e.type) << e.name;
  }
  char entry[64] = {};
  GetProfileStringA("Ports", "COM1:", "", entry, sizeof entry);
  EXPECT_STREQ(entry, "9600,n,8,1");
  DWORD type;
  EXPECT_EQ(aer::test::RawValue(std::string(kPnpPortsKey) + "\\" + instance, "FriendlyName", &type).c_str(),
            std::string("Aerlo Communication Port(COM1)"));

  // The service learnt of the port from the rescan: bytes reach the device and come back.
  ASSERT_TRUE(WaitTty("COM1")) << Diagnostics();
  ProgramResult client = SerialClient("COM1");
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Diagnostics();
  EXPECT_EQ(Mgr({"list"}).out, "COM1\tPipelink LAN\t127.0.0.2\t-\t" + std::to_string(sim->port(0).data_port) + "\t" +
                                   std::to_string(sim->port(0).cmd_port) + "\t-\toff\tunchanged\n");
}

TEST_F(ManagerSystemTest, EditsRewriteRestartOrRecreateTheDevice) {
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  ASSERT_EQ(AddSimPort(0).exit_code, 0) << Diagnostics();
  std::string instance = InstanceOf("AERDRVPort001");
  ASSERT_FALSE(instance.empty());
  ASSERT_TRUE(WaitTty("COM1")) << Diagnostics();
  HANDLE open = e2etest::OpenPort("COM1");
  ASSERT_NE(open, INVALID_HANDLE_VALUE) << Diagnostics();

  // A timeout only: the values are rewritten and the open port goes on working.
  ProgramResult timeout = Mgr({"set", "COM1", "--timeout", "7000"});
  ASSERT_EQ(timeout.exit_code, 0) << timeout.err;
  DWORD type;
  EXPECT_EQ(aer::test::RawValue(Params(instance), "NetTimeOut", &type), Dword(7000));
  EXPECT_TRUE(e2etest::Echoes(open, "still open")) << Diagnostics();
  CloseHandle(open);

  ProgramResult mac = Mgr({"set", "COM1", "--autoip-mac", "00:a0:b1:c2:d3:e4"});
  ASSERT_EQ(mac.exit_code, 0) << mac.err;
  EXPECT_EQ(aer::test::RawValue(Params(instance), "MacAddress", &type), "00A0B1C2D3E4");
  EXPECT_EQ(aer::test::RawValue(std::string(kPnpPortsKey) + "\\" + instance, "FriendlyName", &type).c_str(),
            std::string("Aerlo Communication Port(COM1)"));

  // A new COM number: the device goes and comes back with its instance and hardware id.
  ProgramResult com = Mgr({"set", "COM1", "--com", "3"});
  ASSERT_EQ(com.exit_code, 0) << com.err << Diagnostics();
  EXPECT_EQ(InstanceOf("AERDRVPort001"), instance);
  EXPECT_EQ(aer::test::RawValue(Params(instance), "COMNO", &type), Dword(3));
  EXPECT_EQ(aer::test::RawValue(std::string(kPnpPortsKey) + "\\" + instance, "FriendlyName", &type).c_str(),
            std::string("Aerlo Communication Port(COM3)"));
  ASSERT_TRUE(WaitTty("COM3")) << Diagnostics();
  ProgramResult client = SerialClient("COM3");
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Diagnostics();
}

TEST_F(ManagerSystemTest, NewPortsFillTheGapsOfTheInstanceNumbers) {
  ProvisionPort(SimPort("0000", 5, 0));
  e2etest::PortSetup third = SimPort("0002", 6, 1);
  third.address = "127.0.0.3";
  ProvisionPort(third);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  ProgramResult add = AddSimPort(1);
  ASSERT_EQ(add.exit_code, 0) << add.err << Diagnostics();
  EXPECT_FALSE(InstanceOf("AERDRVPort002").empty());
  EXPECT_FALSE(InstanceOf("AERDRVPort001").empty());
  EXPECT_FALSE(InstanceOf("AERDRVPort003").empty());
}

TEST_F(ManagerSystemTest, ExportedPortsComeBackByImportIntoAnEmptySystem) {
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  ASSERT_EQ(AddSimPort(0).exit_code, 0) << Diagnostics();
  ASSERT_EQ(AddSimPort(1).exit_code, 0) << Diagnostics();
  std::string before = Mgr({"list"}).out;
  std::string file = root->path() + "/mapping.ini";
  ASSERT_EQ(Mgr({"export", file}).exit_code, 0);
  ProgramResult removed = Mgr({"remove", "COM1,COM2"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err << Diagnostics();
  EXPECT_EQ(Mgr({"list"}).out, "");
  EXPECT_TRUE(InstanceOf("AERDRVPort001").empty());

  ProgramResult imported = Mgr({"import", file});
  ASSERT_EQ(imported.exit_code, 0) << imported.err << Diagnostics();
  EXPECT_EQ(imported.out, "Port1\tCOM1\tadded\nPort2\tCOM2\tadded\n");
  EXPECT_EQ(Mgr({"list"}).out, before);
  // Importing the same file again: every COM number is taken, nothing changes.
  ProgramResult again = Mgr({"import", file});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("warning 230"), std::string::npos) << again.err;
  ASSERT_TRUE(WaitTty("COM2")) << Diagnostics();
  ProgramResult client = SerialClient("COM2");
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Diagnostics();
}

// A copy of the manager beside an update tool whose install fails (and whose removal is the real
// one): the apply fails with 226, the half-made device is removed again, and the list shows the
// system as it is.
class FailingToolTest : public ManagerSystemTest {
 protected:
  // The manager in its own directory with aerdrv.inf and an update tool that runs `install` for
  // mode 1 and the real tool otherwise.
  std::string ManagerBesideTool(const std::string& install) {
    std::string dir = root->path() + "/other";
    std::filesystem::create_directories(dir);
    for (const char* file : {"aerdrvmgr", "aerdrv.inf"})
      std::filesystem::copy_file(aer::ProgramDir() + "/" + file, dir + "/" + file);
    std::ofstream(dir + "/vtpnpupg") << "#!/bin/sh\nif [ \"$1\" = 1 ]; then " << install << "; fi\nexec '"
                                     << aer::ProgramDir() << "/vtpnpupg' \"$@\"\n";
    std::filesystem::permissions(dir + "/vtpnpupg", std::filesystem::perms::owner_all);
    return dir;
  }
  std::vector<std::string> AddArgs(const std::string& dir) {
    return {dir + "/aerdrvmgr", "add", "--lan", e2etest::kDeviceAddress, "--data-port",
            std::to_string(sim->port(0).data_port), "--cmd-port", std::to_string(sim->port(0).cmd_port)};
  }
};

TEST_F(FailingToolTest, FailedInstallReports226AndLeavesNoDevice) {
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  std::string dir = ManagerBesideTool("exit 2");
  ProgramResult add = Run(AddArgs(dir));
  EXPECT_EQ(add.exit_code, 1);
  EXPECT_EQ(add.err.rfind("error 226: COM Port Configuration is applied FAILED!", 0), 0u) << add.err;
  EXPECT_TRUE(InstanceOf("AERDRVPort001").empty()) << Diagnostics();
  EXPECT_EQ(Mgr({"list"}).out, "");
}

// Ctrl-C during an apply terminates the update tool that runs: the install fails like any other.
TEST_F(FailingToolTest, InterruptTerminatesTheRunningToolAndFailsTheApply) {
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  std::string dir = ManagerBesideTool("touch '" + root->path() + "/tool-started'; exec sleep 600");
  std::string out = root->path() + "/out", err = root->path() + "/err";
  pid_t manager = aer::test::StartProgram(AddArgs(dir), out, err);
  ASSERT_GT(manager, 0);
  struct stat info;
  ASSERT_TRUE(WaitUntil([&] { return stat((root->path() + "/tool-started").c_str(), &info) == 0; }))
      << Diagnostics();
  kill(manager, SIGINT);
  EXPECT_EQ(aer::test::WaitProgram(manager), 1);
  std::string shown = aer::test::ReadWholeFile(err);
  EXPECT_EQ(shown.rfind("error 226: ", 0), 0u) << shown;
  EXPECT_TRUE(InstanceOf("AERDRVPort001").empty()) << Diagnostics();
}

}  // namespace
