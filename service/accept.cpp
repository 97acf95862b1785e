// The accept loop, run by the service main thread: takes the driver's connections on the local
// listeners, checks their relay preamble and hands each to a relay thread of its kind.
//
// The loop never waits for one connection: an accepted connection joins the table of connections
// whose preamble is awaited, each with its own deadline, and one poll covers the listeners and
// that table. A client that connects and stays silent is closed at its deadline while the
// connections behind it are served. Device connections on the Reverse Pipelink listeners await
// their greeting the same way in a table of their own, so that devices on the network can never
// hold up the driver's local connections. The tables belong to this thread alone.
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fault/fault.h"
#include "service/preamble.h"
#include "service/service.h"

namespace aer::svc {

namespace {

constexpr uint32_t kAcceptWaitMs = 1000;
// A connection's preamble must be readable within 3.1 s of its acceptance.
constexpr uint64_t kPreambleLimitMs = 3100;
// At most this many connections await their preamble (or greeting) at once, per table. While a
// table is full its listeners are not polled: further connections wait in the listen backlog.
constexpr int kMaxAwaited = 256;

// A connection whose preamble or greeting has not arrived yet.
struct Awaited {
  int socket;
  ListenerKind kind;      // local connections
  ReverseChannel channel;  // device connections
  uint64_t deadline;  // NowMs() after which the connection is closed
};

// In the order of acceptance, which is the order in which their preambles are served when several
// arrive in one pass.
struct AwaitedTable {
  Awaited entries[kMaxAwaited];
  int count = 0;
};

// The poll set of one pass: awaited local connections, awaited device connections, the local
// listeners, the reverse listeners, the pending watch and the wake of the rebind.
constexpr int kMaxWaits = 2 * kMaxAwaited + kListenerCount + kReverseChannelCount + 2;

// Takes a free slot of the kind's table; -1 when all are taken.
int TakeSlot(Service& service, ListenerKind kind) {
  RelaySlotTable& table = service.slotTables[kind];
  for (int i = 0; i < kRelaySlotCount; ++i) {
    bool expected = false;
    if (table.slots[i].inUse.compare_exchange_strong(expected, true)) return i;
  }
  return -1;
}

// Reads the preamble of a connection that has become readable, with one receive, and starts its
// relay thread; the connection is closed when the preamble is short or invalid or no relay can
// take it.
void ServePreamble(Service& service, ListenerKind kind, int s) {
  uint8_t bytes[kLongPreamble] = {};
  const size_t expected = kind == kListenRaw ? kShortPreamble : kLongPreamble;
  const ssize_t received = recv(s, bytes, expected, MSG_DONTWAIT);
  Preamble preamble;
  if (received <= 0 ||
      !ParsePreamble(bytes, static_cast<size_t>(received), expected, &preamble)) {
    close(s);
    return;
  }
  RelayStart start;
  start.channel = preamble.channel;
  start.comNumber = preamble.comNumber;
  start.localSocket = s;
  start.sessionFlag = preamble.sessionFlag;
  int index = FindPort(service, start.comNumber);
  const bool reverse = index >= 0 && service.ports[index].config.isReverse != 0;
  int slot = TakeSlot(service, kind);
  if (slot < 0) {
    close(s);
    return;
  }
  RelaySlot& place = service.slotTables[kind].slots[slot];
  start.slot = slot;
  place.service = &service;
  place.start = start;
  void* (*relay)(void*) = kind == kListenRedundant ? RedundantRelayThread
                         : kind == kListenSecure    ? (reverse ? SecureReverseRelayThread : SecureRelayThread)
                                                    : (reverse ? PlainReverseRelayThread : PlainRelayThread);
  if (!StartDetachedThread(relay, &place)) {
    close(s);
    place.inUse = false;
  }
}

// A connection from another user is closed before anything of it is read.
void AdmitConnection(AwaitedTable& awaited, ListenerKind kind, int s) {
  if (!PeerIsOwnUser(s)) {
    close(s);
    return;
  }
  awaited.entries[awaited.count++] = Awaited{s, kind, kReverseData, NowMs() + kPreambleLimitMs};
}

// A device connection's greeting is awaited like a preamble.
void AdmitDevice(AwaitedTable& awaited, ReverseChannel channel, int s) {
  awaited.entries[awaited.count++] = Awaited{s, kListenRaw, channel, NowMs() + kPreambleLimitMs};
}

// Serves the awaited connections that `waits` reports readable and closes those past their
// deadline, keeping the others in their order. `waits` covers the first `polled` entries; the
// entries after them were admitted in this pass.
void ServeAwaited(Service& service, AwaitedTable& awaited, const pollfd* waits, int polled,
                  bool devices) {
  const uint64_t now = NowMs();
  int kept = 0;
  for (int i = 0; i < awaited.count; ++i) {
    const Awaited entry = awaited.entries[i];
    if (i < polled && waits[i].revents != 0) {
      if (devices) ServeGreeting(service, entry.channel, entry.socket);
      else ServePreamble(service, entry.kind, entry.socket);
    } else if (now >= entry.deadline) {
      if (devices) ++service.reverseCounters.refused;
      close(entry.socket);
    } else {
      awaited.entries[kept++] = entry;
    }
  }
  awaited.count = kept;
}

// The wait of one pass: up to 1 s, shorter when an awaited connection reaches its deadline first.
int PassWaitMs(const AwaitedTable& awaited, uint64_t wait) {
  const uint64_t now = NowMs();
  for (int i = 0; i < awaited.count; ++i) {
    const uint64_t deadline = awaited.entries[i].deadline;
    const uint64_t left = deadline > now ? deadline - now : 0;
    if (left < wait) wait = left;
  }
  return static_cast<int>(wait);
}

void AddAwaitedWaits(const AwaitedTable& awaited, pollfd* waits, int* count) {
  for (int i = 0; i < awaited.count; ++i)
    waits[(*count)++] = pollfd{awaited.entries[i].socket, POLLIN, 0};
}

void ClearWake(Service& service) {
  uint64_t count = 0;
  if (read(service.acceptWake, &count, sizeof count) < 0) {
    // Nothing to clear: another pass already read it.
  }
}

}  // namespace

void AcceptLoop(Service& service) {
  AwaitedTable awaited;
  AwaitedTable devices;
  pollfd waits[kMaxWaits];
  while (!EventIsSet(&service.serviceStop)) {
    // While a rebind runs, nothing of the reverse side is touched: it is the rebind's.
    const uint64_t rebind = service.rebindRequest;
    const bool parked = (rebind & 1) != 0;
    if (parked) service.rebindParkedAt = rebind;
    // The awaited connections first, then the listeners of a table that is not full, the pending
    // watch and the wake.
    int count = 0;
    AddAwaitedWaits(awaited, waits, &count);
    const int polledLocal = awaited.count;
    const int devicesAt = count;
    if (!parked) AddAwaitedWaits(devices, waits, &count);
    const int polledDevices = parked ? 0 : devices.count;
    const int localAt = count;
    const int localCount = awaited.count < kMaxAwaited ? kListenerCount : 0;
    for (int i = 0; i < localCount; ++i) waits[count++] = pollfd{service.listeners[i], POLLIN, 0};
    const int reverseAt = count;
    int reverseCount = 0;
    if (!parked && devices.count < kMaxAwaited) {
      reverseCount = kReverseChannelCount;
      // A closed listener (-1) is ignored by poll.
      for (int i = 0; i < kReverseChannelCount; ++i)
        waits[count++] = pollfd{service.reverseListeners[i], POLLIN, 0};
    }
    const int watchAt = count;
    waits[count++] = pollfd{parked ? -1 : service.pendingWatch, POLLIN, 0};
    const int wakeAt = count;
    waits[count++] = pollfd{service.acceptWake, POLLIN, 0};
    int wait = PassWaitMs(awaited, kAcceptWaitMs);
    if (!parked) wait = PassWaitMs(devices, static_cast<uint64_t>(wait));
    int n = poll(waits, static_cast<nfds_t>(count), wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (waits[wakeAt].revents != 0) ClearWake(service);
    // One ready listener per pass: redundant, secure, raw, reverse data, reverse command.
    bool listenerFailed = false;
    bool served = false;
    for (int i = 0; i < localCount && !served; ++i) {
      const short ready = waits[localAt + i].revents;
      if (ready == 0) continue;
      if ((ready & POLLIN) == 0) {
        listenerFailed = true;
        break;
      }
      int s = accept4(service.listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (s >= 0) AdmitConnection(awaited, static_cast<ListenerKind>(i), s);
      served = true;
    }
    if (listenerFailed) break;
    // A reverse listener that fails only stops serving devices: it is on the network, and the
    // driver's local connections must go on.
    for (int i = 0; i < reverseCount && !served; ++i) {
      if ((waits[reverseAt + i].revents & POLLIN) == 0) continue;
      int s = accept4(service.reverseListeners[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (s >= 0) AdmitDevice(devices, static_cast<ReverseChannel>(i), s);
      served = true;
    }
    if (waits[watchAt].revents != 0) DropClosedPending(service);
    ServeAwaited(service, awaited, waits, polledLocal, false);
    if (!parked) ServeAwaited(service, devices, waits + devicesAt, polledDevices, true);
  }
  for (int i = 0; i < awaited.count; ++i) close(awaited.entries[i].socket);
  for (int i = 0; i < devices.count; ++i) close(devices.entries[i].socket);
}

void GiveSlotBack(Service& service, ListenerKind kind, int slot) {
  service.slotTables[kind].slots[slot].inUse = false;
}

bool WaitRelaysEnd(Service& service, ListenerKind kind, uint32_t timeoutMs) {
  const uint64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    bool busy = false;
    for (const RelaySlot& slot : service.slotTables[kind].slots) {
      if (slot.inUse) {
        busy = true;
        break;
      }
    }
    if (!busy) return true;
    if (NowMs() >= deadline) return false;
    SleepMs(10);
  }
}

bool StartDetachedThread(void* (*fn)(void*), void* arg) {
  // A thread's stack is the service's one allocation per connection.
  if (fault::Hit(fault::kAlloc)) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, fn, arg) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace aer::svc
