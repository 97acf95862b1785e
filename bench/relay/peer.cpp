#include "bench/relay/peer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "bench/relay/procstat.h"

namespace relaybench {

namespace {

using Clock = std::chrono::steady_clock;

// socats starting at once: enough to overlap their start-up on two cores, few enough that a
// thousand do not all fight for them at once.
constexpr unsigned kBatch = 16;

long ReadNumber(const char* path) {
  std::ifstream in(path);
  long value = -1;
  in >> value;
  return value;
}

}  // namespace

// Each socat takes a process and a pty, and this process a descriptor for each pty while its
// port thread (also a process for the limit) runs: found short before the first one starts
// rather than as a failure half-way.
std::string SocatPeer::CheckLimits(unsigned ports) const {
  rlimit files{}, processes{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur < ports + 256)
    return "the descriptor limit " + std::to_string(files.rlim_cur) + " is too low for " + std::to_string(ports) +
           " socat ptys";
  if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY &&
      processes.rlim_cur < 2 * ports + 256)
    return "the process limit " + std::to_string(processes.rlim_cur) + " is too low for " + std::to_string(ports) +
           " socat processes and as many port threads";
  const long most = ReadNumber("/proc/sys/kernel/pty/max"), used = ReadNumber("/proc/sys/kernel/pty/nr");
  if (most >= 0 && used >= 0 && most - used < static_cast<long>(ports))
    return std::to_string(most - used) + " ptys are free (kernel.pty.max " + std::to_string(most) + "), " +
           std::to_string(ports) + " socat ptys needed";
  return "";
}

SocatPeer::SocatPeer(unsigned ports) {
  error_ = CheckLimits(ports);
  if (!ok()) return;
  sim_ = std::make_unique<simtest::SimProcess>(
      std::vector<std::string>{"--address", "127.0.0.2", "--ports", std::to_string(ports), "--flat-out"}, ports);
  if (!sim_->ok()) {
    error_ = "aerlosim did not report " + std::to_string(ports) + " ready ports";
    return;
  }
  // A sliding window: the next socat is launched as soon as the one kBatch before it has made
  // its pty, so the cores never wait on the slowest of a batch.
  const auto start = Clock::now();
  for (unsigned i = 0; i < ports && ok(); ++i) {
    if (i >= kBatch) WaitMade(i - kBatch);
    if (!ok()) break;
    socats_.push_back(std::make_unique<aer::bench::SocatEcho>());
    if (!socats_.back()->Launch(sim_->port(i).data_host, sim_->port(i).data_port))
      error_ = "COM" + std::to_string(i + 1) + ": " + socats_.back()->error;
  }
  for (size_t i = socats_.size() - std::min<size_t>(socats_.size(), kBatch); i < socats_.size() && ok(); ++i)
    WaitMade(i);
  startSeconds_ = std::chrono::duration<double>(Clock::now() - start).count();
}

void SocatPeer::WaitMade(size_t index) {
  if (!socats_[index]->WaitPty(Clock::now() + std::chrono::seconds(30)))
    error_ = "COM" + std::to_string(index + 1) + ": " + socats_[index]->error;
}

SocatPeer::~SocatPeer() {
  for (auto& socat : socats_) socat->Terminate();
  socats_.clear();
}

std::unique_ptr<PortIo> SocatPeer::Open(unsigned number, std::string* error) const {
  if (number == 0 || number > socats_.size()) {
    *error = "COM" + std::to_string(number) + ": no socat";
    return nullptr;
  }
  return OpenTerminal(socats_[number - 1]->link(), error);
}

std::vector<pid_t> SocatPeer::SocatPids() const {
  std::vector<pid_t> pids;
  for (const auto& socat : socats_) pids.push_back(socat->pid());
  return pids;
}

pid_t SocatPeer::SimulatorPid() const { return ChildNamed(getpid(), "aerlosim"); }

}  // namespace relaybench
