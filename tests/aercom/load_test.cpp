// Ports created at load from the driver's Parameters key, on an emulated Windows NT 4 root.
#include <sys/stat.h>

#include "platform/svcctl/winsvc.h"
#include "tests/aercom/legacy_system.h"

namespace aercomtest {
namespace {

class LoadTest : public LegacySystemTest {};

DWORD ServiceState(const char* name) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return 0;
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  DWORD state = 0;
  if (service != nullptr && QueryServiceStatus(service, &status)) state = status.dwCurrentState;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return state;
}

// The ports of the key reach the device straight, without the relay service: through the API
// and through their ttys, which a plain serial program uses.
TEST_F(LoadTest, PortsOfTheKeyWorkEndToEndWithoutTheRelayService) {
  WritePortKey(1, PortKey{.com = 5, .simPort = 0});
  WritePortKey(2, PortKey{.com = 6, .simPort = 1, .transmissionMode = 1, .fifo = 1, .sessionRecovery = 0});
  SetPortCount(2);
  ASSERT_TRUE(StartSystem()) << Diagnostics();

  EXPECT_EQ(CountEvents("Tavo Delvan Driver (Ver 1.4) has been loaded successfully."), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents("Success to create COM5 with high performance, reconnect mode."), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents("Success to create COM6 with classical mode and FIFO disable."), 1u) << Diagnostics();
  EXPECT_EQ(ServiceState("aerdrvsvc"), static_cast<DWORD>(SERVICE_STOPPED));

  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  // No preamble went ahead of the data: the device echoes exactly what the application wrote.
  std::string sent = Pattern(20000, 5);
  EXPECT_TRUE(WriteAll(port, sent));
  EXPECT_TRUE(ReadFor(port, sent.size()) == sent) << Diagnostics();
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_EQ(sim->StatusField("data_in", 0), std::to_string(sent.size())) << sim->Control("status 0");

  // COM6 through its tty, from pyserial.
  struct stat info;
  ASSERT_TRUE(WaitUntil([&] { return lstat(Tty("COM6").c_str(), &info) == 0; })) << Diagnostics();
  aer::test::ProgramResult client = aer::test::RunProgram(
      {"/usr/bin/python3", std::string(AER_SOURCE_DIR) + "/tests/e2e/serial_client.py", Tty("COM6"), "--bytes", "3000"});
  EXPECT_EQ(client.exit_code, 0) << client.err << Diagnostics();
  EXPECT_NE(sim->StatusField("data_in", 1), "0") << sim->Control("status 1");
}

// A key without a required value is skipped with a registry error; a second key for the same
// COM number is skipped with "%2 redefined."; the other ports are created as usual.
TEST_F(LoadTest, FaultyAndDuplicateKeysAreSkippedAndLogged) {
  WritePortKey(1, PortKey{.com = 5, .simPort = 0});
  WritePortKey(2, PortKey{.com = 5, .simPort = 1});
  WritePortKey(3, PortKey{.com = 7, .simPort = 1, .omit = "NetTimeOut"});
  WritePortKey(4, PortKey{.com = 8, .simPort = 1});
  SetPortCount(5);  // Port0005 does not exist
  ASSERT_TRUE(StartSystem()) << Diagnostics();

  EXPECT_EQ(CountEvents("COM5 redefined."), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents("Delvan registry error."), 2u) << Diagnostics();
  EXPECT_EQ(CountEvents("Success to create COM5 "), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents("Success to create COM8 "), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents("COM7"), 0u) << Diagnostics();

  HANDLE missing = OpenPort("COM7");
  EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
  // COM5 is the port of the first key: the device's serial port 0.
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  EXPECT_TRUE(Echoes(port, "first key wins"));
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_EQ(sim->StatusField("data_in", 0), "14") << sim->Control("status 0");
  EXPECT_EQ(sim->StatusField("data_in", 1), "0") << sim->Control("status 1");
}

}  // namespace
}  // namespace aercomtest
