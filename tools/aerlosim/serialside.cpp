// What is attached to the serial port of the simulated device: the far end of the line.
//   echo    line output comes back as line input (a loopback plug)
//   sink    line output is counted and checksummed (CRC-32), nothing comes back
//   source  a pattern arrives as line input; line output is sunk as above
//   pty     a local pseudo-terminal: a terminal program on its slave is the serial equipment
//   tcp     a TCP connection to another address carries the serial bytes
// The pty's slave is held open here so the master never reports a hang-up while no terminal is
// attached; bytes for an absent terminal wait in the pty and then in the output queue.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include "tools/aerlosim/sim.h"

namespace aerlosim {

namespace {

constexpr int64_t kForwardRetryUs = 1000000;

int OpenPty(Sim& sim, SimPort& port) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
    std::fprintf(stderr, "aerlosim: pty: %s\n", std::strerror(errno));
    if (master >= 0) close(master);
    return -1;
  }
  const char* name = ptsname(master);
  int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (slave < 0) {
    std::fprintf(stderr, "aerlosim: pty slave: %s\n", std::strerror(errno));
    close(master);
    return -1;
  }
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  port.pty_master = master;
  port.pty_slave = slave;
  port.pty_path = name;
  port.pty_writable = true;
  AddFd(sim, master, &port.pty_tag, EPOLLIN | EPOLLOUT | EPOLLET);
  return 0;
}

void ForwardDown(Sim& sim, SimPort& port, const char* why) {
  CloseFd(sim, port.fwd_fd);
  port.fwd_connected = port.fwd_readable = port.fwd_writable = false;
  LogLine(sim, port, std::string("forward-close reason=") + why);
  ScheduleTimer(sim, port, kTimerForward, NowUs() + kForwardRetryUs);
}

void ForwardConnect(Sim& sim, SimPort& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(sim.config.forward_port + port.index);
  if (getaddrinfo(sim.config.forward_host.c_str(), service.c_str(), &hints, &res) != 0) {
    ScheduleTimer(sim, port, kTimerForward, NowUs() + kForwardRetryUs);
    return;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || (connect(fd, res->ai_addr, res->ai_addrlen) < 0 && errno != EINPROGRESS)) {
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    ScheduleTimer(sim, port, kTimerForward, NowUs() + kForwardRetryUs);
    return;
  }
  freeaddrinfo(res);
  port.fwd_fd = fd;
  port.fwd_connected = false;
  AddFd(sim, fd, &port.fwd_tag, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
}

// Copies the first n bytes of the output queue through fn(data, len) segment by segment.
template <typename Fn>
void ForEachSegment(ByteQueue& q, size_t n, Fn fn) {
  iovec vec[2];
  int count = q.ReadVec(vec, n);
  for (int i = 0; i < count; ++i) fn(static_cast<const uint8_t*>(vec[i].iov_base), vec[i].iov_len);
}

// Writes up to limit bytes of the output queue to fd; clears *writable when fd is full.
size_t WriteQueueTo(int fd, ByteQueue& q, size_t limit, bool* writable, bool* failed) {
  iovec vec[2];
  int count = q.ReadVec(vec, limit);
  if (count == 0) return 0;
  ssize_t n = writev(fd, vec, count);
  if (n > 0) return size_t(n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    *writable = false;
  } else if (n < 0 && errno != EINTR) {
    *failed = true;
  }
  return 0;
}

// Reads up to limit bytes from fd into the input queue; clears *readable when fd is drained.
size_t ReadQueueFrom(int fd, ByteQueue& q, size_t limit, bool* readable, bool* failed) {
  iovec vec[2];
  int count = q.WriteVec(vec, limit);
  if (count == 0) return 0;
  ssize_t n = readv(fd, vec, count);
  if (n > 0) {
    q.Commit(size_t(n));
    return size_t(n);
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EIO)) {
    *readable = false;   // EIO: no terminal has the slave open beside ours
  } else if (n == 0 || errno != EINTR) {
    *failed = true;
  }
  return 0;
}

}  // namespace

const char* ModeName(SerialMode mode) {
  switch (mode) {
    case SerialMode::kEcho: return "echo";
    case SerialMode::kSink: return "sink";
    case SerialMode::kSource: return "source";
    case SerialMode::kPty: return "pty";
    case SerialMode::kTcp: return "tcp";
  }
  return "?";
}

bool SourceRunning(const Sim& sim, const SimPort& port) {
  return sim.config.mode == SerialMode::kSource &&
         (sim.config.source_limit == 0 || port.source_pos < sim.config.source_limit);
}

int SerialSideOpen(Sim& sim, SimPort& port) {
  switch (sim.config.mode) {
    case SerialMode::kPty: return OpenPty(sim, port);
    case SerialMode::kTcp: ForwardConnect(sim, port); return 0;
    case SerialMode::kSource: LineStart(sim, port); return 0;
    default: return 0;
  }
}

void SerialSideClose(Sim& sim, SimPort& port) {
  CloseFd(sim, port.pty_master);
  if (port.pty_slave >= 0) close(port.pty_slave);
  port.pty_slave = -1;
  CloseFd(sim, port.fwd_fd);
}

size_t SerialSideWrite(Sim& sim, SimPort& port, size_t limit) {
  size_t n = std::min(limit, port.outq.Size());
  bool failed = false;
  switch (sim.config.mode) {
    case SerialMode::kEcho:
      n = std::min(n, port.inq.Free());
      ForEachSegment(port.outq, n, [&port](const uint8_t* p, size_t len) { port.inq.Push(p, len); });
      break;
    case SerialMode::kSink:
    case SerialMode::kSource:
      ForEachSegment(port.outq, n, [&port](const uint8_t* p, size_t len) {
        port.counters.sink_crc = uint32_t(crc32(port.counters.sink_crc, p, uInt(len)));
      });
      port.counters.sink_bytes += n;
      break;
    case SerialMode::kPty:
      n = port.pty_writable ? WriteQueueTo(port.pty_master, port.outq, n, &port.pty_writable,
                                           &failed)
                            : 0;
      break;
    case SerialMode::kTcp:
      n = port.fwd_connected && port.fwd_writable
              ? WriteQueueTo(port.fwd_fd, port.outq, n, &port.fwd_writable, &failed)
              : 0;
      if (failed) ForwardDown(sim, port, "write-failed");
      break;
  }
  port.outq.Consume(n);
  port.counters.line_out += n;
  return n;
}

size_t SerialSideRead(Sim& sim, SimPort& port, size_t limit) {
  size_t n = 0;
  bool failed = false;
  switch (sim.config.mode) {
    case SerialMode::kSource: {
      n = std::min(limit, port.inq.Free());
      if (sim.config.source_limit) n = std::min<uint64_t>(n, sim.config.source_limit - port.source_pos);
      const std::string& pattern = sim.config.pattern;
      iovec vec[2];
      int count = port.inq.WriteVec(vec, n);
      uint64_t pos = port.source_pos;
      for (int i = 0; i < count; ++i) {
        auto* out = static_cast<uint8_t*>(vec[i].iov_base);
        for (size_t j = 0; j < vec[i].iov_len; ++j, ++pos) {
          out[j] = pattern.empty() ? uint8_t(pos) : uint8_t(pattern[pos % pattern.size()]);
        }
      }
      port.inq.Commit(n);
      port.source_pos += n;
      break;
    }
    case SerialMode::kPty:
      if (port.pty_readable) {
        n = ReadQueueFrom(port.pty_master, port.inq, limit, &port.pty_readable, &failed);
      }
      break;
    case SerialMode::kTcp:
      if (port.fwd_connected && port.fwd_readable) {
        n = ReadQueueFrom(port.fwd_fd, port.inq, limit, &port.fwd_readable, &failed);
      }
      if (failed) ForwardDown(sim, port, "closed");
      break;
    default: break;
  }
  port.counters.line_in += n;
  return n;
}

void SerialSideEvent(Sim& sim, SimPort& port, FdKind kind, uint32_t events) {
  if (kind == FdKind::kPty) {
    if (events & EPOLLIN) port.pty_readable = true;
    if (events & EPOLLOUT) port.pty_writable = true;
  } else {
    if (!port.fwd_connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(port.fwd_fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ForwardDown(sim, port, std::strerror(err));
        return;
      }
      port.fwd_connected = true;
      LogLine(sim, port, "forward-open");
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) port.fwd_readable = true;
    if (events & EPOLLOUT) port.fwd_writable = true;
  }
  PortService(sim, port);
}

void ForwardTimer(Sim& sim, SimPort& port) {
  if (port.fwd_fd < 0) ForwardConnect(sim, port);
}

}  // namespace aerlosim
