// The whole system for the relay benchmark in a fresh root: `aersys install`, N Plug and Play COM
// ports (COM1..COMN) laid out as the manager writes them, all mapped to one device simulator with
// N echo ports on 127.0.0.2, free local ports for the relay service, and `aersys run`. Secure
// ports run their data channels over TLS to the simulator's TLS listeners; Reverse Pipelink ports
// are reached by the simulator connecting in to the service's reverse listeners; Redundant COM
// ports reach a simulator with two addresses (127.0.0.2 for path 1, 127.0.0.3 for path 2).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench/relay/procstat.h"
#include "tests/aerlosim/simproc.h"
#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

namespace relaybench {

enum class PortKind { kPlain, kSecure, kReverse, kRedundant };

// One Plug and Play COM port (COM index + 1) mapped to the simulator port `device`, with the whole
// value set the manager writes for a new record of that kind.
bool AddPort(unsigned index, const simtest::PortAddr& device, PortKind kind);
// Free local ports for the relay service's three listeners, in the driver's Parameters key.
bool UseFreeRelayPorts();
// Waits up to 60 s for aersys to report the relay service running; empty, or why not.
std::string WaitServiceRunning();
// The last `count` lines of the event log, to show beside a failed run.
std::string EventLogTail(size_t count);

class BenchSystem {
 public:
  // Everything up to a running aersys; ok() tells whether it got there, error() why not.
  explicit BenchSystem(unsigned ports, PortKind kind = PortKind::kPlain);
  ~BenchSystem();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& root() const { return root_.path(); }
  pid_t aersysPid() const { return system_.pid(); }
  // The relay service started by aersys, found among its children; -1 while there is none.
  pid_t ServicePid() const { return ChildNamed(system_.pid(), "aerdrvsvc"); }
  // The device simulator, a child of this process.
  pid_t SimulatorPid() const { return ChildNamed(getpid(), "aerlosim"); }
  // What aersys wrote on stderr, to show beside a failed run.
  std::string SystemErrors() const { return system_.Errors(); }
  // The simulator's `status` line of its port `index` (COM index + 1).
  std::string SimulatorStatus(unsigned index) const { return sim_->Control("status " + std::to_string(index)); }
  // Any command of the simulator's control socket; its reply line.
  std::string SimulatorControl(const std::string& command) const { return sim_->Control(command); }

 private:
  bool Provision(unsigned ports, PortKind kind);

  aer::test::TempRoot root_;
  std::unique_ptr<simtest::SimProcess> sim_;
  aer::test::RunningSystem system_;
  std::string error_;
};

}  // namespace relaybench
