// The registry layout of the three storage paths and the serial defaults of the profile.
#include "manager/core/regstore.h"

#include <arpa/inet.h>

#include <cstring>

#include "manager/core/dslist.h"
#include "platform/profile/profile.h"
#include "tests/manager/fixture.h"

namespace {

using mgrtest::ManagerRoot;

// Fixture helpers over ManagerRoot. Load reads back the ports stored for one OS class, and
// WinIniLine reads win.ini directly, so that the exact bytes written to a profile line can be
// checked.
class RegStoreTest : public ManagerRoot {
 protected:
  // Sizes the buffer to PortLimit(cls) records, then shrinks it to the count that LoadPorts
  // returns. records.size() is therefore the number of ports that loaded, and tests can index from
  // 0 in load order.
  std::vector<COMINFO> Load(OsClass cls) {
    std::vector<COMINFO> records(PortLimit(cls));
    records.resize(LoadPorts(cls, records.data(), PortLimit(cls)));
    return records;
  }

  static std::string Profile(const char* key) {
    char buffer[128] = {};
    GetProfileStringA("Ports", key, "<none>", buffer, sizeof buffer);
    return buffer;
  }

  // The raw [Ports] line as win.ini holds it (the profile call trims the trailing blank).
  std::string WinIniLine(const std::string& key) {
    // Opens win.ini under the fixture's root directory, not through the profile API. Blanks that a
    // profile read would trim therefore stay visible.
    std::ifstream in(root_.path() + "/win.ini");
    std::string line;
    // rfind(key + "=", 0) == 0 is a prefix test, so "COM8:" matches only the line that starts with
    // "COM8:=". The first matching line wins.
    while (std::getline(in, line))
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "<none>";
  }
};

// Four PnP instances are set up, and only 0000 and 0003 have all four required values and a
// HardwareID. 0001 loses CmdPort and 0002 has an empty HardwareID, so exactly two records load, in
// instance order.
TEST_F(RegStoreTest, PnpInstanceNeedsItsFourValuesAndAHardwareId) {
  PnpPort("0000", "AERDRVPort001", 0x0A000001, 950, 966, 5);
  PnpPort("0001", "AERDRVPort002", 0x0A000002, 950, 966, 6);
  // Removing CmdPort from 0001's hardware key leaves that instance one required value short.
  HKEY params = aer::test::HardwareKey("0001");
  RegDeleteValueA(params, "CmdPort");
  RegCloseKey(params);
  PnpPort("0002", "", 0x0A000003, 950, 966, 7);  // no HardwareID
  PnpPort("0003", "AERDRVPort4", 0x0A000004, 950, 966, 4097);
  // The Vista class reads the PnP instance keys written by PnpPort.
  auto records = Load(kOsWinVista);
  ASSERT_EQ(records.size(), 2u);
  // comIndex is zero-based: COMNO 5 on instance 0000 loads as index 4.
  EXPECT_EQ(records[0].comIndex, 4);
  EXPECT_STREQ(records[0].hardwareId, "AERDRVPort001");
  EXPECT_EQ(records[0].ipAddress, inet_addr("10.0.0.1"));
  // dataPort is kept in network byte order, so ntohs gives back the 950 that was written.
  EXPECT_EQ(ntohs(records[0].dataPort), 950);
  // Missing optional values take their defaults.
  EXPECT_EQ(records[0].fastFlush, 1);
  EXPECT_EQ(records[0].sessionRecovery, 1);
  EXPECT_EQ(records[0].netTimeout, 20000u);
  EXPECT_EQ(records[1].comIndex, 0);  // COMNO 4097 is COM1 on this path
}

TEST_F(RegStoreTest, ValueSetIsWrittenWithItsTypesAndTextsWithoutNul) {
  // Record builds a COMINFO from a LAN address, a WAN text, data and command ports, and a COM
  // number (5 here).
  COMINFO r = Record("10.0.0.7", "wan.example", 951, 967, 5);
  CopyText(r.macAddress, "00a0b1c2d3e4");
  r.netTimeout = 7000;
  HKEY key = Create("Test\\Port");
  // The last argument true selects the Plug and Play value set, which includes MacAddress. The
  // legacy call below passes false.
  WritePortValues(key, &r, true);
  RegCloseKey(key);
  // WritePortValues upper-cases the record's own macAddress in place, not just the value it
  // stores.
  EXPECT_STREQ(r.macAddress, "00A0B1C2D3E4");
  // For each value: the registry type it must have and its exact stored bytes. REG_SZ texts are
  // compared without a terminating NUL, so a written NUL would fail the match.
  struct Expect {
    const char* name;
    DWORD type;
    std::string data;
  } expected[] = {
      {"IPAddress", REG_DWORD, std::string("\x07\x00\x00\x0a", 4)},
      {"IPAddress1", REG_SZ, "10.0.0.7"},
      {"IPAddress2", REG_SZ, "wan.example"},
      {"MacAddress", REG_SZ, "00A0B1C2D3E4"},
      {"DataPort", REG_DWORD, std::string("\xb7\x03\x00\x00", 4)},
      {"CmdPort", REG_DWORD, std::string("\xc7\x03\x00\x00", 4)},
      {"COMNO", REG_DWORD, std::string("\x05\x00\x00\x00", 4)},
      {"PortName", REG_SZ, "COM5"},
      {"NetTimeOut", REG_DWORD, std::string("\x58\x1b\x00\x00", 4)},
      {"FastFlush", REG_DWORD, std::string("\x01\x00\x00\x00", 4)},
      {"EnableRedundant", REG_DWORD, std::string("\x01\x00\x00\x00", 4)},
      {"KeepSecureConn", REG_DWORD, std::string(4, '\0')},
  };
  // RawValue returns the stored bytes and reports the type through its pointer. `<< e.name` names
  // the failing value.
  for (const Expect& e : expected) {
    DWORD type;
    EXPECT_EQ(aer::test::RawValue("Test\\Port", e.name, &type), e.data) << e.name;
    EXPECT_EQ(type, e.type) << e.name;
  }
  // Without the Plug and Play path there is no MacAddress.
  HKEY legacy = Create("Test\\Legacy");
  WritePortValues(legacy, &r, false);
  RegCloseKey(legacy);
  // RawValue reports type 0 when the value is missing, which is how the absence of MacAddress is
  // checked.
  DWORD type;
  aer::test::RawValue("Test\\Legacy", "MacAddress", &type);
  EXPECT_EQ(type, 0u);
}

// With IsReverseCOM set to 1, IPAddress1 holds a MAC rather than an address. Loading on the XP
// class turns its lower-case hex into upper case.
TEST_F(RegStoreTest, ReversePortMacIsReadInUpperCase) {
  PnpPort("0000", "AERDRVPort001", 0, 1, 0, 3);
  HKEY params = aer::test::HardwareKey("0000");
  aer::test::SetText(params, "IPAddress1", "00a0b1c2d3e4");
  aer::test::SetDword(params, "IsReverseCOM", 1);
  RegCloseKey(params);
  auto records = Load(kOsWinXP);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].ipAddress1, "00A0B1C2D3E4");
}

// Each row is a profile entry and the indexes it parses to. "19200,e,7,2,x" gives 13,2,2,2,2, and
// blanks around fields are skipped (row three gives 16,1,0,1,1). An unknown baud (12345) and an
// entry with E, 9 and 3 both give 12,0,3,0,0.
TEST_F(RegStoreTest, SerialDefaultsReadAndWriteTheProfileEntry) {
  struct Case {
    const char* entry;
    uint32_t baud, parity, dataBits, stopBits, flow;
  } cases[] = {
      {"19200,e,7,2,x", 13, 2, 2, 2, 2},
      {"12345,n,8,1", 12, 0, 3, 0, 0},
      {" 115200 , o , 5 , 1.5 , p ", 16, 1, 0, 1, 1},
      {"9600,E,9,3", 12, 0, 3, 0, 0},
  };
  for (const Case& c : cases) {
    COMINFO r = {};
    ParseSerialEntry(c.entry, &r);
    EXPECT_EQ(r.baudIndex, c.baud) << c.entry;
    EXPECT_EQ(r.parity, c.parity) << c.entry;
    EXPECT_EQ(r.dataBits, c.dataBits) << c.entry;
    EXPECT_EQ(r.stopBits, c.stopBits) << c.entry;
    EXPECT_EQ(r.flowControl, c.flow) << c.entry;
  }
  COMINFO r = Record("10.0.0.1", "", 950, 966, 8);
  // The parsed record is written back. The writer puts a blank after the stop bits ("2 ,x"), which
  // WinIniLine shows but a profile read would trim.
  ParseSerialEntry("19200,e,7,2,x", &r);
  WriteSerialDefaults(r);
  EXPECT_EQ(WinIniLine("COM8:"), "19200,e,7,2 ,x");
  // SetNewPortDefaults resets the serial fields, and the written line becomes "9600,n,8,1 " with
  // the same trailing blank and no flow field.
  SetNewPortDefaults(&r);
  WriteSerialDefaults(r);
  EXPECT_EQ(WinIniLine("COM8:"), "9600,n,8,1 ");

  // A port without an entry gets "9600,n,8,1" written while it loads.
  COMINFO fresh = Record("10.0.0.1", "", 950, 966, 9);
  // baudIndex is zeroed first so that the assertion shows ReadSerialDefaults set it.
  fresh.baudIndex = 0;
  // COM9 has no profile entry, so the read fills the 9600 defaults and also writes the line, this
  // time without a trailing blank.
  ReadSerialDefaults(&fresh);
  EXPECT_EQ(fresh.baudIndex, kBaud9600Index);
  EXPECT_EQ(WinIniLine("COM9:"), "9600,n,8,1");
}

// The legacy key counts its ports in "Ports". The two port keys are Port0001 and Port0005, and
// both load although the names are not consecutive.
TEST_F(RegStoreTest, LegacyKeyLoadsThePortsItCountsAndIsRewrittenWhole) {
  HKEY params = Create(kLegacyParamsKey);
  aer::test::SetDword(params, "Ports", 2);
  RegCloseKey(params);
  for (int n : {1, 5}) {
    HKEY port = Create(std::string(kLegacyParamsKey) + "\\Port000" + std::to_string(n));
    // COMNO is 256 + n for each legacy port.
    RequiredValues(port, 0x0A000000u + n, 950, 966, 256 + n);
    RegCloseKey(port);
  }
  auto records = Load(kOsWinNT4);
  ASSERT_EQ(records.size(), 2u);
  // records[1] is the Port0005 key, whose IPAddress 0x0A000005 reads as 10.0.0.5.
  EXPECT_EQ(records[1].ipAddress, inet_addr("10.0.0.5"));

  // Rewriting with only the first record replaces the whole key set. The count drops to 1,
  // Port0001 is written again without MacAddress (legacy path), and Port0005 is deleted.
  RewriteLegacyPorts(records.data(), 1);
  DWORD type;
  EXPECT_EQ(aer::test::RawValue(kLegacyParamsKey, "Ports", &type), std::string("\x01\x00\x00\x00", 4));
  EXPECT_TRUE(Exists(std::string(kLegacyParamsKey) + "\\Port0001"));
  EXPECT_FALSE(Exists(std::string(kLegacyParamsKey) + "\\Port0005"));
  aer::test::RawValue(std::string(kLegacyParamsKey) + "\\Port0001", "MacAddress", &type);
  EXPECT_EQ(type, 0u);
}

// One Win9x port spreads over the parameters key, the Enum\Root\Ports instance, the class key with
// its DCB, and a COM map value.
TEST_F(RegStoreTest, Win9xPortIsWrittenAsThreeKeysAndAMapValueAndRemovedAgain) {
  COMINFO r = Record("10.0.0.8", "", 950, 966, 4);
  ASSERT_TRUE(AddWin9xPort(r));
  std::string port = std::string(kWin9xParamsKey) + "\\Port0001";
  DWORD type;
  // Unlike the PnP value set, these REG_SZ values keep their NUL: 10 characters are stored as 11
  // bytes.
  EXPECT_EQ(aer::test::RawValue(port, "PortDriver", &type), std::string("Ports\\0000", 11));  // with its NUL
  EXPECT_EQ(aer::test::RawValue(port, "CommandPort", &type), std::string("\xc6\x03\x00\x00", 4));
  EXPECT_EQ(aer::test::RawValue("Enum\\Root\\Ports\\0000", "FriendlyName", &type), std::string("Aerlo Commnuication Port (COM4)", 32));
  EXPECT_EQ(aer::test::RawValue("Enum\\Root\\Ports\\0000", "Driver", &type), std::string("Ports\\0000", 11));
  // Only the length of the DCB blob is checked (26 bytes), not its contents.
  EXPECT_EQ(aer::test::RawValue(std::string(kWin9xClassKey) + "\\Ports\\0000", "DCB", &type).size(), 26u);
  EXPECT_EQ(aer::test::RawValue(kSerialCommKey, "COM4", &type), std::string("COM4", 5));

  // Loaded back through the Ports count of the key.
  RewriteWin9xPorts(&r, 1, &r, 1);
  auto records = Load(kOsWin9x);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].comIndex, 3);
  EXPECT_EQ(records[0].ipAddress, inet_addr("10.0.0.8"));

  // An empty first list with r in the second removes every key and the map value that AddWin9xPort
  // created.
  RewriteWin9xPorts(nullptr, 0, &r, 1);
  EXPECT_FALSE(Exists(port));
  EXPECT_FALSE(Exists("Enum\\Root\\Ports\\0000"));
  EXPECT_FALSE(Exists(std::string(kWin9xClassKey) + "\\Ports\\0000"));
  aer::test::RawValue(kSerialCommKey, "COM4", &type);
  EXPECT_EQ(type, 0u);
}

// The Win9x count says 1, but 511 Port keys exist and only Port0001 holds values. Its COMNO 257
// loads as index 0: only the low eight bits survive (257 keeps 1, which is COM1).
TEST_F(RegStoreTest, Win9xComNumberKeepsEightBitsAndPortKeyNamesRunOut) {
  HKEY params = Create(kWin9xParamsKey);
  aer::test::SetDword(params, "Ports", 1);
  RegCloseKey(params);
  for (int n = 1; n <= 511; ++n) {
    char name[16];
    snprintf(name, sizeof name, "Port%04d", n);
    HKEY key = Create(std::string(kWin9xParamsKey) + "\\" + name);
    if (n == 1) {
      aer::test::SetDword(key, "EnableRedundant", 1);
      aer::test::SetDword(key, "IPAddress", 0x0A000001);
      RegSetValueExA(key, "IPAddress2", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1);
      aer::test::SetDword(key, "DataPort", 950);
      aer::test::SetDword(key, "CommandPort", 966);
      aer::test::SetDword(key, "COMNO", 257);
    }
    RegCloseKey(key);
  }
  auto records = Load(kOsWin9x);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].comIndex, 0);

  // The next add takes the first unused name, Port0512.
  ASSERT_TRUE(AddWin9xPort(Record("10.0.0.9", "", 950, 966, 9)));
  EXPECT_TRUE(Exists(std::string(kWin9xParamsKey) + "\\Port0512"));
  // Once Port0512 is used the add fails and leaves no COM10 map value behind.
  EXPECT_FALSE(AddWin9xPort(Record("10.0.0.10", "", 950, 966, 10)));
  DWORD type;
  aer::test::RawValue(kSerialCommKey, "COM10", &type);
  EXPECT_EQ(type, 0u);
}

// Without the driver parameters key the read leaves both outputs untouched (1 and 2 stay). An
// empty key yields the default listener ports.
TEST_F(RegStoreTest, ReverseListenersDefaultAndStayOnOtherClasses) {
  uint32_t data = 1, cmd = 2;
  ReadReverseListeners(kOsWinVista, &data, &cmd);  // no key: unchanged
  EXPECT_EQ(data, 1u);
  RegCloseKey(Create(kDriverParamsKey));
  ReadReverseListeners(kOsWinVista, &data, &cmd);
  EXPECT_EQ(data, kDefaultReverseData);
  EXPECT_EQ(cmd, kDefaultReverseCmd);
  ASSERT_TRUE(WriteReverseListeners(kOsWinVista, 64000, 64001));
  // Writing the reverse listeners fails for the NT 4 class, and the Vista values that follow are
  // unaffected.
  EXPECT_FALSE(WriteReverseListeners(kOsWinNT4, 1, 2));
  ReadReverseListeners(kOsWinVista, &data, &cmd);
  EXPECT_EQ(data, 64000u);
  EXPECT_EQ(cmd, 64001u);
}

}  // namespace
