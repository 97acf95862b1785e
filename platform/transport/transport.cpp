// Threads: one event thread per Transport (EventThread) waits in epoll for every connected
// Endpoint of its driver and raises the receive and disconnect callbacks. Callers' threads
// (the port's worker threads, open and close) connect, send, receive and disconnect directly on
// the sockets. A socket is closed only when no call and no callback is using it (`users`), so
// a connection can be replaced while another thread is still blocked on the old one: shutdown()
// wakes it first.
#include "platform/transport/transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace aer::transport {

struct Endpoint {
  Transport* transport = nullptr;
  // All fields below are changed under transport->lock.
  int fd = -1;
  uint64_t id = 0;         // key of the current connection in transport->live; 0 = not watched
  bool connected = false;  // cleared by a local disconnect or when the loss is seen
  // The peer has ended a connection without a receive callback while bytes it sent were still
  // queued: the socket is out of the epoll set until EndpointReceive has taken them all.
  bool draining = false;
  int users = 0;           // calls and callbacks using fd right now
  ReceiveCallback* onReceive = nullptr;
  DisconnectCallback* onDisconnect = nullptr;
  void* context = nullptr;
};

struct Transport {
  std::mutex lock;
  std::condition_variable idle;  // signalled when an endpoint's users drop
  int epfd = -1;
  int wakefd = -1;
  bool stopping = false;  // under lock
  std::unordered_map<uint64_t, Endpoint*> live;  // under lock
  uint64_t nextId = 1;    // under lock
  std::thread thread;
};

namespace {

using Clock = std::chrono::steady_clock;

// Rounded up, so that a wait of the result does not end before the deadline.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Takes the socket for one call; -1 when not connected.
int UseFd(Endpoint* ep) {
  std::lock_guard<std::mutex> guard(ep->transport->lock);
  if (!ep->connected || ep->fd < 0) return -1;
  ep->users++;
  return ep->fd;
}

// The peer has closed or reset the connection; the event thread may not have reported it yet.
bool PeerClosed(int fd) {
  pollfd pf{fd, POLLRDHUP, 0};
  return poll(&pf, 1, 0) == 1 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void DoneFd(Endpoint* ep) {
  std::lock_guard<std::mutex> guard(ep->transport->lock);
  ep->users--;
  ep->transport->idle.notify_all();
}

// Bytes received by TCP and not yet taken by a receive.
bool BytesQueued(int fd) {
  int queued = 0;
  return ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

// Watches the current connection for its loss (and its bytes, with a receive callback). Lock held.
void WatchLocked(Endpoint* ep) {
  epoll_event ev{};
  ev.events = EPOLLRDHUP | (ep->onReceive != nullptr ? EPOLLIN : 0u);
  ev.data.u64 = ep->id;
  epoll_ctl(ep->transport->epfd, EPOLL_CTL_ADD, ep->fd, &ev);
}

// Stops watching the current connection; its loss is no longer reported. Lock held.
void UnwatchLocked(Endpoint* ep) {
  Transport* t = ep->transport;
  if (ep->id != 0) {
    t->live.erase(ep->id);
    if (!ep->draining) epoll_ctl(t->epfd, EPOLL_CTL_DEL, ep->fd, nullptr);
    ep->id = 0;
  }
  ep->draining = false;
  ep->connected = false;
}

// Closes the socket once nobody uses it. Lock held through `guard`.
void CloseFdLocked(Endpoint* ep, std::unique_lock<std::mutex>& guard, bool abortive) {
  if (ep->fd < 0) return;
  UnwatchLocked(ep);
  shutdown(ep->fd, SHUT_RDWR);
  ep->transport->idle.wait(guard, [ep] { return ep->users == 0; });
  if (abortive) {
    linger lg{1, 0};
    setsockopt(ep->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  }
  close(ep->fd);
  ep->fd = -1;
}

void EventThread(Transport* t) {
  epoll_event events[32];
  uint8_t block[4096];
  for (;;) {
    int n = epoll_wait(t->epfd, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        std::lock_guard<std::mutex> guard(t->lock);
        if (t->stopping) return;
        continue;
      }
      Endpoint* ep;
      int fd;
      ReceiveCallback* onReceive;
      void* context;
      {
        std::lock_guard<std::mutex> guard(t->lock);
        auto it = t->live.find(id);
        if (it == t->live.end()) continue;  // disconnected meanwhile
        ep = it->second;
        ep->users++;
        fd = ep->fd;
        onReceive = ep->onReceive;
        context = ep->context;
      }
      bool lost = false;
      uint32_t ev = events[i].events;
      if (onReceive != nullptr) {
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          ssize_t got = recv(fd, block, sizeof(block), MSG_DONTWAIT);
          if (got > 0)
            onReceive(context, block, static_cast<size_t>(got));
          else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            lost = true;
        }
      } else if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        lost = true;
      }
      DisconnectCallback* report = nullptr;
      {
        std::lock_guard<std::mutex> guard(t->lock);
        if (lost && ep->id == id && onReceive == nullptr && BytesQueued(fd)) {
          // What the peer sent before it ended the connection belongs to the receiver; the loss
          // is reported once EndpointReceive has reached the end (it watches the socket again).
          epoll_ctl(t->epfd, EPOLL_CTL_DEL, fd, nullptr);
          ep->draining = true;
        } else if (lost && ep->id == id) {
          UnwatchLocked(ep);
          shutdown(fd, SHUT_RDWR);  // wakes a receiver blocked on it
          report = ep->onDisconnect;
        }
      }
      if (report != nullptr) report(context);
      DoneFd(ep);
    }
  }
}

}  // namespace

Transport* TransportCreate() {
  auto* t = new Transport;
  t->epfd = epoll_create1(EPOLL_CLOEXEC);
  t->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->epfd < 0 || t->wakefd < 0) {
    if (t->epfd >= 0) close(t->epfd);
    if (t->wakefd >= 0) close(t->wakefd);
    delete t;
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(t->epfd, EPOLL_CTL_ADD, t->wakefd, &ev);
  t->thread = std::thread(EventThread, t);
  return t;
}

void TransportDestroy(Transport* t) {
  if (t == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(t->lock);
    t->stopping = true;
  }
  uint64_t one = 1;
  if (write(t->wakefd, &one, sizeof(one)) < 0) {
    // The eventfd cannot be full with a single increment; nothing else can fail here.
  }
  t->thread.join();
  close(t->wakefd);
  close(t->epfd);
  delete t;
}

Endpoint* EndpointCreate(Transport* transport) {
  auto* ep = new Endpoint;
  ep->transport = transport;
  return ep;
}

void EndpointDestroy(Endpoint* ep) {
  if (ep == nullptr) return;
  {
    std::unique_lock<std::mutex> guard(ep->transport->lock);
    CloseFdLocked(ep, guard, true);
    ep->transport->idle.wait(guard, [ep] { return ep->users == 0; });
  }
  delete ep;
}

void EndpointSetCallbacks(Endpoint* ep, ReceiveCallback* onReceive, DisconnectCallback* onDisconnect,
                          void* context) {
  std::lock_guard<std::mutex> guard(ep->transport->lock);
  ep->onReceive = onReceive;
  ep->onDisconnect = onDisconnect;
  ep->context = context;
}

bool EndpointConnect(Endpoint* ep, uint32_t address, uint16_t port, uint32_t timeoutMs) {
  Transport* t = ep->transport;
  {
    std::unique_lock<std::mutex> guard(t->lock);
    CloseFdLocked(ep, guard, true);
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  int rc = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  if (rc < 0 && errno != EINPROGRESS) {
    close(s);
    return false;
  }
  if (rc < 0) {
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    if (poll(&p, 1, static_cast<int>(timeoutMs)) != 1 ||
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(s);
      return false;
    }
  }
  std::lock_guard<std::mutex> guard(t->lock);
  ep->fd = s;
  ep->id = t->nextId++;
  ep->connected = true;
  ep->draining = false;
  t->live[ep->id] = ep;
  WatchLocked(ep);
  return true;
}

bool EndpointIsConnected(Endpoint* ep) {
  std::lock_guard<std::mutex> guard(ep->transport->lock);
  return ep->connected;
}

bool EndpointPeerEnded(Endpoint* ep) {
  std::lock_guard<std::mutex> guard(ep->transport->lock);
  return ep->connected && ep->fd >= 0 && (ep->draining || PeerClosed(ep->fd));
}

bool EndpointSend(Endpoint* ep, const void* bytes, size_t length, uint32_t timeoutMs, size_t* sent) {
  size_t done = 0;
  bool ok = false;
  int fd = UseFd(ep);
  if (fd >= 0) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto* p = static_cast<const uint8_t*>(bytes);
    // Bytes handed to a connection the peer has already ended would be lost without a trace,
    // while a failed send lets the caller keep them for the next connection.
    ok = !PeerClosed(fd);
    while (ok && done < length) {
      ssize_t n = send(fd, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        ok = false;
        break;
      }
      int wait = timeoutMs == 0 ? -1 : RemainingMs(deadline);
      pollfd pf{fd, POLLOUT | POLLRDHUP, 0};
      if ((timeoutMs != 0 && wait == 0) || poll(&pf, 1, wait) == 0 ||
          (pf.revents & (POLLERR | POLLHUP | POLLRDHUP))) {
        ok = false;
        break;
      }
    }
    DoneFd(ep);
  }
  if (sent != nullptr) *sent = done;
  return ok;
}

size_t EndpointReceive(Endpoint* ep, void* buffer, size_t length, uint32_t timeoutMs) {
  int fd = UseFd(ep);
  if (fd < 0) return 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  ssize_t n = -1;
  bool timedOut = false;
  for (;;) {
    n = recv(fd, buffer, length, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    int wait = timeoutMs == 0 ? -1 : RemainingMs(deadline);
    pollfd pf{fd, POLLIN, 0};
    int ready = wait == 0 ? 0 : poll(&pf, 1, wait);
    if (ready == 0 && timeoutMs != 0 && RemainingMs(deadline) == 0) {
      timedOut = true;
      break;
    }
    if (ready < 0 && errno != EINTR) break;
  }
  if (n < 0 && !timedOut) {
    // A connection that failed a receive is over, whatever its socket still shows. Its loss is
    // reported here: the event thread would hold it back while bytes are queued, for a receiver
    // that will not come back for them.
    DisconnectCallback* report = nullptr;
    void* context = nullptr;
    {
      std::lock_guard<std::mutex> guard(ep->transport->lock);
      if (ep->id != 0) {
        UnwatchLocked(ep);
        shutdown(fd, SHUT_RDWR);
        report = ep->onDisconnect;
        context = ep->context;
      }
    }
    if (report != nullptr) report(context);
    DoneFd(ep);
    return 0;
  }
  if (n == 0) {
    // The end of a connection whose last bytes were waiting for this receiver: the event thread
    // sees the end again, now with nothing queued, and reports the loss.
    std::lock_guard<std::mutex> guard(ep->transport->lock);
    if (ep->draining && ep->fd == fd && ep->id != 0) {
      ep->draining = false;
      WatchLocked(ep);
    }
  }
  DoneFd(ep);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void EndpointDisconnect(Endpoint* ep, bool abortive, uint32_t timeoutMs) {
  Transport* t = ep->transport;
  std::unique_lock<std::mutex> guard(t->lock);
  if (ep->fd < 0) return;
  UnwatchLocked(ep);
  int fd = ep->fd;
  if (!abortive) {
    // A graceful end: our FIN after the queued bytes, then the peer's FIN (or the time limit).
    ep->users++;
    guard.unlock();
    shutdown(fd, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t sink[1024];
    for (;;) {
      pollfd pf{fd, POLLIN, 0};
      int wait = RemainingMs(deadline);
      if (wait == 0 || poll(&pf, 1, wait) <= 0) break;
      ssize_t n = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    guard.lock();
    ep->users--;
  }
  CloseFdLocked(ep, guard, abortive);
}

}  // namespace aer::transport
