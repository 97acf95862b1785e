// The pending tables of Reverse Pipelink: storing a greeted device connection, finding and
// releasing an entry. The caller owns the sockets: nothing here closes one.
#include "service/pending.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace aer::svc {

namespace {

constexpr size_t kMacTextSize = 2 * kMacSize;

bool SameMac(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, kMacSize) == 0; }

// A set MAC of the greeting equals the entry's A or B, tested A-A, A-B, B-A, B-B.
bool SameDevicePort(const PendingDeviceConnection& entry, const DeviceGreeting& greeting) {
  if (entry.portIndex != greeting.portIndex) return false;
  if (!MacIsUnset(greeting.macA) &&
      (SameMac(greeting.macA, entry.macA) || SameMac(greeting.macA, entry.macB)))
    return true;
  return !MacIsUnset(greeting.macB) &&
         (SameMac(greeting.macB, entry.macA) || SameMac(greeting.macB, entry.macB));
}

bool MacMatchesText(const uint8_t mac[kMacSize], const char* text) {
  char written[kMacTextSize + 1];
  snprintf(written, sizeof written, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  return strncasecmp(written, text, kMacTextSize) == 0;
}

void Fill(PendingDeviceConnection& entry, const DeviceGreeting& greeting, int socket) {
  entry.claimed = false;
  entry.portIndex = greeting.portIndex;
  memcpy(entry.macA, greeting.macA, kMacSize);
  memcpy(entry.macB, greeting.macB, kMacSize);
  entry.socket = socket;
}

}  // namespace

int StorePending(PendingTable& table, const DeviceGreeting& greeting, int socket,
                 PairablePredicate pairable, void* context, int* displaced) {
  *displaced = -1;
  std::lock_guard<std::mutex> hold(table.lock);
  int chosen = -1;
  for (int i = 0; i < kPendingCount && chosen < 0; ++i) {
    const PendingDeviceConnection& entry = table.entries[i];
    if (entry.portIndex != -1 && !entry.claimed && SameDevicePort(entry, greeting)) chosen = i;
  }
  for (int i = 0; i < kPendingCount && chosen < 0; ++i)
    if (table.entries[i].portIndex == -1) chosen = i;
  if (chosen < 0) {
    // Full: a connection that can pair displaces one that never will; nothing else gives way, so
    // connections of configured ports are never pushed out by strangers.
    PendingDeviceConnection candidate;
    Fill(candidate, greeting, socket);
    if (!pairable(candidate, context)) return -1;
    for (int i = 0; i < kPendingCount && chosen < 0; ++i) {
      const PendingDeviceConnection& entry = table.entries[i];
      if (!entry.claimed && !pairable(entry, context)) chosen = i;
    }
    if (chosen < 0) return -1;
  }
  *displaced = table.entries[chosen].socket;
  Fill(table.entries[chosen], greeting, socket);
  return chosen;
}

void ReleasePendingLocked(PendingTable& table, int index) {
  if (index < 0 || index >= kPendingCount) return;
  table.entries[index] = PendingDeviceConnection{};
}

void ReleasePending(PendingTable& table, int index) {
  std::lock_guard<std::mutex> hold(table.lock);
  ReleasePendingLocked(table, index);
}

bool PendingMatchesPort(const PendingDeviceConnection& entry, uint16_t dataPort,
                        const char* ipAddress1) {
  if (entry.portIndex < 0 || entry.portIndex != static_cast<int>(dataPort)) return false;
  if (strnlen(ipAddress1, kMacTextSize) < kMacTextSize) return false;
  return (!MacIsUnset(entry.macA) && MacMatchesText(entry.macA, ipAddress1)) ||
         (!MacIsUnset(entry.macB) && MacMatchesText(entry.macB, ipAddress1));
}

int FindPendingLocked(const PendingTable& table, uint16_t dataPort, const char* ipAddress1) {
  for (int i = 0; i < kPendingCount; ++i) {
    const PendingDeviceConnection& entry = table.entries[i];
    if (!entry.claimed && PendingMatchesPort(entry, dataPort, ipAddress1)) return i;
  }
  return -1;
}

}  // namespace aer::svc
