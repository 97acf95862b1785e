// The write side of the device installer in one process, with no system running: what each call
// leaves in the registry and the INF store, and that refused calls leave them as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/api/api.h"
#include "platform/devinst/setupapi.h"
#include "platform/sysroot/sysroot.h"
#include "tests/devinst/registry_snapshot.h"
#include "tests/support/devices.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace aer {
namespace {

using test::InstanceKey;
using test::MakeDevice;

// A REG_MULTI_SZ holding one id: the 13 characters, the NUL ending the id and the NUL ending the
// list, 15 bytes in all.
const std::string kHardwareIds = std::string("AERDRVPort001") + std::string(2, '\0');

// All devices a test creates share one set, set_, which NewDevice makes on first use. TearDown
// destroys it unless a test has already destroyed it and put INVALID_HANDLE_VALUE back.
class DevwriteTest : public ::testing::Test {
 protected:
  // The OEM copy tests write into this INF directory under the test root, so it has to exist
  // before they run.
  void SetUp() override { std::filesystem::create_directories(InfDir()); }
  void TearDown() override {
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
  }

  // A creation failure is reported with its error name, but the device data is still returned, so
  // the test goes on and the later checks show the effects.
  SP_DEVINFO_DATA NewDevice(const char* name, DWORD flags) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (set_ == INVALID_HANDLE_VALUE) set_ = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
    EXPECT_TRUE(SetupDiCreateDeviceInfoA(set_, name, &GUID_DEVCLASS_PORTS, "Aerlo Communication Port",
                                         nullptr, flags, &device))
        << name << ": " << Win32ErrorName(GetLastError());
    return device;
  }

  std::string InstanceIdOf(SP_DEVINFO_DATA* device) {
    char id[64] = {};
    DWORD required = 0;
    // The 64-byte buffer is large enough for the ROOT\PORTS\nnnn ids these tests create.
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set_, device, id, sizeof id, &required));
    return id;
  }

  test::TempRoot root_;
  HDEVINFO set_ = INVALID_HANDLE_VALUE;
};

// The key is looked up under HKEY_LOCAL_MACHINE. Its handle is closed again, so the check leaves
// nothing open.
bool KeyExists(const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The instance ids of the Ports-class devices a class set holds.
std::vector<std::string> ClassSet(DWORD flags) {
  std::vector<std::string> ids;
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, flags);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  // The walk stops at the first failed enumeration, whatever its error. The same device struct is
  // reused because its cbSize stays set.
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    char id[64] = {};
    SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr);
    ids.push_back(id);
  }
  SetupDiDestroyDeviceInfoList(set);
  return ids;
}

// A device is a phantom from its creation until it is registered: known, not present.
TEST_F(DevwriteTest, DeviceIsAPhantomUntilRegisteredAndGoesWithDifRemove) {
  // With DICD_GENERATE_ID, the name "Ports" becomes ROOT\PORTS followed by the first free
  // four-digit number, here 0000 in an empty root.
  SP_DEVINFO_DATA device = NewDevice("Ports", DICD_GENERATE_ID);
  EXPECT_EQ(InstanceIdOf(&device), "ROOT\\PORTS\\0000");
  ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyA(set_, &device, SPDRP_HARDWAREID,
                                                reinterpret_cast<const BYTE*>(kHardwareIds.data()),
                                                static_cast<DWORD>(kHardwareIds.size())));
  // Flags 0 include phantoms, so the new device is listed. DIGCF_PRESENT leaves it out until
  // DIF_REGISTERDEVICE has run.
  EXPECT_EQ(ClassSet(0), std::vector<std::string>{"ROOT\\PORTS\\0000"});
  EXPECT_TRUE(ClassSet(DIGCF_PRESENT).empty());

  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set_, &device));
  EXPECT_EQ(ClassSet(DIGCF_PRESENT), std::vector<std::string>{"ROOT\\PORTS\\0000"});
  // Creating the DIREG_DEV key of a registered device makes Device Parameters under its instance
  // key, as the check three lines down shows.
  HKEY key = SetupDiCreateDevRegKeyA(set_, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
  ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  test::SetDword(key, "COMNO", 5);
  RegCloseKey(key);
  EXPECT_TRUE(KeyExists(InstanceKey("0000") + "\\Device Parameters"));
  SP_DEVINSTALL_PARAMS_A params{};
  params.cbSize = sizeof params;
  ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(set_, &device, &params));
  // Neither a reboot flag nor a restart flag may be set after registering and writing parameters.
  EXPECT_EQ(params.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART), 0u);

  // DIF_REMOVE deletes the whole instance key, so not even a phantom is left for a set made with
  // flags 0.
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set_, &device));
  EXPECT_FALSE(KeyExists(InstanceKey("0000")));
  EXPECT_TRUE(ClassSet(0).empty());
}

TEST_F(DevwriteTest, InstanceIdsAreGeneratedOrGivenAndNeverTakenTwice) {
  RegCloseKey(MakeDevice("0000", "AERDRVPort001"));
  RegCloseKey(MakeDevice("0002", "AERDRVPort003"));
  // Numbers 0000 and 0002 are taken in the registry. The generated ids fill the gaps, 0001 and
  // then 0003, skipping numbers already used by the registry or by this set. The name's letter
  // case does not matter, since "ports" and "Ports" give the same upper-case id.
  SP_DEVINFO_DATA first = NewDevice("ports", DICD_GENERATE_ID);
  SP_DEVINFO_DATA second = NewDevice("Ports", DICD_GENERATE_ID);
  // An id given without DICD_GENERATE_ID is used as it is, but reported in upper case.
  SP_DEVINFO_DATA given = NewDevice("Root\\Ports\\0006", 0);
  EXPECT_EQ(InstanceIdOf(&first), "ROOT\\PORTS\\0001");
  EXPECT_EQ(InstanceIdOf(&second), "ROOT\\PORTS\\0003");
  EXPECT_EQ(InstanceIdOf(&given), "ROOT\\PORTS\\0006");

  std::string before = test::RegistrySnapshot();
  SP_DEVINFO_DATA again{};
  again.cbSize = sizeof again;
  // "Root\\PORTS\\0002" names the existing 0002 in different letter case. It is refused with
  // ERROR_DEVINST_ALREADY_EXISTS, and the snapshot shows that no key was written.
  EXPECT_FALSE(SetupDiCreateDeviceInfoA(set_, "Root\\PORTS\\0002", &GUID_DEVCLASS_PORTS, nullptr, nullptr, 0, &again));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVINST_ALREADY_EXISTS));
  EXPECT_EQ(test::RegistrySnapshot(), before);
}

// Releasing the set takes back what was never registered, so a creator that fails half-way
// leaves nothing; registered devices stay.
TEST_F(DevwriteTest, DestroyingTheSetDeletesItsUnregisteredDevices) {
  // Only kept is registered. The second device stays a phantom, so flags 0 count two devices
  // before the set is destroyed.
  SP_DEVINFO_DATA kept = NewDevice("Ports", DICD_GENERATE_ID);
  NewDevice("Ports", DICD_GENERATE_ID);
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set_, &kept));
  EXPECT_EQ(ClassSet(0).size(), 2u);
  ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set_));
  // Resetting the handle stops TearDown from destroying the set a second time.
  set_ = INVALID_HANDLE_VALUE;
  EXPECT_EQ(ClassSet(0), std::vector<std::string>{"ROOT\\PORTS\\0000"});
}

TEST_F(DevwriteTest, RefusedCallsChangeNothing) {
  SP_DEVINFO_DATA device = NewDevice("Ports", DICD_GENERATE_ID);
  // The snapshot is taken after NewDevice, so the phantom device is part of the baseline that
  // every refused call is compared with.
  const std::string before = test::RegistrySnapshot();
  // "empty" is a list with no id, only its two NULs. "unterminated" is 13 bytes with no NUL at
  // all.
  const std::string empty(2, '\0');
  const std::string unterminated = "AERDRVPort001";
  struct Case {
    const char* what;
    DWORD error;
    std::function<BOOL()> call;
  };
  // This class GUID differs from the set's Ports class and is used for the class-mismatch case.
  static const GUID kModems = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
  SP_DEVINFO_DATA other{};
  other.cbSize = sizeof other;
  // The creation cases cover an id with only two parts, an enumerator other than Root, a blank
  // inside the id, a backslash in a name to be generated and a class other than the set's. The
  // property-change case has no class install parameters set beforehand.
  const Case cases[] = {
      {"empty hardware id", ERROR_INVALID_DATA,
       [&] { return SetupDiSetDeviceRegistryPropertyA(set_, &device, SPDRP_HARDWAREID,
                                                      reinterpret_cast<const BYTE*>(empty.data()), 2); }},
      {"hardware ids without their end", ERROR_INVALID_DATA,
       [&] { return SetupDiSetDeviceRegistryPropertyA(set_, &device, SPDRP_HARDWAREID,
                                                      reinterpret_cast<const BYTE*>(unterminated.data()),
                                                      static_cast<DWORD>(unterminated.size())); }},
      {"unknown property", ERROR_INVALID_REG_PROPERTY,
       [&] { return SetupDiSetDeviceRegistryPropertyA(set_, &device, 0x7, nullptr, 0); }},
      {"two-part id", ERROR_INVALID_DEVINST_NAME,
       [&] { return SetupDiCreateDeviceInfoA(set_, "Root\\Ports", &GUID_DEVCLASS_PORTS, nullptr, nullptr, 0, &other); }},
      {"not a root device", ERROR_INVALID_DEVINST_NAME,
       [&] { return SetupDiCreateDeviceInfoA(set_, "PCI\\Ports\\0001", &GUID_DEVCLASS_PORTS, nullptr, nullptr, 0, &other); }},
      {"blank in the id", ERROR_INVALID_DEVINST_NAME,
       [&] { return SetupDiCreateDeviceInfoA(set_, "Root\\Po rts\\0001", &GUID_DEVCLASS_PORTS, nullptr, nullptr, 0, &other); }},
      {"path as a generated name", ERROR_INVALID_DEVINST_NAME,
       [&] { return SetupDiCreateDeviceInfoA(set_, "Ports\\X", &GUID_DEVCLASS_PORTS, nullptr, nullptr, DICD_GENERATE_ID, &other); }},
      {"another class", ERROR_CLASS_MISMATCH,
       [&] { return SetupDiCreateDeviceInfoA(set_, "Modem", &kModems, nullptr, nullptr, DICD_GENERATE_ID, &other); }},
      {"property change without its parameters", ERROR_NO_CLASSINSTALL_PARAMS,
       [&] { return SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set_, &device); }},
  };
  // Every case is compared with the same snapshot, so a case that changed the registry fails by
  // itself even if later cases pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error) << Win32ErrorName(GetLastError());
    EXPECT_EQ(test::RegistrySnapshot(), before);
  }
}

// Another writer removes the device while a set still holds it: every call reports the device
// gone, and none of them makes its key again.
TEST_F(DevwriteTest, DeviceRemovedMeanwhileIsGoneForEveryCall) {
  SP_DEVINFO_DATA device = NewDevice("Ports", DICD_GENERATE_ID);
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set_, &device));
  SP_PROPCHANGE_PARAMS change{};
  // The header's cbSize is the size of the header, while SetupDiSetClassInstallParamsA is given
  // the size of the whole SP_PROPCHANGE_PARAMS.
  change.ClassInstallHeader.cbSize = sizeof change.ClassInstallHeader;
  change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  change.StateChange = DICS_PROPCHANGE;
  change.Scope = DICS_FLAG_GLOBAL;
  ASSERT_TRUE(SetupDiSetClassInstallParamsA(set_, &device, &change.ClassInstallHeader, sizeof change));
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set_, &device));  // no system: at next start
  // The instance key is deleted behind the set's back while the set still holds the device.
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, InstanceKey("0000").c_str()), ERROR_SUCCESS);

  const std::string name = "Aerlo Communication Port(COM5)";
  // The size includes the closing NUL of the REG_SZ.
  EXPECT_FALSE(SetupDiSetDeviceRegistryPropertyA(set_, &device, SPDRP_FRIENDLYNAME,
                                                 reinterpret_cast<const BYTE*>(name.c_str()),
                                                 static_cast<DWORD>(name.size() + 1)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
  EXPECT_EQ(SetupDiCreateDevRegKeyA(set_, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr),
            reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
  EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set_, &device));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
  EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REMOVE, set_, &device));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
  // None of the four failed calls made the instance key again.
  EXPECT_FALSE(KeyExists(InstanceKey("0000")));
}

TEST_F(DevwriteTest, FriendlyNameIsWrittenReadAndDeleted) {
  SP_DEVINFO_DATA device = NewDevice("Ports", DICD_GENERATE_ID);
  const std::string name = "Aerlo Communication Port(COM12)";
  ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyA(set_, &device, SPDRP_FRIENDLYNAME,
                                                reinterpret_cast<const BYTE*>(name.c_str()),
                                                static_cast<DWORD>(name.size() + 1)));
  DWORD type = 0, required = 0;
  char text[64] = {};
  // An 8-byte buffer is too short. The name is 31 characters, so the required size is 32, its
  // length plus the NUL.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set_, &device, SPDRP_FRIENDLYNAME, &type,
                                                 reinterpret_cast<BYTE*>(text), 8, &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(required, name.size() + 1);
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set_, &device, SPDRP_FRIENDLYNAME, &type,
                                                reinterpret_cast<BYTE*>(text), sizeof text, &required));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::string(text), name);
  // A null value with size 0 deletes the friendly name. The next read then fails with
  // ERROR_INVALID_DATA.
  ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyA(set_, &device, SPDRP_FRIENDLYNAME, nullptr, 0));
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set_, &device, SPDRP_FRIENDLYNAME, &type,
                                                 reinterpret_cast<BYTE*>(text), sizeof text, &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

// The file is opened in binary mode so the test writes exactly the given bytes, including an
// embedded NUL.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The class comes in through %PortsClass%, which is taken from [Strings], and it is followed by a
// trailing comment. The INF class test expects the name "Ports", so both the substitution and the
// comment stripping are checked.
const char* kGoodInf =
    "; test\n[Version]\nSignature=\"$Windows NT$\"\nClass = %PortsClass% ; the class\n"
    "ClassGuid={4d36e978-e325-11ce-bfc1-08002be10318}\n[Strings]\nPortsClass=\"Ports\"\n";

TEST_F(DevwriteTest, InfClassComesFromTheVersionSection) {
  struct Case {
    const char* what;
    bool exists;
    std::string text;
    DWORD error;
  };
  const Case cases[] = {
      {"good", true, kGoodInf, ERROR_SUCCESS},
      {"missing", false, "", ERROR_FILE_NOT_FOUND},
      {"no [Version]", true, "[Strings]\nClass=Ports\n", ERROR_WRONG_INF_STYLE},
      {"no class GUID", true, "[Version]\nClass=Ports\n", ERROR_INVALID_CLASS},
      {"class GUID not a GUID", true, "[Version]\nClass=Ports\nClassGUID={4D36E978-E325}\n", ERROR_INVALID_CLASS},
      {"NUL byte", true, std::string("[Version]\nClass=Ports\0\n", 23), ERROR_INVALID_DATA},
      {"a directory", false, "", ERROR_INVALID_DATA},
  };
  std::string path = root_.path() + "/test.inf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all clears whatever the previous case left at the path, whether a file or a
    // directory.
    std::filesystem::remove_all(path);
    if (c.exists) WriteFile(path, c.text);
    // Only the "a directory" case has this pair of values, so only that case puts a directory
    // where the INF should be.
    if (c.error == ERROR_INVALID_DATA && !c.exists) mkdir(path.c_str(), 0755);
    GUID guid{};
    char name[MAX_CLASS_NAME_LEN] = {};
    DWORD required = 0;
    BOOL ok = SetupDiGetINFClassA(path.c_str(), &guid, name, sizeof name, &required);
    EXPECT_EQ(ok, c.error == ERROR_SUCCESS);
    if (ok) {
      EXPECT_TRUE(guid == GUID_DEVCLASS_PORTS);
      EXPECT_STREQ(name, "Ports");
      // The required size is the 5 characters of "Ports" plus a NUL, which is why a 5-byte buffer
      // on the next call is too short.
      EXPECT_EQ(required, 6u);
      EXPECT_FALSE(SetupDiGetINFClassA(path.c_str(), &guid, name, 5, &required));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    } else {
      EXPECT_EQ(GetLastError(), c.error) << Win32ErrorName(GetLastError());
    }
  }
}

TEST_F(DevwriteTest, OemCopyTakesTheLowestFreeNameAndKeepsOneCopyOfAnInf) {
  std::string first = root_.path() + "/first.inf", second = root_.path() + "/second.inf";
  WriteFile(first, kGoodInf);
  WriteFile(second, std::string(kGoodInf) + "; another package\n");
  // oem0.inf is already taken by another file, so the first copy must get oem1.
  WriteFile(InfDir() + "/oem0.inf", "[Version]\n; someone else's\n");
  char path[512] = {};
  char* component = nullptr;
  DWORD required = 0;
  // SPOST_PATH records the media path in the matching .pnf file, which is checked for a
  // MediaLocation line. The component pointer points at the file name inside path.
  ASSERT_TRUE(SetupCopyOEMInfA(first.c_str(), "/media/setup", SPOST_PATH, 0, path, sizeof path, &required, &component));
  EXPECT_EQ(std::string(path), InfDir() + "/oem1.inf");
  EXPECT_STREQ(component, "oem1.inf");
  EXPECT_EQ(required, strlen(path) + 1);
  EXPECT_EQ(test::ReadWholeFile(InfDir() + "/oem1.inf"), kGoodInf);
  EXPECT_NE(test::ReadWholeFile(InfDir() + "/oem1.pnf").find("MediaLocation=/media/setup\n"), std::string::npos);

  // Copying the same INF again gives back oem1 rather than a new copy. Null pointers for the
  // required size and the component are accepted.
  ASSERT_TRUE(SetupCopyOEMInfA(first.c_str(), "/media/setup", SPOST_PATH, 0, path, sizeof path, nullptr, nullptr));
  EXPECT_EQ(std::string(path), InfDir() + "/oem1.inf");
  // second differs from first only by a trailing comment, yet that is enough to count as another
  // package, so it takes oem2.
  ASSERT_TRUE(SetupCopyOEMInfA(second.c_str(), "/media/setup", SPOST_PATH, 0, path, sizeof path, nullptr, nullptr));
  EXPECT_EQ(std::string(path), InfDir() + "/oem2.inf");

  // What cannot be an INF package stays out of the store.
  WriteFile(first, "[Strings]\n");
  // A file without [Version] is refused with ERROR_WRONG_INF_STYLE.
  ASSERT_FALSE(SetupCopyOEMInfA(first.c_str(), "/media/setup", SPOST_PATH, 0, path, sizeof path, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRONG_INF_STYLE));
  EXPECT_FALSE(SetupCopyOEMInfA((root_.path() + "/none.inf").c_str(), "", SPOST_PATH, 0, path, sizeof path, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Neither failed copy created oem3.inf, and no .pnf was written for the foreign oem0.inf.
  EXPECT_NE(access((InfDir() + "/oem3.inf").c_str(), F_OK), 0);
  EXPECT_NE(access((InfDir() + "/oem0.pnf").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace aer
