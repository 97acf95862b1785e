// The accept loop, run by the service main thread: takes the driver's connections on the local
// listeners, checks their relay preamble and hands each to a relay thread of its kind.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/service.h"

namespace aer::svc {

namespace {

constexpr uint32_t kAcceptWaitMs = 1000;
// The preamble must be readable within 31 waits of 100 ms.
constexpr int kPreambleWaits = 31;
constexpr int kPreambleWaitMs = 100;
constexpr size_t kShortPreamble = 12;  // raw port
constexpr size_t kLongPreamble = 16;   // redundant and secure ports

uint32_t ReadLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Waits for the preamble and reads it with one receive; 0 when exactly `size` bytes came.
int ReadPreamble(Service& service, int s, unsigned char* buffer, size_t size) {
  bool readable = false;
  for (int i = 0; i < kPreambleWaits && !readable; ++i) {
    if (EventIsSet(&service.serviceStop)) return -1;
    pollfd wait{s, POLLIN, 0};
    int n = poll(&wait, 1, kPreambleWaitMs);
    if (n < 0 && errno != EINTR) return -1;
    readable = n > 0;
  }
  if (!readable) return -1;
  ssize_t got = recv(s, buffer, size, 0);
  return got == static_cast<ssize_t>(size) ? 0 : -1;
}

// Takes a free slot of the kind's table; -1 when all are taken.
int TakeSlot(Service& service, ListenerKind kind) {
  RelaySlotTable& table = service.slotTables[kind];
  for (int i = 0; i < kRelaySlotCount; ++i) {
    bool expected = false;
    if (table.slots[i].inUse.compare_exchange_strong(expected, true)) return i;
  }
  return -1;
}

void ServeConnection(Service& service, ListenerKind kind, int s) {
  if (!PeerIsOwnUser(s)) {
    close(s);
    return;
  }
  unsigned char preamble[kLongPreamble] = {};
  size_t size = kind == kListenRaw ? kShortPreamble : kLongPreamble;
  if (ReadPreamble(service, s, preamble, size) != 0 || preamble[0] != 'T') {
    close(s);
    return;
  }
  RelayStart start;
  start.channel = ReadLe32(preamble + 4);
  start.comNumber = ReadLe32(preamble + 8);
  start.localSocket = s;
  if (size == kLongPreamble) start.sessionFlag = ReadLe32(preamble + 12);
  if (start.channel != kChannelCommand && start.channel != kChannelData) {
    close(s);
    return;
  }
  // Only the plain relay of Pipelink ports exists so far: connections to the redundant and
  // secure ports, and those of Reverse Pipelink ports, are closed until their relays are built.
  if (kind != kListenRaw) {
    close(s);
    return;
  }
  int index = FindPort(service, start.comNumber);
  if (index >= 0 && service.ports[index].config.isReverse != 0) {
    close(s);
    return;
  }
  int slot = TakeSlot(service, kind);
  if (slot < 0) {
    close(s);
    return;
  }
  RelaySlot& place = service.slotTables[kind].slots[slot];
  start.slot = slot;
  place.service = &service;
  place.start = start;
  if (!StartDetachedThread(PlainRelayThread, &place)) {
    close(s);
    place.inUse = false;
  }
}

}  // namespace

void AcceptLoop(Service& service) {
  while (!EventIsSet(&service.serviceStop)) {
    pollfd waits[kListenerCount];
    for (int i = 0; i < kListenerCount; ++i) waits[i] = pollfd{service.listeners[i], POLLIN, 0};
    int n = poll(waits, kListenerCount, kAcceptWaitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) continue;
    for (int i = 0; i < kListenerCount; ++i) {
      if (waits[i].revents == 0) continue;
      if ((waits[i].revents & POLLIN) == 0) return;  // the listener itself failed
      int s = accept4(service.listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (s >= 0) ServeConnection(service, static_cast<ListenerKind>(i), s);
      break;
    }
  }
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
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, fn, arg) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace aer::svc
