// Reverse Pipelink on the accept loop's side: the two listeners on all interfaces where devices
// connect in, the greeting of each device connection, the watch over the pending connections
// that the devices may close, and the rebind of control code 130.
//
// A device connection never has a thread of its own: its greeting is awaited in the accept loop's
// table with the same 3.1 s limit as a preamble, and a greeted connection is only an entry of a
// pending table, watched by one epoll set for its closing, until a session claims it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "service/service.h"

namespace aer::svc {

namespace {

constexpr int kDropBatch = 64;
constexpr uint32_t kParkPollMs = 1;

// The Reverse Pipelink ports in use: what a greeted connection has to match to ever pair.
struct ReversePortList {
  int count = 0;
  uint16_t dataPort[kRelayPortCount];
  char mac[kRelayPortCount][64];
};

void CollectReversePorts(Service& service, ReversePortList* list) {
  list->count = 0;
  for (RelayPort& port : service.ports) {
    if (PortInUse(port) == 0 || port.config.isReverse == 0) continue;
    std::lock_guard<std::mutex> hold(port.flagLock);
    list->dataPort[list->count] = port.config.dataPort;
    memcpy(list->mac[list->count], port.config.ipAddress1, sizeof list->mac[0]);
    ++list->count;
  }
}

bool Pairable(const PendingDeviceConnection& entry, void* context) {
  const ReversePortList* list = static_cast<const ReversePortList*>(context);
  for (int i = 0; i < list->count; ++i)
    if (PendingMatchesPort(entry, list->dataPort[i], list->mac[i])) return true;
  return false;
}

uint64_t WatchTag(ReverseChannel channel, int s) {
  return static_cast<uint64_t>(channel) << 32 | static_cast<uint32_t>(s);
}

void WakeAcceptLoop(Service& service) {
  uint64_t one = 1;
  if (service.acceptWake >= 0 && write(service.acceptWake, &one, sizeof one) < 0) {
    // A full counter already wakes the loop.
  }
}

bool AnyReverseSessionOpen(Service& service) {
  for (RelayPort& port : service.ports) {
    if (PortInUse(port) == 0 || port.config.isReverse == 0) continue;
    if (!port.sessionLock.try_lock()) return true;
    port.sessionLock.unlock();
  }
  return false;
}

}  // namespace

Service::~Service() {
  CloseRelayWakes(*this);
  TlsCleanUp(*this);  // a start-up that failed after the TLS set-up never reached the run's clean-up
  if (pendingWatch >= 0) close(pendingWatch);
  if (acceptWake >= 0) close(acceptWake);
}

int OpenReverseListener(uint32_t port) {
  if (port == 0 || port > 65535) return -1;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(s, SOMAXCONN) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void OpenReverseSide(Service& service) {
  service.reverseKeyValid = ReadReverseKey(service.reverseKey);
  const uint32_t ports[kReverseChannelCount] = {service.settings.reverseDataPort,
                                                service.settings.reverseCommandPort};
  for (int channel = 0; channel < kReverseChannelCount; ++channel) {
    service.reverseListeners[channel] = OpenReverseListener(ports[channel]);
    service.reversePortsInUse[channel] = ports[channel];
  }
}

void CloseReverseSide(Service& service) {
  for (int& listener : service.reverseListeners) {
    if (listener >= 0) close(listener);
    listener = -1;
  }
  // A claimed connection belongs to its session; the port's worker closes and frees it.
  for (PendingTable& table : service.pendingTables) {
    std::lock_guard<std::mutex> hold(table.lock);
    for (int i = 0; i < kPendingCount; ++i) {
      PendingDeviceConnection& entry = table.entries[i];
      if (entry.portIndex == -1 || entry.claimed) continue;
      close(entry.socket);
      ReleasePendingLocked(table, i);
    }
  }
}

void ServeGreeting(Service& service, ReverseChannel channel, int s) {
  uint8_t bytes[kGreetingSize];
  DeviceGreeting greeting;
  ssize_t n = recv(s, bytes, sizeof bytes, MSG_DONTWAIT);
  if (!service.reverseKeyValid || n != static_cast<ssize_t>(sizeof bytes) ||
      !ParseGreeting(bytes, sizeof bytes, service.reverseKey, &greeting)) {
    ++service.reverseCounters.refused;
    close(s);
    return;
  }
  // Watched before it is stored, so that no relay can claim it unwatched and find the watch
  // added behind its back; only this thread serves the watch.
  epoll_event watch{};
  watch.events = EPOLLRDHUP;
  watch.data.u64 = WatchTag(channel, s);
  if (epoll_ctl(service.pendingWatch, EPOLL_CTL_ADD, s, &watch) != 0) {
    ++service.reverseCounters.tableFull;
    close(s);
    return;
  }
  auto list = std::make_unique<ReversePortList>();  // too large for a stack
  CollectReversePorts(service, list.get());
  int displaced = -1;
  if (StorePending(service.pendingTables[channel], greeting, s, Pairable, list.get(),
                   &displaced) < 0) {
    ++service.reverseCounters.tableFull;
    close(s);
    return;
  }
  if (displaced >= 0) {
    ++service.reverseCounters.replaced;
    close(displaced);
  }
  ++service.reverseCounters.stored;
}

void DropClosedPending(Service& service) {
  epoll_event events[kDropBatch];
  int n = epoll_wait(service.pendingWatch, events, kDropBatch, 0);
  for (int i = 0; i < n; ++i) {
    const ReverseChannel channel = static_cast<ReverseChannel>(events[i].data.u64 >> 32);
    const int s = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
    PendingTable& table = service.pendingTables[channel];
    std::lock_guard<std::mutex> hold(table.lock);
    for (int index = 0; index < kPendingCount; ++index) {
      PendingDeviceConnection& entry = table.entries[index];
      if (entry.socket != s || entry.claimed) continue;
      ReleasePendingLocked(table, index);
      ++service.reverseCounters.dropped;
      close(s);
      break;
    }
  }
}

void ReleaseClaimed(Service& service, RelayPort& port, ReverseChannel channel) {
  std::atomic<int>& claimed =
      channel == kReverseData ? port.reverseDataEntry : port.reverseCommandEntry;
  // Taken once: a second close request of the same session must not free an entry that a newer
  // device connection took meanwhile.
  const int index = claimed.exchange(-1);
  if (index >= 0) ReleasePending(service.pendingTables[channel], index);
}

void RebindReverseListeners(Service& service) {
  const uint64_t request = ++service.rebindRequest;  // odd: the accept loop parks
  WakeAcceptLoop(service);
  if (AnyReverseSessionOpen(service)) {
    // The manager asks for all Reverse Pipelink ports to be closed first; undo its change.
    if (SettingsInRegistry(service.osClass))
      WriteReversePorts(service.reversePortsInUse[kReverseData],
                        service.reversePortsInUse[kReverseCommand]);
  } else {
    while (service.rebindParkedAt != request && !EventIsSet(&service.serviceStop))
      SleepMs(kParkPollMs);
    if (service.rebindParkedAt == request) {
      CloseReverseSide(service);
      if (SettingsInRegistry(service.osClass)) {
        ServiceSettings fresh = service.settings;
        ReadSettings(&fresh);
        service.settings.reverseDataPort = fresh.reverseDataPort;
        service.settings.reverseCommandPort = fresh.reverseCommandPort;
      }
      OpenReverseSide(service);
    }
  }
  ++service.rebindRequest;  // even: the accept loop serves the reverse side again
  WakeAcceptLoop(service);
}

}  // namespace aer::svc
