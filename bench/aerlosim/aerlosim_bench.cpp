// Load figures of the device simulator on loopback:
//   1. flat-out echo throughput of one port, against a plain TCP echo thread as the reference
//      for what loopback TCP carries on this machine;
//   2. many ports (default 1024) at 115200 baud, each fed at its line rate for a few seconds:
//      every byte must come back intact and in order; the simulator's CPU time is reported.
// Usage: aerlosim_bench [--ports N] [--seconds S] [--mib M]
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time since `since` on the steady clock, in seconds. It gives both the reported
// rates and the send schedule of the many-port load.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// One simulated port as its "ready" line announces it: the host it listens on and the TCP ports of
// its data and command channels.
struct Endpoint {
  std::string host;
  uint16_t data = 0, cmd = 0;
};

// Owns the simulator child. The destructor sends SIGTERM and reaps it, so the flat-out simulator's
// scope in main ends it before the many-port one starts.
struct Sim {
  pid_t pid = -1;
  std::vector<Endpoint> ports;
  ~Sim() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // User plus system CPU seconds the simulator has used so far.
  double CpuSeconds() const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The search starts from the last ')', because the command name inside the parentheses may
    // itself hold spaces or ')'. p + 2 skips the ") " before the state field.
    const char* p = std::strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state, then 10 numbers before utime and stime.
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    // utime and stime count clock ticks, so dividing by _SC_CLK_TCK gives seconds; for example,
    // 250 ticks at 100 per second is 2.5 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
};

bool StartSim(Sim& sim, const std::vector<std::string>& extra, unsigned count) {
  std::vector<std::string> args{std::string(AER_BIN_DIR) + "/aerlosim", "--address", "127.0.0.9",
                                "--data-port", "0", "--cmd-port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  int fds[2];
  if (pipe(fds) < 0) return false;
  sim.pid = fork();
  if (sim.pid == 0) {
    // The child's stdout becomes the pipe, so the parent reads its ready lines.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Once the parent drops its write end, read returns 0 when the child closes stdout or exits,
  // instead of blocking.
  close(fds[1]);
  std::string text;
  char buf[65536];
  while (sim.ports.size() < count) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
    size_t nl;
    // Only whole lines are parsed; a partial last line stays in `text` until the next read
    // completes it. Lines that do not match are skipped.
    while ((nl = text.find('\n')) != std::string::npos) {
      std::string line = text.substr(0, nl);
      text.erase(0, nl + 1);
      char host[64];
      unsigned data = 0, cmd = 0;
      if (std::sscanf(line.c_str(), "ready port=%*u data=%63[0-9.]:%u cmd=%*[0-9.]:%u", host, &data,
                      &cmd) == 3) {
        sim.ports.push_back({host, uint16_t(data), uint16_t(cmd)});
      }
    }
  }
  close(fds[0]);
  return sim.ports.size() == count;
}

int Connect(const std::string& host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &sin.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `total` bytes from one thread and reads the echo in this one; returns bytes per second,
// or a negative value when the echo differs.
double EchoThroughput(int fd, size_t total) {
  auto start = Clock::now();
  // Sending runs on its own thread while this one reads, so neither side stalls on a full socket
  // buffer during the echo.
  std::thread writer([fd, total] {
    std::vector<uint8_t> buf(65536);
    for (size_t sent = 0; sent < total;) {
      size_t n = std::min(buf.size(), total - sent);
      // The byte at stream offset k is (k*31)>>2 cut to 8 bits; offset 5 gives 155>>2 = 38. The
      // reader recomputes it from its own count, so a lost, duplicated or reordered byte shows as
      // a mismatch.
      for (size_t i = 0; i < n; ++i) buf[i] = uint8_t((sent + i) * 31 >> 2);
      ssize_t w = send(fd, buf.data(), n, MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += size_t(w);
    }
  });
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  bool intact = true;
  while (got < total) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    // A close or error leaves got below total, which makes the result negative.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) intact &= buf[size_t(i)] == uint8_t((got + size_t(i)) * 31 >> 2);
    got += size_t(n);
  }
  writer.join();
  double secs = Seconds(start);
  // The time covers both directions running at once, so this is the one-way rate.
  return intact && got == total ? double(total) / secs : -1;
}

// The reference: a thread that echoes one accepted connection with read/write.
double ReferenceThroughput(size_t total) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.9", &sin.sin_addr);
  bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  listen(listener, 1);
  socklen_t len = sizeof sin;
  // The listener was bound to port 0; getsockname learns the port it was given.
  getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
  // Serves exactly one connection, writing each read back in full, including after partial writes.
  std::thread echo([listener] {
    int fd = accept(listener, nullptr, nullptr);
    std::vector<uint8_t> buf(65536);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(fd, buf.data() + done, size_t(n - done));
        if (w <= 0) return;
        done += w;
      }
    }
    close(fd);
  });
  int fd = Connect("127.0.0.9", ntohs(sin.sin_port));
  double rate = EchoThroughput(fd, total);
  // Half-closing makes the echo thread's read return 0, so it closes and join can return.
  shutdown(fd, SHUT_WR);
  echo.join();
  close(fd);
  close(listener);
  return rate;
}

// `sent` and `received` are offsets into the port's stream and feed PortByte, so the echo is
// checked byte by byte at each position.
struct LoadPort {
  int data = -1;
  uint64_t sent = 0, received = 0;
  bool intact = true;
};

// Port 2, byte 3 gives 2*7+3 = 17. Ports 256 apart share a pattern, because 7*256 wraps to 0 in a
// byte.
uint8_t PortByte(size_t port, uint64_t i) { return uint8_t(port * 7 + i); }

}  // namespace

int main(int argc, char** argv) {
  unsigned ports = 1024, seconds = 5, mib = 64;
  // Options are read in flag-value pairs. An unknown flag is ignored, a trailing flag without a
  // value is skipped, and a non-number value reads as 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    unsigned v = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
    if (opt == "--ports") ports = v;
    else if (opt == "--seconds") seconds = v;
    else if (opt == "--mib") mib = v;
  }
  // Each port keeps a data socket open in this process, so the soft descriptor limit is raised to
  // the hard one.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // A send without MSG_NOSIGNAL, such as the settings request, then fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // 1. Flat-out echo of one port.
  size_t total = size_t(mib) << 20;
  double reference = ReferenceThroughput(total);
  double echo;
  double echo_cpu;
  {
    // Closing this block destroys the flat-out simulator before the many-port simulator starts.
    Sim sim;
    if (!StartSim(sim, {"--flat-out"}, 1)) return std::fprintf(stderr, "aerlosim did not start\n"), 1;
    int fd = Connect(sim.ports[0].host, sim.ports[0].data);
    // Sampling CPU just around the echo leaves the simulator's start-up out of the figure.
    double cpu0 = sim.CpuSeconds();
    echo = EchoThroughput(fd, total);
    echo_cpu = sim.CpuSeconds() - cpu0;
    close(fd);
  }
  std::printf("flat-out echo, %u MiB: aerlosim %.1f MB/s, plain TCP echo thread %.1f MB/s, "
              "ratio %.2f (aerlosim CPU %.2f s)\n",
              mib, echo / 1e6, reference / 1e6, echo / reference, echo_cpu);
  if (echo < 0) return std::fprintf(stderr, "echo was not intact\n"), 1;

  // 2. Many ports at 115200 baud, each fed at its line rate (11520 characters/s with 8N1).
  Sim sim;
  if (!StartSim(sim, {"--ports", std::to_string(ports)}, ports)) {
    return std::fprintf(stderr, "aerlosim did not start %u ports\n", ports), 1;
  }
  std::vector<LoadPort> load(ports);
  int ep = epoll_create1(0);
  for (unsigned i = 0; i < ports; ++i) {
    int cmd = Connect(sim.ports[i].host, sim.ports[i].cmd);
    uint8_t req[] = {0x10, 2, 10, 0x03};   // 115200 8N1
    uint8_t ans[3];
    // Only the length of the 3-byte answer is checked, not its contents. MSG_WAITALL waits for all
    // three bytes.
    if (cmd < 0 || send(cmd, req, 4, 0) != 4 || recv(cmd, ans, 3, MSG_WAITALL) != 3) {
      return std::fprintf(stderr, "port %u: settings failed\n", i), 1;
    }
    close(cmd);
    load[i].data = Connect(sim.ports[i].host, sim.ports[i].data);
    // Non-blocking, so the drain loop ends on EAGAIN and a send takes only what fits.
    fcntl(load[i].data, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the port's index, so each event maps straight to load[p].
    ev.data.u32 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, load[i].data, &ev);
  }
  // 115200 baud at 10 bits per 8N1 character is 11520 characters per second.
  const uint64_t per_second = 11520;
  auto start = Clock::now();
  double cpu0 = sim.CpuSeconds();
  std::vector<uint8_t> buf(65536);
  epoll_event events[1024];
  // Sending stops at `seconds`; the extra 10 s only wait for echoes still on their way back.
  while (Seconds(start) < seconds + 10.0) {
    double t = Seconds(start);
    if (t < seconds) {
      // `due` is how many bytes each port should have sent by time t; t = 0.5 s gives 5760. Each
      // pass sends the shortfall, capped at 64 KiB, so a port that fell behind catches up.
      uint64_t due = uint64_t(t * double(per_second));
      for (size_t p = 0; p < load.size(); ++p) {
        LoadPort& lp = load[p];
        size_t n = size_t(std::min<uint64_t>(due - lp.sent, buf.size()));
        if (n == 0) continue;
        for (size_t i = 0; i < n; ++i) buf[i] = PortByte(p, lp.sent + i);
        ssize_t w = send(lp.data, buf.data(), n, MSG_NOSIGNAL);
        // A partial or refused send advances `sent` only by what went out; the rest is retried on
        // the next pass.
        if (w > 0) lp.sent += uint64_t(w);
      }
    }
    // The 10 ms timeout caps the delay before the next send pass. Ready ports beyond 1024 are
    // reported by the next call, since EPOLLIN here is level-triggered.
    int n = epoll_wait(ep, events, 1024, 10);
    for (int e = 0; e < n; ++e) {
      size_t p = events[e].data.u32;
      LoadPort& lp = load[p];
      ssize_t r;
      while ((r = recv(lp.data, buf.data(), buf.size(), 0)) > 0) {
        for (ssize_t i = 0; i < r; ++i) lp.intact &= buf[size_t(i)] == PortByte(p, lp.received + uint64_t(i));
        lp.received += uint64_t(r);
      }
    }
    // The run finishes early only after the send window has ended and every port has got back all
    // it sent.
    bool done = t >= seconds;
    for (auto& lp : load) done &= lp.received == lp.sent;
    if (done) break;
  }
  double cpu = sim.CpuSeconds() - cpu0;
  double wall = Seconds(start);
  uint64_t sent = 0, received = 0;
  unsigned broken = 0;
  for (auto& lp : load) {
    sent += lp.sent;
    received += lp.received;
    // A port counts as broken if any byte differed or its echo fell short.
    broken += !lp.intact || lp.received != lp.sent;
  }
  std::printf("%u ports at 115200 baud for %u s: %.1f MB echoed of %.1f MB sent, %u ports "
              "short or corrupted; aerlosim CPU %.2f s in %.1f s wall (%.0f%% of one core)\n",
              ports, seconds, double(received) / 1e6, double(sent) / 1e6, broken, cpu, wall,
              100.0 * cpu / wall);
  return broken == 0 ? 0 : 1;
}
