/*
 * Holds the port list in three linked layers. Reload fills a flat buffer from the registry and
 * copies each record into snapshot_, flagged unchanged. It then deep-copies the snapshot into
 * current_ and adds one row per current record. Edits change the flags on both the current record
 * and its row, and PurgeRemoved renumbers the rows. comMap_ joins the COM numbers the system
 * reports in use with those the current records hold. The found-device list has its own lock, so
 * the search thread can append to it while the model is edited.
 */
#include "manager/core/dslist.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "manager/core/regstore.h"

namespace {

// A text read as a dotted address (network order); all ones for a host name or an empty text.
uint32_t P(const char* text) {
  // An empty text becomes all ones, so it never equals a record's numeric address of 0.
  if (text[0] == '\0') return 0xFFFFFFFFu;
  return InetAddr(text);
}

bool Same(const char* a, const char* b) { return strcmp(a, b) == 0; }

bool MacPresent(const uint8_t mac[6]) {
  for (int i = 0; i < 6; ++i)
    if (mac[i] != 0) return true;
  return false;
}

bool MacEqual(const uint8_t a[6], const uint8_t b[6]) { return memcmp(a, b, 6) == 0; }

}  // namespace

TDsList::TDsList(OsClass cls) : cls_(cls) {}

void TDsList::Reload() {
  // Both record lists and the rows are emptied first, so a second Reload does not append to the
  // previous load.
  ClearRecords(kSnapshot);
  ClearRecords(kCurrent);
  ClearRows();
  // The buffer always has room for 4096 records, the largest class limit, and LoadPorts fills at
  // most portLimit() of them.
  loaded_.assign(kMaxComNumbers, COMINFO{});
  loadedCount_ = LoadPorts(cls_, loaded_.data(), portLimit());
  for (uint32_t i = 0; i < loadedCount_; ++i) AddLoaded(loaded_[i]);
  BuildCurrent();
  RebuildComMap();
  // RebuildComMap can zero the whole map, so the assigned bits are set after it and not before.
  MarkAssigned();
}

void TDsList::AddLoaded(const COMINFO& record) {
  auto copy = std::make_unique<COMINFO>(record);
  copy->unchanged = 1;
  copy->added = copy->modified = copy->removed = 0;
  std::lock_guard<std::mutex> hold(lock_);
  // The lock is taken only for the append itself, because an apply on another thread may be
  // reading snapshot_.
  snapshot_.push_back(std::move(copy));
}

void TDsList::BuildCurrent() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Each current record is a separate copy, so edits never reach the snapshot the apply compares
    // against.
    for (const auto& record : snapshot_) current_.push_back(std::make_unique<COMINFO>(*record));
  }
  // Row i is made for current_[i]; the rows are added outside the lock.
  for (uint32_t i = 0; i < current_.size(); ++i) AddRow(*current_[i], i);
}

void TDsList::AddRow(const COMINFO& record, uint32_t recordIndex) {
  SVRPORTLIST row = {};
  // The row stores copies of the record's flags, so every flag change must update both the row and
  // the record.
  row.rowIndex = static_cast<uint32_t>(rows_.size());
  row.recordIndex = recordIndex;
  row.removed = record.removed;
  row.unchanged = record.unchanged;
  row.modified = record.modified;
  row.added = record.added;
  rows_.push_back(row);
}

void TDsList::ClearRecords(Which which) {
  std::lock_guard<std::mutex> hold(lock_);
  (which == kSnapshot ? snapshot_ : current_).clear();
}

void TDsList::ClearRows() { rows_.clear(); }

void TDsList::RebuildComMap() {
  HKEY map;
  // The in-use bits come from two sources. The first is the value data of this map, read as "COM"
  // followed by a decimal number. For example, "COM12" gives strtol of "12" and sets comMap_[11].
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &map) != ERROR_SUCCESS) return;
  memset(comMap_, 0, sizeof comMap_);
  for (DWORD index = 0;; ++index) {
    char name[AER_MAX_KEY_NAME + 1];
    DWORD nameChars = sizeof name;
    char data[261] = {};
    // One byte less than the 261-byte buffer is offered, and the buffer starts zeroed, so the data
    // always ends in a NUL.
    DWORD size = 260;
    LONG status = RegEnumValueA(map, index, name, &nameChars, nullptr, nullptr,
                                reinterpret_cast<BYTE*>(data), &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS || strnlen(data, size) <= 3) continue;
    char* end;
    long number = strtol(data + 3, &end, 10);
    if (end != data + 3 && number >= 1 && number <= static_cast<long>(kMaxComNumbers))
      comMap_[number - 1] |= kComInUse;
  }
  RegCloseKey(map);
  HKEY arbiter;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kComArbiterKey, 0, KEY_READ, &arbiter) != ERROR_SUCCESS) return;
  BYTE db[512] = {};
  DWORD size = sizeof db;
  LONG status = RegQueryValueExA(arbiter, "ComDB", nullptr, nullptr, db, &size);
  RegCloseKey(arbiter);
  if (status != ERROR_SUCCESS) return;
  // ComDB is a bitmap in which bit c stands for COM c+1. For example, db[1] bit 3 is c = 11, which
  // is COM12. A full 512-byte value covers exactly 4096 numbers.
  for (uint32_t c = 0; c < size * 8 && c < kMaxComNumbers; ++c)
    if (db[c / 8] & (1u << (c % 8))) comMap_[c] |= kComInUse;
}

void TDsList::MarkAssigned() {
  for (const auto& record : current_)
    if (record->comIndex < kMaxComNumbers) comMap_[record->comIndex] |= kComAssigned;
}

void TDsList::ClearAssigned() {
  for (uint8_t& entry : comMap_) entry &= static_cast<uint8_t>(~kComAssigned);
}

bool TDsList::IsComInUse(uint32_t comIndex) const {
  return comIndex < kMaxComNumbers && (comMap_[comIndex] & kComInUse) != 0;
}

bool TDsList::IsComAssigned(uint32_t comIndex) const {
  return comIndex < kMaxComNumbers && (comMap_[comIndex] & kComAssigned) != 0;
}

uint32_t TDsList::FirstFreeCom() const {
  for (uint32_t i = 0; i < kMaxComNumbers; ++i)
    if (comMap_[i] == 0) return i;
  // An entry of 0 means neither in use nor assigned. When every entry is taken, the last number of
  // the class limit is returned: 4095 on PnP classes, 255 on NT 4.
  return portLimit() - 1;
}

void TDsList::MarkRemoved(uint32_t row) {
  if (row >= rows_.size()) return;
  // The record is found through the row's recordIndex, so a row must not outlive a change in
  // current_ order.
  COMINFO* record = RecordOfRow(row);
  record->removed = 1;
  record->unchanged = 0;
  rows_[row].removed = 1;
  rows_[row].unchanged = 0;
}

void TDsList::MarkModified(COMINFO* record, uint32_t row) {
  // The added flag is left alone, so a new port that is then edited stays added and becomes
  // modified as well.
  if (record->unchanged) {
    record->unchanged = 0;
    if (row < rows_.size()) rows_[row].unchanged = 0;
  }
  record->modified = 1;
  if (row < rows_.size()) rows_[row].modified = 1;
}

void TDsList::PurgeRemoved() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::unique_ptr<COMINFO>> kept;
    for (auto& record : current_)
      if (!record->removed) kept.push_back(std::move(record));
    current_ = std::move(kept);
  }
  ClearRows();
  ClearAssigned();
  MarkAssigned();
  for (uint32_t i = 0; i < current_.size(); ++i) AddRow(*current_[i], i);
}

void TDsList::AppendCurrent(std::unique_ptr<COMINFO> record) {
  // The COM number is marked before the append so that FirstFreeCom skips it. The new index is
  // read under the lock that guards the append.
  if (record->comIndex < kMaxComNumbers) comMap_[record->comIndex] |= kComAssigned;
  uint32_t index;
  {
    std::lock_guard<std::mutex> hold(lock_);
    current_.push_back(std::move(record));
    index = static_cast<uint32_t>(current_.size() - 1);
  }
  AddRow(*current_[index], index);
}

ImportResult TDsList::AddImportedPort(std::unique_ptr<COMINFO> record) {
  if (record->comIndex >= portLimit()) return kImportAboveLimit;
  for (const auto& d : current_)
    if (d->comIndex == record->comIndex) return kImportComTaken;
  uint32_t num1 = record->ipAddress;
  uint32_t num2 = P(record->ipAddress2);
  for (const auto& d : current_) {
    bool ports = record->dataPort == d->dataPort && record->cmdPort == d->cmdPort;
    bool newHas2 = record->ipAddress2[0] != '\0';
    bool oldHas2 = d->ipAddress2[0] != '\0';
    bool match = false;
    if (newHas2 && oldHas2) {
      if (num1 != 0 && num2 != 0) {
        match = ports && ((num1 == d->ipAddress && P(d->ipAddress2) == num2) ||
                          (num2 == d->ipAddress && num1 == P(d->ipAddress2)));
        match = match || (ports && ((Same(record->ipAddress1, d->ipAddress1) &&
                                     Same(record->ipAddress2, d->ipAddress2)) ||
                                    (Same(record->ipAddress2, d->ipAddress1) &&
                                     Same(record->ipAddress1, d->ipAddress2))));
      } else if (num1 != 0) {
        match = ports && ((num1 == d->ipAddress && Same(record->ipAddress2, d->ipAddress2)) ||
                          (Same(record->ipAddress2, d->ipAddress1) && num1 == P(d->ipAddress2)));
      } else if (num2 != 0) {
        match = ports && ((Same(record->ipAddress1, d->ipAddress1) && P(d->ipAddress2) == num2) ||
                          (num2 == d->ipAddress && Same(record->ipAddress1, d->ipAddress2)));
      }
    } else if (!newHas2 && !oldHas2) {
      match = ports && (num1 == 0 ? Same(record->ipAddress1, d->ipAddress1) : num1 == d->ipAddress);
    }
    if (match) return kImportDuplicate;
  }
  if (IsComInUse(record->comIndex)) return kImportComTaken;
  AppendCurrent(std::move(record));
  return kImportAdded;
}

bool TDsList::IsMapped(uint32_t address, uint16_t dataPort, uint16_t cmdPort) const {
  for (const auto& d : current_)
    if (d->ipAddress == address && d->dataPort == dataPort && d->cmdPort == cmdPort) return true;
  return false;
}

bool TDsList::IsDuplicatePort(uint32_t num1, uint32_t num2, const char* text1, const char* text2,
                              uint32_t addrMode, uint16_t dataPort, uint16_t cmdPort) const {
  for (const auto& d : current_) {
    bool ports = dataPort == d->dataPort && cmdPort == d->cmdPort;
    if (!ports) continue;
    if (text2[0] != '\0' && d->ipAddress2[0] != '\0') {
      bool match;
      if (num1 != 0 && num2 != 0)
        match = (num1 == d->ipAddress && num2 == P(d->ipAddress2)) ||
                (num2 == d->ipAddress && num1 == P(d->ipAddress2));
      else if (num1 != 0)
        match = (num1 == d->ipAddress && Same(text2, d->ipAddress2)) ||
                (Same(text2, d->ipAddress1) && num1 == P(d->ipAddress2));
      else if (num2 != 0)
        match = (Same(text1, d->ipAddress1) && num2 == P(d->ipAddress2)) ||
                (num2 == d->ipAddress && Same(text1, d->ipAddress2));
      else
        match = (Same(text1, d->ipAddress1) && Same(text2, d->ipAddress2)) ||
                (Same(text2, d->ipAddress1) && Same(text1, d->ipAddress2));
      if (match) return true;
    } else if (addrMode == 1 && d->addrMode <= 1) {
      if (num1 == 0 ? Same(text1, d->ipAddress1) : num1 == d->ipAddress) return true;
    }
  }
  return false;
}

bool TDsList::IsDuplicateReverse(const char* mac, uint32_t portIndex) const {
  for (const auto& d : current_)
    if (d->isReverse == 1 && ntohs(d->dataPort) == portIndex && Same(mac, d->ipAddress1)) return true;
  return false;
}

void TDsList::AddNewPort(uint32_t address1, const char* text1, const char* text2, const char* mac,
                         uint16_t dataPort, uint16_t cmdPort, uint32_t addrMode, uint32_t isReverse) {
  auto record = std::make_unique<COMINFO>();
  // The record is zeroed so that all flags and the hardware id start empty. The ports are passed
  // in host order and stored converted.
  memset(record.get(), 0, sizeof *record);
  record->ipAddress = address1;
  record->dataPort = htons(dataPort);
  record->cmdPort = htons(cmdPort);
  CopyText(record->ipAddress1, text1);
  CopyText(record->ipAddress2, text2);
  CopyText(record->macAddress, mac);
  // FirstFreeCom runs before AppendCurrent marks the number, so consecutive calls get different
  // COM numbers.
  record->comIndex = static_cast<uint16_t>(FirstFreeCom());
  record->addrMode = addrMode;
  record->isReverse = isReverse;
  SetNewPortDefaults(record.get());
  record->added = 1;
  AppendCurrent(std::move(record));
}

bool is_duplicated(DS_INFO_EX* incoming, DS_INFO_EX* entry) {
  bool newMac2 = MacPresent(incoming->mac2);
  bool oldMac2 = MacPresent(entry->mac2);
  // When both records carry a second MAC, they are the same if the LAN and WAN address pair
  // matches in either order.
  if (newMac2 && oldMac2)
    return (incoming->lanIp == entry->lanIp && incoming->wanIp == entry->wanIp) ||
           (incoming->lanIp == entry->wanIp && incoming->wanIp == entry->lanIp);
  // Without a second MAC on either side, the two records must also share the same apid and hwid.
  if (newMac2 != oldMac2) return false;
  if (memcmp(incoming->apid, entry->apid, 4) != 0 || memcmp(incoming->hwid, entry->hwid, 2) != 0)
    return false;
  bool newLan = MacPresent(incoming->lanMac);
  bool oldLan = MacPresent(entry->lanMac);
  // With the same WAN address they are duplicates. If only one side has a LAN MAC, it is copied to
  // the other; if both have one, the MACs must be equal. Because AddFound passes the stored entry,
  // that entry is updated in place.
  if (incoming->wanIp == entry->wanIp) {
    if (newLan && oldLan) return MacEqual(incoming->lanMac, entry->lanMac);
    if (newLan) memcpy(entry->lanMac, incoming->lanMac, 6);
    if (oldLan) memcpy(incoming->lanMac, entry->lanMac, 6);
    return true;
  }
  return newLan && oldLan && MacEqual(incoming->lanMac, entry->lanMac);
}

void TDsList::ClearFound() {
  std::lock_guard<std::mutex> hold(foundLock_);
  found_.clear();
}

void TDsList::AddFound(const DS_INFO_EX& record) {
  DS_INFO_EX incoming = {};
  // Only the first kDsInfoSearchBytes bytes come from the search; the fields after them start
  // zeroed and are filled here.
  memcpy(&incoming, &record, kDsInfoSearchBytes);
  std::lock_guard<std::mutex> hold(foundLock_);
  for (DS_INFO_EX& entry : found_)
    if (is_duplicated(&incoming, &entry)) return;
  incoming.hasMac2 = MacPresent(incoming.mac2) ? 1 : 0;
  incoming.listed = 0;
  found_.push_back(incoming);
}

size_t TDsList::FoundCount() const {
  std::lock_guard<std::mutex> hold(foundLock_);
  return found_.size();
}

DS_INFO_EX TDsList::FoundAt(size_t index) const {
  std::lock_guard<std::mutex> hold(foundLock_);
  // The record is returned by value, and an index out of range gives an all-zero record.
  return index < found_.size() ? found_[index] : DS_INFO_EX{};
}
