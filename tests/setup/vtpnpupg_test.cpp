// vtpnpupg as a program on an installed root: devices made through the installer start in a
// running aersys and go with a removal; bad input ends with exit code 2 and changes nothing.
#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/base/ntstatus.h"
#include "tests/setup/setup_fixture.h"

namespace setuptest {
namespace {

using aer::test::ProgramResult;
using aer::test::RunProgram;

// The manager's way of making a port: an element under the INF's class, its hardware id, its
// registration and its values; then the update tool binds the driver.
TEST_F(SetupTest, InstalledDeviceStartsWithItsTtyAndGoesWithItsRemoval) {
  ASSERT_TRUE(system_.Start()) << system_.Errors();
  GUID classGuid{};
  char className[MAX_CLASS_NAME_LEN] = {};
  ASSERT_TRUE(SetupDiGetINFClassA(Inf().c_str(), &classGuid, className, sizeof className, nullptr));
  EXPECT_STREQ(className, "Ports");
  HDEVINFO set = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  ASSERT_TRUE(SetupDiCreateDeviceInfoA(set, (std::string("Root\\") + className + "\\0004").c_str(), &classGuid,
                                       nullptr, nullptr, 0, &device));
  const std::string ids = Ids("AERDRVPort005");
  ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID,
                                                reinterpret_cast<const BYTE*>(ids.data()),
                                                static_cast<DWORD>(ids.size())));
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device));
  HKEY key = SetupDiCreateDevRegKeyA(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
  ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  WritePortValues(key, 7);
  RegCloseKey(key);
  EXPECT_FALSE(Exists(aer::DevDir() + "/COM7"));  // registered, but no driver bound yet

  ProgramResult bind = RunProgram({Tool(), "1", "AERDRVPort005", Inf()});
  ASSERT_EQ(bind.exit_code, 0) << bind.err;
  EXPECT_TRUE(WaitUntil([] { return Exists(aer::DevDir() + "/COM7"); })) << Devices() << system_.Errors();
  EXPECT_NE(Devices().find("ROOT\\PORTS\\0004\tAERDRVPort005\taerdrv\tstarted\tCOM7"), std::string::npos)
      << Devices();

  // The manager's friendly name, and a property change the running system carries out.
  char friendly[260] = {};
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_FRIENDLYNAME, nullptr,
                                                reinterpret_cast<BYTE*>(friendly), sizeof friendly - 1, nullptr));
  EXPECT_STREQ(friendly, "Aerlo Communication Port");
  SP_PROPCHANGE_PARAMS change{};
  change.ClassInstallHeader.cbSize = sizeof change.ClassInstallHeader;
  change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  change.StateChange = DICS_PROPCHANGE;
  change.Scope = DICS_FLAG_GLOBAL;
  ASSERT_TRUE(SetupDiSetClassInstallParamsA(set, &device, &change.ClassInstallHeader, sizeof change));
  EXPECT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device)) << aer::Win32ErrorName(GetLastError());
  EXPECT_NE(Devices().find("ROOT\\PORTS\\0004\tAERDRVPort005\taerdrv\tstarted\tCOM7"), std::string::npos)
      << Devices();
  ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set));

  ProgramResult remove = RunProgram({Tool(), "2", "aerdrvport005"});
  ASSERT_EQ(remove.exit_code, 0) << remove.err;
  EXPECT_TRUE(WaitUntil([] { return !Exists(aer::DevDir() + "/COM7"); })) << Devices();
  EXPECT_EQ(Devices().find("ROOT\\PORTS\\0004"), std::string::npos) << Devices();
  EXPECT_TRUE(Instances().empty());
}

// A property change reaches the device in the running system: the test driver refuses to stop
// while a file of it is open, and the refusal comes back to the caller.
TEST_F(SetupTest, PropertyChangeRestartsTheDeviceInTheRunningSystem) {
  ASSERT_TRUE(aer::test::AddKtestDevice("0000", 3));
  ASSERT_TRUE(system_.Start()) << system_.Errors();
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
  SP_PROPCHANGE_PARAMS change{};
  change.ClassInstallHeader.cbSize = sizeof change.ClassInstallHeader;
  change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  change.StateChange = DICS_PROPCHANGE;
  change.Scope = DICS_FLAG_GLOBAL;
  ASSERT_TRUE(SetupDiSetClassInstallParamsA(set, &device, &change.ClassInstallHeader, sizeof change));

  HANDLE port = CreateFileA("KTEST3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << aer::Win32ErrorName(GetLastError());
  EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device));
  EXPECT_EQ(GetLastError(), aer::NtStatusToWin32(STATUS_DEVICE_BUSY)) << aer::Win32ErrorName(GetLastError());
  CloseHandle(port);
  EXPECT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device)) << aer::Win32ErrorName(GetLastError());
  EXPECT_NE(Devices().find("ROOT\\PORTS\\0000\tKTESTPort0000\tktest\tstarted"), std::string::npos) << Devices();
  SetupDiDestroyDeviceInfoList(set);
}

// Removal takes every present device whose first matching id begins with the text, in any letter
// case; phantoms and other devices stay.
TEST_F(SetupTest, RemovalMatchesThePrefixInAnyLetterCase) {
  struct Case {
    const char* prefix;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"AERDRVPort100", {"0000", "0001", "0004", "0005", "0006"}},
      {"AERDRVPort", {"0004", "0005"}},
      {"aErDrVpOrT00", {"0002", "0003", "0004", "0005", "0006"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    for (const std::string& instance : Instances())
      RegDeleteTreeA(HKEY_LOCAL_MACHINE, aer::test::InstanceKey(instance).c_str());
    AddDevice("0000", Ids("AERDRVPort001"));
    AddDevice("0001", Ids("aerdrvport002"));
    AddDevice("0002", Ids("AERDRVPort100"));
    AddDevice("0003", Ids("AerDrvPort1005"));
    AddDevice("0004", Ids("OTHERPort001"));
    AddDevice("0005", Ids("AERDRVPort003"), "", 0, true);
    AddDevice("0006", std::string("XPort") + '\0' + "AERDRVPort010" + std::string(2, '\0'));
    ProgramResult result = RunProgram({Tool(), "2", c.prefix});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(Instances(), c.left);
  }
}

// Bad command lines: exit code 2 and the registry as it was.
TEST_F(SetupTest, EmptyIdOrMissingWordsExitTwoAndChangeNothing) {
  AddDevice("0000", Ids("AERDRVPort001"));
  const std::string before = aer::test::RegistrySnapshot();
  const std::vector<std::vector<std::string>> commands = {
      {Tool(), "2", ""}, {Tool(), "1", "", Inf()}, {Tool(), "2"}, {Tool()}, {Tool(), "1", "AERDRVPort001"},
  };
  for (const std::vector<std::string>& command : commands) {
    ProgramResult result = RunProgram(command);
    EXPECT_EQ(result.exit_code, 2) << command.size() << " words: " << result.err;
    EXPECT_EQ(aer::test::RegistrySnapshot(), before);
  }
}

// The loader's own account (LD_DEBUG=libs) tells which libraries a run loaded.
TEST_F(SetupTest, InstallWithMissingInfFailsWithoutLoadingTheLibrary) {
  AddDevice("0000", Ids("AERDRVPort001"));
  setenv("LD_DEBUG", "libs", 1);
  ProgramResult missing = RunProgram({Tool(), "1", "AERDRVPort001", root_->path() + "/none.inf"});
  ProgramResult relative = RunProgram({Tool(), "1", "AERDRVPort001", "none.inf"});
  ProgramResult loads = RunProgram({Tool(), "1", "AERDRVPort002", Inf()});  // no such device
  unsetenv("LD_DEBUG");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err.find("libnewdev"), std::string::npos) << missing.err;
  EXPECT_EQ(relative.exit_code, 2);
  EXPECT_EQ(relative.err.find("libnewdev"), std::string::npos) << relative.err;
  EXPECT_EQ(loads.exit_code, 2);
  EXPECT_NE(loads.err.find("libnewdev.so"), std::string::npos) << loads.err;
  EXPECT_EQ(InstanceText("0000", "Service"), "<none>");
}

// Without libnewdev.so beside the installer's library, installing fails and binds nothing.
TEST_F(SetupTest, HiddenNewdevLibraryFailsTheInstallAndAFoundOneBindsForTheNextRun) {
  AddDevice("0000", Ids("AERDRVPort001"), "", 5);
  std::string hidden = root_->path() + "/hidden-lib";
  std::filesystem::create_directories(hidden);
  for (const auto& entry : std::filesystem::directory_iterator(AER_LIB_DIR))
    if (entry.path().filename() != "libnewdev.so")
      std::filesystem::create_symlink(entry.path(), hidden + "/" + entry.path().filename().string());
  setenv("LD_LIBRARY_PATH", hidden.c_str(), 1);
  ProgramResult result = RunProgram({Tool(), "1", "AERDRVPort001", Inf()});
  unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("libnewdev.so"), std::string::npos) << result.err;
  EXPECT_EQ(InstanceText("0000", "Service"), "<none>");

  // Bound with no system running, the device starts when the system does.
  result = RunProgram({Tool(), "1", "AERDRVPort001", Inf()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(InstanceText("0000", "Service"), "aerdrv");
  ASSERT_TRUE(system_.Start()) << system_.Errors();
  EXPECT_TRUE(WaitUntil([] { return Exists(aer::DevDir() + "/COM5"); })) << Devices();
}

// Another writer holds the registry past the wait: both modes end with 2 and nothing changed.
TEST_F(SetupTest, LockedRegistryEndsWithTwoAndChangesNothing) {
  AddDevice("0000", Ids("AERDRVPort001"));
  AddDevice("0001", Ids("AERDRVPort002"));
  const std::string before = aer::test::RegistrySnapshot();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(aer::RegistryDbPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ProgramResult remove = RunProgram({Tool(), "2", "AERDRVPort"});
  ProgramResult install = RunProgram({Tool(), "1", "AERDRVPort001", Inf()});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(remove.exit_code, 2) << remove.err;
  EXPECT_EQ(install.exit_code, 2) << install.err;
  EXPECT_EQ(aer::test::RegistrySnapshot(), before);
}

// Whether the process has the registry open: it has begun the device work.
bool HasRegistryOpen(pid_t pid) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    if (std::filesystem::read_symlink(entry.path(), error).string() == aer::RegistryDbPath()) return true;
  return false;
}

// A removal killed while it works leaves every device whole, and the next run does the work.
TEST_F(SetupTest, KilledRemovalLeavesDevicesWholeAndTheNextRunRemovesThem) {
  AddDevice("0000", Ids("AERDRVPort001"), "", 5);
  AddDevice("0001", Ids("AERDRVPort002"), "", 6);
  const std::string before = aer::test::RegistrySnapshot();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(aer::RegistryDbPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  pid_t tool = aer::test::StartProgram({Tool(), "2", "AERDRVPort"}, root_->path() + "/tool.out",
                                       root_->path() + "/tool.err");
  ASSERT_GT(tool, 0);
  EXPECT_TRUE(WaitUntil([tool] { return HasRegistryOpen(tool); }));
  kill(tool, SIGKILL);
  EXPECT_EQ(aer::test::WaitProgram(tool), -1);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(aer::test::RegistrySnapshot(), before);

  ProgramResult again = RunProgram({Tool(), "2", "AERDRVPort"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(Instances().empty());
}

}  // namespace
}  // namespace setuptest
