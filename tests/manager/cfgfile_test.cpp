// The export file: its exact layout, its reading rules and the import's per-port results.
#include "manager/core/cfgfile.h"

#include <arpa/inet.h>

#include "tests/manager/fixture.h"
#include "tests/support/run_program.h"

namespace {

using mgrtest::ManagerRoot;

// gtest builds the fixture anew for each test, so model_ starts empty in every one, and only the
// registry ports a test makes with PnpPort can be loaded into it.
class CfgFileTest : public ManagerRoot {
 protected:
  // Loads the text into a TCfgFile and imports it into model_; the model keeps whatever the import
  // added, so a test can check both the report and model_.current() afterwards.
  ImportReport Import(const std::string& text) {
    TCfgFile file;
    file.LoadFromString(text);
    ImportReport report;
    ImportMapping(model_, file, &report);
    return report;
  }

  // Built for the Vista model and not loaded; tests that need registry ports call Reload after
  // creating them.
  TDsList model_{kOsWinVista};
};

TEST_F(CfgFileTest, ExportWritesTheSectionsAndKeysInTheirOrder) {
  // The second port has no numeric address, only a host name as address 2, and is written as IP=0
  // with an empty IP_Domain1; the first port's IP_Domain1 repeats its numeric address although its
  // address 1 text was empty.
  model_.AddNewPort(inet_addr("10.0.0.9"), "", "", "00a0b1c2d3e4", 950, 966, 1, 0);
  model_.AddNewPort(0, "", "wan.example", "", 951, 967, 2, 0);
  std::string path = root_.path() + "/map.ini";
  ASSERT_TRUE(ExportMapping(model_, path));
  // EnableRedundant follows which address a port has: 1 for the port with address 1, 2 for the
  // port with only address 2; the keys after COMNO are otherwise the same on both.
  const char* expected =
      "[Parameters]\nTotal_Ports=2\nSessionRecovery=1\n\n"
      "[Port1]\nIP=10.0.0.9\nDataPort=950\nCommandPort=966\nIP_Domain1=10.0.0.9\nIP_Domain2=\n"
      "MAC_Address=00a0b1c2d3e4\nCOMNO=1\nTransmissionMode=0\nFIFO=0\nFastFlush=1\nNetworkTimeout=20000\n"
      "ReturnError=0\nReconnection=1\nEnableRedundant=1\nEnableSecure=0\nKeepSecureConn=0\nIsReverseCOM=0\n\n"
      "[Port2]\nIP=0\nDataPort=951\nCommandPort=967\nIP_Domain1=\nIP_Domain2=wan.example\n"
      "MAC_Address=\nCOMNO=2\nTransmissionMode=0\nFIFO=0\nFastFlush=1\nNetworkTimeout=20000\n"
      "ReturnError=0\nReconnection=1\nEnableRedundant=2\nEnableSecure=0\nKeepSecureConn=0\nIsReverseCOM=0\n";
  EXPECT_EQ(aer::test::ReadWholeFile(path), expected);
}

TEST_F(CfgFileTest, IntegerKeysTakeTheDefaultOnlyForItsHexFormOrAMissingKey) {
  TCfgFile file;
  file.LoadFromString("[P]\nA=4E20\nB=abc\nC=12abc\nD=-5\nE=\n");
  // 4E20 is 20000 in hex: with 20000 as the default the value counts as absent and gives the
  // default; with any other default only its leading digit is read, giving 4.
  EXPECT_EQ(file.ReadInt("P", "A", 20000), 20000);
  EXPECT_EQ(file.ReadInt("P", "A", 0), 4);
  // Text that starts with no digit gives 0, not the default, and anything after leading digits is
  // ignored: 12abc reads as 12.
  EXPECT_EQ(file.ReadInt("P", "B", 20000), 0);
  EXPECT_EQ(file.ReadInt("P", "C", 1), 12);
  EXPECT_EQ(file.ReadInt("P", "D", 1), -5);
  // An empty value reads as 0; only a missing key falls back to the default, and a missing text
  // key reads as "0".
  EXPECT_EQ(file.ReadInt("P", "E", 1), 0);
  EXPECT_EQ(file.ReadInt("P", "missing", 20000), 20000);
  EXPECT_EQ(file.ReadText("P", "missing"), "0");
  EXPECT_EQ(file.ReadInt("P", "huge", 7), 7);
}

TEST_F(CfgFileTest, PortSectionFixUpsAndDefaults) {
  TCfgFile file;
  file.LoadFromString(
      "[Port1]\nIP=10.0.0.5\nIP_Domain1=(null)\nIP_Domain2=0\nNetworkTimeout=abc\nCOMNO=3\n"
      "[Port2]\nIP=255.255.255.255\nIP_Domain1=0\nMAC_Address=0\n");
  ImportedPort port;
  // Port1 shows the fix-ups: (null) and 0 as address texts read as empty, a non-numeric timeout as
  // 0, COMNO 3 becomes index 2, and keys absent from the section take the defaults checked below.
  ReadPortSection(file, 1, &port);
  EXPECT_STREQ(port.record.ipAddress1, "10.0.0.5");
  EXPECT_STREQ(port.record.ipAddress2, "");
  EXPECT_EQ(port.record.netTimeout, 0u);
  EXPECT_EQ(port.record.comIndex, 2);
  EXPECT_EQ(port.record.sessionRecovery, 1);
  EXPECT_EQ(port.record.baudIndex, kBaud9600Index);
  EXPECT_EQ(port.record.dataBits, 3u);
  EXPECT_EQ(port.record.added, 1);
  // The same ImportedPort is read again; an all-ones IP reads as 0 and an address text of 0 as
  // empty, but a MAC of 0 stays as written, and a missing COMNO leaves comNumber 0.
  ReadPortSection(file, 2, &port);
  EXPECT_EQ(port.record.ipAddress, 0u);
  EXPECT_STREQ(port.record.ipAddress1, "");
  EXPECT_STREQ(port.record.macAddress, "0");
  EXPECT_EQ(port.record.netTimeout, 20000u);
  EXPECT_EQ(port.comNumber, 0);
}

TEST_F(CfgFileTest, ImportReportsEveryPortAndStopsAtACOMNumberAboveTheLimit) {
  PnpPort("0000", "AERDRVPort001", 0x0A000001, 950, 966, 5);
  model_.Reload();
  ImportReport report = Import(
      "[Parameters]\nTotal_Ports=5\n"
      "[Port1]\nIP=10.0.0.2\nDataPort=950\nCommandPort=966\nCOMNO=6\n"
      "[Port2]\nIP=10.0.0.1\nDataPort=950\nCommandPort=966\nCOMNO=7\n"
      "[Port3]\nIP=10.0.0.3\nDataPort=950\nCommandPort=966\nCOMNO=5\n"
      "[Port4]\nIP=10.0.0.4\nDataPort=950\nCommandPort=966\n"
      "[Port5]\nIP=10.0.0.5\nDataPort=950\nCommandPort=966\nCOMNO=8\n");
  // Port1 on COM6 is added, Port2 repeats the registry port, Port3 asks for the taken COM5, and
  // Port4 has no COMNO, which reads as 0 and is above the limit; the import stops there, so Port5
  // gets no line.
  ASSERT_EQ(report.lines.size(), 4u);
  EXPECT_EQ(report.lines[0].result, kImportAdded);
  EXPECT_EQ(report.lines[1].result, kImportDuplicate);
  EXPECT_EQ(report.lines[2].result, kImportComTaken);
  EXPECT_EQ(report.lines[3].result, kImportAboveLimit);
  EXPECT_TRUE(report.aboveLimit);
  ASSERT_EQ(report.duplicates.size(), 1u);
  EXPECT_EQ(report.duplicates[0],
            "The selected Aerlo(s) have been added already. Port can not be added.\n\nIP address 1:\t10.0.0.1"
            "\nIP address 2:\t\nData port:\t\t950\nCommand port:\t966");
  EXPECT_EQ(report.refusedComNumbers, std::vector<uint32_t>{5});
  EXPECT_FALSE(report.Clean());
  // Only the registry port and Port1 are in the model.
  EXPECT_EQ(model_.current().size(), 2u);
}

TEST_F(CfgFileTest, BrokenFilesAreRefusedOrEndAtTheirFirstMissingSection) {
  // Empty text, binary bytes and a file without a [Parameters] section are all format errors.
  EXPECT_TRUE(Import("").formatError);
  const char binary[] = "\x7f" "ELF\x01\x00\xff\xfe[\x00]=\n";
  EXPECT_TRUE(Import(std::string(binary, sizeof binary - 1)).formatError);
  EXPECT_TRUE(Import("[Port1]\nCOMNO=3\n").formatError);
  // Total_Ports promises three but only Port1 exists: the absent Port2 is reported above the limit
  // and ends the import, giving two lines.
  ImportReport missing = Import("[Parameters]\nTotal_Ports=3\n[Port1]\nIP=10.0.0.2\nCOMNO=2\n");
  ASSERT_EQ(missing.lines.size(), 2u);
  EXPECT_TRUE(missing.aboveLimit);
  // A Total_Ports too large for any integer type still yields one line, above the limit; the one
  // model entry is Port1 from the import before.
  ImportReport huge = Import("[Parameters]\nTotal_Ports=99999999999999999999\n");
  EXPECT_TRUE(huge.aboveLimit);
  EXPECT_EQ(huge.lines.size(), 1u);
  EXPECT_EQ(model_.current().size(), 1u);
}

// A COM number that reaches a valid COM index only by losing its high bits is above the limit.
TEST_F(CfgFileTest, ComNumberIsJudgedAsWrittenNotAfterTruncation) {
  ImportReport report = Import("[Parameters]\nTotal_Ports=1\n[Port1]\nIP=10.0.0.2\nCOMNO=65537\n");
  ASSERT_EQ(report.lines.size(), 1u);
  EXPECT_EQ(report.lines[0].result, kImportAboveLimit);
  // 65537 would be 1 in 16 bits; judged as written, nothing is added.
  EXPECT_TRUE(model_.current().empty());
}

}  // namespace
