// The port list model over a registry fixture: the duplicate rules of the import and the add
// dialog, the COM number map, and the found-device list.
#include "manager/core/dslist.h"

#include <arpa/inet.h>

#include <thread>

#include "tests/manager/fixture.h"

namespace {

using mgrtest::ManagerRoot;

class DsListTest : public ManagerRoot {
 protected:
  // A listed port loaded from the registry: 10.0.0.1 950/966 as COM3 (hardware id 1).
  void ListOnePort() {
    PnpPort("0000", "AERDRVPort001", 0x0A000001, 950, 966, 3);
    model_.Reload();
    ASSERT_EQ(model_.current().size(), 1u);
  }

  ImportResult Import(const COMINFO& r) {
    auto record = std::make_unique<COMINFO>(r);
    record->added = 1;
    return model_.AddImportedPort(std::move(record));
  }

  TDsList model_{kOsWinVista};
};

TEST_F(DsListTest, ImportRuleSortsEachRecordIntoAddedDuplicateAboveLimitOrTaken) {
  ListOnePort();
  struct Case {
    const char* what;
    COMINFO record;
    ImportResult expected;
  } cases[] = {
      {"listed COM number, new device", Record("10.9.9.9", "", 950, 966, 3), kImportComTaken},
      {"same address and ports", Record("10.0.0.1", "", 950, 966, 7), kImportDuplicate},
      {"other command port", Record("10.0.0.1", "", 950, 967, 8), kImportAdded},
      {"COM number beyond 4096", Record("10.0.0.2", "", 950, 966, 4097), kImportAboveLimit},
  };
  for (const Case& c : cases) EXPECT_EQ(Import(c.record), c.expected) << c.what;
  EXPECT_EQ(model_.current().size(), 2u);
  EXPECT_TRUE(model_.IsComAssigned(7));  // COM8 of the added record
}

TEST_F(DsListTest, ImportedHostNamesAsAddressTwoReadAsAllOnesAndCollide) {
  COMINFO first = Record("10.0.0.1", "alpha.example", 950, 966, 5);
  COMINFO second = Record("10.0.0.1", "beta.example", 950, 966, 6);
  EXPECT_EQ(Import(first), kImportAdded);
  EXPECT_EQ(Import(second), kImportDuplicate);
  // Exactly one of the two with an address 2: never a duplicate.
  EXPECT_EQ(Import(Record("10.0.0.1", "", 950, 966, 7)), kImportAdded);
}

TEST_F(DsListTest, ImportRefusesComNumberTheSystemUses) {
  SerialComm("\\Device\\Serial0", "COM9");
  model_.Reload();
  EXPECT_EQ(Import(Record("10.0.0.3", "", 950, 966, 9)), kImportComTaken);
  EXPECT_TRUE(model_.current().empty());
}

TEST_F(DsListTest, ReverseDuplicateComparesTheMacTextExactly) {
  model_.AddNewPort(0, "00A0B1C2D3E4", "", "", 1, 0, 1, 1);
  EXPECT_TRUE(model_.IsDuplicateReverse("00A0B1C2D3E4", 1));
  EXPECT_FALSE(model_.IsDuplicateReverse("00a0b1c2d3e4", 1));
  EXPECT_FALSE(model_.IsDuplicateReverse("00A0B1C2D3E4", 0));
}

TEST_F(DsListTest, AddDialogRuleFindsLanPortsAndCrossedAddresses) {
  model_.AddNewPort(inet_addr("10.0.0.1"), "10.0.0.1", "", "", 950, 966, 1, 0);
  model_.AddNewPort(inet_addr("10.0.0.5"), "10.0.0.5", "20.0.0.5", "", 950, 966, 3, 0);
  uint16_t d = htons(950), c = htons(966);
  EXPECT_TRUE(model_.IsDuplicatePort(inet_addr("10.0.0.1"), 0, "10.0.0.1", "", 1, d, c));
  EXPECT_FALSE(model_.IsDuplicatePort(inet_addr("10.0.0.1"), 0, "10.0.0.1", "", 1, d, htons(967)));
  // A WAN port is never compared with LAN ports.
  EXPECT_FALSE(model_.IsDuplicatePort(0, inet_addr("10.0.0.1"), "", "10.0.0.1", 2, d, c));
  // Both addresses, crossed.
  EXPECT_TRUE(model_.IsDuplicatePort(inet_addr("20.0.0.5"), inet_addr("10.0.0.5"), "20.0.0.5", "10.0.0.5", 3, d, c));
  EXPECT_FALSE(model_.IsDuplicatePort(0, 0, "host", "", 1, d, c));
}

TEST_F(DsListTest, FirstFreeComSkipsNumbersInUseAndAssigned) {
  for (int n = 1; n <= 4; ++n) SerialComm("\\Device\\Serial" + std::to_string(n), "COM" + std::to_string(n));
  PnpPort("0000", "AERDRVPort001", 0x0A000001, 950, 966, 5);
  model_.Reload();
  EXPECT_TRUE(model_.IsComInUse(3));
  EXPECT_TRUE(model_.IsComAssigned(4));
  EXPECT_EQ(model_.FirstFreeCom(), 5u);
}

TEST_F(DsListTest, ComDbBitsAndSerialCommNumbersOutsideTheMapAreHandled) {
  SerialComm("odd", "COM0");
  SerialComm("big", "COM4097");
  SerialComm("short", "CO");
  HKEY arbiter = Create(kComArbiterKey);
  BYTE db[2] = {0x05, 0x80};  // COM1, COM3, COM16
  RegSetValueExA(arbiter, "ComDB", 0, REG_BINARY, db, sizeof db);
  RegCloseKey(arbiter);
  model_.Reload();
  EXPECT_TRUE(model_.IsComInUse(0));
  EXPECT_FALSE(model_.IsComInUse(1));
  EXPECT_TRUE(model_.IsComInUse(2));
  EXPECT_TRUE(model_.IsComInUse(15));
  EXPECT_EQ(model_.FirstFreeCom(), 1u);
}

TEST_F(DsListTest, RemovingAnAddedRecordLeavesNothingToApply) {
  ListOnePort();
  model_.AddNewPort(inet_addr("10.0.0.2"), "10.0.0.2", "", "", 950, 966, 1, 0);
  ASSERT_EQ(model_.rows().size(), 2u);
  model_.MarkRemoved(1);
  model_.PurgeRemoved();
  ASSERT_EQ(model_.current().size(), 1u);
  EXPECT_EQ(model_.snapshot().size(), 1u);
  EXPECT_TRUE(model_.current()[0]->unchanged);
  EXPECT_EQ(model_.rows().size(), 1u);
  EXPECT_FALSE(model_.IsComAssigned(model_.FirstFreeCom()));
}

TEST_F(DsListTest, MarkModifiedClearsUnchangedOnRecordAndRow) {
  ListOnePort();
  COMINFO* record = model_.RecordOfRow(0);
  model_.MarkModified(record, 0);
  EXPECT_FALSE(record->unchanged);
  EXPECT_TRUE(record->modified);
  EXPECT_FALSE(model_.rows()[0].unchanged);
  EXPECT_TRUE(model_.rows()[0].modified);
}

DS_INFO_EX Found(uint32_t apid, uint32_t lan, uint32_t wan, uint8_t macLast, uint8_t mac2Last) {
  DS_INFO_EX d = {};
  memcpy(d.apid, &apid, 4);
  d.hwid[0] = 1;
  d.lanIp = lan;
  d.wanIp = wan;
  if (macLast != 0) d.lanMac[5] = macLast;
  if (mac2Last != 0) d.mac2[5] = mac2Last;
  return d;
}

TEST_F(DsListTest, FoundListDropsRepeatedRepliesAndKeepsTheMacOfEither) {
  model_.AddFound(Found(7, 1, 2, 0x11, 0));
  model_.AddFound(Found(7, 1, 2, 0, 0));  // same device without its LAN MAC
  ASSERT_EQ(model_.FoundCount(), 1u);

  model_.ClearFound();
  model_.AddFound(Found(7, 1, 2, 0, 0));
  model_.AddFound(Found(7, 1, 2, 0x22, 0));  // the repeat brings the MAC
  ASSERT_EQ(model_.FoundCount(), 1u);
  EXPECT_EQ(model_.FoundAt(0).lanMac[5], 0x22);

  // Devices with a second MAC match by their address pair, crossed too.
  model_.AddFound(Found(8, 5, 6, 0x33, 0x44));
  model_.AddFound(Found(9, 6, 5, 0x55, 0x66));
  model_.AddFound(Found(8, 5, 7, 0x33, 0x44));
  EXPECT_EQ(model_.FoundCount(), 3u);
  // Copies: the record is packed, and a reference to its field would be misaligned.
  EXPECT_EQ(unsigned{model_.FoundAt(1).hasMac2}, 1u);
  EXPECT_EQ(unsigned{model_.FoundAt(0).hasMac2}, 0u);
  // Different WAN address: the same only when both LAN MACs are equal and present.
  model_.AddFound(Found(7, 1, 3, 0x22, 0));
  EXPECT_EQ(model_.FoundCount(), 3u);
  model_.AddFound(Found(7, 1, 3, 0x23, 0));
  EXPECT_EQ(model_.FoundCount(), 4u);
}

// The search thread appends while the window thread counts and reads the entries.
TEST_F(DsListTest, FoundListIsReadWhileTheSearchThreadAppends) {
  constexpr uint32_t kDevices = 300;
  std::thread search([this] {
    for (uint32_t i = 1; i <= kDevices; ++i) model_.AddFound(Found(i, i, 0, static_cast<uint8_t>(i), 0));
  });
  size_t seen = 0;
  while (seen < kDevices) {
    size_t count = model_.FoundCount();
    for (; seen < count; ++seen) EXPECT_EQ(model_.FoundAt(seen).lanIp, seen + 1);
  }
  search.join();
  EXPECT_EQ(model_.FoundCount(), kDevices);
}

}  // namespace
