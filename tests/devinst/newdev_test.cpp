// The driver update of libnewdev.so in one process, with no system running: which devices get
// the INF's service, and that a refused update changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/api/api.h"
#include "platform/newdev/newdev.h"
#include "platform/sysroot/sysroot.h"
#include "tests/devinst/registry_snapshot.h"
#include "tests/support/devices.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace aer {
namespace {

std::string InstanceText(const std::string& instance, const char* name) {
  HKEY key;
  char text[128] = {};
  DWORD size = sizeof text - 1;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, test::InstanceKey(instance).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return "<no device>";
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS)
    strcpy(text, "<none>");
  RegCloseKey(key);
  return text;
}

class NewdevTest : public ::testing::Test {
 protected:
  // Each test installs the aerdrv.inf from the source tree into an empty INF store. The aerdrv
  // service key is created here because the update refuses to bind to a service that does not
  // exist, as the last test shows.
  void SetUp() override {
    std::filesystem::create_directories(InfDir());
    inf_ = std::string(AER_SOURCE_DIR) + "/drivers/aerdrv/aerdrv.inf";
    HKEY service = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\aerdrv", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &service, nullptr);
    RegCloseKey(service);
  }

  test::TempRoot root_;
  std::string inf_;
};

// Every present device with the id (in any letter case) is bound; phantoms, devices with other
// ids and a name someone gave are left alone.
TEST_F(NewdevTest, BindsThePresentDevicesWithTheId) {
  RegCloseKey(test::MakeDevice("0000", "AERDRVPort001"));
  // Device 0001 has the id in lower case and a friendly name of its own.
  HKEY named = test::MakeDevice("0001", "aerdrvport001");
  test::SetText(named, "FriendlyName", "Aerlo Communication Port(COM9)");
  RegCloseKey(named);
  // Device 0002's id begins with the requested id but is longer, so it must not match.
  RegCloseKey(test::MakeDevice("0002", "AERDRVPort0010"));
  HKEY phantom = test::MakeDevice("0003", "AERDRVPort001");
  // The Phantom value makes 0003 a phantom, which must not be bound even though its id matches.
  test::SetDword(phantom, "Phantom", 1);
  RegCloseKey(phantom);

  // reboot starts as TRUE, so the check below proves that the call cleared it.
  BOOL reboot = TRUE;
  ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "AERDRVPort001", inf_.c_str(), INSTALLFLAG_FORCE, &reboot))
      << Win32ErrorName(GetLastError());
  EXPECT_FALSE(reboot);
  EXPECT_EQ(InstanceText("0000", "Service"), "aerdrv");
  EXPECT_EQ(InstanceText("0000", "Class"), "Ports");
  // A device without a friendly name gets the plain one, while 0001 keeps its own.
  EXPECT_EQ(InstanceText("0000", "FriendlyName"), "Aerlo Communication Port");
  EXPECT_EQ(InstanceText("0001", "Service"), "aerdrv");
  EXPECT_EQ(InstanceText("0001", "FriendlyName"), "Aerlo Communication Port(COM9)");
  EXPECT_EQ(InstanceText("0002", "Service"), "<none>");
  EXPECT_EQ(InstanceText("0003", "Service"), "<none>");
  // The package is in the store, once, however often it is installed.
  ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "AERDRVPort0010", inf_.c_str(), INSTALLFLAG_FORCE, nullptr));
  // The store starts empty, so the first copy is oem0. The second install, made for another id,
  // reuses it.
  EXPECT_EQ(test::ReadWholeFile(InfDir() + "/oem0.inf"), test::ReadWholeFile(inf_));
  EXPECT_FALSE(std::filesystem::exists(InfDir() + "/oem1.inf"));
}

TEST_F(NewdevTest, RefusedUpdateChangesNothing) {
  RegCloseKey(test::MakeDevice("0000", "AERDRVPort001"));
  RegCloseKey(test::MakeDevice("0001", "OTHERPort001"));
  std::string noService = root_.path() + "/noservice.inf";
  // The model line matches AERDRVPort001, but the INF has no install section giving a service,
  // which leads to ERROR_NO_ASSOCIATED_SERVICE.
  std::ofstream(noService) << "[Version]\nClass=Ports\nClassGUID={4D36E978-E325-11CE-BFC1-08002BE10318}\n"
                              "[Manufacturer]\nTavo=Models\n[Models]\nPort=Install, AERDRVPort*\n";
  std::string noVersion = root_.path() + "/noversion.inf";
  std::ofstream(noVersion) << "[Manufacturer]\nTavo=Models\n";
  struct Case {
    const char* what;
    const char* id;
    std::string inf;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {"empty id", "", inf_, INSTALLFLAG_FORCE, ERROR_INVALID_PARAMETER},
      {"relative INF path", "AERDRVPort001", "aerdrv.inf", INSTALLFLAG_FORCE, ERROR_INVALID_PARAMETER},
      {"unknown flag", "AERDRVPort001", inf_, 0x8, ERROR_INVALID_FLAGS},
      {"missing INF", "AERDRVPort001", root_.path() + "/none.inf", INSTALLFLAG_FORCE, ERROR_FILE_NOT_FOUND},
      {"INF without [Version]", "AERDRVPort001", noVersion, INSTALLFLAG_FORCE, ERROR_WRONG_INF_STYLE},
      {"id the INF does not name", "OTHERPort001", inf_, INSTALLFLAG_FORCE, ERROR_NO_DRIVER_SELECTED},
      {"model without a service", "AERDRVPort001", noService, INSTALLFLAG_FORCE, ERROR_NO_ASSOCIATED_SERVICE},
      {"no device with the id", "AERDRVPort002", inf_, INSTALLFLAG_FORCE, ERROR_NO_SUCH_DEVINST},
  };
  // Every case runs while the service key exists, so each error comes from its own check and not
  // from a missing service.
  const std::string before = test::RegistrySnapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesA(nullptr, c.id, c.inf.c_str(), c.flags, nullptr));
    EXPECT_EQ(GetLastError(), c.error) << Win32ErrorName(GetLastError());
    EXPECT_EQ(test::RegistrySnapshot(), before);
  }
  // Once the service key is gone, an update that is otherwise valid fails with
  // ERROR_SERVICE_DOES_NOT_EXIST, and device 0000 stays unbound.
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\aerdrv"), ERROR_SUCCESS);
  EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "AERDRVPort001", inf_.c_str(), INSTALLFLAG_FORCE, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(InstanceText("0000", "Service"), "<none>");
}

}  // namespace
}  // namespace aer
