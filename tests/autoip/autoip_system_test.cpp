// A device that changes its address and reports it: the COM port's next open, through its tty,
// reaches the device at the new address. The simulator sends its report from that address, so
// the service's default sender check takes it.
#include <sys/stat.h>

#include "platform/sysroot/sysroot.h"
#include "tests/e2e/system.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;

// The registry key under which the service's report port is set.
constexpr const char* kSearchKey = "SOFTWARE\\TAVO\\AerloSearch";

class AutoIpSystemTest : public SystemTest {
 protected:
  // Picks a free UDP port, starts the simulator reporting to it, and stores the same port as
  // AutoIpReport before any test starts the system.
  void SetUp() override {
    SystemTest::SetUp();
    if (HasFatalFailure()) return;
    reportPort = aer::test::FreePort(SOCK_DGRAM);
    ASSERT_NE(reportPort, 0);
    // The device of this test reports to the service's report port.
    sim = std::make_unique<simtest::SimProcess>(
        std::vector<std::string>{"--address", kDeviceAddress, "--flat-out", "--mac",
                                 "00:A0:B1:C2:D3:E4", "--autoip",
                                 "127.0.0.1:" + std::to_string(reportPort)},
        1);
    ASSERT_TRUE(sim->ok());
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSearchKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    DWORD port = reportPort;
    RegSetValueExA(key, "AutoIpReport", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port),
                   sizeof port);
    RegCloseKey(key);
  }

  // The service has bound the report port: nobody else can.
  bool ReportPortTaken() {
    // Binding fails while the service holds the port, which is how the test tells the port has
    // been taken.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(reportPort);
    bool taken = bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0;
    close(s);
    return taken;
  }

  // Returns 0 when the key or the value cannot be read, so a wait for a nonzero address just keeps
  // polling.
  static DWORD StoredAddress(const std::string& instance) {
    HKEY key;
    DWORD value = 0;
    const std::string path =
        "System\\CurrentControlSet\\Enum\\Root\\PORTS\\" + instance + "\\Device Parameters";
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return value;
    DWORD size = sizeof value;
    RegQueryValueExA(key, "IPAddress", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return value;
  }

  aer::test::ProgramResult SerialClient(const std::string& tty) {
    return Run({"/usr/bin/python3", std::string(AER_SOURCE_DIR) + "/tests/e2e/serial_client.py",
                tty, "--baud", "115200", "--bytes", "4096"});
  }

  uint16_t reportPort = 0;
};

TEST_F(AutoIpSystemTest, PortFollowsTheDeviceToItsReportedAddress) {
  ProvisionPort(SimPort("0000", 5, 0));
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                  "System\\CurrentControlSet\\Enum\\Root\\PORTS\\0000\\Device Parameters", 0,
                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  // The same MAC as the simulator's --mac, written without separators.
  const std::string mac = "00A0B1C2D3E4";
  RegSetValueExA(key, "MacAddress", 0, REG_SZ, reinterpret_cast<const BYTE*>(mac.data()),
                 static_cast<DWORD>(mac.size()));
  DWORD mode = 1;
  RegSetValueExA(key, "EnableRedundant", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode),
                 sizeof mode);
  RegCloseKey(key);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  const std::string tty = aer::DevDir() + "/COM5";
  struct stat info;
  ASSERT_TRUE(WaitUntil([&] { return stat(tty.c_str(), &info) == 0; })) << Diagnostics();
  // A first session at the old address, to show the port works before the device moves.
  aer::test::ProgramResult before = SerialClient(tty);
  ASSERT_EQ(before.exit_code, 0) << before.out << before.err << Diagnostics();
  // The first session has ended: the device saw both channels close.
  ASSERT_TRUE(sim->WaitLog("port=0 cmd-close", 20000)) << sim->Log();
  ASSERT_TRUE(sim->WaitLog("port=0 data-close", 20000)) << sim->Log();
  // The report is a UDP datagram; the address change waits until the service listens, so the
  // report is not lost.
  ASSERT_TRUE(WaitUntil([&] { return ReportPortTaken(); })) << Diagnostics();

  ASSERT_EQ(sim->Control("address 0 127.0.0.3"), "ok address=127.0.0.3");
  ASSERT_TRUE(WaitUntil([&] { return StoredAddress("0000") == 0x7F000003; }))
      << sim->Log() << Diagnostics();
  // This open can succeed only if the port now reaches the device at 127.0.0.3.
  aer::test::ProgramResult after = SerialClient(tty);
  EXPECT_EQ(after.exit_code, 0) << after.out << after.err << sim->Log() << Diagnostics();
  EXPECT_NE(sim->Log().find("autoip-report address=127.0.0.3 sent"), std::string::npos);
}

}  // namespace
}  // namespace e2etest
