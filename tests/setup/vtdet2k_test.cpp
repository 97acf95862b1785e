// CheckOldDriver through the `vtdet2k` command (and once as the setup program loads it) on an
// installed root whose emulated Windows each case sets.
#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/svcctl/winsvc.h"
#include "setup/vtdet2k/vtdet2k.h"
#include "tests/setup/setup_fixture.h"

namespace setuptest {
namespace {

using aer::test::ProgramResult;
using aer::test::RunProgram;

void SetWindows(const std::string& version) {
  std::ofstream(aer::PlatformIniPath(), std::ios::trunc) << "[System]\nVersion=" << version << "\n";
}

std::string CheckOldDriverSays(int operation, const std::string& folder) {
  ProgramResult result = RunProgram({aer::test::BinPath("vtdet2k"), std::to_string(operation), folder});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A stand-in for the update tool in a setup folder: it writes down its words.
std::string FakeToolFolder(const std::string& root) {
  std::string folder = root + "/setup";
  std::filesystem::create_directories(folder);
  WriteFile(folder + "/vtpnpupg", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls.txt\"\n");
  chmod((folder + "/vtpnpupg").c_str(), 0755);
  return folder;
}

// Detection sees devices known to the system, present or not, on NT 5 and 6 only.
TEST_F(SetupTest, DetectionFindsKnownPortsOnNt5AndNt6Only) {
  AddDevice("0000", Ids("OTHERPort001"));
  AddDevice("0002", Ids("AERDRVPort003"), "aerdrv", 0, true);
  struct Case {
    const char* windows;
    const char* result;
  };
  for (const Case& c : {Case{"6.1", "1\n"}, Case{"6.0", "1\n"}, Case{"5.2", "1\n"}, Case{"5.0", "1\n"},
                        Case{"4.0", "0\n"}, Case{"98", "0\n"}, Case{"ME", "0\n"}}) {
    SCOPED_TRACE(c.windows);
    SetWindows(c.windows);
    EXPECT_EQ(CheckOldDriverSays(4, aer::ProgramDir()), c.result);
  }
  SetWindows("6.1");
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, aer::test::InstanceKey("0002").c_str());
  EXPECT_EQ(CheckOldDriverSays(4, aer::ProgramDir()), "0\n");
  AddDevice("0003", Ids("aerdrvport007"));
  EXPECT_EQ(CheckOldDriverSays(4, aer::ProgramDir()), "1\n");
}

// Removal of an old installation on a running system: its INFs (by exact text), the driver file,
// its ports and the relay service go; what is not its own stays.
TEST_F(SetupTest, RemovalTakesTheOldInstallationApart) {
  const std::string store = aer::InfDir();
  WriteFile(store + "/oem7.inf", "[Version]\n[Models]\nPort=Install, AERDRVPort*\n");
  WriteFile(store + "/oem7.pnf", "pnf");
  WriteFile(store + "/oem8.inf", "[Version]\n[Models]\nPort=Install, aerdrvport*\n");
  WriteFile(store + "/oem8.pnf", "pnf");
  WriteFile(store + "/oem9.inf", "[Version]\n");
  AddDevice("0000", Ids("AERDRVPort001"), "aerdrv", 5);
  AddDevice("0001", Ids("OTHERPort001"));
  ASSERT_TRUE(system_.Start()) << system_.Errors();
  ASSERT_TRUE(WaitUntil([] { return Exists(aer::DevDir() + "/COM5"); })) << Devices();
  auto serviceState = [] {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, "aerdrvsvc", SERVICE_QUERY_STATUS) : nullptr;
    DWORD error = service == nullptr ? GetLastError() : ERROR_SUCCESS;
    SERVICE_STATUS status{};
    if (service != nullptr && QueryServiceStatus(service, &status)) error = status.dwCurrentState;
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return error;
  };
  ASSERT_TRUE(WaitUntil([&] { return serviceState() == SERVICE_RUNNING; })) << serviceState();

  EXPECT_EQ(CheckOldDriverSays(1, aer::ProgramDir()), "1\n");
  EXPECT_FALSE(Exists(store + "/oem7.inf"));
  EXPECT_FALSE(Exists(store + "/oem7.pnf"));
  EXPECT_TRUE(Exists(store + "/oem8.inf"));
  EXPECT_TRUE(Exists(store + "/oem8.pnf"));
  EXPECT_TRUE(Exists(store + "/oem9.inf"));
  EXPECT_FALSE(Exists(aer::DriversDir() + "/aerdrv.sys"));
  EXPECT_EQ(Instances(), std::vector<std::string>{"0001"});
  EXPECT_TRUE(WaitUntil([] { return !Exists(aer::DevDir() + "/COM5"); })) << Devices();
  EXPECT_TRUE(WaitUntil([&] { return serviceState() == ERROR_SERVICE_DOES_NOT_EXIST; })) << serviceState();
  EXPECT_FALSE(KeyExists("System\\CurrentControlSet\\Services\\aerdrvsvc"));
}

// The update runs the tool from the setup folder with the folder's INF, once per prefix; the
// removal runs it with the prefix alone; NT 4 has no prefixes.
TEST_F(SetupTest, UpdateAndRemovalRunTheToolFromTheSetupFolder) {
  std::string folder = FakeToolFolder(root_->path());
  SetWindows("4.0");
  EXPECT_EQ(CheckOldDriverSays(3, folder), "1\n");
  SetWindows("5.1");
  EXPECT_EQ(CheckOldDriverSays(3, folder), "1\n");
  EXPECT_EQ(CheckOldDriverSays(1, folder), "1\n");
  EXPECT_EQ(aer::test::ReadWholeFile(folder + "/calls.txt"), "1 AERDRVPort " + folder + "/aerdrv.inf\n2 AERDRVPort\n");
}

TEST_F(SetupTest, PreinstallCopiesThePackageInfIntoTheStore) {
  std::string folder = root_->path() + "/setup";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(Inf(), folder + "/aerdrv.inf");
  SetWindows("4.0");
  EXPECT_EQ(CheckOldDriverSays(0, folder), "1\n");
  EXPECT_FALSE(Exists(aer::InfDir() + "/oem0.inf"));
  SetWindows("6.1");
  EXPECT_EQ(CheckOldDriverSays(2, folder), "1\n");
  EXPECT_EQ(aer::test::ReadWholeFile(aer::InfDir() + "/oem0.inf"), aer::test::ReadWholeFile(Inf()));
  EXPECT_NE(aer::test::ReadWholeFile(aer::InfDir() + "/oem0.pnf").find("MediaLocation=" + folder + "\n"),
            std::string::npos);
}

// The setup program finds the function by its name in the library.
TEST_F(SetupTest, CheckOldDriverIsExportedByName) {
  void* library = dlopen((std::string(AER_LIB_DIR) + "/libvtdet2k.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto* check = reinterpret_cast<CheckOldDriverFunction*>(dlsym(library, "CheckOldDriver"));
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check(4, aer::ProgramDir().c_str()), 0);
  AddDevice("0000", Ids("AERDRVPort001"));
  EXPECT_EQ(check(4, aer::ProgramDir().c_str()), 1);
  dlclose(library);
}

}  // namespace
}  // namespace setuptest
