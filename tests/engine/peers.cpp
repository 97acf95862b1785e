/*
 * Provides loopback test peers: a FakeDevice that serves a data and a command listener, and a
 * Relay that stands between the engine and that device. FakeDevice runs one thread per listener,
 * each handling one connection at a time. The data thread records bytes, both in total and per
 * connection, and may echo them back. The command thread splits its stream into code-and-length
 * framed requests, records each one and sends a scripted answer. Relay starts a session thread for
 * each accepted connection: it reads a fixed-length preamble, picks the channel from its fifth
 * byte, connects to the matching device port and forwards bytes both ways. In each class one mutex
 * guards the recorded state and a condition variable wakes waiters on every change; destructors
 * set a stop flag that the 50 ms polls check, then join the threads.
 */
#include "tests/engine/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace enginetest {

using namespace std::chrono;

// Binding port 0 lets the kernel choose an ephemeral port, which getsockname then reads back into
// *port; on a bind or listen failure -1 is returned and *port is left unchanged.
int ListenLoopback(uint16_t* port, uint32_t address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

int ConnectLoopback(uint16_t port, uint32_t address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  // TCP_NODELAY sends small requests and answers at once instead of letting Nagle's algorithm hold
  // them back.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Loops because send may accept fewer bytes than asked; MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of SIGPIPE, and the first error or zero-byte send returns false.
bool SendAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Waits until fd is readable or `stop` is set; false when stopping.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms timeout rechecks `stop` at least that often; a poll error ends the wait as a stop
    // does.
    int r = poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0) return false;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

FakeDevice::FakeDevice() {
  data_.listenFd = ListenLoopback(&dataPort);
  cmd_.listenFd = ListenLoopback(&cmdPort);
  // The threads start only after both listeners exist, because Serve reads listenFd at once.
  data_.thread = std::thread([this] { Serve(true); });
  cmd_.thread = std::thread([this] { Serve(false); });
}

FakeDevice::~FakeDevice() {
  // Each WaitReadable loop sees the flag within 50 ms, so both joins finish; the listeners are
  // closed only once no thread uses them.
  stopping_ = true;
  data_.thread.join();
  cmd_.thread.join();
  close(data_.listenFd);
  close(cmd_.listenFd);
}

void FakeDevice::Serve(bool data) {
  Channel& ch = data ? data_ : cmd_;
  // Only one connection per channel is served at a time: the next accept happens after the current
  // connection ends.
  while (WaitReadable(ch.listenFd, stopping_)) {
    int fd = accept(ch.listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
      std::lock_guard<std::mutex> g(lock_);
      ch.fd = fd;
      ch.accepted++;
      // Adds one entry per data connection, so DataOfConnection(n) matches the n-th accepted
      // connection; received bytes go to back().
      if (data) dataByConnection_.emplace_back();
      changed_.notify_all();
    }
    Bytes pending;
    char buf[8192];
    while (WaitReadable(fd, stopping_)) {
      // While stalled, bytes stay in the kernel buffer, so the sender eventually blocks on a full
      // window.
      if (data && stallData) {
        std::this_thread::sleep_for(milliseconds(5));
        continue;
      }
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (data) {
        {
          std::lock_guard<std::mutex> g(lock_);
          dataReceived_.append(buf, static_cast<size_t>(n));
          dataByConnection_.back().append(buf, static_cast<size_t>(n));
          changed_.notify_all();
        }
        if (echo) SendAll(fd, buf, static_cast<size_t>(n));
      } else {
        OnCommandBytes(fd, pending, buf, static_cast<size_t>(n));
      }
    }
    std::lock_guard<std::mutex> g(lock_);
    // This runs under the lock so SendCommand, SendData and the Drop methods never use the fd
    // while it is being closed; -1 means no current connection.
    if (ch.fd == fd) ch.fd = -1;
    close(fd);
  }
}

void FakeDevice::Answer(int fd, const Bytes& answer) {
  // Sleeping here also delays reading later requests, because answers are sent from the command
  // thread.
  if (answerDelayMs > 0) std::this_thread::sleep_for(milliseconds(answerDelayMs.load()));
  if (!splitAnswers) {
    SendAll(fd, answer.data(), answer.size());
    return;
  }
  // Each byte goes out in its own send with 2 ms gaps; for example, a 3-byte answer becomes three
  // segments over about 6 ms.
  for (char c : answer) {
    SendAll(fd, &c, 1);
    std::this_thread::sleep_for(milliseconds(2));
  }
}

void FakeDevice::OnCommandBytes(int fd, Bytes& pending, const char* bytes, size_t n) {
  pending.append(bytes, n);
  // Byte 0 is the code and byte 1 the parameter count, so a request is 2 + count bytes, e.g. 0x2C
  // with 17 parameters is 19. Reading the count as uint8_t keeps 0x80 and above positive. The loop
  // takes every whole request and leaves a partial tail for the next call.
  while (pending.size() >= 2 && pending.size() >= 2u + static_cast<uint8_t>(pending[1])) {
    size_t length = 2u + static_cast<uint8_t>(pending[1]);
    Bytes request = pending.substr(0, length);
    pending.erase(0, length);
    {
      std::lock_guard<std::mutex> g(lock_);
      // Recorded before the answer is chosen, so unanswered requests still appear in Requests.
      requests_.push_back(request);
      changed_.notify_all();
    }
    auto code = static_cast<uint8_t>(request[0]);
    // Codes range over 0..255, so a silentCode of -1 matches nothing.
    if (code == 0x28 || static_cast<int>(code) == silentCode) continue;
    Bytes answer;
    switch (code) {
      case 0x13:
      case 0x2C:
        // Answers with length 3 and the modem line values as they are at this moment.
        answer = {static_cast<char>(code), 3, static_cast<char>(dsr.load()), static_cast<char>(cts.load()),
                  static_cast<char>(dcd.load())};
        if (code == 0x2C && refuseSettings) answer = Bytes("\x2C\x03\xFF\xFF\xFF", 5);
        break;
      case 0x2F: {
        int c = queueCount;
        // Little-endian in two bytes: 300 (0x012C) becomes 0x2C, 0x01; higher bits are dropped.
        answer = {0x2F, 0, static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF)};
        break;
      }
      case 0x35:
        answer = Bytes("\x35\x00\x00\x00\x00\x00", 6);
        break;
      default:
        answer = {static_cast<char>(code), 'O', 'K'};
        if (static_cast<int>(code) == refuseCode) answer = {static_cast<char>(code), '\xFF', '\xFF'};
        break;
    }
    Answer(fd, answer);
  }
}

void FakeDevice::SendCommand(const Bytes& bytes) {
  std::unique_lock<std::mutex> g(lock_);
  // wait_for releases the lock while waiting; the lock is then held through the send so the fd
  // cannot be closed meanwhile. With no connection after 5 s, the bytes are discarded.
  changed_.wait_for(g, seconds(5), [this] { return cmd_.fd >= 0; });
  if (cmd_.fd >= 0) SendAll(cmd_.fd, bytes.data(), bytes.size());
}

void FakeDevice::SendData(const Bytes& bytes) {
  // The relay's data connection may still wait in the listener's backlog.
  std::unique_lock<std::mutex> g(lock_);
  changed_.wait_for(g, seconds(5), [this] { return data_.fd >= 0; });
  if (data_.fd >= 0) SendAll(data_.fd, bytes.data(), bytes.size());
}

void FakeDevice::DropCommand() {
  std::lock_guard<std::mutex> g(lock_);
  // shutdown instead of close: Serve's recv then returns 0, and the serving thread closes the fd
  // and clears ch.fd itself.
  if (cmd_.fd >= 0) shutdown(cmd_.fd, SHUT_RDWR);
}

void FakeDevice::DropData() {
  std::lock_guard<std::mutex> g(lock_);
  if (data_.fd >= 0) shutdown(data_.fd, SHUT_RDWR);
}

std::vector<Bytes> FakeDevice::Requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

// Copies the requests under the lock, then filters the copy without it.
std::vector<Bytes> FakeDevice::RequestsWithCode(uint8_t code) {
  std::vector<Bytes> out;
  for (const Bytes& r : Requests())
    if (static_cast<uint8_t>(r[0]) == code) out.push_back(r);
  return out;
}

void FakeDevice::ClearRequests() {
  std::lock_guard<std::mutex> g(lock_);
  requests_.clear();
}

Bytes FakeDevice::DataReceived() {
  std::lock_guard<std::mutex> g(lock_);
  return dataReceived_;
}

size_t FakeDevice::DataReceivedSize() {
  std::lock_guard<std::mutex> g(lock_);
  return dataReceived_.size();
}

Bytes FakeDevice::DataOfConnection(int index) {
  std::lock_guard<std::mutex> g(lock_);
  // An index past the end yields empty bytes.
  return index < static_cast<int>(dataByConnection_.size()) ? dataByConnection_[index] : Bytes();
}

void FakeDevice::ClearData() {
  std::lock_guard<std::mutex> g(lock_);
  // The per-connection record is kept.
  dataReceived_.clear();
}

int FakeDevice::Connections(bool data) {
  std::lock_guard<std::mutex> g(lock_);
  return data ? data_.accepted : cmd_.accepted;
}

bool FakeDevice::WaitRequests(uint8_t code, size_t n, milliseconds limit) {
  std::unique_lock<std::mutex> g(lock_);
  // The count is redone on every wakeup, so requests removed by ClearRequests no longer count.
  return changed_.wait_for(g, limit, [&] {
    size_t count = 0;
    for (const Bytes& r : requests_)
      if (static_cast<uint8_t>(r[0]) == code) ++count;
    return count >= n;
  });
}

// ---------------------------------------------------------------------------------------------

Relay::Relay(uint16_t deviceData, uint16_t deviceCmd, size_t preambleLength)
    : deviceData_(deviceData), deviceCmd_(deviceCmd), preambleLength_(preambleLength) {
  listenFd_ = ListenLoopback(&port);
  acceptThread_ = std::thread([this] { Accept(); });
}

Relay::~Relay() {
  // Shutting the links down makes sessions blocked in recv or send return, so they can be joined.
  stopping_ = true;
  {
    // Sessions blocked in a send to a stalled device end too.
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [channel, link] : links_) {
      shutdown(link.local, SHUT_RDWR);
      if (link.device >= 0) shutdown(link.device, SHUT_RDWR);
    }
  }
  acceptThread_.join();
  // Joined after the accept thread ends, so no session can be added during the loop.
  for (std::thread& t : sessions_) t.join();
  close(listenFd_);
}

void Relay::Accept() {
  while (WaitReadable(listenFd_, stopping_)) {
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> g(lock_);
    // The slot is reserved at accept time, so preambles keep connection order even when sessions
    // read them out of order.
    size_t slot = preambles_.size();
    preambles_.emplace_back();  // filled by the session: the list keeps the order of connection
    sessions_.emplace_back([this, fd, slot] { Session(fd, slot); });
  }
}

void Relay::Session(int local, size_t slot) {
  Bytes preamble;
  char buf[4096];
  // Reads at most the bytes still missing, so nothing after the preamble is consumed: with 16, a
  // recv of 10 makes the next ask for 6.
  while (preamble.size() < preambleLength_ && WaitReadable(local, stopping_)) {
    ssize_t n = recv(local, buf, preambleLength_ - preamble.size(), 0);
    if (n <= 0) break;
    preamble.append(buf, static_cast<size_t>(n));
  }
  // A short preamble or one without 'T' ends the session unrecorded, leaving its slot empty.
  if (preamble.size() < preambleLength_ || preamble[0] != 'T') {
    close(local);
    return;
  }
  bool data = preamble[4] == 1;
  if (silent) {
    {
      std::lock_guard<std::mutex> g(lock_);
      preambles_[slot] = preamble;
      changed_.notify_all();
    }
    while (silent && !stopping_) std::this_thread::sleep_for(milliseconds(5));
    close(local);
    return;
  }
  int device = ConnectLoopback(data ? deviceData_ : deviceCmd_);
  {
    std::unique_lock<std::mutex> g(lock_);
    preambles_[slot] = preamble;
    // A newer session on the same channel replaces the entry; the older session's cleanup checks
    // `local` before erasing.
    links_[data ? 1 : 0] = Link{local, device};
    if (!data) commandUp_ = device >= 0;
    changed_.notify_all();
    // The data session waits up to 5 s for the command link to reach the device before
    // acknowledging, and goes on after the timeout anyway.
    if (data) changed_.wait_for(g, seconds(5), [this] { return commandUp_ || stopping_.load(); });
  }
  if (device < 0 || (data && !sendAck)) {
    close(local);
    if (device >= 0) close(device);
    return;
  }
  // Only the data channel receives the acknowledgement.
  if (data) SendAll(local, ack.data(), ack.size());
  // Forward both ways until either side ends.
  for (bool open = true; open && !stopping_;) {
    pollfd p[2] = {{local, POLLIN, 0}, {device, POLLIN, 0}};
    if (poll(p, 2, 50) < 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      // POLLHUP and POLLERR are read too, so recv returns 0 or -1 and ends forwarding.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      // p[1 - i] is the other side: local bytes go to the device and device bytes go to local.
      if (n <= 0 || !SendAll(p[1 - i].fd, buf, static_cast<size_t>(n))) open = false;
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  auto it = links_.find(data ? 1 : 0);
  // Erases only this session's own entry, so a newer link on the channel survives.
  if (it != links_.end() && it->second.local == local) {
    links_.erase(it);
    if (!data) commandUp_ = false;
  }
  close(local);
  close(device);
}

void Relay::Drop(bool data) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = links_.find(data ? 1 : 0);
  if (it == links_.end()) return;
  // Both recv calls in Session return, which ends forwarding; Session closes the fds itself.
  shutdown(it->second.local, SHUT_RDWR);
  if (it->second.device >= 0) shutdown(it->second.device, SHUT_RDWR);
}

void Relay::DropCommand() { Drop(false); }
void Relay::DropData() { Drop(true); }

std::vector<Bytes> Relay::Preambles() {
  std::lock_guard<std::mutex> g(lock_);
  return preambles_;
}

bool Relay::WaitPreambles(size_t n, milliseconds limit) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, limit, [&] {
    size_t filled = 0;
    for (const Bytes& p : preambles_)
      if (!p.empty()) ++filled;
    return filled >= n;
  });
}

int Relay::Sessions(bool data) {
  int n = 0;
  // Empty slots, which are unread or rejected, fail the size check and are skipped.
  for (const Bytes& p : Preambles())
    if (p.size() > 4 && (p[4] == 1) == data) ++n;
  return n;
}

}  // namespace enginetest
