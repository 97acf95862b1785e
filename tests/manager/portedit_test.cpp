// The rules the add-device and settings dialogs share with the command line: the address and MAC
// typed by hand, adding a device's ports once, and putting edited settings in place.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "manager/core/portedit.h"

namespace {

TEST(PortEditTest, ManualAddress) {
  struct Case {
    OsClass cls;
    const char* typed;
    int refused;
    const char* text;
    const char* number;  // dotted, or nullptr for 0
  } cases[] = {
      {kOsWinXP, "", 233, "", nullptr},
      {kOsWinXP, " \t ", 233, "", nullptr},
      {kOsWinXP, "192.168.001.010", 0, "192.168.1.8", "192.168.1.8"},
      {kOsWinXP, "192.168.1.255", 0, "192.168.1.255", nullptr},
      {kOsWinXP, "10.0.0.0", 0, "10.0.0.0", nullptr},
      {kOsWinXP, "aerlo.example", 0, "aerlo.example", nullptr},
      {kOsWinNT4, "aerlo.example", 234, "", nullptr},
      {kOsWin9x, "192.168.1.255", 234, "", nullptr},
      {kOsWinNT4, "192.168.1.5", 0, "192.168.1.5", "192.168.1.5"},
  };
  for (const Case& c : cases) {
    std::string text = c.typed;
    // A non-zero seed shows whether the parser writes the number, including when it writes 0.
    uint32_t number = 12345;
    EXPECT_EQ(ParseManualAddress(c.cls, &text, &number), c.refused) << c.typed;
    // Refused cases are checked only for their code; their text and number are not checked.
    if (c.refused != 0) continue;
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(number, c.number != nullptr ? inet_addr(c.number) : 0u) << c.typed;
  }
}

TEST(PortEditTest, MacDigits) {
  // Twelve hex digits are accepted with or without colons and keep their case; eleven digits,
  // dashes, a non-hex digit or empty input all give "".
  EXPECT_EQ(MacDigits("00:a0:B1:00:00:07"), "00a0B1000007");
  EXPECT_EQ(MacDigits("00a0B1000007"), "00a0B1000007");
  EXPECT_EQ(MacDigits("00a0B100000"), "");
  EXPECT_EQ(MacDigits("00-a0-B1-00-00-07"), "");
  EXPECT_EQ(MacDigits("00a0B100000G"), "");
  EXPECT_EQ(MacDigits(""), "");
}

// A Reverse device typed in lower case is the one already mapped in upper case.
TEST(PortEditTest, ReverseMacIsTakenInUpperCase) {
  TDsList model(kOsWinXP);
  EXPECT_EQ(AddManualReverse(model, "00a0b1000009", 1), 0);
  // The same MAC on the same port in another case is a duplicate (202); on port 2 it is accepted.
  EXPECT_EQ(AddManualReverse(model, "00A0B1000009", 1), 202);
  EXPECT_EQ(AddManualReverse(model, "00a0b1000009", 2), 0);
  ASSERT_EQ(model.current().size(), 2u);
  EXPECT_STREQ(model.current()[1]->ipAddress1, "00A0B1000009");
  EXPECT_EQ(ntohs(model.current()[1]->dataPort), 1);
}

TEST(PortEditTest, PipelinkPortsFollowTheFirst) {
  TDsList model(kOsWinXP);
  ManualPipelink device{true, 0, "aerlo.example", "", 4001, 5001, 2};
  // The second port takes the next data and command port (4001+1, 5001+1) and the next COM index,
  // with the host name in ipAddress2; adding the device again gives 202.
  EXPECT_EQ(AddManualPipelink(model, device), 0);
  EXPECT_EQ(AddManualPipelink(model, device), 202);
  ASSERT_EQ(model.current().size(), 2u);
  const COMINFO& second = *model.current()[1];
  EXPECT_STREQ(second.ipAddress1, "");
  EXPECT_STREQ(second.ipAddress2, "aerlo.example");
  EXPECT_EQ(second.addrMode, 2u);
  EXPECT_EQ(ntohs(second.dataPort), 4002);
  EXPECT_EQ(ntohs(second.cmdPort), 5002);
  EXPECT_EQ(second.comIndex, 1);
}

TEST(PortEditTest, SettingsRules) {
  uint32_t stop = 2;
  StopBitRule(0, &stop);
  EXPECT_EQ(stop, 1u);
  stop = 1;
  StopBitRule(3, &stop);
  EXPECT_EQ(stop, 2u);

  TDsList nt4(kOsWinNT4);
  // The last COM number, start+count-1, must stay at most 255: 253+2=255 fits, 254+2=256 does not.
  EXPECT_TRUE(ComNumbersFit(nt4, 253, 3));
  EXPECT_FALSE(ComNumbersFit(nt4, 254, 3));
  EXPECT_TRUE(ComNumbersFit(nt4, 255, 1));

  COMINFO r = {};
  r.netTimeout = 1000;
  // Turning security on raises a 1000 ms timeout to 5000; turning it off keeps 8000.
  SetSecurity(&r, true);
  EXPECT_EQ(r.enableSecure, 1);
  EXPECT_EQ(r.netTimeout, 5000u);
  r.netTimeout = 8000;
  SetSecurity(&r, false);
  EXPECT_EQ(r.enableSecure, 0);
  EXPECT_EQ(r.netTimeout, 8000u);
}

// Only a port whose settings differ is marked modified; its edit state stays the model's.
TEST(PortEditTest, CommitMarksOnlyChangedPorts) {
  TDsList model(kOsWinXP);
  COMINFO loaded = {};
  SetNewPortDefaults(&loaded);
  model.AddLoaded(loaded);
  model.BuildCurrent();
  // Equal settings leave the model's flags in place, so the cleared unchanged and set removed
  // flags are ignored.
  COMINFO same = *model.RecordOfRow(0);
  same.unchanged = 0;
  same.removed = 1;
  CommitPortEdit(model, 0, same);
  EXPECT_EQ(model.RecordOfRow(0)->unchanged, 1);
  EXPECT_EQ(model.RecordOfRow(0)->modified, 0);
  EXPECT_EQ(model.RecordOfRow(0)->removed, 0);
  COMINFO changed = *model.RecordOfRow(0);
  changed.baudIndex = 16;
  CommitPortEdit(model, 0, changed);
  EXPECT_EQ(model.RecordOfRow(0)->baudIndex, 16u);
  EXPECT_EQ(model.RecordOfRow(0)->modified, 1);
  EXPECT_EQ(model.RecordOfRow(0)->unchanged, 0);
  EXPECT_EQ(model.rows()[0].modified, 1);
}

}  // namespace
