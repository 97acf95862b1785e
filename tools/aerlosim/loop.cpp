// The event thread: one epoll set for every listener, connection, pty, forward socket and control
// client of every port, a heap of per-port timers (delayed answers, 0x2F deadlines, alive checks,
// split sends, forward retries) and one line tick for all ports whose line is busy. Nothing here
// blocks; a port that still has work after its turn goes on the service list for the next turn,
// so one fast port cannot starve the others.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "tools/aerlosim/sim.h"

namespace aerlosim {

namespace {

// Caps the rounds one PortService call runs. A port still moving bytes after this many rounds is
// queued for the next turn instead of holding the loop.
constexpr int kServiceRounds = 8;

}  // namespace

// Binds an IPv4 TCP listener on a numeric address and port and returns its fd, or -1 after
// printing why. Port 0 lets the kernel choose, so *bound is read back from the socket, not from
// the arguments. Only the first getaddrinfo result is used.
int BindListener(const std::string& address, unsigned port, std::string* bound) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    std::fprintf(stderr, "aerlosim: address %s: %s\n", address.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets a restarted simulator bind fixed base ports while old connections on them
  // linger in TIME_WAIT.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(fd, res->ai_addr, res->ai_addrlen) < 0 || listen(fd, 16) < 0) {
    std::fprintf(stderr, "aerlosim: listen on %s:%u: %s\n", address.c_str(), port,
                 std::strerror(errno));
    freeaddrinfo(res);
    if (fd >= 0) close(fd);
    return -1;
  }
  freeaddrinfo(res);
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  // Needed for ephemeral ports: the ready line must show the port actually bound, e.g. 41234
  // rather than 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  *bound = std::string(text) + ":" + std::to_string(ntohs(sin.sin_port));
  return fd;
}

namespace {

int OpenControlSocket(Sim& sim) {
  const std::string& path = sim.config.control_path;
  sockaddr_un sun{};
  // The check uses >= because the path must fit together with its terminating zero, which the
  // memcpy below copies (size + 1).
  if (path.size() >= sizeof sun.sun_path) {
    std::fprintf(stderr, "aerlosim: control socket path too long: %s\n", path.c_str());
    return -1;
  }
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  // A socket file left by an earlier run would make bind fail, so it is removed first.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // The control interface can cut connections and fake line states: its owner only.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) < 0 ||
      chmod(path.c_str(), 0600) < 0 || listen(fd, 8) < 0) {
    std::fprintf(stderr, "aerlosim: control socket %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  // Stored only on success, so SimClose unlinks the path only when this run created it.
  sim.control_listen = fd;
  AddFd(sim, fd, &sim.control_listen_tag, EPOLLIN);
  return 0;
}

// Hundreds of ports need several thousand descriptors.
void RaiseFileLimit() {
  // Raises the soft limit to the hard limit; a failure is ignored and only shows later as failing
  // accepts or binds.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Builds every port's line first, so stdout and the ready file get identical text. The flush lets
// a reader on a pipe see the lines at once. Returns -1 only when the ready file cannot be written.
int WriteReady(Sim& sim) {
  std::string text;
  for (auto& port : sim.ports) {
    text += "ready port=" + std::to_string(port->index) + " data=" + port->data_bound +
            " cmd=" + port->cmd_bound;
    text += RedReady(*port);
    if (!port->pty_path.empty()) text += " pty=" + port->pty_path;
    text += "\n";
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  if (sim.config.ready_file.empty()) return 0;
  // Written under a temporary name and renamed, so a reader never sees half of it.
  std::string tmp = sim.config.ready_file + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0 ||
      std::rename(tmp.c_str(), sim.config.ready_file.c_str()) != 0) {
    std::fprintf(stderr, "aerlosim: ready file %s: %s\n", sim.config.ready_file.c_str(),
                 std::strerror(errno));
    return -1;
  }
  return 0;
}

// The heap uses lazy deletion: timer_due[kind] holds the one live deadline, and popped entries
// that do not match it are dropped. Example: scheduled at 500 then 300; 300 fires and clears the
// slot to 0; 500 then pops, differs from 0, and is skipped. Timers that handlers schedule with a
// due time not after now run in this same loop.
void RunTimers(Sim& sim, int64_t now) {
  while (!sim.timers.empty() && sim.timers.top().due_us <= now) {
    // Copied before pop because top() returns a reference into the heap.
    Timer t = sim.timers.top();
    sim.timers.pop();
    if (t.port->timer_due[t.kind] != t.due_us) continue;   // superseded by an earlier one
    t.port->timer_due[t.kind] = 0;
    if (t.kind == kTimerForward) {
      ForwardTimer(sim, *t.port);
    } else if (t.kind == kTimerRedundant) {
      RedTimer(sim, *t.port);
    } else if (t.kind == kTimerReverseData || t.kind == kTimerReverseCmd) {
      ReverseTimer(sim, *t.port, t.kind);
    } else {
      CmdTimer(sim, *t.port, t.kind);
    }
  }
}

// Returns 0 while ports await service, -1 (block) when there is no timer and no busy line.
// Otherwise it rounds up, so epoll never wakes early and spins. Example: due − now = 1500 µs gives
// (1500 + 999) / 1000 = 2 ms; rounding down would give 1 ms.
int WaitTimeoutMs(const Sim& sim, int64_t now) {
  if (!sim.service_list.empty()) return 0;
  int64_t due = INT64_MAX;
  if (!sim.timers.empty()) due = sim.timers.top().due_us;
  if (!sim.active_lines.empty()) due = std::min(due, sim.next_tick_us);
  if (due == INT64_MAX) return -1;
  if (due <= now) return 0;
  return int((due - now + 999) / 1000);
}

// The epoll data pointer is the FdTag registered in AddFd; its kind chooses the handler. A signal
// only sets quit, so the loop ends after finishing this pass.
void Dispatch(Sim& sim, FdTag* tag, uint32_t events) {
  switch (tag->kind) {
    case FdKind::kDataListen: DataAccept(sim, *tag->port); break;
    case FdKind::kCmdListen: CmdAccept(sim, *tag->port); break;
    case FdKind::kData: DataEvent(sim, *tag->port, events); break;
    case FdKind::kCmd: CmdEvent(sim, *tag->port, events); break;
    case FdKind::kPty:
    case FdKind::kForward: SerialSideEvent(sim, *tag->port, tag->kind, events); break;
    case FdKind::kControlListen: ControlAccept(sim); break;
    case FdKind::kControl: ControlEvent(sim, *tag->client, events); break;
    case FdKind::kStdin: StdinEvent(sim); break;
    case FdKind::kSignal: sim.quit = true; break;
    case FdKind::kRedListen:
    case FdKind::kRedPath:
    case FdKind::kRedLocal: RedEvent(sim, *tag, events); break;
  }
}

}  // namespace

// The monotonic clock keeps log times, timers and line ticks unaffected by wall-clock changes.
int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Stores the tag pointer as the event data, so the tag must stay at the same address for as long
// as the fd is registered.
void AddFd(Sim& sim, int fd, FdTag* tag, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  epoll_ctl(sim.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

// Takes the fd by reference and sets it to -1, so closing twice, or a later `fd >= 0` test, sees
// it as gone. It is removed from epoll before close.
void CloseFd(Sim& sim, int& fd) {
  if (fd < 0) return;
  epoll_ctl(sim.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  fd = -1;
}

// Keeps only the earliest deadline per port and kind: a request for a later time while one is
// pending does nothing. A timer_due of 0 means nothing is pending.
void ScheduleTimer(Sim& sim, SimPort& port, TimerKind kind, int64_t due_us) {
  if (port.timer_due[kind] != 0 && port.timer_due[kind] <= due_us) return;
  port.timer_due[kind] = due_us;
  sim.timers.push(Timer{due_us, &port, kind});
}

// The needs_service flag keeps a port on the list at most once per turn.
void RequestService(Sim& sim, SimPort& port) {
  if (port.needs_service) return;
  port.needs_service = true;
  sim.service_list.push_back(&port);
}

// Moves bytes between the data connection, the line and the serial side until nothing moves or
// the port has had its share of this turn.
void PortService(Sim& sim, SimPort& port) {
  // Each round reads host data into the output queue and lets the line start or, in flat-out mode,
  // move bytes. In pty and tcp modes it pulls the serial side's bytes. It then writes the input
  // queue back to the host, so bytes read in one round can leave in the same round.
  bool progress = true;
  for (int round = 0; progress && round < kServiceRounds; ++round) {
    progress = DataRead(sim, port);
    progress |= LinePump(sim, port, NowUs(), false);
    if (sim.config.mode == SerialMode::kPty || sim.config.mode == SerialMode::kTcp) {
      progress |= SerialSideRead(sim, port, SIZE_MAX) > 0;
    }
    progress |= DataWrite(sim, port);
  }
  // Reached with progress only when the round cap cut the loop short, so the port has likely more
  // to do on the next turn.
  if (progress) RequestService(sim, port);
}

// Time is seconds and milliseconds since SimOpen. Each line is flushed so the log can be followed
// while the simulator runs.
void LogLine(Sim& sim, const SimPort& port, const std::string& text) {
  if (!sim.log) return;
  int64_t us = NowUs() - sim.start_us;
  std::fprintf(sim.log, "%lld.%03lld port=%u %s\n", static_cast<long long>(us / 1000000),
               static_cast<long long>(us / 1000 % 1000), port.index, text.c_str());
  std::fflush(sim.log);
}

// The order matters. The descriptor limit is raised before any socket is made. Signals are blocked
// before signalfd, so SIGINT and SIGTERM arrive as events instead of killing the process. The
// ready lines go out only after every listener is bound, and Auto IP reports only after that.
// Returns -1 on the first failure, leaving cleanup to SimClose.
int SimOpen(Sim& sim) {
  RaiseFileLimit();
  std::signal(SIGPIPE, SIG_IGN);
  sim.start_us = NowUs();
  sim.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (sim.epoll_fd < 0) return -1;

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  sim.signal_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  AddFd(sim, sim.signal_fd, &sim.signal_tag, EPOLLIN);

  if (!sim.config.log_path.empty()) {
    sim.log = std::fopen(sim.config.log_path.c_str(), "a");
    if (!sim.log) {
      std::fprintf(stderr, "aerlosim: log %s: %s\n", sim.config.log_path.c_str(),
                   std::strerror(errno));
      return -1;
    }
  }

  unsigned index = 0;
  for (const std::string& address : sim.config.addresses) {
    for (unsigned i = 0; i < sim.config.ports; ++i, ++index) {
      // Each port is heap-allocated, so its address stays fixed as the vector grows; tags, timers,
      // service_list and active_lines hold raw SimPort pointers.
      auto port = std::make_unique<SimPort>(sim.config.queue_size);
      SimPort& p = *port;
      sim.ports.push_back(std::move(port));
      p.index = index;
      p.address = address;
      p.faults = sim.config.faults;
      p.alive_interval_ms = sim.config.alive_interval_ms;
      p.modem = sim.config.modem;
      p.reported_modem = p.modem;
      for (FdTag* tag : {&p.data_listen_tag, &p.cmd_listen_tag, &p.data_tag, &p.cmd_tag,
                         &p.pty_tag, &p.fwd_tag}) {
        tag->port = &p;
      }
      if (SerialSideOpen(sim, p) < 0) return -1;
      // In reverse mode the port makes its own connections, so no listeners are bound for it.
      if (!sim.config.reverse.host.empty()) {
        ReverseStart(sim, p);
        continue;
      }
      // Ports are base + i within each device, so every device uses the same port numbers on its
      // own address. Base 0 gives ephemeral ports.
      unsigned data_port = sim.config.data_base ? sim.config.data_base + i : 0;
      unsigned cmd_port = sim.config.cmd_base ? sim.config.cmd_base + i : 0;
      p.data_listen = BindListener(address, data_port, &p.data_bound);
      if (p.data_listen < 0) return -1;
      p.cmd_listen = BindListener(address, cmd_port, &p.cmd_bound);
      if (p.cmd_listen < 0) return -1;
      AddFd(sim, p.data_listen, &p.data_listen_tag, EPOLLIN);
      AddFd(sim, p.cmd_listen, &p.cmd_listen_tag, EPOLLIN);
      if (!sim.config.redundant.empty() && RedOpen(sim, p) < 0) return -1;
    }
  }

  if (!sim.config.control_path.empty() && OpenControlSocket(sim) < 0) return -1;
  // Stdin is made non-blocking because its handler is driven from the same event loop.
  if (isatty(STDIN_FILENO)) {
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    AddFd(sim, STDIN_FILENO, &sim.stdin_tag, EPOLLIN);
  }
  if (WriteReady(sim) < 0) return -1;
  for (unsigned device = 0; device < sim.config.addresses.size(); ++device)
    SendAutoIpReport(sim, device);
  return 0;
}

// One pass waits for events, dispatches them, removes closed control clients, runs due timers,
// ticks busy lines, then serves the queued ports. An EINTR leaves n negative, so nothing is
// dispatched and the loop simply waits again.
int SimRun(Sim& sim) {
  epoll_event events[256];
  while (!sim.quit) {
    int n = epoll_wait(sim.epoll_fd, events, 256, WaitTimeoutMs(sim, NowUs()));
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "aerlosim: epoll_wait: %s\n", std::strerror(errno));
      return -1;
    }
    for (int i = 0; i < n; ++i) Dispatch(sim, static_cast<FdTag*>(events[i].data.ptr),
                                         events[i].events);
    // Closed control clients go only now: a later event of this batch may still name one.
    std::erase_if(sim.clients, [](const std::unique_ptr<ControlClient>& c) { return c->fd < 0; });
    int64_t now = NowUs();
    RunTimers(sim, now);
    if (!sim.active_lines.empty() && now >= sim.next_tick_us) {
      LineTick(sim, now);
      sim.next_tick_us = now + kLineTickUs;
    }
    std::vector<SimPort*> turn;
    // Swapping out the list means ports that queue themselves again during this turn wait for the
    // next turn, so a pass always ends. The flag is cleared before PortService, so a port can
    // queue itself again.
    turn.swap(sim.service_list);
    for (SimPort* port : turn) {
      port->needs_service = false;
      PortService(sim, *port);
    }
  }
  return 0;
}

// Connections are closed with reason "exit" so the log records them. The control socket path is
// unlinked, the log is closed, and finally the signal and epoll fds are closed.
void SimClose(Sim& sim) {
  for (auto& port : sim.ports) {
    DataClose(sim, *port, "exit");
    CmdClose(sim, *port, "exit");
    SerialSideClose(sim, *port);
    RedClose(sim, *port);
    CloseFd(sim, port->data_listen);
    CloseFd(sim, port->cmd_listen);
  }
  for (auto& client : sim.clients) CloseFd(sim, client->fd);
  if (sim.control_listen >= 0) {
    CloseFd(sim, sim.control_listen);
    unlink(sim.config.control_path.c_str());
  }
  if (sim.log) std::fclose(sim.log);
  if (sim.signal_fd >= 0) close(sim.signal_fd);
  if (sim.epoll_fd >= 0) close(sim.epoll_fd);
}

}  // namespace aerlosim
