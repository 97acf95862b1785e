// Search answers of the simulated devices.
//
// Thread: one answering thread, started after SimOpen and joined before SimClose. It owns the UDP
// socket bound to port 4800 on every address; it reads the configuration (fixed before it starts)
// and writes whole lines to the command log (stdio locks the stream per call). Nothing else is
// shared with the event thread.
//
// Every identity d (0 .. count-1) answers each request that does not list it: apid and hwid from
// the options, LAN MAC = --mac plus d, LAN address = the address of device d (modulo the number of
// devices), WAN address and second MAC from the options. Encoded here field by field, apart from
// the manager's decoder, so that a misreading shows up as a disagreement.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "tools/aerlosim/sim.h"

namespace aerlosim {

namespace {

constexpr uint16_t kSearchPort = 4800;

// Both descriptors are -1 whenever search is off or stopped. SearchStop writes to the eventfd in
// g_stopFd, which wakes the answering thread's poll so the thread can be joined.
int g_searchFd = -1;
int g_stopFd = -1;
std::thread g_thread;

// Stamps each line with the time since sim.start_us as seconds.milliseconds; for example us =
// 2345678 gives "2.345". It flushes after every line so a reader of the log sees it at once.
void SearchLog(Sim& sim, const std::string& text) {
  if (!sim.log) return;
  int64_t us = NowUs() - sim.start_us;
  std::fprintf(sim.log, "%lld.%03lld search %s\n", static_cast<long long>(us / 1000000),
               static_cast<long long>(us / 1000 % 1000), text.c_str());
  std::fflush(sim.log);
}

// Gives the dotted address and the host-order port as "address:port", for the log lines only.
std::string Endpoint(const sockaddr_in& sin) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(sin.sin_port));
}

// Appends the low `bytes` bytes, least significant first; for example 0x12345678 with 4 gives 78
// 56 34 12.
void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += char(uint8_t(value >> (8 * i)));
}

void PutBytes(std::string& out, const void* bytes, size_t n) {
  out.append(static_cast<const char*>(bytes), n);
}

// The identity's 12 bytes as a request lists them: apid, hwid, LAN MAC.
std::string IdentityKey(const Sim& sim, unsigned d) {
  std::string key;
  PutLe(key, sim.config.search.apid, 4);
  PutLe(key, sim.config.search.hwid, 2);
  // The key must equal a request entry byte for byte, so apid and hwid are little-endian here, in
  // the same order as in the reply.
  uint8_t mac[6];
  DeviceMac(sim, d, mac);
  PutBytes(key, mac, 6);
  return key;
}

// Layout: 0x81, status, big-endian length, big-endian sequence, apid LE (bytes 8..11), hwid LE
// (12..13), then the form's fields. Long: 14 + 6 + 4 + 6 + 4 + 6 = 40 bytes. Short: 14 + 6 + 4 =
// 24 bytes.
std::string EncodeReply(const Sim& sim, unsigned d) {
  const SearchConfig& s = sim.config.search;
  uint8_t mac[6];
  DeviceMac(sim, d, mac);
  in_addr lan{};
  // Identities beyond the address list wrap around; with 2 addresses, identity 3 uses address 1.
  inet_pton(AF_INET, sim.config.addresses[d % sim.config.addresses.size()].c_str(), &lan);
  bool longForm = s.form != SearchReply::kShort;
  uint16_t length = longForm ? 40 : 24;
  // The length32 fault changes only the header field, so the datagram's real size (40 or 24)
  // disagrees with it.
  if (s.fault == SearchFault::kLength32) length = 32;
  std::string r;
  r += char(0x81);
  r += char(s.fault == SearchFault::kStatus ? 6 : 0);
  r += char(length >> 8);
  r += char(length & 0xFF);
  // The sequence is written most significant byte first, unlike apid and hwid.
  uint32_t sequence = s.fault == SearchFault::kSequence ? 1 : 0;
  for (int i = 3; i >= 0; --i) r += char(uint8_t(sequence >> (8 * i)));
  PutLe(r, s.apid, 4);
  PutLe(r, s.hwid, 2);
  if (longForm) {
    r.append(6, '\0');                    // bytes 14..19: not used by the host
    PutBytes(r, &lan.s_addr, 4);          // s_addr holds the octets in order
    PutBytes(r, mac, 6);
    PutBytes(r, &s.wan, 4);
    PutBytes(r, s.mac2, 6);
  } else {
    PutBytes(r, mac, 6);
    PutBytes(r, &lan.s_addr, 4);
  }
  // The padded form keeps the length field at 40 and adds 60 bytes of 0xEE.
  if (s.form == SearchReply::kPadded) r.append(100 - r.size(), char(0xEE));
  // Truncation leaves 30 or 14 bytes while the header still claims 40 or 24.
  if (s.fault == SearchFault::kTruncated) r.resize(r.size() - 10);
  return r;
}

void Answer(Sim& sim, const uint8_t* request, size_t size, const sockaddr_in& from) {
  // Request: opcode 1, status, length (BE), sequence, then 12-byte entries.
  if (size < 8 || request[0] != 0x01) {
    SearchLog(sim, "ignored from=" + Endpoint(from) + " bytes=" + std::to_string(size));
    return;
  }
  // Only whole 12-byte entries count, and the request's own length field is not read; 35 bytes
  // give 2 entries with 3 bytes left over.
  size_t entries = (size - 8) / 12;
  std::vector<std::string> listed;
  for (size_t i = 0; i < entries; ++i)
    listed.emplace_back(reinterpret_cast<const char*>(request + 8 + 12 * i), 12);
  // A count of 0 means one identity per configured address.
  unsigned count = sim.config.search.count != 0 ? sim.config.search.count
                                                : unsigned(sim.config.addresses.size());
  unsigned answered = 0;
  for (unsigned d = 0; d < count; ++d) {
    std::string key = IdentityKey(sim, d);
    bool known = false;
    // Each identity is compared against every listed entry. An identity found in the list sends
    // nothing and is not counted.
    for (const std::string& l : listed) known = known || l == key;
    if (known) continue;
    std::string reply = EncodeReply(sim, d);
    for (unsigned k = 0; k < sim.config.search.repeat; ++k)
      sendto(g_searchFd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
             sizeof from);
    // This counts identities, not datagrams, so --reply-repeat does not change it.
    ++answered;
  }
  SearchLog(sim, "request from=" + Endpoint(from) + " bytes=" + std::to_string(size) +
                     " entries=" + std::to_string(entries) + " answered=" +
                     std::to_string(answered));
}

void AnswerLoop(Sim& sim) {
  // 65536 bytes holds the largest UDP payload, so no request is cut short.
  std::vector<uint8_t> buffer(65536);
  pollfd fds[2] = {{g_searchFd, POLLIN, 0}, {g_stopFd, POLLIN, 0}};
  for (;;) {
    // The wait has no timeout. EINTR is retried; any other error logs the reason and ends the
    // thread.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      SearchLog(sim, std::string("stopped poll=") + std::strerror(errno));
      return;
    }
    // The stop event wins even when a request is also waiting.
    if (fds[1].revents) return;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // Reading without blocking means a readiness report with no datagram behind it cannot hold the
    // thread past a stop. One datagram is read per wakeup.
    ssize_t got = recvfrom(g_searchFd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got >= 0) Answer(sim, buffer.data(), size_t(got), from);
  }
}

}  // namespace

// Numeric options write straight into config. The text fields only take effect in
// FinishSearchOptions, which must run after parsing.
void AddSearchOptions(CLI::App& app, SearchConfig& config, SearchOptionText* text) {
  app.add_flag("--search", config.enabled, "Answer device searches on UDP port 4800");
  app.add_option("--apid", config.apid, "Search answers: device family id")
      ->capture_default_str();
  app.add_option("--hwid", config.hwid, "Search answers: hardware (model) id")
      ->capture_default_str();
  app.add_option("--reply", text->reply, "Search answers: long, short, or padded (long in 100 B)")
      ->check(CLI::IsMember({"long", "short", "padded"}))->capture_default_str();
  app.add_option("--wan", text->wan, "Search answers: WAN address of the long form (default none)")
      ->check(CLI::ValidIPV4);
  app.add_option("--mac2", text->mac2, "Search answers: second MAC of the long form");
  app.add_option("--search-count", config.count,
                 "Search answers: identities that answer (MAC plus d); default one per device");
  app.add_option("--reply-repeat", config.repeat, "Search answers: send each reply N times")
      ->check(CLI::Range(1, 1000000))->capture_default_str();
  app.add_option("--bad-reply", text->fault,
                 "Search answers: none, status (6), sequence (1), length32, truncated")
      ->check(CLI::IsMember({"none", "status", "sequence", "length32", "truncated"}))
      ->capture_default_str();
}

int FinishSearchOptions(const SearchOptionText& text, SearchConfig* config) {
  if (!text.mac2.empty()) {
    unsigned b[6];
    char end;
    // The trailing %c makes trailing characters give 7 conversions, so anything other than exactly
    // 6 is rejected.
    if (std::sscanf(text.mac2.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5], &end) != 6) {
      std::fprintf(stderr, "aerlosim: --mac2: expected XX:XX:XX:XX:XX:XX\n");
      return -1;
    }
    for (int i = 0; i < 6; ++i) config->mac2[i] = uint8_t(b[i]);
  }
  // The address was already checked by ValidIPV4. It is stored in network order, as EncodeReply
  // copies it.
  if (!text.wan.empty()) inet_pton(AF_INET, text.wan.c_str(), &config->wan);
  config->form = text.reply == "short"    ? SearchReply::kShort
                 : text.reply == "padded" ? SearchReply::kPadded
                                          : SearchReply::kLong;
  const std::pair<const char*, SearchFault> faults[] = {{"none", SearchFault::kNone},
      {"status", SearchFault::kStatus}, {"sequence", SearchFault::kSequence},
      {"length32", SearchFault::kLength32}, {"truncated", SearchFault::kTruncated}};
  // A name with no match leaves config->fault as it was.
  for (const auto& [name, value] : faults) {
    if (text.fault == name) config->fault = value;
  }
  return 0;
}

int SearchOpen(Sim& sim) {
  // When search is off, both descriptors stay -1, so SearchStart starts no thread and SearchStop
  // closes nothing.
  if (!sim.config.search.enabled) return 0;
  g_searchFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  g_stopFd = eventfd(0, EFD_CLOEXEC);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kSearchPort);
  int one = 1;
  if (g_searchFd < 0 || g_stopFd < 0 ||
      setsockopt(g_searchFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(g_searchFd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    std::fprintf(stderr, "aerlosim: search port %u: %s\n", kSearchPort, std::strerror(errno));
    // No thread exists yet, so SearchStop only closes whichever descriptors opened and resets both
    // to -1.
    SearchStop();
    return -1;
  }
  return 0;
}

void SearchStart(Sim& sim) {
  if (g_searchFd >= 0) g_thread = std::thread(AnswerLoop, std::ref(sim));
}

void SearchStop() {
  if (g_thread.joinable()) {
    uint64_t one = 1;
    // Aborts rather than joining, because without the wakeup the join would wait forever in poll.
    if (write(g_stopFd, &one, sizeof one) != ssize_t(sizeof one)) std::abort();
    g_thread.join();
  }
  if (g_searchFd >= 0) close(g_searchFd);
  if (g_stopFd >= 0) close(g_stopFd);
  // Resetting both to -1 makes a second call close nothing.
  g_searchFd = g_stopFd = -1;
}

}  // namespace aerlosim
