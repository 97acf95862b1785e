#include "bench/relay/scale.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/relay/measure.h"

namespace relaybench {

namespace {

using Clock = std::chrono::steady_clock;

// The benchmark's own threads get small stacks too: a thousand of them with the default 8 MiB
// would reserve 8 GiB of address space for nothing.
constexpr size_t kThreadStack = 256 << 10;

struct PortRun {
  unsigned number = 0;
  std::unique_ptr<PortIo> io;
  std::atomic<uint64_t> sent{0}, echoed{0};
  std::atomic<bool> finished{false};
  bool settled = false;  // guarded by Run::lock, as is `io` until then
  std::string error;
  pthread_t thread{};
};

// What the port threads share with the main thread.
struct Run {
  const ScaleOptions* options = nullptr;
  const ScaleSubject* subject = nullptr;
  Clock::time_point openDeadline;
  std::mutex lock;  // guards settled, go, start, end
  std::condition_variable changed;
  unsigned settled = 0;  // ports whose open has succeeded or given up
  bool go = false;
  Clock::time_point start, end;
};

struct ThreadStart {
  Run* run;
  PortRun* port;
  unsigned index;
};

// A port is ready once a byte written to it has come back (a tty is opened by the front a little
// after the application's open returns). The byte is the first of the port's stream; a port
// that never answers is cancelled by the main thread at the open deadline.
bool Probe(PortIo& io, ByteStream& out, ByteStream& in) {
  char c;
  out.Fill(&c, 1);
  return io.Write(&c, 1) && io.ReadWait(&c, 1) == 1 && in.Check(&c, 1);
}

void PortThread(Run& run, PortRun& port, unsigned index) {
  const ScaleOptions& o = *run.options;
  std::string error;
  std::unique_ptr<PortIo> io;
  while (!(io = run.subject->open(port.number, &error)) && Clock::now() < run.openDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> guard(run.lock);
    port.io = std::move(io);
  }
  ByteStream out(port.number), in(port.number);
  if (!port.io) {
    port.error = error;
  } else if (!Probe(*port.io, out, in)) {
    port.error = "COM" + std::to_string(port.number) + ": the first byte did not come back, " + port.io->LastError();
  }
  Clock::time_point start, end;
  {
    std::unique_lock<std::mutex> guard(run.lock);
    port.settled = true;
    ++run.settled;
    run.changed.notify_all();
    run.changed.wait(guard, [&] { return run.go; });
    start = run.start;
    end = run.end;
  }
  if (port.io && port.error.empty()) {
    // Ticks are spread over the ports so that the writes do not all come at once.
    const auto tick = std::chrono::milliseconds(o.tickMs);
    const size_t perTick = std::max<size_t>(1, static_cast<size_t>(o.bytesPerSecond) * o.tickMs / 1000);
    std::vector<char> chunk(perTick), received(64 << 10);
    bool intact = true;
    auto take = [&](long n) {
      if (intact && !in.Check(received.data(), static_cast<size_t>(n))) {
        intact = false;
        port.error = "COM" + std::to_string(port.number) + ": echo differs near byte " +
                     std::to_string(port.echoed.load());
      }
      port.echoed += static_cast<uint64_t>(n);
    };
    for (auto t = start + tick * index / o.ports; t < end && port.error.empty(); t += tick) {
      std::this_thread::sleep_until(t);
      out.Fill(chunk.data(), chunk.size());
      if (!port.io->Write(chunk.data(), chunk.size())) {
        port.error = "COM" + std::to_string(port.number) + ": write failed, " + port.io->LastError();
        break;
      }
      port.sent += chunk.size();
      long n = port.io->ReadNow(received.data(), received.size());
      if (n < 0) port.error = "COM" + std::to_string(port.number) + ": read failed, " + port.io->LastError();
      if (n > 0) take(n);
    }
    while (port.echoed < port.sent && intact) {
      size_t n = port.io->ReadWait(received.data(), received.size());
      if (n == 0) {
        if (port.error.empty())
          port.error = "COM" + std::to_string(port.number) + ": echo stopped, " +
                       std::to_string(port.sent - port.echoed) + " bytes missing, " + port.io->LastError() + ", " +
                       port.io->Queues();
        break;
      }
      take(static_cast<long>(n));
    }
  }
  port.finished = true;
}

void* PortThreadEntry(void* context) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(context));
  PortThread(*start->run, *start->port, start->index);
  return nullptr;
}

std::vector<ProcSample> SampleAll(const ScaleSubject& subject) {
  std::vector<ProcSample> out;
  for (const ProcessGroup& group : subject.groups) {
    ProcSample sum;
    sum.ok = !group.pids.empty();
    for (pid_t pid : group.pids) {
      ProcSample s = SampleProcess(pid, group.oneThread);
      sum.cpuSeconds += s.cpuSeconds;
      sum.rssKiB += s.rssKiB;
      sum.pssKiB += s.pssKiB;
      sum.threads += s.threads;
      sum.ok = sum.ok && s.ok;
    }
    out.push_back(sum);
  }
  return out;
}

// The CPU time of each group at one moment, with the moment: read alone, since memory figures
// of a thousand processes take long enough to blur it. Even so, reading a thousand processes on a
// saturated machine can take seconds: the moment is the middle of the reading, not its end, so
// that a late first mark does not shrink the window the CPU time is divided by.
struct CpuMark {
  std::vector<double> seconds;
  Clock::time_point at;
};

CpuMark MarkCpu(const ScaleSubject& subject) {
  CpuMark mark;
  const Clock::time_point begin = Clock::now();
  for (const ProcessGroup& group : subject.groups) {
    double sum = 0, one = 0;
    for (pid_t pid : group.pids)
      if (CpuSeconds(pid, group.oneThread, &one)) sum += one;
    mark.seconds.push_back(sum);
  }
  mark.at = begin + (Clock::now() - begin) / 2;
  return mark;
}

// CPU used between two marks, and their distance in seconds.
std::vector<double> CpuBetween(const CpuMark& from, const CpuMark& to, double* seconds) {
  std::vector<double> used;
  for (size_t g = 0; g < from.seconds.size(); ++g) used.push_back(to.seconds[g] - from.seconds[g]);
  *seconds = std::chrono::duration<double>(to.at - from.at).count();
  return used;
}

}  // namespace

ScaleResult RunScale(const ScaleSubject& subject, const ScaleOptions& options) {
  ScaleResult r;
  Run run;
  run.options = &options;
  run.subject = &subject;
  r.idle = SampleAll(subject);
  std::vector<PortRun> ports(options.ports);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  auto openStart = Clock::now();
  run.openDeadline = openStart + std::chrono::seconds(60) + std::chrono::milliseconds(100) * options.ports;
  unsigned started = 0;
  for (unsigned i = 0; i < options.ports; ++i) {
    ports[i].number = i + 1;
    auto* start = new ThreadStart{&run, &ports[i], i};
    if (pthread_create(&ports[i].thread, &attr, PortThreadEntry, start) != 0) {
      delete start;
      r.firstError = "no thread for port " + std::to_string(i + 1);
      break;
    }
    ++started;
  }
  pthread_attr_destroy(&attr);
  {
    std::unique_lock<std::mutex> guard(run.lock);
    auto allSettled = [&] { return run.settled == started; };
    if (!run.changed.wait_until(guard, run.openDeadline + std::chrono::seconds(10), allSettled)) {
      for (unsigned i = 0; i < started; ++i)
        if (!ports[i].settled && ports[i].io) ports[i].io->Cancel();
      run.changed.wait(guard, allSettled);
    }
    r.openAllSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();
  }
  for (unsigned i = 0; i < started; ++i)
    if (ports[i].io && ports[i].error.empty()) ++r.opened;
  r.open = SampleAll(subject);
  const CpuMark quietFrom = MarkCpu(subject);
  std::this_thread::sleep_for(std::chrono::duration<double>(kQuietSeconds));
  r.quietCpuSeconds = CpuBetween(quietFrom, MarkCpu(subject), &r.quietSeconds);
  {
    std::lock_guard<std::mutex> guard(run.lock);
    run.start = Clock::now() + std::chrono::milliseconds(200);
    run.end = run.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    run.go = true;
  }
  run.changed.notify_all();
  std::this_thread::sleep_until(run.start);
  const CpuMark loadFrom = MarkCpu(subject);
  std::this_thread::sleep_until(run.end);
  // The echo counted at once: this thread may wake late on a busy machine, and what the ports
  // echo meanwhile is not in the window.
  for (unsigned i = 0; i < started; ++i) r.echoedInWindow += ports[i].echoed;
  r.seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
  r.cpuSeconds = CpuBetween(loadFrom, MarkCpu(subject), &r.cpuWindowSeconds);
  r.loaded = SampleAll(subject);
  {
    // Bytes still on their way get time to come back; a port whose echo has stopped is cancelled.
    Watchdog dog(30, [&] {
      for (unsigned i = 0; i < started; ++i)
        if (!ports[i].finished && ports[i].io) ports[i].io->Cancel();
    });
    for (unsigned i = 0; i < started; ++i) pthread_join(ports[i].thread, nullptr);
  }
  for (unsigned i = 0; i < started; ++i) {
    PortRun& p = ports[i];
    r.sent += p.sent;
    r.echoed += p.echoed;
    if (!p.error.empty()) {
      ++r.portsWithErrors;
      if (r.firstError.empty()) {
        r.firstError = p.error;
        r.firstErrorPort = p.number;
      }
    }
    p.io.reset();
  }
  return r;
}

}  // namespace relaybench
