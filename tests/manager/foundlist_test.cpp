// The add dialog over the found-device list: which devices it lists and ticks, the ports it maps
// for the ticked ones, and its refusals.
#include <arpa/inet.h>

#include <cstring>

#include "manager/core/foundlist.h"
#include "tests/discovery/search_fixture.h"
#include "tests/manager/fixture.h"

namespace {

using aer::test::kSimApid;

constexpr uint16_t kOnePort = 0x0101, kTwoPorts = 0x0102, kEighteenPorts = 0x0118;

DS_INFO_EX Device(uint16_t hwid, const char* lan, const char* wan, uint8_t macLast, bool mac2 = false) {
  DS_INFO_EX d;
  std::memset(&d, 0, sizeof d);
  for (int i = 0; i < 4; ++i) d.apid[i] = uint8_t(kSimApid >> (8 * i));
  d.hwid[0] = uint8_t(hwid);
  d.hwid[1] = uint8_t(hwid >> 8);
  inet_pton(AF_INET, lan, &d.lanIp);
  inet_pton(AF_INET, wan, &d.wanIp);
  const uint8_t mac[6] = {0x00, 0xA0, 0xB1, 0x0A, 0xBC, macLast};
  if (macLast != 0) std::memcpy(d.lanMac, mac, 6);
  if (mac2) {
    std::memcpy(d.mac2, mac, 6);
    d.mac2[0] = 0x02;
  }
  return d;
}

uint32_t Address(const char* dotted) { return inet_addr(dotted); }

class FoundListTest : public mgrtest::ManagerRoot {
 protected:
  void SetUp() override {
    ASSERT_EQ(aer::test::LoadModels(root_.path(), {{kSimApid, kOnePort, 1, "Aerlo C1-1"},
                                                  {kSimApid, kTwoPorts, 2, "Aerlo C1-2"},
                                                  {kSimApid, kEighteenPorts, 18, "Aerlo C1-18"}}),
              aer::disc::kModelOk);
  }

  std::vector<ListedDevice> List(bool* clash = nullptr) {
    bool ignored;
    return ListFoundDevices(model_, clash != nullptr ? clash : &ignored);
  }

  TDsList model_{kOsWinVista};
};

// Devices without a LAN MAC are left out, and a device is listed by its answer with a second MAC
// only: the answer without one from the same model at that address is left out.
TEST_F(FoundListTest, ListsDevicesAsTheDialogDoes) {
  model_.AddFound(Device(kOnePort, "10.0.0.5", "0.0.0.0", 1));
  model_.AddFound(Device(kEighteenPorts, "10.0.0.6", "0.0.0.0", 0));
  model_.AddFound(Device(kTwoPorts, "10.0.0.9", "0.0.0.0", 3));
  model_.AddFound(Device(kTwoPorts, "192.168.5.1", "10.0.0.9", 4, true));
  model_.AddFound(Device(kOnePort, "10.0.0.7", "0.0.0.0", 5));
  ASSERT_EQ(model_.FoundCount(), 5u);
  bool clash = true;
  std::vector<ListedDevice> rows = List(&clash);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].index, 0u);
  EXPECT_EQ(rows[1].index, 3u);
  EXPECT_EQ(rows[2].index, 4u);
  EXPECT_EQ(rows[1].device.lanIp, Address("192.168.5.1"));
  for (const ListedDevice& row : rows) EXPECT_TRUE(row.ticked);
  EXPECT_FALSE(clash);
}

// A row is ticked while one of its serial ports is not mapped on its LAN address.
TEST_F(FoundListTest, TicksDevicesWithAPortNotMapped) {
  model_.AddFound(Device(kTwoPorts, "10.0.0.5", "0.0.0.0", 1));
  model_.AddNewPort(Address("10.0.0.5"), "10.0.0.5", "", "", 950, 966, 1, 0);
  EXPECT_TRUE(List()[0].ticked);
  model_.AddNewPort(Address("10.0.0.5"), "10.0.0.5", "", "", 951, 967, 1, 0);
  EXPECT_FALSE(List()[0].ticked);
}

TEST_F(FoundListTest, TwoDevicesOnOneAddressClash) {
  struct Case {
    DS_INFO_EX a, b;
    bool clash;
  } cases[] = {
      {Device(kOnePort, "10.0.0.5", "0.0.0.0", 1), Device(kTwoPorts, "10.0.0.5", "0.0.0.0", 2), true},
      {Device(kOnePort, "10.0.0.5", "0.0.0.0", 1), Device(kOnePort, "10.0.0.6", "0.0.0.0", 2), false},
      // With a second MAC and without one: never a clash.
      {Device(kOnePort, "10.0.0.5", "0.0.0.0", 1), Device(kTwoPorts, "10.0.0.5", "10.1.0.2", 2, true), false},
      {Device(kOnePort, "10.0.0.5", "10.1.0.1", 1, true), Device(kTwoPorts, "10.0.0.5", "10.1.0.2", 2, true), false},
  };
  for (const Case& c : cases) {
    model_.ClearFound();
    model_.AddFound(c.a);
    model_.AddFound(c.b);
    bool clash = !c.clash;
    ASSERT_EQ(List(&clash).size(), 2u);
    EXPECT_EQ(clash, c.clash) << &c - cases;
  }
}

// A device with a WAN address gets a second COM port per serial port, reaching it over that
// address on the same TCP ports; the device's LAN MAC becomes the ports' MAC in lower case.
TEST_F(FoundListTest, AddsEveryPortOverEachAddress) {
  model_.AddFound(Device(kOnePort, "192.168.1.5", "10.1.2.3", 0xEF));
  model_.AddFound(Device(kTwoPorts, "192.168.1.6", "0.0.0.0", 0x0C));
  ASSERT_EQ(AddTickedDevices(model_, List()), 0);
  struct Expect {
    uint32_t ipAddress;
    const char *text1, *text2, *mac;
    uint16_t data, cmd;
    uint32_t mode;
  } expected[] = {
      {Address("192.168.1.5"), "192.168.1.5", "", "00a0b10abcef", 950, 966, 1},
      {0, "", "10.1.2.3", "00a0b10abcef", 950, 966, 2},
      {Address("192.168.1.6"), "192.168.1.6", "", "00a0b10abc0c", 950, 966, 1},
      {Address("192.168.1.6"), "192.168.1.6", "", "00a0b10abc0c", 951, 967, 1},
  };
  ASSERT_EQ(model_.current().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const COMINFO& r = *model_.current()[i];
    const Expect& e = expected[i];
    EXPECT_EQ(r.ipAddress, e.ipAddress) << i;
    EXPECT_STREQ(r.ipAddress1, e.text1) << i;
    EXPECT_STREQ(r.ipAddress2, e.text2) << i;
    EXPECT_STREQ(r.macAddress, e.mac) << i;
    EXPECT_EQ(ntohs(r.dataPort), e.data) << i;
    EXPECT_EQ(ntohs(r.cmdPort), e.cmd) << i;
    EXPECT_EQ(r.addrMode, e.mode) << i;
    EXPECT_EQ(r.isReverse, 0u) << i;
    EXPECT_EQ(r.comIndex, i) << i;
    EXPECT_EQ(r.added, 1) << i;
  }
}

// The command ports of the first sixteen serial ports come before the data ports of the rest.
TEST_F(FoundListTest, PortsAfterTheSixteenthContinueBehindTheCommandPorts) {
  model_.AddFound(Device(kEighteenPorts, "10.0.0.5", "0.0.0.0", 1));
  ASSERT_EQ(AddTickedDevices(model_, List()), 0);
  ASSERT_EQ(model_.current().size(), 18u);
  const uint16_t expected[][3] = {{0, 950, 966}, {15, 965, 981}, {16, 982, 998}, {17, 983, 999}};
  for (const auto& e : expected) {
    EXPECT_EQ(ntohs(model_.current()[e[0]]->dataPort), e[1]) << e[0];
    EXPECT_EQ(ntohs(model_.current()[e[0]]->cmdPort), e[2]) << e[0];
  }
}

// Every refusal comes before the first port is added.
TEST_F(FoundListTest, RefusesWithoutAddingAnything) {
  model_.AddFound(Device(kOnePort, "10.0.0.5", "0.0.0.0", 1));
  model_.AddFound(Device(kTwoPorts, "10.0.0.5", "0.0.0.0", 2));
  std::vector<ListedDevice> rows = List();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(AddTickedDevices(model_, rows), 220);
  rows[0].ticked = rows[1].ticked = false;
  EXPECT_EQ(AddTickedDevices(model_, rows), 221);
  EXPECT_TRUE(model_.current().empty());

  // Ticked by hand, a device whose ports are all mapped adds nothing.
  model_.AddNewPort(Address("10.0.0.5"), "10.0.0.5", "", "", 950, 966, 1, 0);
  rows = List();
  EXPECT_FALSE(rows[0].ticked);
  rows[0].ticked = true;
  rows[1].ticked = false;
  EXPECT_EQ(AddTickedDevices(model_, rows), 202);
  EXPECT_EQ(model_.current().size(), 1u);
}

}  // namespace
