// soak_bench: a bounded run (10 minutes by default) of 64 COM ports end to end - applications on
// the user-mode API and the tty, aerdrv in aersys, the relay service aerdrvsvc, and device
// simulators echoing every byte - with random opens, closes, setting changes and data both ways
// on every port, while a chaos thread drops device connections, refuses settings, stalls data
// and cuts one path of the Redundant COM ports. Every byte is checked end to end (stream.h); the
// summary names what was done, what the applications saw, the bytes lost near device drops and
// the failures, with CPU and memory of aersys and aerdrvsvc at the start and the end.
// The seed is printed: the same seed repeats each thread's choices (not their timing).
#include <dirent.h>
#include <sys/types.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/procstat.h"
#include "bench/relay/system.h"
#include "bench/soak/chaos.h"
#include "bench/soak/run.h"
#include "bench/soak/system.h"
#include "bench/soak/worker.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kProgressEvery = std::chrono::seconds(30);

// The load average, noted beside the figures: the machine is shared.
std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / 1048576; }

// One process at one moment: /proc figures and its open descriptors.
struct Sample {
  relaybench::ProcSample proc;
  long fds = 0;
};

Sample Take(pid_t pid) {
  Sample s;
  s.proc = relaybench::SampleProcess(pid);
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++s.fds;
    closedir(dir);
  }
  return s;
}

void PrintProgress(const Run& run, double seconds) {
  const Tally& t = run.tally;
  std::printf("[%5.0f s] opens %llu, closes %llu, settings %llu, out %.1f MiB, in %.1f MiB, drops %llu, "
              "refusals %llu, stalls %llu, path cuts %llu, errors %llu, lost %llu, FAILURES %llu (load %s)\n",
              seconds, static_cast<unsigned long long>(t.opens.load()),
              static_cast<unsigned long long>(t.closes.load()), static_cast<unsigned long long>(t.settings.load()),
              MiB(t.bytesOut), MiB(t.bytesIn),
              static_cast<unsigned long long>(t.dataDrops + t.commandDrops),
              static_cast<unsigned long long>(t.refusals.load()), static_cast<unsigned long long>(t.stalls.load()),
              static_cast<unsigned long long>(t.pathCuts.load()),
              static_cast<unsigned long long>(t.openErrors + t.ioErrors + t.settingsErrors),
              static_cast<unsigned long long>(t.lost.load()), static_cast<unsigned long long>(t.failures.load()),
              Load().c_str());
}

void PrintProcess(const char* name, const Sample& start, const Sample& warm, const Sample& end, double seconds) {
  const double cpu = end.proc.cpuSeconds - start.proc.cpuSeconds;
  std::printf("  %-9s CPU %.1f s (%.1f%% of the run); RSS %.1f MiB at the start, %.1f after %lld s, %.1f at the "
              "end; threads %ld -> %ld; descriptors %ld -> %ld\n",
              name, cpu, 100 * cpu / seconds, start.proc.rssKiB / 1024, warm.proc.rssKiB / 1024,
              static_cast<long long>(kProgressEvery.count()), end.proc.rssKiB / 1024, start.proc.threads,
              end.proc.threads, start.fds, end.fds);
}

int Main(int argc, char** argv) {
  CLI::App app{"soak_bench - COM ports end to end under random use and injected faults for a bounded time, every "
               "byte checked"};
  double seconds = 600;
  unsigned ports = 64;
  uint64_t seed = std::random_device{}() * 0x100000001ull ^ std::random_device{}();
  app.add_option("--seconds", seconds, "Length of the run")->check(CLI::Range(1.0, 86400.0))->capture_default_str();
  app.add_option("--ports", ports, "COM ports; the last quarter are Redundant COM ports")
      ->check(CLI::Range(1, 1024))->capture_default_str();
  app.add_option("--seed", seed, "Seed of the random choices (default: a new one, printed)");
  CLI11_PARSE(app, argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const unsigned redundant = ports / 4, plain = ports - redundant;
  std::printf("soak: seed %llu, %.0f s, %u ports (%u plain, %u redundant) (load %s)\n",
              static_cast<unsigned long long>(seed), seconds, ports, plain, redundant, Load().c_str());
  SoakSystem system(plain, redundant);
  if (!system.ok()) {
    std::fprintf(stderr, "soak_bench: %s\n", system.error().c_str());
    return 2;
  }
  Run run;
  run.system = &system;
  run.seed = seed;
  bool redundantLive = false;
  if (redundant > 0) {
    std::string why;
    redundantLive = PortServes(run, plain + 1, &why);
    if (!redundantLive)
      std::printf("soak: redundant ports COM%u-COM%u left out: the relay does not serve COM%u (%s)\n", plain + 1,
                  ports, plain + 1, why.c_str());
  }
  const unsigned live = redundantLive ? ports : plain;
  for (unsigned com = 1; com <= live; ++com) {
    auto port = std::make_unique<PortState>();
    port->com = com;
    port->redundant = system.IsRedundant(com);
    port->key = seed ^ (static_cast<uint64_t>(com) << 40) ^ 0x5EEDull;
    run.ports.push_back(std::move(port));
  }

  const pid_t aersys = system.AersysPid(), service = system.ServicePid();
  const Sample aersysStart = Take(aersys), serviceStart = Take(service);
  Sample aersysWarm = aersysStart, serviceWarm = serviceStart;
  const auto start = Clock::now();
  run.start = start;
  // One thread per port, the application on it (worker.h), and the chaos thread (chaos.h).
  std::vector<std::thread> threads;
  for (auto& port : run.ports) threads.emplace_back(PortThread, std::ref(run), std::ref(*port));
  std::thread chaos(ChaosThread, std::ref(run), redundantLive);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto next = start + kProgressEvery; Clock::now() < end;) {
    std::this_thread::sleep_until(std::min(next, end));
    if (Clock::now() < next) continue;
    if (next == start + kProgressEvery) {
      aersysWarm = Take(aersys);
      serviceWarm = Take(service);
    }
    PrintProgress(run, std::chrono::duration<double>(Clock::now() - start).count());
    next += kProgressEvery;
  }
  run.stop = true;
  chaos.join();
  for (std::thread& thread : threads) thread.join();
  const double ran = std::chrono::duration<double>(Clock::now() - start).count();
  // The relay and the front close their sessions a little after the applications do.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Sample aersysEnd = Take(aersys), serviceEnd = Take(service);

  const Tally& t = run.tally;
  std::printf("soak: seed %llu, %.1f s, %u ports (%u plain, %u redundant%s)\n", static_cast<unsigned long long>(seed),
              ran, live, plain, redundantLive ? redundant : 0, redundantLive || redundant == 0 ? "" : ", left out");
  std::printf("  opens %llu (API %llu, tty %llu), closes %llu, settings changes %llu\n",
              static_cast<unsigned long long>(t.opens.load()), static_cast<unsigned long long>(t.apiOpens.load()),
              static_cast<unsigned long long>(t.ttyOpens.load()), static_cast<unsigned long long>(t.closes.load()),
              static_cast<unsigned long long>(t.settings.load()));
  std::printf("  bytes out %llu (%.1f MiB), echoed back %llu (%.1f MiB)\n",
              static_cast<unsigned long long>(t.bytesOut.load()), MiB(t.bytesOut),
              static_cast<unsigned long long>(t.bytesIn.load()), MiB(t.bytesIn));
  std::printf("  device drops %llu (data %llu, command %llu), refusals %llu, stalls %llu, path cuts %llu (%llu more "
              "not made: the other path was down)\n",
              static_cast<unsigned long long>(t.dataDrops + t.commandDrops),
              static_cast<unsigned long long>(t.dataDrops.load()), static_cast<unsigned long long>(t.commandDrops.load()),
              static_cast<unsigned long long>(t.refusals.load()), static_cast<unsigned long long>(t.stalls.load()),
              static_cast<unsigned long long>(t.pathCuts.load()), static_cast<unsigned long long>(t.cutsSkipped.load()));
  std::printf("  application-visible errors %llu (opens %llu, reads and writes %llu, settings %llu); bytes lost "
              "near drops %llu (in %llu rounds)\n",
              static_cast<unsigned long long>(t.openErrors + t.ioErrors + t.settingsErrors),
              static_cast<unsigned long long>(t.openErrors.load()), static_cast<unsigned long long>(t.ioErrors.load()),
              static_cast<unsigned long long>(t.settingsErrors.load()), static_cast<unsigned long long>(t.lost.load()),
              static_cast<unsigned long long>(t.lossWindows.load()));
  std::printf("  FAILURES %llu\n", static_cast<unsigned long long>(t.failures.load()));
  PrintProcess("aersys", aersysStart, aersysWarm, aersysEnd, ran);
  PrintProcess("aerdrvsvc", serviceStart, serviceWarm, serviceEnd, ran);
  std::printf("  (load %s)\n", Load().c_str());
  if (t.failures > 0) {
    std::lock_guard<std::mutex> guard(run.lock);
    for (const std::string& failure : run.failures) std::printf("  failure: %s\n", failure.c_str());
    std::printf("  last entries of the event log:\n%s  aersys stderr:\n%s", relaybench::EventLogTail(30).c_str(),
                system.SystemErrors().c_str());
  }
  return t.failures > 0 ? 1 : 0;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) { return soak::Main(argc, argv); }
