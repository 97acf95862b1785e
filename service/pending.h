// The two pending tables of Reverse Pipelink: device connections that have greeted and wait for a
// driver session of their port.
//
// Lock: each table's `lock` guards all of its entries. It is taken by the accept loop (storing a
// greeted connection, dropping one the device closed), by the reverse relay threads (scanning and
// claiming), by the port workers (releasing a claimed entry) and by the rebind. An entry is written
// only under it, so a relay never sees half an entry, and `claimed` keeps a connection in use from
// being replaced or dropped.
#pragma once

#include <cstdint>
#include <mutex>

#include "service/greeting.h"

namespace aer::svc {

inline constexpr int kPendingCount = 4096;

struct PendingDeviceConnection {
  bool claimed = false;  // a driver session uses the connection
  int portIndex = -1;    // from the greeting; -1 marks a free entry
  uint8_t macA[kMacSize] = {};
  uint8_t macB[kMacSize] = {};
  int socket = -1;       // the device's connection; -1 in a free entry
};

struct PendingTable {
  std::mutex lock;
  PendingDeviceConnection entries[kPendingCount];  // guarded by lock
};

// Whether a greeted connection could pair with a configured Reverse Pipelink port; decides which
// connections give way when the table is full.
using PairablePredicate = bool (*)(const PendingDeviceConnection& entry, void* context);

// Stores a greeted connection, under the table's lock. In this order:
// - it replaces the first unclaimed entry of the same device port (same port index, and a MAC of
//   the greeting that is set equals the entry's A or B);
// - it takes the first free entry;
// - the table is full: a connection that `pairable` accepts takes the place of the first
//   unclaimed entry that `pairable` refuses (one that can never pair); otherwise it is not stored.
// Returns the index used, or -1 when the connection was not stored (the caller closes it).
// *displaced receives the socket of the entry that was replaced, -1 when none; the caller closes
// it (and stops watching it).
int StorePending(PendingTable& table, const DeviceGreeting& greeting, int socket,
                 PairablePredicate pairable, void* context, int* displaced);

// Clears an entry and marks it free, under the table's lock; does not close its socket.
void ReleasePending(PendingTable& table, int index);
// The same with the lock held by the caller.
void ReleasePendingLocked(PendingTable& table, int index);

// Whether an entry is one of the port's: its port index is the port's data port and its MAC A or
// B, written as 12 upper-case hexadecimal digits, equals the first 12 characters of the port's
// address 1 without regard to case.
bool PendingMatchesPort(const PendingDeviceConnection& entry, uint16_t dataPort,
                        const char* ipAddress1);

// The first unclaimed entry of the port, with the lock held by the caller; -1 when none.
int FindPendingLocked(const PendingTable& table, uint16_t dataPort, const char* ipAddress1);

}  // namespace aer::svc
