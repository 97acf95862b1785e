#include "tests/service/fake_device.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace aer::svc::test {

namespace {

// Binding without a port lets the kernel pick a free loopback port; getsockname reads the chosen
// number back into *port.
int Listen(uint16_t* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(s, 16);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return s;
}

// Milliseconds on the steady clock, so the ReadBytes and WaitFor deadlines are immune to
// wall-clock changes.
uint64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The same port on ::1 as well, so that a device reached by the name "localhost" answers whichever
// family the name resolves to first; -1 when that port is taken there.
int ListenIpv6Loopback(uint16_t port) {
  int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // V6ONLY keeps this socket off the IPv4 side, where Listen already holds the same port number.
  setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0) {
    close(s);
    return -1;
  }
  return s;
}

}  // namespace

FakeDevice::FakeDevice(bool acceptCommand) {
  dataListener_ = Listen(&dataPort_);
  commandListener_ = Listen(&commandPort_);
  dataListener6_ = ListenIpv6Loopback(dataPort_);
  commandListener6_ = ListenIpv6Loopback(commandPort_);
  // The ports stay reported but refuse connections; poll ignores the -1 slots left in Loop's
  // table.
  if (!acceptCommand) {
    if (commandListener6_ >= 0) close(commandListener6_);
    commandListener6_ = -1;
    close(commandListener_);
    commandListener_ = -1;
  }
  // The pipe must exist before the thread starts, since Loop polls its read end from the first
  // pass.
  pipe(wake_);
  thread_ = std::thread([this] { Loop(); });
}

FakeDevice::~FakeDevice() {
  // A byte on the pipe ends Loop. Joining before closing keeps the thread from polling closed
  // descriptors.
  write(wake_[1], "x", 1);
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  for (int s : {dataListener_, commandListener_, dataListener6_, commandListener6_})
    if (s >= 0) close(s);
}

// Echoes every connection until the peer closes it; counts accepts and ends per channel.
void FakeDevice::Loop() {
  struct Client {
    int s;
    bool data;
  };
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> waits;
    // Slots 0 to 4 are fixed: the pipe, then the four listeners. The clients follow from
    // kFirstClient, in the order of clients.
    waits.push_back({wake_[0], POLLIN, 0});
    waits.push_back({dataListener_, POLLIN, 0});
    waits.push_back({commandListener_, POLLIN, 0});
    waits.push_back({dataListener6_, POLLIN, 0});
    waits.push_back({commandListener6_, POLLIN, 0});
    constexpr size_t kFirstClient = 5;
    for (const Client& c : clients) waits.push_back({c.s, POLLIN, 0});
    // A time-out or an interrupted poll just rebuilds the table and polls again.
    if (poll(waits.data(), waits.size(), 1000) < 0) continue;
    if (waits[0].revents != 0) break;
    for (size_t i = 1; i < kFirstClient; ++i) {
      if ((waits[i].revents & POLLIN) == 0) continue;
      int s = accept4(waits[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) continue;
      // Slots 1 and 3 are the IPv4 and IPv6 data listeners; 2 and 4 are command.
      const bool data = i == 1 || i == 3;
      clients.push_back({s, data});
      (data ? dataAccepted_ : commandAccepted_)++;
    }
    std::vector<Client> alive;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client c = clients[i];
      // Clients accepted in this pass have no slot yet, so they are kept unread until the next
      // poll.
      if (i + kFirstClient < waits.size() && waits[i + kFirstClient].revents != 0) {
        char buffer[4096];
        ssize_t n = recv(c.s, buffer, sizeof buffer, 0);
        // End of stream or an error drops the client and counts an end for its channel.
        if (n <= 0) {
          close(c.s);
          (c.data ? dataEnded_ : commandEnded_)++;
          continue;
        }
        SendAll(c.s, std::string(buffer, static_cast<size_t>(n)));
      }
      alive.push_back(c);
    }
    clients = alive;
  }
  for (const Client& c : clients) close(c.s);
}

int ConnectLocal(uint32_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void SendPreamble(int s, uint32_t channel, uint32_t comNumber) {
  // The four tag bytes, then channel and COM number as 32-bit little-endian. For example, channel
  // 1 and COM 5 give 01 00 00 00 05 00 00 00.
  unsigned char preamble[12] = {'T', 'A', 'V', 'O'};
  for (int i = 0; i < 4; ++i) {
    preamble[4 + i] = static_cast<unsigned char>(channel >> (8 * i));
    preamble[8 + i] = static_cast<unsigned char>(comNumber >> (8 * i));
  }
  SendAll(s, std::string(reinterpret_cast<char*>(preamble), sizeof preamble));
}

std::string ReadBytes(int s, size_t size, int timeoutMs) {
  std::string got;
  const uint64_t deadline = Now() + static_cast<uint64_t>(timeoutMs);
  while (got.size() < size) {
    uint64_t now = Now();
    if (now >= deadline) break;
    pollfd wait{s, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(deadline - now)) <= 0) continue;
    char buffer[65536];
    // Capping recv at what is still missing leaves any later bytes queued for the next read.
    size_t want = size - got.size() < sizeof buffer ? size - got.size() : sizeof buffer;
    ssize_t n = recv(s, buffer, want, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

bool ClosedWithoutData(int s, int timeoutMs) {
  pollfd wait{s, POLLIN, 0};
  // A time-out or an arriving byte gives false; a reset counts as a close, like end of stream.
  if (poll(&wait, 1, timeoutMs) <= 0) return false;
  char byte;
  ssize_t n = recv(s, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool SilentFor(int s, int ms) {
  pollfd wait{s, POLLIN, 0};
  return poll(&wait, 1, ms) == 0;
}

void SendAll(int s, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer give an error return, not SIGPIPE. A partial send loops on,
    // and any error other than EINTR stops quietly.
    ssize_t n = send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  const uint64_t deadline = Now() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    // The condition is checked before the deadline, so even a zero time-out evaluates it once.
    if (condition()) return true;
    if (Now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace aer::svc::test
