// Figures of the tty front, against the kernel's test driver (a loop-back port) in a real aersys:
//   (a) round trip of one byte through the tty, and through the user-mode API over the API
//       socket on a second port of the same driver: median and p99, and what the tty adds;
//   (b) throughput through the tty, written and read back at the same time;
//   (c) many ttys opened at once: time until every one has echoed a byte, then one more byte
//       round on all of them.
// Usage: tty_bench [--rounds N] [--mib M] [--ports P]
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/api.h"
#include "platform/api/protocol.h"
#include "platform/sysroot/sysroot.h"
#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

using Clock = std::chrono::steady_clock;

namespace {

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Latency {
  double median = 0, p99 = 0;
};

Latency Percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

std::string Instance(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d", i);
  return text;
}

// A ktest port published as `name`.
bool AddPort(int i, const std::string& name) {
  std::string parameters = "System\\CurrentControlSet\\Enum\\Root\\PORTS\\" + Instance(i) + "\\Device Parameters";
  return aer::test::AddKtestDevice(Instance(i), static_cast<DWORD>(i + 1)) &&
         aer::test::SetText(parameters, "PortName", name);
}

bool WaitFor(const std::function<bool()>& condition, int seconds) {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

int OpenRaw(const std::string& name) {
  int fd = open((aer::DevDir() + "/" + name).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Reads one byte, waiting up to `ms`.
bool ReadOne(int fd, char* c, int ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1 && read(fd, c, 1) == 1;
}

Latency TtyRoundTrips(int fd, int rounds) {
  std::vector<double> samples;
  char c;
  for (int i = 0; i < rounds; ++i) {
    char out = static_cast<char>(i);
    auto start = Clock::now();
    if (write(fd, &out, 1) != 1 || !ReadOne(fd, &c, 5000) || c != out) break;
    samples.push_back(Us(Clock::now() - start));
  }
  return Percentiles(samples);
}

Latency ApiRoundTrips(HANDLE h, int rounds) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    char out = static_cast<char>(i), in = 0;
    DWORD done = 0;
    auto start = Clock::now();
    if (!WriteFile(h, &out, 1, &done, nullptr) || !ReadFile(h, &in, 1, &done, nullptr) || in != out) break;
    samples.push_back(Us(Clock::now() - start));
  }
  return Percentiles(samples);
}

// MiB/s of `bytes` written to the tty and read back at the same time; 0 on a loss.
double Throughput(int fd, size_t bytes) {
  std::vector<char> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::vector<char> got;
  got.reserve(bytes);
  auto start = Clock::now();
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < bytes) {
      ssize_t n = write(fd, data.data() + sent, std::min<size_t>(65536, bytes - sent));
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else {
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 10000) <= 0) return;
      }
    }
  });
  char buffer[65536];
  while (got.size() < bytes) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) got.insert(got.end(), buffer, buffer + n);
  }
  writer.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return got == data ? bytes / seconds / (1 << 20) : 0;
}

// Writes one byte to every tty and waits for every echo; the time in ms, or -1.
double EchoRound(const std::vector<int>& fds, int seconds) {
  auto start = Clock::now();
  std::vector<bool> echoed(fds.size(), false);
  size_t left = fds.size();
  for (int fd : fds)
    if (write(fd, "e", 1) != 1) return -1;
  auto deadline = start + std::chrono::seconds(seconds);
  std::vector<pollfd> p(fds.size());
  while (left > 0 && Clock::now() < deadline) {
    for (size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], static_cast<short>(echoed[i] ? 0 : POLLIN), 0};
    if (poll(p.data(), p.size(), 1000) <= 0) continue;
    char c;
    for (size_t i = 0; i < fds.size(); ++i)
      if (!echoed[i] && (p[i].revents & POLLIN) && read(fds[i], &c, 1) == 1) {
        echoed[i] = true;
        --left;
      }
  }
  return left == 0 ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000, mib = 8, ports = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--ports") == 0) ports = std::atoi(argv[i + 1]);
  }
  aer::test::TempRoot root;
  aer::test::RunningSystem system;
  if (!root.ok() || !AddPort(0, "COM1") || !AddPort(1, "KTEST2") || !system.Start()) {
    std::fprintf(stderr, "tty_bench: no system: %s\n", system.Errors().c_str());
    return 1;
  }
  int fd = -1;
  char c;
  // The first byte also waits for the front to open the port.
  if (!WaitFor([&] { return access((aer::DevDir() + "/COM1").c_str(), F_OK) == 0; }, 30) ||
      (fd = OpenRaw("COM1")) < 0 || write(fd, "w", 1) != 1 || !ReadOne(fd, &c, 30000)) {
    std::fprintf(stderr, "tty_bench: the tty does not work\n");
    return 1;
  }
  HANDLE h = CreateFileA("KTEST2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  Latency tty = TtyRoundTrips(fd, rounds);
  Latency api = h != INVALID_HANDLE_VALUE ? ApiRoundTrips(h, rounds) : Latency{};
  double throughput = Throughput(fd, static_cast<size_t>(mib) << 20);
  close(fd);
  CloseHandle(h);

  std::printf("one byte written and echoed by the loop-back port, %d rounds (microseconds)\n", rounds);
  std::printf("  %-34s %10s %10s\n", "path", "median", "p99");
  std::printf("  %-34s %10.1f %10.1f\n", "tty (aersys tty front)", tty.median, tty.p99);
  std::printf("  %-34s %10.1f %10.1f\n", "user-mode API over the API socket", api.median, api.p99);
  std::printf("  %-34s %10.1f %10.1f\n", "added by the tty", tty.median - api.median, tty.p99 - api.p99);
  std::printf("tty throughput, %d MiB written and read back at once: %.1f MiB/s%s\n", mib, throughput,
              throughput == 0 ? " (DATA LOST)" : "");

  if (ports > 0) {
    for (int i = 0; i < ports; ++i)
      if (!AddPort(2 + i, "COM" + std::to_string(100 + i))) return 1;
    aer::ApiManage(aer::kManageRescan, "", 0, nullptr);
    std::vector<int> fds;
    bool linked = WaitFor([&] {
      for (int i = 0; i < ports; ++i)
        if (access((aer::DevDir() + "/COM" + std::to_string(100 + i)).c_str(), F_OK) != 0) return false;
      return true;
    }, 300);
    auto start = Clock::now();
    for (int i = 0; linked && i < ports; ++i) {
      int t = OpenRaw("COM" + std::to_string(100 + i));
      if (t < 0) break;
      fds.push_back(t);
    }
    bool echoed = fds.size() == static_cast<size_t>(ports) && EchoRound(fds, 120) >= 0;
    double opened = echoed ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
    double round = opened >= 0 ? EchoRound(fds, 60) : -1;
    for (int t : fds) close(t);
    std::printf("%d ttys opened at once: all ports open and echoing after %.0f ms; one byte on every "
                "tty echoed in %.0f ms%s\n",
                ports, opened, round, opened < 0 || round < 0 ? " (FAILED)" : "");
  }
  system.Stop();
  return 0;
}
