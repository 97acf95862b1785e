// Figures of a COM port through the engine (in-process kernel and test frame), the relay
// fixture and the device simulator in echo mode, on loopback:
//   (a) throughput, 4 MiB written and echoed back at the same time;
//   (b) round trip of a 1-byte write answered by the echo: median and p99;
//   (c) open-to-ready time of the port.
// Reference in the same run: socat linking a pty to a TCP echo thread, for (a) and (b).
// Usage: engine_bench [--mib M] [--rounds N]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/socat_echo.h"
#include "tests/aerlosim/simproc.h"
#include "tests/engine/harness.h"
#include "tests/engine/peers.h"

using namespace enginetest;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double bytesPerSecond = 0, medianMs = 0, p99Ms = 0;
};

void Percentiles(std::vector<double> v, Figures* f) {
  std::sort(v.begin(), v.end());
  f->medianMs = v[v.size() / 2];
  f->p99Ms = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Reads the way an event-driven application does: wait for SERIAL_EV_RXCHAR, then take what is
// there with an immediate read (completed inline, without the read thread's 10 ms poll).
std::string ReadSome(Port& port, ULONG length) {
  for (;;) {
    Result r = port.Read(length);
    if (!r.output.empty() || r.status != STATUS_SUCCESS) return r.output;
    Pending wait;
    port.Start(&wait, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, "", 4);
    if (FromBytes<ULONG>(port.Ioctl(IOCTL_AER_INPUT_PENDING, "", 4).output) != 0) {
      wait.Cancel();  // bytes came between the read and the wait
    }
    if (!wait.Wait(std::chrono::milliseconds(5000))) return {};
  }
}

Figures MeasurePort(Port& port, size_t bytes, int rounds) {
  Figures f;
  port.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, AsBytes(SERIAL_TIMEOUTS{MAXULONG, 0, 0, 0, 0}));
  port.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, AsBytes(ULONG{SERIAL_EV_RXCHAR}));
  std::string block(64 << 10, 'b');
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < bytes; sent += block.size()) port.Write(block);
  });
  size_t got = 0;
  while (got < bytes) {
    std::string r = ReadSome(port, 64 << 10);
    if (r.empty()) break;
    got += r.size();
  }
  writer.join();
  f.bytesPerSecond = got / std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> rtt;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    port.Write("x");
    if (ReadSome(port, 1).size() != 1) break;
    rtt.push_back(Ms(Clock::now() - t0));
  }
  if (!rtt.empty()) Percentiles(rtt, &f);
  return f;
}

// The reference: socat between a pty and a TCP echo thread.
Figures MeasureSocat(size_t bytes, int rounds) {
  Figures f;
  aer::bench::SocatEcho socat;
  if (!socat.Start()) {
    std::fprintf(stderr, "engine_bench: %s\n", socat.error.c_str());
    return f;
  }
  int fd = socat.fd();
  std::string block(64 << 10, 'b');
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < bytes;) {
      ssize_t n = write(fd, block.data(), std::min(block.size(), bytes - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  std::vector<char> buf(64 << 10);
  size_t got = 0;
  while (got < bytes) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  writer.join();
  f.bytesPerSecond = got / std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> rtt;
  for (int i = 0; i < rounds; ++i) {
    char c = 'x';
    auto t0 = Clock::now();
    if (write(fd, &c, 1) != 1) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0 || read(fd, &c, 1) != 1) break;
    rtt.push_back(Ms(Clock::now() - t0));
  }
  if (!rtt.empty()) Percentiles(rtt, &f);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 4;
  int rounds = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--mib")) mib = strtoul(argv[i + 1], nullptr, 10);
    if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
  }
  size_t bytes = mib << 20;
  Kernel kernel;
  simtest::SimProcess sim({"--flat-out"});
  if (!kernel.ok || !sim.ok()) {
    fprintf(stderr, "engine_bench: kernel or simulator did not start\n");
    return 1;
  }
  Relay relay(sim.port().data_port, sim.port().cmd_port, 12);
  TestConfig().rawPort = relay.port;
  std::vector<double> opens;
  for (int i = 0; i < 10; ++i) {
    Port p;
    auto t0 = Clock::now();
    if (p.Open() != STATUS_SUCCESS) {
      fprintf(stderr, "engine_bench: open failed\n");
      return 1;
    }
    opens.push_back(Ms(Clock::now() - t0));
  }
  std::sort(opens.begin(), opens.end());
  Port port;
  port.Open();
  Figures e = MeasurePort(port, bytes, rounds);
  port.Close();
  Figures s = MeasureSocat(bytes, rounds);
  printf("open-to-ready (engine + relay + aerlosim): median %.2f ms over %zu opens\n", opens[opens.size() / 2],
         opens.size());
  printf("%-34s %14s %12s %12s\n", "path", "MiB/s (each way)", "rtt median", "rtt p99");
  printf("%-34s %14.2f %10.3f ms %9.3f ms\n", "engine + relay + aerlosim echo", e.bytesPerSecond / 1048576,
         e.medianMs, e.p99Ms);
  printf("%-34s %14.2f %10.3f ms %9.3f ms\n", "socat pty <-> TCP echo", s.bytesPerSecond / 1048576, s.medianMs,
         s.p99Ms);
  if (s.bytesPerSecond > 0 && s.medianMs > 0)
    printf("ratios engine/socat: throughput %.2f, rtt median %.2f, rtt p99 %.2f\n", e.bytesPerSecond / s.bytesPerSecond,
           e.medianMs / s.medianMs, e.p99Ms / s.p99Ms);
  return 0;
}
