// relay_bench: a COM port end to end - application, user-mode API (or the port's tty), aerdrv in
// aersys, the loopback relay through aerdrvsvc, and the device simulator aerlosim echoing on
// 127.0.0.2 - against socat linking a pty to a TCP echo, in the same run:
//   one port:  bulk throughput with the echo, 1-byte round trip (median, p99), open time; also
//              through a secure port (TLS data channel to aerlosim --tls) and a Reverse
//              Pipelink port (aerlosim --reverse connecting in; an open waits for the device to
//              connect in again after the previous session) and a Redundant COM port (aerlosim
//              --redundant on 127.0.0.2 and 127.0.0.3, every frame on both paths), with the
//              longest gap in its echo when path 1 is cut mid-transfer;
//   N ports:   all open at once, each echoing a steady load (115200 baud: 11520 bytes/s each
//              way), every byte checked; CPU and resident memory of aersys and aerdrvsvc; then
//              the same load through N socat processes, each joining a pty to its port of the
//              same kind of echo device, for the CPU per MiB of both.
// `relay_bench --help` lists the sizes; small ones give a quick run.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/relay/measure.h"
#include "bench/relay/peer.h"
#include "bench/relay/scale.h"
#include "bench/relay/stall.h"
#include "bench/relay/system.h"

namespace relaybench {
namespace {

using Clock = std::chrono::steady_clock;

// The load average, noted beside every figure: the machine is shared.
std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A thousand ports need a few thousand descriptors in each process; children inherit the limit.
void RaiseFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Length of the echo during which one path of a redundant port is cut: long enough for the
// service's 3 s retry to bring the path back before it ends.
constexpr double kStallSeconds = 6;

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

void PrintFigures(const char* name, const Figures& f, const Spread* opens) {
  std::printf("%-30s %10.2f %10.3f %10.3f", name, f.bytesPerSecond / 1048576, f.medianMs, f.p99Ms);
  if (opens != nullptr)
    std::printf(" %10.2f %10.2f", opens->medianMs, opens->p99Ms);
  else
    std::printf(" %10s %10s", "-", "-");
  std::printf("   %s\n", f.error.empty() ? "ok" : f.error.c_str());
}

// Open time of COM1 through the API: CreateFile until the port is ready, then closed again.
Spread MeasureOpens(int count, std::string* error) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    HANDLE h = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    auto t1 = Clock::now();
    if (h == INVALID_HANDLE_VALUE) {
      *error = "open " + std::to_string(i) + " failed with error " + std::to_string(GetLastError());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    CloseHandle(h);
  }
  return SpreadOf(ms);
}

// SetCommState with the rate and the format changed each time (9600 8N1 and 19200 7E2 in turn):
// each call returns once the device has taken the new settings.
Spread MeasureSetCommState(HANDLE h, int count, std::string* error) {
  std::vector<double> ms;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) {
    *error = "GetCommState failed with error " + std::to_string(GetLastError());
    return {};
  }
  for (int i = 0; i < count; ++i) {
    const bool odd = i % 2 != 0;
    dcb.BaudRate = odd ? 19200 : 9600;
    dcb.ByteSize = odd ? 7 : 8;
    dcb.Parity = odd ? EVENPARITY : NOPARITY;
    dcb.StopBits = odd ? TWOSTOPBITS : ONESTOPBIT;
    auto t0 = Clock::now();
    if (!SetCommState(h, &dcb)) {
      *error = "SetCommState " + std::to_string(i) + " failed with error " + std::to_string(GetLastError());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return SpreadOf(ms);
}

// Waits until COM1 opens: the device is started and the relay service listens.
HANDLE OpenWhenReady(std::string* error) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    HANDLE h = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (Clock::now() > deadline) {
      *error = "COM1 did not open: error " + std::to_string(GetLastError());
      return INVALID_HANDLE_VALUE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The port's tty, opened as a serial program opens it: blocking, raw.
int OpenTty(const std::string& root, std::string* error) {
  const std::string link = root + "/dev/COM1";
  int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = link + ": " + std::strerror(errno);
    return -1;
  }
  termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Open time of COM1's tty: from open() until a byte written has come back (the front opens the
// port a little after the application's open returns, so the open alone says nothing).
Spread MeasureTtyOpens(const std::string& root, int count, std::string* error) {
  std::vector<double> ms;
  for (int i = 0; i < count && error->empty(); ++i) {
    auto t0 = Clock::now();
    int fd = OpenTty(root, error);
    if (fd < 0) break;
    char c = 'o';
    pollfd p{fd, POLLIN, 0};
    if (write(fd, &c, 1) != 1 || poll(&p, 1, 10000) != 1 || read(fd, &c, 1) != 1 || c != 'o')
      *error = "tty open " + std::to_string(i) + ": the first byte did not come back";
    else
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    close(fd);
    // The front sees the close on its next tick and puts a fresh pty behind the link.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return SpreadOf(ms);
}

// Both paths of both channels of the redundant port have done their handshake: the service
// connects path 2 at its first retry, a few seconds after path 1.
bool WaitBothPaths(const BenchSystem& system) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const std::string status = system.SimulatorControl("redundant 0") + " ";
    bool all = true;
    for (const char* path : {"data_path1", "data_path2", "cmd_path1", "cmd_path2"})
      all = all && status.find(std::string(" ") + path + "=synced ") != std::string::npos;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int SinglePort(size_t bytes, int rounds, int opens) {
  std::printf("== one port: %zu KiB echoed each way, %d round trips of 1 byte, %d opens (load %s)\n",
              bytes >> 10, rounds, opens, Load().c_str());
  Figures api, tty;
  Spread apiOpens, ttyOpens, settings;
  {
    BenchSystem system(1);
    if (!system.ok()) {
      std::fprintf(stderr, "relay_bench: %s\n", system.error().c_str());
      return 1;
    }
    HANDLE h = OpenWhenReady(&api.error);
    if (h != INVALID_HANDLE_VALUE) {
      api = MeasureHandle(h, bytes, rounds);
      CloseHandle(h);
      std::string openError;
      apiOpens = MeasureOpens(opens, &openError);
      h = openError.empty() ? OpenWhenReady(&openError) : INVALID_HANDLE_VALUE;
      if (h != INVALID_HANDLE_VALUE) {
        settings = MeasureSetCommState(h, opens, &openError);
        CloseHandle(h);
      }
      if (api.error.empty()) api.error = openError;
    }
    std::string openError;
    ttyOpens = MeasureTtyOpens(system.root(), opens, &openError);
    int fd = OpenTty(system.root(), &tty.error);
    if (fd >= 0) {
      tty = MeasureFd(fd, bytes, rounds);
      close(fd);
    }
    if (tty.error.empty()) tty.error = openError;
  }
  Figures secure;
  Spread secureOpens;
  {
    BenchSystem system(1, PortKind::kSecure);
    if (!system.ok()) {
      std::fprintf(stderr, "relay_bench: %s\n", system.error().c_str());
      return 1;
    }
    HANDLE h = OpenWhenReady(&secure.error);
    if (h != INVALID_HANDLE_VALUE) {
      secure = MeasureHandle(h, bytes, rounds);
      CloseHandle(h);
      std::string openError;
      secureOpens = MeasureOpens(opens, &openError);
      if (secure.error.empty()) secure.error = openError;
    }
  }
  Figures reverse;
  Spread reverseOpens;
  {
    BenchSystem system(1, PortKind::kReverse);
    if (!system.ok()) {
      std::fprintf(stderr, "relay_bench: %s\n", system.error().c_str());
      return 1;
    }
    HANDLE h = OpenWhenReady(&reverse.error);
    if (h != INVALID_HANDLE_VALUE) {
      reverse = MeasureHandle(h, bytes, rounds);
      CloseHandle(h);
      std::string openError;
      reverseOpens = MeasureOpens(opens, &openError);
      if (reverse.error.empty()) reverse.error = openError;
    }
  }
  Figures redundant;
  Spread redundantOpens;
  Stall stall;
  {
    BenchSystem system(1, PortKind::kRedundant);
    if (!system.ok()) {
      std::fprintf(stderr, "relay_bench: %s\n", system.error().c_str());
      return 1;
    }
    HANDLE h = OpenWhenReady(&redundant.error);
    if (h != INVALID_HANDLE_VALUE && !WaitBothPaths(system)) {
      redundant.error = "the paths did not all come up: " + system.SimulatorControl("redundant 0");
      CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
    }
    if (h != INVALID_HANDLE_VALUE) {
      redundant = MeasureHandle(h, bytes, rounds);
      stall = MeasureCutStall(h, kStallSeconds,
                              [&system] { return system.SimulatorControl("redundant 0 close data 1"); });
      CloseHandle(h);
      std::string openError;
      redundantOpens = MeasureOpens(opens, &openError);
      if (redundant.error.empty()) redundant.error = openError;
    }
  }
  Figures socat = MeasureSocat(bytes, rounds);
  std::printf("%-30s %10s %10s %10s %10s %10s\n", "path", "MiB/s", "rtt med", "rtt p99", "open med",
              "open p99");
  std::printf("%-30s %10s %10s %10s %10s %10s\n", "", "each way", "ms", "ms", "ms", "ms");
  PrintFigures("user-mode API -> aerlosim", api, &apiOpens);
  PrintFigures("tty -> aerlosim", tty, &ttyOpens);
  PrintFigures("secure port API -> --tls", secure, &secureOpens);
  PrintFigures("reverse port API -> --reverse", reverse, &reverseOpens);
  PrintFigures("redundant API -> --redundant", redundant, &redundantOpens);
  PrintFigures("socat pty <-> TCP echo", socat, nullptr);
  std::printf("open: API until CreateFileA returns; tty until a first byte has come back\n");
  if (api.bytesPerSecond > 0 && api.medianMs > 0)
    std::printf("secure / plain API: throughput %.2f, rtt median %.2f\n", secure.bytesPerSecond / api.bytesPerSecond,
                secure.medianMs / api.medianMs);
  if (api.bytesPerSecond > 0 && api.medianMs > 0)
    std::printf("redundant / plain API: throughput %.2f, rtt median %.2f\n",
                redundant.bytesPerSecond / api.bytesPerSecond, redundant.medianMs / api.medianMs);
  std::printf("redundant, path 1 cut after %.1f s of a %.1f s echo: longest gap between arrivals %.1f ms "
              "(before the cut %.1f ms); %.2f MiB/s each way, %zu KiB   %s\n",
              kStallSeconds / 3, kStallSeconds, stall.afterMs, stall.beforeMs, stall.bytesPerSecond / 1048576,
              stall.bytes >> 10, stall.error.empty() ? "ok" : stall.error.c_str());
  std::printf("SetCommState, rate and format changed: median %.2f ms, p99 %.2f ms over %zu calls\n",
              settings.medianMs, settings.p99Ms, settings.count);
  std::printf("one-port targets: API open median < 15 ms %s; tty open median < 25 ms %s; "
              "SetCommState median < 5 ms %s; tty rtt median <= 1.5 x socat %s\n",
              Verdict(apiOpens.count > 0 && apiOpens.medianMs < 15), Verdict(ttyOpens.count > 0 && ttyOpens.medianMs < 25),
              Verdict(settings.count > 0 && settings.medianMs < 5),
              Verdict(tty.error.empty() && socat.medianMs > 0 && tty.medianMs <= 1.5 * socat.medianMs));
  bool met = true;
  for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"API", api}, {"tty", tty}}) {
    if (socat.bytesPerSecond > 0 && socat.medianMs > 0)
      std::printf("%s / socat: throughput %.2f, rtt median %.2f\n", name, f.bytesPerSecond / socat.bytesPerSecond,
                  f.medianMs / socat.medianMs);
    bool rtt = f.error.empty() && f.medianMs < 2, bulk = f.bytesPerSecond >= socat.bytesPerSecond / 2;
    std::printf("%s targets: rtt median < 2 ms %s; throughput >= socat / 2 %s\n", name, Verdict(rtt), Verdict(bulk));
    met = met && f.error.empty();
  }
  met = met && secure.error.empty() && reverse.error.empty() && redundant.error.empty() && stall.error.empty();
  std::printf("(load %s)\n", Load().c_str());
  return met && socat.error.empty() ? 0 : 1;
}

// What one side of a many-port run comes to, for the comparison and the targets.
struct Side {
  bool ran = false;
  bool intact = false;           // every port open, no byte lost, reordered or in error
  double targetKiBps = 0, achievedKiBps = 0;
  double mibPerSecond = 0;       // echoed in the load window
  double quietShare = 0;         // of the system, in one core's time while every port is quiet
  double loadShare = 0;          // of the system, in one core's time under the load
  double deviceShare = 0;        // of the echo device, the same
  double rssPerPortKiB = 0;      // of the system, at the end of the load
  double pssPerPortKiB = 0;      // the same, shared pages split among the processes sharing them
};

// The opening and echo figures and the table of processes of one side.
Side PrintSide(const ScaleSubject& subject, const ScaleResult& r, const ScaleOptions& o) {
  Side side;
  side.ran = true;
  side.targetKiBps = static_cast<double>(o.bytesPerSecond) * o.ports / 1024;
  side.achievedKiBps = static_cast<double>(r.echoedInWindow) / r.seconds / 1024;
  side.mibPerSecond = static_cast<double>(r.echoedInWindow) / r.seconds / 1048576;
  const uint64_t lost = r.sent - r.echoed;
  side.intact = r.opened == o.ports && lost == 0 && r.portsWithErrors == 0;
  std::printf("   opened %u/%u in %.2f s; echoed %.1f KiB/s of %.1f KiB/s target in the window; "
              "%llu of %llu bytes back after the drain, %llu missing; ports with errors %u%s%s\n",
              r.opened, o.ports, r.openAllSeconds, side.achievedKiBps, side.targetKiBps,
              static_cast<unsigned long long>(r.echoed), static_cast<unsigned long long>(r.sent),
              static_cast<unsigned long long>(lost), r.portsWithErrors, r.firstError.empty() ? "" : ": ",
              r.firstError.c_str());
  std::printf("   %-12s %9s %9s %9s %12s %12s %12s %12s %8s %9s %9s\n", "process", "CPU quiet", "CPU load", "CPU s",
              "RSS idle", "RSS open", "RSS load", "PSS load", "threads", "RSS/port", "PSS/port");
  for (size_t g = 0; g < subject.groups.size(); ++g) {
    const ProcessGroup& group = subject.groups[g];
    const double quiet = r.quietCpuSeconds[g] / r.quietSeconds, load = r.cpuSeconds[g] / r.cpuWindowSeconds;
    std::printf("   %-12s %8.1f%% %8.1f%% %9.2f", group.name.c_str(), 100 * quiet, 100 * load, r.cpuSeconds[g]);
    if (group.role == Role::kDevice) side.deviceShare += load;
    if (group.role != Role::kSystem) {
      std::printf("\n");
      continue;
    }
    side.quietShare += quiet;
    side.loadShare += load;
    const double perPort = r.loaded[g].rssKiB / o.ports, pssPerPort = r.loaded[g].pssKiB / o.ports;
    side.rssPerPortKiB += perPort;
    side.pssPerPortKiB += pssPerPort;
    std::printf(" %8.1f MiB %8.1f MiB %8.1f MiB %8.1f MiB %8ld %9.1f %9.1f\n", r.idle[g].rssKiB / 1024,
                r.open[g].rssKiB / 1024, r.loaded[g].rssKiB / 1024, r.loaded[g].pssKiB / 1024, r.loaded[g].threads,
                perPort, pssPerPort);
  }
  return side;
}

// CPU seconds per MiB echoed, from the share of a core and the echoed rate.
double PerMiB(double share, double mibPerSecond) { return mibPerSecond > 0 ? share / mibPerSecond : 0; }

// Our ports against socat at one scale, and the targets of a thousand ports on two cores.
void PrintComparison(const ScaleOptions& o, const Side& ours, const Side& socat) {
  const double oursPerMiB = PerMiB(ours.loadShare, ours.mibPerSecond);
  const double socatPerMiB = PerMiB(socat.loadShare, socat.mibPerSecond);
  const double oursWithDevice = PerMiB(ours.loadShare + ours.deviceShare, ours.mibPerSecond);
  const double socatWithDevice = PerMiB(socat.loadShare + socat.deviceShare, socat.mibPerSecond);
  const bool compared = socat.ran && oursPerMiB > 0 && socatPerMiB > 0;
  const double ratio = compared ? oursPerMiB / socatPerMiB : 0;
  if (compared)
    std::printf("   CPU per MiB echoed (device out): ours (aersys + aerdrvsvc) %.1f ms, socat %.1f ms, "
                "ours / socat %.2f; with the device in, %.1f ms and %.1f ms: %.2f\n",
                1000 * oursPerMiB, 1000 * socatPerMiB, ratio, 1000 * oursWithDevice, 1000 * socatWithDevice,
                socatWithDevice > 0 ? oursWithDevice / socatWithDevice : 0);
  else
    std::printf("   CPU per MiB echoed (device out): ours (aersys + aerdrvsvc) %.1f ms, socat not measured\n",
                1000 * oursPerMiB);
  if (socat.ran)
    std::printf("   memory per port at the end of the load (PSS): ours %.1f KiB, socat %.1f KiB\n",
                ours.pssPerPortKiB, socat.pssPerPortKiB);
  std::printf("   CPU quiet, %u ports open, over %.0f s: aersys + aerdrvsvc %.2f %% of one core (target < 2 %%)",
              o.ports, kQuietSeconds, 100 * ours.quietShare);
  if (socat.ran) std::printf("; socat %.2f %%", 100 * socat.quietShare);
  std::printf("\n");
  // Full rate at a few ports is the rate the window can show: its last writes are still on their
  // way back when it closes.
  const bool few = o.ports <= 64;
  const double share = few ? 0.95 : 0.90;
  std::printf("   targets: all open, no byte lost or reordered %s; %.1f KiB/s >= %.0f %% of %.1f %s; "
              "idle < 2 %% of one core %s; RSS %.1f KiB per open port < 1024 %s",
              Verdict(ours.intact), ours.achievedKiBps, 100 * share, ours.targetKiBps,
              Verdict(ours.achievedKiBps >= ours.targetKiBps * share), Verdict(ours.quietShare < 0.02),
              ours.rssPerPortKiB, Verdict(ours.rssPerPortKiB < 1024));
  if (few)
    std::printf("; load CPU %.1f %% <= 25 %% of one core %s", 100 * ours.loadShare, Verdict(ours.loadShare <= 0.25));
  else if (compared)
    std::printf("; CPU per MiB <= 2x socat %s", Verdict(ratio <= 2));
  else
    std::printf("; CPU per MiB <= 2x socat not measured");
  std::printf("   (load %s)\n", Load().c_str());
}

int Scale(const ScaleOptions& o) {
  std::printf("== %u ports at once through the %s, %u bytes/s each way each, %.1f s, one write per %u ms "
              "(load %s)\n",
              o.ports, PathName(o.path), o.bytesPerSecond, o.seconds, o.tickMs, Load().c_str());
  Side ours;
  bool intact = false;
  {
    auto t0 = Clock::now();
    BenchSystem system(o.ports);
    if (!system.ok()) {
      std::fprintf(stderr, "relay_bench: %s\n", system.error().c_str());
      return 1;
    }
    std::printf("   system with %u ports up in %.1f s\n", o.ports,
                std::chrono::duration<double>(Clock::now() - t0).count());
    ScaleSubject subject;
    subject.open = [&system, &o](unsigned number, std::string* error) {
      return OpenPort(o.path, system.root(), number, error);
    };
    subject.groups = {{"aersys", {system.aersysPid()}, Role::kSystem},
                      {"aerdrvsvc", {system.ServicePid()}, Role::kSystem},
                      {"aerlosim", {system.SimulatorPid()}, Role::kDevice},
                      {"relay_bench", {getpid()}, Role::kApplication}};
    ScaleResult r = RunScale(subject, o);
    ours = PrintSide(subject, r, o);
    intact = ours.intact;
    if (r.firstErrorPort != 0)
      std::printf("   simulator, port of COM%u: %s\n", r.firstErrorPort,
                  system.SimulatorStatus(r.firstErrorPort - 1).c_str());
    if (!intact)
      std::printf("   last entries of the event log:\n%s   aersys stderr:\n%s", relaybench::EventLogTail(20).c_str(),
                  system.SystemErrors().c_str());
  }
  // The same load through socat, once our system has gone: the two never share the cores.
  Side socat;
  {
    std::printf("-- the same through %u socat pty <-> TCP processes to the same device (load %s)\n", o.ports,
                Load().c_str());
    SocatPeer peer(o.ports);
    if (peer.ok()) {
      std::printf("   %u socat processes and their ptys up in %.1f s\n", o.ports, peer.startSeconds());
      ScaleSubject subject;
      subject.open = [&peer](unsigned number, std::string* error) { return peer.Open(number, error); };
      subject.groups = {{"socat", peer.SocatPids(), Role::kSystem, true},
                        {"aerlosim", {peer.SimulatorPid()}, Role::kDevice},
                        {"relay_bench", {getpid()}, Role::kApplication}};
      ScaleResult r = RunScale(subject, o);
      socat = PrintSide(subject, r, o);
    } else {
      std::printf("   socat peer not run: %s\n", peer.error().c_str());
    }
  }
  PrintComparison(o, ours, socat);
  return intact && socat.intact ? 0 : 1;
}

int Main(int argc, char** argv) {
  CLI::App app{"relay_bench - a COM port end to end through aersys, aerdrvsvc and aerlosim, against socat"};
  unsigned mib = 4;
  int rounds = 500, opens = 20;
  std::vector<unsigned> scale{64, 256, 1024};
  ScaleOptions o;
  app.add_option("--mib", mib, "One port: MiB echoed for the throughput (0: no one-port figures)")
      ->capture_default_str();
  app.add_option("--rounds", rounds, "One port: 1-byte round trips")->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  app.add_option("--opens", opens, "One port: opens timed")->check(CLI::Range(1, 10000))->capture_default_str();
  app.add_option("--scale", scale, "Port counts of the many-port runs, comma separated (0: none)")
      ->delimiter(',')->check(CLI::Range(0, 4096))->capture_default_str();
  app.add_option("--seconds", o.seconds, "Many ports: length of the load")->check(CLI::Range(0.5, 3600.0))
      ->capture_default_str();
  app.add_option("--rate", o.bytesPerSecond, "Many ports: bytes/s each way per port")
      ->check(CLI::Range(1, 10000000))->capture_default_str();
  app.add_option("--tick-ms", o.tickMs, "Many ports: one write per port every MS")->check(CLI::Range(1, 10000))
      ->capture_default_str();
  std::vector<std::string> paths{"tty"};
  app.add_option("--scale-path", paths, "Many ports: through the tty, the user-mode API, or both")
      ->delimiter(',')->check(CLI::IsMember({"tty", "api"}))->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  RaiseFileLimit();
  // Each figure shows as soon as it is measured, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int status = 0;
  if (mib > 0) status |= SinglePort(static_cast<size_t>(mib) << 20, rounds, opens);
  for (const std::string& path : paths) {
    o.path = path == "tty" ? Path::kTty : Path::kApi;
    for (unsigned n : scale) {
      if (n == 0) continue;
      o.ports = n;
      status |= Scale(o);
    }
  }
  return status;
}

}  // namespace
}  // namespace relaybench

int main(int argc, char** argv) { return relaybench::Main(argc, argv); }
