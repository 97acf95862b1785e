// The port table and the service settings over the registry of a temporary root.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "service/service.h"
#include "tests/support/devices.h"
#include "tests/support/temp_root.h"

namespace aer::svc {
namespace {

using test::HardwareKey;
using test::MakeDevice;
using test::SetDword;
using test::SetText;

// Gtest builds a new fixture for each test, so each test gets its own root_ and the registry
// behind it; the ports added in one test do not show up in another.
class PortTableTest : public ::testing::Test {
 protected:
  // A complete port: instance key with the hardware id and its Device Parameters.
  HKEY AddPort(const std::string& instance, DWORD com, const std::string& hardwareId = "") {
    // Without an explicit hardware id the device gets "AERDRVPort" followed by the instance name,
    // for example "AERDRVPort0000". The key that MakeDevice returns is closed at once, and the
    // values go into the key from HardwareKey.
    RegCloseKey(MakeDevice(instance, hardwareId.empty() ? "AERDRVPort" + instance : hardwareId));
    HKEY key = HardwareKey(instance);
    // IPAddress is stored as a number and is expected back unchanged in ipAddress. The two
    // IPAddress texts are read into separate fields.
    SetDword(key, "IPAddress", 0xC0A80102);
    SetText(key, "IPAddress1", "device.example");
    SetText(key, "IPAddress2", "10.0.0.9");
    SetDword(key, "DataPort", 4001);
    SetDword(key, "CmdPort", 966);
    SetDword(key, "COMNO", com);
    SetDword(key, "NetTimeOut", 20000);
    return key;
  }

  // The table has kRelayPortCount entries and is indexed by COM number. LoadRelayPorts fills it,
  // and the caller gets its result through `loaded` only when it asks for it.
  std::unique_ptr<RelayPortConfig[]> Load(bool* loaded = nullptr) {
    auto table = std::make_unique<RelayPortConfig[]>(kRelayPortCount);
    bool result = LoadRelayPorts(table.get());
    if (loaded != nullptr) *loaded = result;
    return table;
  }

  test::TempRoot root_;
};

TEST_F(PortTableTest, LoadReadsEveryValueOfAPort) {
  HKEY key = AddPort("0000", 5);
  SetDword(key, "EnableSecure", 7);
  SetDword(key, "IsReverseCOM", 2);
  SetDword(key, "EnableRedundant", 3);
  SetDword(key, "KeepSecureConn", 9);
  SetDword(key, "DataPort", 0x12345);  // only the low 16 bits are a port
  RegCloseKey(key);
  bool loaded = false;
  auto table = Load(&loaded);
  ASSERT_TRUE(loaded);
  const RelayPortConfig& port = table[5];
  EXPECT_EQ(port.inUse, 1u);
  EXPECT_EQ(port.comNumber, 5u);
  EXPECT_EQ(port.ipAddress, 0xC0A80102u);
  EXPECT_STREQ(port.ipAddress1, "device.example");
  EXPECT_STREQ(port.ipAddress2, "10.0.0.9");
  EXPECT_EQ(port.dataPort, 0x2345u);
  EXPECT_EQ(port.cmdPort, 966u);
  EXPECT_EQ(port.netTimeout, 20000u);
  // The flags are read as 0 or 1, so 7 and 2 both become 1. EnableRedundant 3 and KeepSecureConn 9
  // are kept as written.
  EXPECT_EQ(port.enableSecure, 1u);
  EXPECT_EQ(port.isReverse, 1u);
  EXPECT_EQ(port.addrMode, 3u);
  EXPECT_EQ(port.keepSecureConn, 9u);
  // Only the COM number of the one device is filled; every other entry stays unused.
  for (int com = 0; com < kRelayPortCount; ++com) {
    if (com != 5) {
      EXPECT_EQ(table[com].inUse, 0u) << com;
    }
  }
}

TEST_F(PortTableTest, PortsWithoutTheirRequiredValuesAreSkipped) {
  struct Case {
    const char* name;
    void (*spoil)(HKEY);
  };
  // Each case spoils port 7 in one way while the rest of its values stay complete.
  const Case cases[] = {
      {"no IPAddress", [](HKEY k) { RegDeleteValueA(k, "IPAddress"); }},
      {"no COMNO", [](HKEY k) { RegDeleteValueA(k, "COMNO"); }},
      {"no CmdPort", [](HKEY k) { RegDeleteValueA(k, "CmdPort"); }},
      {"no DataPort", [](HKEY k) { RegDeleteValueA(k, "DataPort"); }},
      {"no NetTimeOut", [](HKEY k) { RegDeleteValueA(k, "NetTimeOut"); }},
      // A number stored as text counts as missing.
      {"COMNO as text", [](HKEY k) { SetText(k, "COMNO", "7"); }},
      {"CmdPort as binary",
       [](HKEY k) {
         // A two-byte binary value takes the place of the DWORD.
         BYTE bytes[2] = {1, 2};
         RegSetValueExA(k, "CmdPort", 0, REG_BINARY, bytes, 2);
       }},
  };
  // The Enum tree is deleted at the end of each pass, so every case starts with only its own two
  // devices.
  for (const Case& c : cases) {
    HKEY key = AddPort("0000", 7);
    c.spoil(key);
    RegCloseKey(key);
    RegCloseKey(AddPort("0001", 8));  // a complete neighbour is still served
    auto table = Load();
    EXPECT_EQ(table[7].inUse, 0u) << c.name;
    EXPECT_EQ(table[8].inUse, 1u) << c.name;
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum");
  }
}

TEST_F(PortTableTest, OptionalValuesDefaultAndWrongTypesCountAsMissing) {
  HKEY key = AddPort("0000", 9);
  RegDeleteValueA(key, "IPAddress1");
  SetDword(key, "IPAddress2", 5);      // a text stored as a number: empty
  SetText(key, "EnableSecure", "1");   // a flag stored as text: 0
  SetDword(key, "NetTimeOut", 500);    // raised to 5000
  RegCloseKey(key);
  auto table = Load();
  // The field checks below mean nothing unless the port was loaded despite its odd values.
  ASSERT_EQ(table[9].inUse, 1u);
  EXPECT_STREQ(table[9].ipAddress1, "");
  EXPECT_STREQ(table[9].ipAddress2, "");
  EXPECT_EQ(table[9].enableSecure, 0u);
  // AddPort never writes EnableRedundant, so addrMode falls back to 0.
  EXPECT_EQ(table[9].addrMode, 0u);
  EXPECT_EQ(table[9].netTimeout, 5000u);
}

TEST_F(PortTableTest, OnlyThisSystemsPortsUpToCom4096AreLoaded) {
  // The values are complete, but the hardware id is not one of this system's, so COM 1 stays
  // empty.
  RegCloseKey(AddPort("0000", 1, "*PNP0501"));         // a physical serial port
  RegCloseKey(AddPort("0001", 4097));                  // beyond the table
  // The id need not match the instance name; COM 4096 is the top of the table.
  RegCloseKey(AddPort("0002", 4096, "AERDRVPort1000"));
  RegCloseKey(MakeDevice("0003", ""));                 // no hardware id: skipped, no failure
  HKEY first = AddPort("0004", 12);
  RegCloseKey(first);
  HKEY later = AddPort("0005", 12);                    // same COM number: the later one wins
  SetDword(later, "DataPort", 5555);
  RegCloseKey(later);
  bool loaded = false;
  auto table = Load(&loaded);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(table[1].inUse, 0u);
  EXPECT_EQ(table[4096].inUse, 1u);
  EXPECT_EQ(table[12].dataPort, 5555u);
  // Only COM 4096 and COM 12 are expected. The two devices on COM 12 fill a single entry, so the
  // count is 2.
  int inUse = 0;
  for (int com = 0; com < kRelayPortCount; ++com) inUse += table[com].inUse;
  EXPECT_EQ(inUse, 2);
}

// The hardware-id buffer is reused from device to device: an empty id must not be read as the
// previous device's.
TEST_F(PortTableTest, EmptyHardwareIdAfterAPortIsNotAPort) {
  RegCloseKey(AddPort("0000", 3));
  RegCloseKey(AddPort("0001", 4));  // complete values, so only the id decides
  // Instance 0001 is opened again, and its hardware id is replaced by an empty multi-string.
  HKEY instance = MakeDevice("0001", "");
  const BYTE none = 0;
  // A REG_MULTI_SZ of zero bytes is an id with no text at all.
  ASSERT_EQ(RegSetValueExA(instance, "HardwareID", 0, REG_MULTI_SZ, &none, 0), ERROR_SUCCESS);
  RegCloseKey(instance);
  bool loaded = false;
  auto table = Load(&loaded);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(table[3].inUse, 1u);
  EXPECT_EQ(table[4].inUse, 0u);
}

// Each call truncates platform.ini in the root and leaves a single Version line.
void WriteVersion(const std::string& root, const std::string& version) {
  std::ofstream(root + "/platform.ini") << "[System]\nVersion=" << version << "\n";
}

// The pairs map a version to an OS class, for example "5.1" to 6 and "5.2" to 5.
// SettingsInRegistry holds from class 4 up, so "4.0" (class 3) is false and "5.0" (class 4) is
// true.
TEST_F(PortTableTest, OsClassFollowsTheVersion) {
  const std::pair<const char*, uint32_t> cases[] = {{"95", 2},  {"ME", 2},  {"4.0", 3},
                                                    {"5.0", 4}, {"5.1", 6}, {"5.2", 5},
                                                    {"6.0", 7}, {"6.1", 7}};
  for (const auto& [version, osClass] : cases) {
    WriteVersion(root_.path(), version);
    EXPECT_EQ(DetermineOsClass(), osClass) << version;
    EXPECT_EQ(SettingsInRegistry(osClass), osClass >= 4) << version;
  }
}

// The service's Parameters key, which ReadSettings and WriteListenerPorts use.
constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\aerdrv\\Parameters";

// Creates the key under HKEY_LOCAL_MACHINE, or opens it if it already exists; the caller closes
// the handle.
HKEY CreateKey(const char* path) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

// Returns `missing` when the key cannot be opened or the value cannot be read. With the default,
// 0xFFFFFFFF, the tests use it to mean "never written".
DWORD QueryDword(const char* path, const char* name, DWORD missing = 0xFFFFFFFF) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return missing;
  DWORD value = missing;
  DWORD size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS)
    value = missing;
  RegCloseKey(key);
  return value;
}

TEST_F(PortTableTest, SettingsReadWithDefaults) {
  ServiceSettings settings;
  EXPECT_EQ(settings.autoIpReportPort, 0u);
  ReadSettings(&settings);  // no parameters key: everything stays as it was
  EXPECT_EQ(settings.rawPort, 63004u);
  EXPECT_EQ(settings.autoIpReportPort, 0u);

  HKEY key = CreateKey(kParameters);
  SetDword(key, "RawPort", 41000);
  SetDword(key, "ReversePipelinkData", 41950);
  SetText(key, "SecureTCPPort", "41003");  // wrong type: the default
  RegCloseKey(key);
  // With the key present, values that were not set take their defaults: 63003, 63002, 63966 and
  // 63100. The text SecureTCPPort is ignored as if it were missing.
  ReadSettings(&settings);
  EXPECT_EQ(settings.rawPort, 41000u);
  EXPECT_EQ(settings.securePort, 63003u);
  EXPECT_EQ(settings.redundantPort, 63002u);
  EXPECT_EQ(settings.reverseDataPort, 41950u);
  EXPECT_EQ(settings.reverseCommandPort, 63966u);
  EXPECT_EQ(settings.autoIpReportPort, 63100u);

  // AutoIpReport comes from a separate key, and once set it replaces the 63100 default.
  key = CreateKey("SOFTWARE\\TAVO\\AerloSearch");
  SetDword(key, "AutoIpReport", 41100);
  RegCloseKey(key);
  ReadSettings(&settings);
  EXPECT_EQ(settings.autoIpReportPort, 41100u);
}

TEST_F(PortTableTest, OnlyMovedListenerPortsAreWrittenBack) {
  ServiceSettings settings;
  // There is no Parameters key yet, so even the moved redundant port, 63012, is not written.
  WriteListenerPorts(settings, 63012, 63003, 63004);  // no parameters key: nothing written
  EXPECT_EQ(QueryDword(kParameters, "RedundantPort"), 0xFFFFFFFFu);
  RegCloseKey(CreateKey(kParameters));
  // Only the secure port differs from its setting, 63013 against 63003, so SecureTCPPort is the
  // only value written.
  WriteListenerPorts(settings, 63002, 63013, 63004);
  EXPECT_EQ(QueryDword(kParameters, "SecureTCPPort"), 63013u);
  EXPECT_EQ(QueryDword(kParameters, "RedundantPort"), 0xFFFFFFFFu);
  EXPECT_EQ(QueryDword(kParameters, "RawPort"), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace aer::svc
