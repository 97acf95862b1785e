// The control interface: one command per line, one reply line per command, starting with "ok"
// or "error". Served on the unix socket of --control (any number of clients) and on stdin when
// it is a terminal. The command list is in controlhelp.h and in `aerlosim --help`.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/aerlosim/controlhelp.h"
#include "tools/aerlosim/redhelp.h"
#include "tools/aerlosim/sim.h"
#include "tools/aerlosim/wire.h"

namespace aerlosim {

namespace {

// A partial line longer than this is thrown away with an error reply.
constexpr size_t kMaxLine = 65536;

using Words = std::vector<std::string>;

}  // namespace

// strtoull with base 0 accepts decimal, 0x hex and leading-0 octal, so "010" is 8. The whole text
// must be used, out-of-range values fail through errno, and a leading '-' is rejected because
// strtoull would negate rather than fail.
bool ParseNumber(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *out = v;
  return true;
}

// "all", "none" or a comma list of request codes ("0x2C,0x10").
bool ParseCodes(const std::string& text, std::bitset<256>* codes) {
  if (text == "all") {
    codes->set();
    return true;
  }
  codes->reset();
  if (text == "none") return true;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    uint64_t v;
    if (!ParseNumber(item, &v) || v > 0xFF) return false;
    codes->set(size_t(v));
  }
  return true;
}

namespace {

bool ParseHex(const std::string& text, std::string* out) {
  // Each byte takes two digits, so "0d0a" gives 0x0D, 0x0A and an odd length fails. The isxdigit
  // test on the first digit rejects pairs that strtol would still accept, such as "+f" or " f".
  if (text.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out->push_back(char(v));
  }
  return true;
}

bool ParseOnOff(const std::string& text, bool* out) {
  if (text == "on" || text == "1") *out = true;
  else if (text == "off" || text == "0") *out = false;
  else return false;
  return true;
}

// The reply is one line of key=value fields with the line settings appended.
std::string Status(Sim& sim, SimPort& p) {
  const Counters& c = p.counters;
  char text[1024];
  std::snprintf(
      text, sizeof text,
      "ok port=%u mode=%s data=%s cmd=%s cts=%u dsr=%u ri=%u dcd=%u hold=0x%02X outq=%zu inq=%zu "
      "data_in=%llu data_out=%llu cmd_in=%llu requests=%llu line_out=%llu line_in=%llu "
      "sink_bytes=%llu sink_crc=0x%08X alive_sent=%llu alive_answered=%llu alive_missed=%llu "
      "data_conns=%llu cmd_conns=%llu ",
      p.index, ModeName(sim.config.mode), p.data_fd >= 0 ? "up" : "down",
      p.cmd_fd >= 0 ? "up" : "down", !!(p.modem & kModemCts), !!(p.modem & kModemDsr),
      !!(p.modem & kModemRi), !!(p.modem & kModemDcd), HoldReasons(p), p.outq.Size(), p.inq.Size(),
      (unsigned long long)c.data_in, (unsigned long long)c.data_out,
      (unsigned long long)c.cmd_in, (unsigned long long)c.requests,
      (unsigned long long)c.line_out, (unsigned long long)c.line_in,
      (unsigned long long)c.sink_bytes, c.sink_crc, (unsigned long long)c.alive_sent,
      (unsigned long long)c.alive_answered, (unsigned long long)c.alive_missed,
      (unsigned long long)c.data_conns, (unsigned long long)c.cmd_conns);
  return text + DescribeLine(p.line);
}

// All arguments are checked before anything changes, so one bad LINE=VALUE leaves the modem as it
// was. A report and a settings change follow only when the resulting bits differ.
std::string SetModem(Sim& sim, SimPort& p, const Words& args) {
  uint8_t modem = p.modem;
  for (const std::string& arg : args) {
    size_t eq = arg.find('=');
    bool on;
    if (eq == std::string::npos || !ParseOnOff(arg.substr(eq + 1), &on)) {
      return "error modem: expected LINE=0|1, got " + arg;
    }
    std::string name = arg.substr(0, eq);
    uint8_t bit = name == "cts" ? kModemCts : name == "dsr" ? kModemDsr : name == "dcd" ? kModemDcd
                : name == "ri" ? kModemRi : 0;
    if (!bit) return "error modem: unknown line " + name;
    modem = on ? uint8_t(modem | bit) : uint8_t(modem & ~bit);
  }
  if (modem != p.modem) {
    p.modem = modem;
    SendStatusReport(sim, p, 0);
    LineSettingsChanged(sim, p);
  }
  return "ok";
}

// The kinds are ORed into one line byte, so "parity break" sends 0x11 in a single report.
std::string InjectErrors(Sim& sim, SimPort& p, const Words& args) {
  uint8_t line = 0;
  for (const std::string& arg : args) {
    uint8_t bit = arg == "parity" ? 0x01 : arg == "framing" ? 0x02 : arg == "overrun" ? 0x04
                : arg == "queue-overrun" ? 0x08 : arg == "break" ? 0x10 : 0;
    if (!bit) return "error error: unknown kind " + arg;
    line |= bit;
  }
  if (!line) return "error error: name at least one of parity framing overrun queue-overrun break";
  if (p.cmd_fd < 0) return "error command channel is not connected";
  SendStatusReport(sim, p, line);
  return "ok";
}

// Arguments apply left to right: "none 0x2C=500" clears every delay and then sets one. A bad
// argument after good ones leaves the earlier ones applied.
std::string SetDelay(SimPort& p, const Words& args) {
  for (const std::string& arg : args) {
    if (arg == "none") {
      std::fill(std::begin(p.faults.delay_ms), std::end(p.faults.delay_ms), 0u);
    } else if (!ParseDelay(arg, &p.faults)) {
      return "error delay: expected CODES=MS, got " + arg;
    }
  }
  return "ok";
}

// Without BYTES the connection is closed now. With BYTES the fault is stored for later connections
// and counts down on the current one only if it is connected.
std::string Drop(Sim& sim, SimPort& p, const Words& args) {
  if (args.empty() || args.size() > 2) return "error drop: expected data|cmd [BYTES]";
  uint64_t after = 0;
  if (args.size() == 2 && (!ParseNumber(args[1], &after) || after == 0)) {
    return "error drop: BYTES must be a positive number";
  }
  if (args[0] == "data") {
    if (after) {
      p.faults.drop_data_after = after;
      p.data_drop_left = p.data_fd >= 0 ? after : 0;
    } else {
      DataClose(sim, p, "drop-command");
    }
  } else if (args[0] == "cmd") {
    if (after) {
      p.faults.drop_cmd_after = after;
      p.cmd_drop_left = p.cmd_fd >= 0 ? after : 0;
    } else {
      CmdClose(sim, p, "drop-command");
    }
  } else {
    return "error drop: expected data or cmd, got " + args[0];
  }
  return "ok";
}

// One command on one port.
std::string PortCommand(Sim& sim, SimPort& p, const std::string& verb, const Words& args) {
  if (verb == "status") return Status(sim, p);
  if (verb == "tls") return TlsCommand(sim, p, args);
  if (verb == "redundant") return RedCommand(sim, p, args);
  if (verb == "reverse") return ReverseCommand(sim, p, args);
  if (verb == "modem") return SetModem(sim, p, args);
  if (verb == "error") return InjectErrors(sim, p, args);
  if (verb == "delay") return SetDelay(p, args);
  if (verb == "drop") return Drop(sim, p, args);
  // `raw` sends the bytes to the host on the command channel unchanged. `input` puts them in the
  // input queue as if they came from the line, and only if all of them fit.
  if (verb == "input" || verb == "raw") {
    std::string bytes;
    if (args.size() != 1 || !ParseHex(args[0], &bytes)) return "error " + verb + ": expected HEX";
    if (verb == "raw") {
      if (p.cmd_fd < 0) return "error command channel is not connected";
      CmdSend(sim, p, bytes);
      return "ok";
    }
    if (p.inq.Free() < bytes.size()) return "error input: input queue full";
    p.inq.Push(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    p.counters.line_in += bytes.size();
    RequestService(sim, p);
    return "ok";
  }
  if (verb == "alive") {
    uint64_t ms = 0;
    // With no argument one check goes out now. A number sets the interval, and 0 stops the
    // periodic checks.
    if (args.size() > 1 || (args.size() == 1 && !ParseNumber(args[0], &ms))) {
      return "error alive: expected [INTERVAL_MS]";
    }
    if (args.empty()) {
      if (p.cmd_fd < 0) return "error command channel is not connected";
      SendAliveCheck(sim, p);
      return "ok value=" + std::to_string(p.alive_value);
    }
    p.alive_interval_ms = uint32_t(ms);
    if (ms && p.cmd_fd >= 0) ScheduleTimer(sim, p, kTimerAlive, NowUs() + int64_t(ms) * 1000);
    return "ok";
  }
  if (verb == "refuse" || verb == "mute") {
    std::bitset<256> codes;
    if (args.size() != 1 || !ParseCodes(args[0], &codes)) return "error " + verb + ": expected CODES";
    (verb == "refuse" ? p.faults.refuse : p.faults.mute) = codes;
    return "ok";
  }
  if (verb == "stall" || verb == "split") {
    bool on;
    if (args.size() != 1 || !ParseOnOff(args[0], &on)) return "error " + verb + ": expected on|off";
    (verb == "stall" ? p.faults.stall : p.faults.split) = on;
    // Turning stall off starts servicing again, and turning split off flushes the rest of the
    // command output at once through the split timer handler.
    if (verb == "stall" && !on) RequestService(sim, p);
    if (verb == "split" && !on) CmdTimer(sim, p, kTimerSplit);
    return "ok";
  }
  return "error " + verb + ": not a port command";
}

// Whatever cannot be sent yet stays in `out` until the next EPOLLOUT. Any other error closes the
// client's descriptor.
void Reply(Sim& sim, ControlClient& client) {
  while (!client.out.empty()) {
    ssize_t n = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      client.out.erase(0, size_t(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
    } else {
      CloseFd(sim, client.fd);
      return;
    }
  }
}

// Runs the complete lines of buf; returns the replies.
std::string RunLines(Sim& sim, std::string& buf) {
  std::string replies;
  size_t nl;
  while ((nl = buf.find('\n')) != std::string::npos) {
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    replies += ControlExecute(sim, line) + "\n";
  }
  if (buf.size() > kMaxLine) {
    buf.clear();
    replies += "error line too long\n";
  }
  return replies;
}

}  // namespace

// "0x2C,0x10=250" gives both codes a 250 ms delay. Delays above 3600000 ms are rejected.
bool ParseDelay(const std::string& text, Faults* faults) {
  size_t eq = text.find('=');
  uint64_t ms;
  std::bitset<256> codes;
  if (eq == std::string::npos || !ParseCodes(text.substr(0, eq), &codes) ||
      !ParseNumber(text.substr(eq + 1), &ms) || ms > 3600000) {
    return false;
  }
  for (size_t c = 0; c < 256; ++c) {
    if (codes[c]) faults->delay_ms[c] = uint32_t(ms);
  }
  return true;
}

std::string ControlExecute(Sim& sim, const std::string& line) {
  std::stringstream in(line);
  Words words;
  std::string w;
  while (in >> w) words.push_back(w);
  if (words.empty()) return "error empty command";
  const std::string& verb = words[0];
  if (verb == "help") return std::string("ok ") + kControlSummary + kRedundantSummary;
  if (verb == "quit") {
    sim.quit = true;
    return "ok";
  }
  if (verb == "ports") return "ok count=" + std::to_string(sim.ports.size());
  if (verb == "address") {
    uint64_t device;
    if (words.size() != 3 || !ParseNumber(words[1], &device) ||
        device >= sim.config.addresses.size())
      return "error address: expected a device number and an address";
    if (!sim.config.redundant.empty()) return "error address: not with --redundant";
    return MoveDevice(sim, unsigned(device), words[2]);
  }
  static const char* const kPortVerbs[] = {"status", "modem", "error", "input", "raw", "alive",
                                           "refuse", "mute", "delay", "drop", "stall", "split",
                                           "tls", "redundant", "reverse"};
  if (std::find(std::begin(kPortVerbs), std::end(kPortVerbs), verb) == std::end(kPortVerbs)) {
    return "error unknown command " + verb + " (try help)";
  }
  if (words.size() < 2) return "error " + verb + ": expected a port number (or all)";
  Words args(words.begin() + 2, words.end());
  // "all" applies the command to every port and stops at the first reply that is not ok, leaving
  // earlier ports changed. `status`, and `tls` or `redundant` without arguments, fall through to
  // the number check, which rejects "all".
  if (words[1] == "all" && verb != "status" && !((verb == "tls" || verb == "redundant") &&
                                                   args.empty())) {
    for (auto& port : sim.ports) {
      std::string reply = PortCommand(sim, *port, verb, args);
      if (reply.rfind("ok", 0) != 0) return reply;
    }
    return "ok";
  }
  uint64_t index;
  if (!ParseNumber(words[1], &index) || index >= sim.ports.size()) {
    return "error no port " + words[1];
  }
  return PortCommand(sim, *sim.ports[index], verb, args);
}

void ControlAccept(Sim& sim) {
  int fd = accept4(sim.control_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // The client is owned by sim.clients, and its tag points back to it so epoll events reach
  // ControlEvent.
  auto client = std::make_unique<ControlClient>();
  client->fd = fd;
  client->tag.client = client.get();
  AddFd(sim, fd, &client->tag, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  sim.clients.push_back(std::move(client));
}

void ControlEvent(Sim& sim, ControlClient& client, uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    char buf[4096];
    // The client is registered edge-triggered, so reading goes on until EAGAIN. The replies to
    // every complete line collect in `out`.
    while (client.fd >= 0) {
      ssize_t n = recv(client.fd, buf, sizeof buf, 0);
      if (n > 0) {
        client.in.append(buf, size_t(n));
        client.out += RunLines(sim, client.in);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        break;
      } else {
        Reply(sim, client);   // a client may send its last command and shut down its side
        CloseFd(sim, client.fd);
        return;
      }
    }
  }
  if (client.fd >= 0) Reply(sim, client);
}

void StdinEvent(Sim& sim) {
  char buf[4096];
  ssize_t n;
  while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) sim.stdin_buf.append(buf, size_t(n));
  // At end of input, stdin is removed from epoll so it no longer reports readiness. Lines already
  // read still run below.
  if (n == 0) {
    epoll_ctl(sim.epoll_fd, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
  }
  std::string replies = RunLines(sim, sim.stdin_buf);
  std::fputs(replies.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace aerlosim
