// The broadcast device search (search.h).
//
// Threads: none of its own. search_devices runs on its caller's thread (the searching dialog's
// worker); the search lock keeps a second caller waiting until the first search has ended. The
// local address table is process-wide and refilled by every search under its own lock.
#include "manager/discovery/search.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "manager/discovery/model.h"
#include "manager/discovery/reply.h"
#include "platform/version/version.h"

namespace {

using namespace aer::disc;

std::mutex g_searchLock;  // held for the whole of one search

// The local IPv4 addresses (network order) the last search used.
struct LocalAddresses {
  std::mutex lock;
  uint32_t address[kSearchMaxAddresses];  // guarded by lock
  unsigned count = 0;                     // guarded by lock
};
LocalAddresses g_local;

// The sockets of one search, in the order of the address table; closed when it goes.
struct SocketTable {
  int fd[kSearchMaxAddresses];
  uint32_t address[kSearchMaxAddresses];  // the address each socket is bound to, network order
  unsigned count = 0;
  SocketTable() = default;
  SocketTable(const SocketTable&) = delete;
  SocketTable& operator=(const SocketTable&) = delete;
  ~SocketTable() {
    for (unsigned i = 0; i < count; ++i) close(fd[i]);
  }
};

// GetTickCount: milliseconds, 32 bits, compared by unsigned difference.
uint32_t TickMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

bool IsServer2003Class() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  return GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT &&
         info.dwMajorVersion == 5 && info.dwMinorVersion == 2;
}

void AddAddressLocked(uint32_t address) {
  if (g_local.count < kSearchMaxAddresses) g_local.address[g_local.count++] = address;
}

// The adapter list: every IPv4 address of every adapter, loopback adapters left out as the
// adapter list of Windows leaves them out.
void ReadAdapterAddressesLocked() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if (a->ifa_flags & IFF_LOOPBACK) continue;
    AddAddressLocked(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
}

// The addresses of the host's own name, in the order the resolver gives them.
void ReadHostNameAddressesLocked() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next)
    AddAddressLocked(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(list);
}

// Refills the table and copies it out; the number of addresses.
unsigned FillAddressTable(uint32_t out[kSearchMaxAddresses]) {
  std::lock_guard<std::mutex> guard(g_local.lock);
  g_local.count = 0;
  if (IsServer2003Class()) {
    ReadAdapterAddressesLocked();
  } else {
    ReadHostNameAddressesLocked();
  }
  std::memcpy(out, g_local.address, g_local.count * sizeof out[0]);
  return g_local.count;
}

// One socket per address; an address that cannot be bound is skipped. kSearchDone or
// kSearchNetworkFailed.
int OpenSockets(const uint32_t* addresses, unsigned count, SocketTable* table) {
  for (unsigned i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return kSearchNetworkFailed;
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
      close(fd);
      return kSearchNetworkFailed;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = addresses[i];
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      continue;
    }
    table->fd[table->count] = fd;
    table->address[table->count] = addresses[i];
    ++table->count;
  }
  return kSearchDone;
}

void SendRequest(const SocketTable& sockets, const uint8_t* request, size_t length) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSearchUdpPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // A failed send only means fewer replies in this cycle.
  for (unsigned i = 0; i < sockets.count; ++i)
    sendto(sockets.fd[i], request, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

constexpr int kWindowOver = -1;
constexpr int kPollFailed = -2;

// Waits until a socket is readable or the reply window that opened at `windowStart` has been
// open for more than 1000 ms; the index of the first readable socket in table order, kWindowOver
// or kPollFailed. The wait ends as soon as a datagram arrives, so no sleep steps are needed.
int WaitReadable(const SocketTable& sockets, uint32_t windowStart) {
  pollfd fds[kSearchMaxAddresses];
  for (unsigned i = 0; i < sockets.count; ++i) fds[i] = pollfd{sockets.fd[i], POLLIN, 0};
  for (;;) {
    uint32_t elapsed = TickMs() - windowStart;
    int timeout = elapsed > kSearchReplyWindowMs ? 0 : int(kSearchReplyWindowMs + 1 - elapsed);
    int ready = poll(fds, sockets.count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kPollFailed;
    }
    for (unsigned i = 0; ready > 0 && i < sockets.count; ++i) {
      if (fds[i].revents & (POLLIN | POLLERR)) return int(i);
    }
    if (TickMs() - windowStart > kSearchReplyWindowMs) return kWindowOver;
  }
}

bool AlreadyFound(const DS_INFO_EX* found, size_t count, const DS_INFO_EX& record) {
  for (size_t i = 0; i < count; ++i) {
    if (SameDevice(found[i], record)) return true;
  }
  return false;
}

}  // namespace

bool search_init() {
  model_load();
  return true;
}

int search_devices(SearchCallback on_found, void* context) {
  std::lock_guard<std::mutex> searching(g_searchLock);
  uint32_t addresses[kSearchMaxAddresses];
  unsigned addressCount = FillAddressTable(addresses);
  if (addressCount == 0) return kSearchNetworkFailed;
  SocketTable sockets;
  if (OpenSockets(addresses, addressCount, &sockets) != kSearchDone) return kSearchNetworkFailed;

  std::unique_ptr<DS_INFO_EX[]> found(new (std::nothrow) DS_INFO_EX[kSearchMaxDevices]);
  if (!found) return kSearchFailed;
  size_t foundCount = 0;
  unsigned counter = 0;
  uint8_t request[kRequestMaxBytes];
  uint8_t datagram[kReplyBufferBytes];

  for (;;) {
    SendRequest(sockets, request, BuildRequest(found.get(), foundCount, request));
    bool newDevice = false;
    uint32_t windowStart = TickMs();
    for (;;) {
      int index = WaitReadable(sockets, windowStart);
      if (index == kPollFailed) return kSearchNetworkFailed;
      if (index == kWindowOver) break;
      ssize_t got = recv(sockets.fd[index], datagram, sizeof datagram, MSG_DONTWAIT);
      if (got < 0) {
        // A port-unreachable answer to an earlier send arrives as ECONNREFUSED on Linux.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED ||
            errno == EMSGSIZE)
          continue;
        return kSearchNetworkFailed;
      }
      DS_INFO_EX record;
      if (ParseReply(datagram, size_t(got), sockets.address[index], &record) != kReplyAccepted) {
        // The window keeps running: a stream of bad replies cannot hold the cycle open.
        if (TickMs() - windowStart > kSearchReplyWindowMs) break;
        continue;
      }
      windowStart = TickMs();
      if (AlreadyFound(found.get(), foundCount, record)) continue;
      if (on_found(&record, context) == 0) return kSearchStopped;
      found[foundCount++] = record;
      newDevice = true;
      if (foundCount == kSearchMaxDevices) return kSearchDone;
    }
    if (on_found(nullptr, context) == 0) return kSearchStopped;
    counter = newDevice ? 1 : counter + 1;
    if (counter >= kSearchCycleLimit) return kSearchDone;
  }
}
