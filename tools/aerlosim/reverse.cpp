// Reverse Pipelink, the device's side: instead of listening, every serial port connects in to the
// host's reverse data and command ports, sends its 16-byte greeting first on each connection and
// then serves the connection like an accepted one. When the host closes a connection (the end of
// a session, or a refused greeting) the port connects in again after a pause.
//
// The greeting is one AES-128 block under the device key, with the devices' row-by-row state
// layout: the block and the key are transposed as 4 x 4 byte matrices around a standard AES-128
// encryption. This is the simulator's own code path; it shares nothing with the host's.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "tools/aerlosim/sim.h"

namespace aerlosim {

namespace {

constexpr int kConnectWaitMs = 1000;
constexpr int64_t kReconnectUs = 200000;
constexpr size_t kShortGreeting = 7;

void Transpose(const uint8_t in[16], uint8_t out[16]) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[4 * c + r] = in[4 * r + c];
}

}  // namespace

const uint8_t kReverseDefaultKey[16] = {'A', 'e', 'r', 'l', 'o', 'R', 'e', 'v',
                                        'e', 'r', 's', 'e', 'P', 'i', 'p', 'e'};

bool EncipherGreeting(const uint8_t key[16], const uint8_t plain[16], uint8_t out[16]) {
  uint8_t k[16], in[16], enc[32];
  Transpose(key, k);
  Transpose(plain, in);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, enc, &n, in, 16) == 1 &&
            EVP_EncryptFinal_ex(ctx, enc + n, &tail) == 1 && n + tail == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) Transpose(enc, out);
  return ok;
}

const char* ReverseFaultName(ReverseFault fault) {
  switch (fault) {
    case ReverseFault::kNone: return "none";
    case ReverseFault::kBadGreeting: return "bad-greeting";
    case ReverseFault::kMacsUnset: return "ff-macs";
    case ReverseFault::kShortGreeting: return "short-greeting";
    case ReverseFault::kSilent: return "silent";
  }
  return "?";
}

bool ParseReverseFault(const std::string& text, ReverseFault* fault) {
  for (ReverseFault f : {ReverseFault::kNone, ReverseFault::kBadGreeting, ReverseFault::kMacsUnset,
                         ReverseFault::kShortGreeting, ReverseFault::kSilent}) {
    if (text == ReverseFaultName(f)) {
      *fault = f;
      return true;
    }
  }
  return false;
}

int ParseReverseOptions(const std::string& target, const std::string& key, const std::string& fault,
                        ReverseConfig* config) {
  std::memcpy(config->key, kReverseDefaultKey, sizeof config->key);
  if (!ParseReverseFault(fault, &config->fault)) {
    std::fprintf(stderr, "aerlosim: --reverse-fault: none, bad-greeting, ff-macs, short-greeting "
                         "or silent\n");
    return -1;
  }
  if (target.empty()) {
    if (!key.empty() || config->fault != ReverseFault::kNone) {
      std::fprintf(stderr, "aerlosim: --reverse-key and --reverse-fault need --reverse\n");
      return -1;
    }
    return 0;
  }
  size_t second = target.rfind(':');
  size_t first = second == std::string::npos || second == 0 ? std::string::npos
                                                            : target.rfind(':', second - 1);
  uint64_t data = 0, cmd = 0;
  if (first == std::string::npos || first == 0 ||
      !ParseNumber(target.substr(first + 1, second - first - 1), &data) ||
      !ParseNumber(target.substr(second + 1), &cmd) || data == 0 || data > 65535 || cmd == 0 ||
      cmd > 65535) {
    std::fprintf(stderr, "aerlosim: --reverse: expected HOST:DATAPORT:CMDPORT\n");
    return -1;
  }
  config->host = target.substr(0, first);
  config->data_port = uint16_t(data);
  config->cmd_port = uint16_t(cmd);
  if (!key.empty()) {
    bool ok = key.size() == 32;
    for (size_t i = 0; ok && i < 16; ++i) {
      unsigned byte = 0;
      ok = std::sscanf(key.c_str() + 2 * i, "%2x", &byte) == 1 &&
           std::isxdigit(static_cast<unsigned char>(key[2 * i])) &&
           std::isxdigit(static_cast<unsigned char>(key[2 * i + 1]));
      config->key[i] = uint8_t(byte);
    }
    if (!ok) {
      std::fprintf(stderr, "aerlosim: --reverse-key: expected 32 hexadecimal digits\n");
      return -1;
    }
  }
  return 0;
}

namespace {

// The greeting bytes that the port's fault asks for.
std::string Greeting(const Sim& sim, const SimPort& port) {
  const ReverseConfig& rc = sim.config.reverse;
  uint8_t plain[16];
  std::memset(plain, 0xFF, sizeof plain);
  plain[0] = uint8_t(port.index % sim.config.ports);
  uint8_t mac[6];
  DeviceMac(sim, port.index / sim.config.ports, mac);
  if (port.reverse_fault != ReverseFault::kMacsUnset) std::memcpy(plain + 1, mac, 6);
  plain[13] = plain[14] = plain[15] = 0;
  switch (port.reverse_fault) {
    case ReverseFault::kSilent: return "";
    case ReverseFault::kBadGreeting: return std::string(reinterpret_cast<char*>(plain), 16);
    default: break;
  }
  uint8_t block[16];
  if (!EncipherGreeting(rc.key, plain, block)) return "";
  std::string bytes(reinterpret_cast<char*>(block), 16);
  if (port.reverse_fault == ReverseFault::kShortGreeting) bytes.resize(kShortGreeting);
  return bytes;
}

// A blocking-bounded connect: the host is expected to be near (tests, a LAN).
int ConnectTo(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0;
  if (ok && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    ok = errno == EINPROGRESS;
    pollfd wait{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ok && poll(&wait, 1, kConnectWaitMs) == 1 &&
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  freeaddrinfo(res);
  if (!ok && fd >= 0) close(fd);
  return ok ? fd : -1;
}

void ConnectChannel(Sim& sim, SimPort& port, bool data) {
  const ReverseConfig& rc = sim.config.reverse;
  const char* name = data ? "data" : "cmd";
  if ((data ? port.data_fd : port.cmd_fd) >= 0) return;
  int fd = ConnectTo(rc.host, data ? rc.data_port : rc.cmd_port);
  if (fd < 0) {
    LogLine(sim, port, std::string("reverse-connect-failed channel=") + name);
    ScheduleTimer(sim, port, data ? kTimerReverseData : kTimerReverseCmd,
                  NowUs() + kReconnectUs);
    return;
  }
  std::string greeting = Greeting(sim, port);
  // A fresh connection's send buffer takes 16 bytes whole.
  if (!greeting.empty() && send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) !=
                               ssize_t(greeting.size())) {
    close(fd);
    ScheduleTimer(sim, port, data ? kTimerReverseData : kTimerReverseCmd,
                  NowUs() + kReconnectUs);
    return;
  }
  ++port.counters.reverse_connects;
  LogLine(sim, port, std::string("reverse-greeting channel=") + name +
                         " fault=" + ReverseFaultName(port.reverse_fault));
  if (data) DataAdopt(sim, port, fd);
  else CmdAdopt(sim, port, fd);
}

// `reverse P again`: the port connects in anew on both channels, as a device does that lost track
// of its connections, while the old ones stay open on its side: the host is to close them.
void LeaveBehind(Sim& sim, SimPort& port) {
  for (int* fd : {&port.data_fd, &port.cmd_fd}) {
    if (*fd < 0) continue;
    if (fd == &port.data_fd) TlsDetach(port);
    epoll_ctl(sim.epoll_fd, EPOLL_CTL_DEL, *fd, nullptr);
    port.reverse_stale.push_back(*fd);
    *fd = -1;
  }
  port.data_readable = port.data_writable = port.cmd_writable = false;
  LogLine(sim, port, "reverse-again");
  ConnectChannel(sim, port, true);
  ConnectChannel(sim, port, false);
}

// Counts and closes the left-behind connections that the host has closed.
void CheckStale(SimPort& port) {
  std::erase_if(port.reverse_stale, [&port](int fd) {
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return false;
    close(fd);
    ++port.reverse_stale_closed;
    return true;
  });
}

}  // namespace

void ReverseStart(Sim& sim, SimPort& port) {
  port.reverse_fault = sim.config.reverse.fault;
  // The ready line names where the port connects to.
  const ReverseConfig& rc = sim.config.reverse;
  port.data_bound = rc.host + ":" + std::to_string(rc.data_port);
  port.cmd_bound = rc.host + ":" + std::to_string(rc.cmd_port);
  ScheduleTimer(sim, port, kTimerReverseData, NowUs());
  ScheduleTimer(sim, port, kTimerReverseCmd, NowUs());
}

void ReverseTimer(Sim& sim, SimPort& port, TimerKind kind) {
  ConnectChannel(sim, port, kind == kTimerReverseData);
}

std::string ReverseCommand(Sim& sim, SimPort& port, const std::vector<std::string>& args) {
  if (sim.config.reverse.host.empty()) return "error reverse: the simulator was not started with --reverse";
  if (args.size() == 1 && args[0] == "again") {
    LeaveBehind(sim, port);
  } else if (args.size() == 2 && args[0] == "fault") {
    if (!ParseReverseFault(args[1], &port.reverse_fault))
      return "error reverse: fault none, bad-greeting, ff-macs, short-greeting or silent";
  } else if (!args.empty()) {
    return "error reverse: expected nothing, again or fault NAME";
  }
  CheckStale(port);
  return "ok port=" + std::to_string(port.index) + " connects=" +
         std::to_string(port.counters.reverse_connects) + " fault=" +
         ReverseFaultName(port.reverse_fault) + " data=" + (port.data_fd >= 0 ? "up" : "down") +
         " cmd=" + (port.cmd_fd >= 0 ? "up" : "down") + " stale=" +
         std::to_string(port.reverse_stale.size()) + " stale-closed=" +
         std::to_string(port.reverse_stale_closed);
}

void ReverseClosed(Sim& sim, SimPort& port, bool data) {
  if (sim.config.reverse.host.empty() || sim.quit) return;
  ScheduleTimer(sim, port, data ? kTimerReverseData : kTimerReverseCmd, NowUs() + kReconnectUs);
}

}  // namespace aerlosim
