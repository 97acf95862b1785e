// The data channel of a port: the host's unframed serial bytes. Reads land in the output queue
// (toward the line) and the input queue (from the line) is written back, both edge-triggered and
// in bulk. A full output queue stops reading, which is how a slow line pushes back on the host.
// A second connection replaces the first, as a device does when the host reconnects after a
// link it believes dead.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "tools/aerlosim/sim.h"

namespace aerlosim {

namespace {

std::string PeerName(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &len) < 0) return "?";
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(sin.sin_port));
}

}  // namespace

void DataAccept(Sim& sim, SimPort& port) {
  int fd = accept4(port.data_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  DataAdopt(sim, port, fd);
}

// A host's connection, accepted or made in.
void DataAdopt(Sim& sim, SimPort& port, int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  DataAttach(sim, port, fd, PeerName(fd));
}

void DataAttach(Sim& sim, SimPort& port, int fd, const std::string& peer) {
  if (port.data_fd >= 0) DataClose(sim, port, "replaced");
  port.data_fd = fd;
  port.data_readable = false;
  port.data_writable = true;
  port.data_drop_left = port.faults.drop_data_after;
  ++port.counters.data_conns;
  AddFd(sim, fd, &port.data_tag, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  LogLine(sim, port, "data-open peer=" + peer);
  if (sim.tls_context) TlsAttach(sim, port);
  RequestService(sim, port);
}

void DataClose(Sim& sim, SimPort& port, const char* why) {
  if (port.data_fd < 0) return;
  TlsDetach(port);
  CloseFd(sim, port.data_fd);
  port.data_readable = port.data_writable = false;
  LogLine(sim, port, std::string("data-close reason=") + why);
  ReverseClosed(sim, port, true);
}

void DataEvent(Sim& sim, SimPort& port, uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) port.data_readable = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) port.data_writable = true;
  PortService(sim, port);
}

bool DataRead(Sim& sim, SimPort& port) {
  if (port.ssl) return TlsDataRead(sim, port);
  bool progress = false;
  while (port.data_fd >= 0 && port.data_readable && !port.faults.stall && port.outq.Free() > 0) {
    size_t limit = port.outq.Free();
    if (port.data_drop_left) limit = std::min<uint64_t>(limit, port.data_drop_left);
    iovec vec[2];
    int count = port.outq.WriteVec(vec, limit);
    ssize_t n = readv(port.data_fd, vec, count);
    if (n > 0) {
      port.outq.Commit(size_t(n));
      port.counters.data_in += uint64_t(n);
      progress = true;
      if (port.data_drop_left && (port.data_drop_left -= uint64_t(n)) == 0) {
        port.faults.drop_data_after = 0;
        DataClose(sim, port, "drop-fault");
      }
    } else if (n == 0) {
      DataClose(sim, port, "host-closed");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      port.data_readable = false;
    } else if (errno != EINTR) {
      DataClose(sim, port, std::strerror(errno));
    }
  }
  return progress;
}

bool DataWrite(Sim& sim, SimPort& port) {
  if (port.ssl) return TlsDataWrite(sim, port);
  bool progress = false;
  while (port.data_fd >= 0 && port.data_writable && !port.inq.Empty()) {
    iovec vec[2];
    int count = port.inq.ReadVec(vec, SIZE_MAX);
    msghdr msg{};
    msg.msg_iov = vec;
    msg.msg_iovlen = size_t(count);
    ssize_t n = sendmsg(port.data_fd, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      port.inq.Consume(size_t(n));
      port.counters.data_out += uint64_t(n);
      progress = true;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      port.data_writable = false;
    } else if (n < 0 && errno != EINTR) {
      DataClose(sim, port, std::strerror(errno));
    }
  }
  return progress;
}

}  // namespace aerlosim
