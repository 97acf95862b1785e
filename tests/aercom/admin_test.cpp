// Adding and removing ports while the system runs, through the administrative device
// \\.\Aercomadm with the 36-byte record.
#include <sys/stat.h>

#include "platform/registry/registry.h"
#include "tests/aercom/legacy_system.h"

namespace aercomtest {
namespace {

class AdminTest : public LegacySystemTest {
 protected:
  void SetUp() override {
    LegacySystemTest::SetUp();
    SetPortCount(0);
    ASSERT_TRUE(StartSystem()) << Diagnostics();
  }

  // The SERIALCOMM value `name`, "" when it does not exist.
  static std::string DeviceMap(const char* name) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
      return "";
    char data[32] = {};
    DWORD size = sizeof data - 1;
    LONG error = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return error == ERROR_SUCCESS ? std::string(data, size) : "";
  }
};

TEST_F(AdminTest, MalformedRequestsAreRefusedAndChangeNothing) {
  // A short record, another code, COM numbers beyond the table.
  EXPECT_EQ(Admin(IOCTL_AERCOM_ADD_PORT, Record(9, 0), 32), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(Admin(IOCTL_AER_NO_OPERATION, Record(9, 0)), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Admin(IOCTL_AERCOM_ADD_PORT, Record(257, 0)), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Admin(IOCTL_AERCOM_REMOVE_PORT, Record(9, 0)), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CountEvents("Success to create"), 0u) << Diagnostics();
  EXPECT_EQ(DeviceMap("Aercom9"), "");
  EXPECT_EQ(OpenPort("COM9"), INVALID_HANDLE_VALUE);
  // The event log says why each was refused.
  EXPECT_EQ(CountEvents("Tavo Delvan (Aercomadm) (request record is not 36 bytes) ???."), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents("(COM257) (no such COM number)"), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents("(COM9) (remove refused: no such port)"), 1u) << Diagnostics();
}

// Add, use, refuse a second add, refuse the remove while open, remove after the close.
TEST_F(AdminTest, AddUseAndRemoveAPortWhileRunning) {
  ASSERT_EQ(Admin(IOCTL_AERCOM_ADD_PORT, Record(7, 1)), static_cast<DWORD>(ERROR_SUCCESS)) << Diagnostics();
  EXPECT_EQ(CountEvents("Success to create COM7 with high performance, reconnect mode."), 1u) << Diagnostics();
  EXPECT_EQ(DeviceMap("Aercom7"), "COM7");
  struct stat info;
  EXPECT_TRUE(WaitUntil([&] { return lstat(Tty("COM7").c_str(), &info) == 0; })) << Diagnostics();

  EXPECT_EQ(Admin(IOCTL_AERCOM_ADD_PORT, Record(7, 0)), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CountEvents("COM7 redefined."), 1u) << Diagnostics();

  HANDLE port = OpenPort("COM7");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  EXPECT_TRUE(Echoes(port, "added at run time")) << Diagnostics();
  EXPECT_EQ(sim->StatusField("data_in", 1), "17") << sim->Control("status 1");

  EXPECT_EQ(Admin(IOCTL_AERCOM_REMOVE_PORT, Record(7, 1)), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CountEvents("(COM7) (remove refused: the port is open)"), 1u) << Diagnostics();
  EXPECT_TRUE(Echoes(port, "still here")) << Diagnostics();
  EXPECT_TRUE(CloseHandle(port));

  // Only the COM number of a remove request counts.
  AercomAdminRecord other{};
  other.comNo = 7;
  EXPECT_EQ(Admin(IOCTL_AERCOM_REMOVE_PORT, other), static_cast<DWORD>(ERROR_SUCCESS)) << Diagnostics();
  EXPECT_EQ(CountEvents("Success to remove COM7."), 1u) << Diagnostics();
  EXPECT_EQ(DeviceMap("Aercom7"), "");
  EXPECT_EQ(OpenPort("COM7"), INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WaitUntil([&] { return lstat(Tty("COM7").c_str(), &info) != 0; })) << Diagnostics();
  EXPECT_EQ(Admin(IOCTL_AERCOM_REMOVE_PORT, other), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // The slot is free again.
  EXPECT_EQ(Admin(IOCTL_AERCOM_ADD_PORT, Record(7, 0)), static_cast<DWORD>(ERROR_SUCCESS)) << Diagnostics();
  port = OpenPort("COM7");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  EXPECT_TRUE(Echoes(port, "again")) << Diagnostics();
  EXPECT_EQ(sim->StatusField("data_in", 0), "5") << sim->Control("status 0");
  EXPECT_TRUE(CloseHandle(port));
}

// COM number 0 is COM256, in slot 0; adding and removing it by either number reaches the same port.
TEST_F(AdminTest, ComNumberZeroIsCom256) {
  ASSERT_EQ(Admin(IOCTL_AERCOM_ADD_PORT, Record(0, 0)), static_cast<DWORD>(ERROR_SUCCESS)) << Diagnostics();
  EXPECT_EQ(DeviceMap("Aercom256"), "COM256");
  EXPECT_EQ(Admin(IOCTL_AERCOM_ADD_PORT, Record(256, 0)), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HANDLE port = OpenPort("COM256");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  EXPECT_TRUE(Echoes(port, "slot zero")) << Diagnostics();
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_EQ(Admin(IOCTL_AERCOM_REMOVE_PORT, Record(0, 1)), static_cast<DWORD>(ERROR_SUCCESS)) << Diagnostics();
  EXPECT_EQ(CountEvents("Success to remove COM256."), 1u) << Diagnostics();
  EXPECT_EQ(DeviceMap("Aercom256"), "");
}

// A program in another language reaches the administrative device and a port through the C
// names of libaer_api.so (Python ctypes).
TEST_F(AdminTest, CtypesClientAddsUsesAndRemovesAPort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer build of libaer_api.so cannot be loaded into an uninstrumented python";
#endif
  aer::test::ProgramResult client = aer::test::RunProgram(
      {"/usr/bin/python3", std::string(AER_SOURCE_DIR) + "/tests/api/ctypes_client.py",
       std::string(AER_LIB_DIR) + "/libaer_api.so", kDeviceAddress, std::to_string(sim->port(0).data_port),
       std::to_string(sim->port(0).cmd_port), "12"});
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Diagnostics();
  EXPECT_EQ(CountEvents("Success to create COM12 "), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents("Success to remove COM12."), 1u) << Diagnostics();
  EXPECT_NE(sim->StatusField("data_in", 0), "0") << sim->Control("status 0");
}

}  // namespace
}  // namespace aercomtest
