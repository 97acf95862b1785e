// The pending tables of Reverse Pipelink: replacement of a device port's unclaimed connection,
// release, matching a port by index and MAC text, and the rule at a full table.
#include "service/pending.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace aer::svc {
namespace {

DeviceGreeting Greeting(int index, uint8_t lastA, uint8_t lastB = 0xFF) {
  DeviceGreeting g;
  g.portIndex = index;
  const uint8_t a[6] = {0x00, 0xA0, 0xB1, 0xC2, 0xD3, lastA};
  memcpy(g.macA, a, 6);
  if (lastB == 0xFF) {
    memset(g.macB, 0xFF, 6);
  } else {
    const uint8_t b[6] = {0x00, 0xA0, 0xB1, 0xC2, 0xD3, lastB};
    memcpy(g.macB, b, 6);
  }
  return g;
}

// Pairable: entries of MAC ...E4 only (the one configured port of these tests).
bool OnlyE4(const PendingDeviceConnection& entry, void*) {
  return PendingMatchesPort(entry, static_cast<uint16_t>(entry.portIndex < 0 ? 0 : entry.portIndex),
                            "00a0b1c2d3e4");
}

class PendingTableTest : public ::testing::Test {
 protected:
  std::unique_ptr<PendingTable> table = std::make_unique<PendingTable>();
  int Store(const DeviceGreeting& g, int socket, int* displaced) {
    return StorePending(*table, g, socket, OnlyE4, nullptr, displaced);
  }
};

TEST_F(PendingTableTest, SameDevicePortReplacesItsUnclaimedEntryOnly) {
  int displaced = 0;
  ASSERT_EQ(Store(Greeting(1, 0xE4), 100, &displaced), 0);
  EXPECT_EQ(displaced, -1);
  ASSERT_EQ(Store(Greeting(2, 0xE4), 101, &displaced), 1);  // other index: a new entry
  ASSERT_EQ(Store(Greeting(1, 0xE5), 102, &displaced), 2);  // other MAC: a new entry
  // The same device port again: entry 0 is reused and its socket handed back for closing.
  EXPECT_EQ(Store(Greeting(1, 0xE4), 103, &displaced), 0);
  EXPECT_EQ(displaced, 100);
  EXPECT_EQ(table->entries[0].socket, 103);
  // Its B MAC matches the entry's A: the same device port (tested B-A).
  DeviceGreeting viaB = Greeting(1, 0x01, 0xE4);
  EXPECT_EQ(Store(viaB, 104, &displaced), 0);
  EXPECT_EQ(displaced, 103);
  // A claimed entry stays with its session; the reconnect takes a free entry.
  table->entries[0].claimed = true;
  EXPECT_EQ(Store(Greeting(1, 0xE4), 105, &displaced), 3);
  EXPECT_EQ(displaced, -1);
  EXPECT_EQ(table->entries[0].socket, 104);
}

TEST_F(PendingTableTest, ReleaseFreesTheEntryForTheNextConnection) {
  int displaced = 0;
  ASSERT_EQ(Store(Greeting(1, 0xE4), 100, &displaced), 0);
  ASSERT_EQ(Store(Greeting(2, 0xE4), 101, &displaced), 1);
  ReleasePending(*table, 0);
  EXPECT_EQ(table->entries[0].portIndex, -1);
  EXPECT_EQ(table->entries[0].socket, -1);
  EXPECT_FALSE(table->entries[0].claimed);
  EXPECT_EQ(Store(Greeting(3, 0xE4), 102, &displaced), 0);
  EXPECT_EQ(displaced, -1);
}

TEST_F(PendingTableTest, PortMatchesByIndexAndMacTextInEitherCase) {
  int displaced = 0;
  ASSERT_EQ(Store(Greeting(3, 0x01, 0xE4), 100, &displaced), 0);
  const PendingDeviceConnection& entry = table->entries[0];
  EXPECT_TRUE(PendingMatchesPort(entry, 3, "00A0B1C2D3E4"));
  EXPECT_TRUE(PendingMatchesPort(entry, 3, "00a0b1c2d3e4"));
  EXPECT_TRUE(PendingMatchesPort(entry, 3, "00A0B1C2D301"));
  EXPECT_FALSE(PendingMatchesPort(entry, 2, "00A0B1C2D3E4"));
  EXPECT_FALSE(PendingMatchesPort(entry, 3, "00A0B1C2D3E6"));
  EXPECT_FALSE(PendingMatchesPort(entry, 3, "00A0B1C2D3"));  // too short
  std::lock_guard<std::mutex> hold(table->lock);
  EXPECT_EQ(FindPendingLocked(*table, 3, "00a0b1c2d3e4"), 0);
  table->entries[0].claimed = true;
  EXPECT_EQ(FindPendingLocked(*table, 3, "00a0b1c2d3e4"), -1);
}

// 4096 strangers fill the table; a configured device still gets in, in place of one of them, and
// one more stranger does not.
TEST_F(PendingTableTest, FullTableGivesWayOnlyToAConnectionThatCanPair) {
  int displaced = 0;
  for (int i = 0; i < kPendingCount; ++i)
    ASSERT_EQ(Store(Greeting(i % 100, 0x10 + i / 100), 1000 + i, &displaced), i);
  EXPECT_EQ(Store(Greeting(5, 0x99), 9000, &displaced), -1);
  EXPECT_EQ(displaced, -1);
  table->entries[0].claimed = true;  // a session's entry never gives way
  int index = Store(Greeting(0, 0xE4), 9001, &displaced);
  ASSERT_EQ(index, 1);
  EXPECT_EQ(displaced, 1001);
  EXPECT_EQ(table->entries[1].socket, 9001);
  // The configured device's reconnect replaces its own entry, as always.
  EXPECT_EQ(Store(Greeting(0, 0xE4), 9002, &displaced), 1);
  EXPECT_EQ(displaced, 9001);
}

TEST_F(PendingTableTest, FullTableOfPairableConnectionsRefusesTheNewOne) {
  int displaced = 0;
  for (int i = 0; i < kPendingCount; ++i) {
    DeviceGreeting g = Greeting(i, 0xE4);  // index i: all of MAC ...E4, distinct ports
    ASSERT_EQ(Store(g, 1000 + i, &displaced), i);
  }
  DeviceGreeting g = Greeting(kPendingCount + 1, 0xE4);
  EXPECT_EQ(Store(g, 9000, &displaced), -1);
  EXPECT_EQ(displaced, -1);
}

}  // namespace
}  // namespace aer::svc
