/*
 * Tests the read side of the device installer against a registry under a temporary test root. The
 * test helpers write device instance keys first, then the tests build class sets with
 * SetupDiGetClassDevsA and read from them. The calls are made in this order: make the set,
 * enumerate it by index with a caller-sized SP_DEVINFO_DATA, read properties or open keys through
 * that entry, then destroy the set. The tests check that a set holds only the present devices of
 * its class. They also check that property reads use the two-call size protocol, that device keys
 * are opened but never created, and that bad arguments fail with their own error codes.
 */
#include "platform/devinst/setupapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/api/api.h"
#include "tests/support/devices.h"
#include "tests/support/temp_root.h"

namespace aer {
namespace {

using test::HardwareKey;
using test::MakeDevice;

// Each test gets its own root_. The first test expects an empty Ports set before it makes any
// device, so every test starts with no device keys.
class DevinstTest : public ::testing::Test {
 protected:
  test::TempRoot root_;
};

// The hardware ids of the Ports-class devices, in enumeration order.
std::vector<std::string> PortsHardwareIds() {
  std::vector<std::string> ids;
  // DIGCF_PRESENT limits the set to devices that are present, so devices of other classes are left
  // out.
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  // The loop ends only when enumeration fails. Any failure other than ERROR_NO_MORE_ITEMS, or a
  // device of another class, is flagged but still ends or continues the walk, so the returned list
  // stays usable.
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set, i, &device)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
      break;
    }
    EXPECT_TRUE(device.ClassGuid == GUID_DEVCLASS_PORTS);
    // The buffer is zeroed and its size is passed as 255, so the last byte is always a NUL even if
    // the property fills the space. push_back then copies up to the first NUL, which keeps only
    // the first id of the multi-string.
    char buffer[256] = {};
    if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr,
                                          reinterpret_cast<BYTE*>(buffer), sizeof buffer - 1,
                                          nullptr))
      ids.push_back(buffer);
    else
      ids.push_back("<" + std::string(Win32ErrorName(GetLastError())) + ">");
  }
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return ids;
}

TEST_F(DevinstTest, ClassSetHoldsThePresentDevicesOfTheClass) {
  EXPECT_TRUE(PortsHardwareIds().empty());  // no root devices at all is an empty set
  RegCloseKey(MakeDevice("0000", "AERDRVPort001"));
  RegCloseKey(MakeDevice("0001", "*PNP0501"));
  // The class GUID here is given in lower case, yet the device appears in the Ports list below, so
  // the class match does not depend on letter case.
  RegCloseKey(MakeDevice("0002", "AERDRVPort003", "{4d36e978-e325-11ce-bfc1-08002be10318}"));
  // Devices of another class, and a device whose class is an empty string, must not appear in the
  // Ports set.
  RegCloseKey(MakeDevice("0003", "MODEM", "{4D36E96D-E325-11CE-BFC1-08002BE10318}"));
  RegCloseKey(MakeDevice("0004", "NOCLASS", ""));
  RegCloseKey(MakeDevice("0005", ""));
  // The devices come in instance-key order. Device 0005 is in the set, but its empty hardware id
  // makes the read fail with ERROR_INVALID_DATA, which gives the fourth entry.
  EXPECT_EQ(PortsHardwareIds(), (std::vector<std::string>{"AERDRVPort001", "*PNP0501",
                                                           "AERDRVPort003",
                                                           "<ERROR_INVALID_DATA>"}));
  // Deleting 0000 before the next set is made leaves three entries. Each set reflects the registry
  // as it is when the set is created.
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, test::InstanceKey("0000").c_str()), ERROR_SUCCESS);
  EXPECT_EQ(PortsHardwareIds().size(), 3u);
}

TEST_F(DevinstTest, HardwareIdFollowsTheInsufficientBufferProtocol) {
  RegCloseKey(MakeDevice("0007", "AERDRVPort1234"));
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  // Device 0007 is the only Ports device, so it sits at index 0.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));

  DWORD required = 0;
  DWORD type = 0;
  // With no buffer and a size of zero, the call only reports the size it needs.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, &type, nullptr,
                                                 0, &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // That is 14 characters, one NUL ending the id and one NUL ending the list, which gives 16.
  EXPECT_EQ(required, 16u);  // "AERDRVPort1234" and two NULs
  // The 0xEE fill makes any write into a buffer that is too short visible.
  std::vector<BYTE> buffer(required - 1, 0xEE);
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, &type,
                                                 buffer.data(), required - 1, &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(buffer[0], 0xEE);  // a short buffer is left alone
  // Retried with exactly the reported size, the read must succeed and give the REG_MULTI_SZ type.
  buffer.assign(required, 0);
  EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, &type,
                                                buffer.data(), required, &required));
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "AERDRVPort1234");

  // A device removed after the set was made is gone for the set too.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, test::InstanceKey("0007").c_str());
  // The set still holds the entry, but the read goes back to the registry, so it fails with
  // ERROR_NO_SUCH_DEVINST instead of returning an older value.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, &type,
                                                 buffer.data(), required, &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DevinstTest, HardwareKeyIsTheDeviceParametersKey) {
  RegCloseKey(MakeDevice("0000", "AERDRVPort001"));
  RegCloseKey(MakeDevice("0001", "AERDRVPort002"));
  // HardwareKey gives 0001 its Device Parameters key. Device 0000 gets no such key.
  HKEY parameters = HardwareKey("0001");
  test::SetDword(parameters, "COMNO", 6);
  RegCloseKey(parameters);

  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  SP_DEVINFO_DATA first{};
  first.cbSize = sizeof first;
  // The copy carries cbSize, which enumeration requires.
  SP_DEVINFO_DATA second = first;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &first));
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &second));
  HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  // For a device with no Device Parameters key, opening with DIREG_DEV fails with
  // ERROR_KEY_DOES_NOT_EXIST and does not create the key.
  EXPECT_EQ(SetupDiOpenDevRegKey(set, &first, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ), invalid);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_KEY_DOES_NOT_EXIST));
  HKEY key = SetupDiOpenDevRegKey(set, &second, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  ASSERT_NE(key, invalid);
  DWORD com = 0;
  DWORD size = sizeof com;
  EXPECT_EQ(RegQueryValueExA(key, "COMNO", nullptr, nullptr, reinterpret_cast<BYTE*>(&com), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(com, 6u);
  RegCloseKey(key);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DevinstTest, BadCallsFailWithTheirErrors) {
  // DIGCF_DEFAULT on its own is refused as a flag.
  EXPECT_EQ(SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_DEFAULT),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
  // A null class GUID is refused unless DIGCF_ALLCLASSES is given, as it is on the next call.
  EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA device{};  // cbSize not set
  // The root has no devices, so index 0 would otherwise report no more items.
  // ERROR_INVALID_USER_BUFFER shows that the cbSize check comes before the index check.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &device));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

}  // namespace
}  // namespace aer
