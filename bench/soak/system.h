// The whole system for the soak in a fresh root: `aersys install`, Plug and Play COM ports
// COM1..COMn laid out as the manager writes them, and `aersys run`. The first ports are plain
// Pipelink ports on one device simulator with an echo port each on 127.0.0.2; the last quarter
// are Redundant COM ports (address 1 127.0.0.2, address 2 127.0.0.3) served by a second
// simulator started with --redundant. Both simulators echo as fast as they can (--flat-out) and
// take fault commands on their control sockets.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/aerlosim/simproc.h"
#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

namespace soak {

class SoakSystem {
 public:
  // Everything up to a running relay service; ok() tells whether it got there, error() why not.
  SoakSystem(unsigned plain, unsigned redundant);
  ~SoakSystem();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& root() const { return root_.path(); }
  unsigned plainPorts() const { return plain_; }
  unsigned redundantPorts() const { return redundant_; }
  bool IsRedundant(unsigned com) const { return com > plain_; }

  // A control command to the simulator port behind COM`com`; its reply line.
  std::string Control(unsigned com, const std::string& verb, const std::string& args);
  // The simulator's `status` line of COM`com`.
  std::string SimulatorStatus(unsigned com);

  pid_t AersysPid() const { return system_.pid(); }
  // The relay service started by aersys, found among its children; -1 while there is none.
  pid_t ServicePid() const;
  // What aersys wrote on stderr, for a failure.
  std::string SystemErrors() const { return system_.Errors(); }

 private:
  bool Provision();
  simtest::SimProcess& SimOf(unsigned com) { return IsRedundant(com) ? *redundantSim_ : *plainSim_; }
  unsigned SimPortOf(unsigned com) const { return IsRedundant(com) ? com - 1 - plain_ : com - 1; }

  unsigned plain_, redundant_;
  aer::test::TempRoot root_;
  std::unique_ptr<simtest::SimProcess> plainSim_, redundantSim_;
  aer::test::RunningSystem system_;
  std::string error_;
};

}  // namespace soak
