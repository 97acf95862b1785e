/*
 * Brings up the soak's system in the constructor, stopping at the first step that fails with
 * error_ set: the temporary root, aersys install, the plain and redundant simulators, port
 * provisioning, aersys run, and the wait for the relay service. COM numbers start at 1, and ports
 * past plain_ belong to the redundant simulator; SimOf and SimPortOf map a COM to its simulator
 * and to its port index there. The destructor always calls Stop on the running system.
 */
#include "bench/soak/system.h"

#include <string>
#include <vector>

#include "bench/relay/procstat.h"
#include "bench/relay/system.h"
#include "tests/support/run_program.h"

namespace soak {

namespace {

constexpr char kAddress1[] = "127.0.0.2";
constexpr char kAddress2[] = "127.0.0.3";

}  // namespace

SoakSystem::SoakSystem(unsigned plain, unsigned redundant) : plain_(plain), redundant_(redundant) {
  if (!root_.ok()) {
    error_ = "no temporary root";
    return;
  }
  // Install runs before any simulator starts; a nonzero exit stops here and keeps its stderr.
  aer::test::ProgramResult install = aer::test::RunProgram({aer::test::BinPath("aersys"), "install"});
  if (install.exit_code != 0) {
    error_ = "aersys install failed: " + install.err;
    return;
  }
  if (plain_ > 0) {
    plainSim_ = std::make_unique<simtest::SimProcess>(
        std::vector<std::string>{"--address", kAddress1, "--ports", std::to_string(plain_), "--flat-out"}, plain_);
    if (!plainSim_->ok()) {
      error_ = "aerlosim did not report " + std::to_string(plain_) + " ready ports";
      return;
    }
  }
  if (redundant_ > 0) {
    redundantSim_ = std::make_unique<simtest::SimProcess>(
        std::vector<std::string>{"--redundant", std::string(kAddress1) + "," + kAddress2, "--ports",
                                 std::to_string(redundant_), "--flat-out"},
        redundant_);
    if (!redundantSim_->ok()) {
      error_ = "aerlosim --redundant did not report " + std::to_string(redundant_) + " ready ports";
      return;
    }
  }
  if (!Provision()) {
    error_ = "provisioning the ports failed";
    return;
  }
  if (!system_.Start()) {
    error_ = "aersys run did not start: " + system_.Errors();
    return;
  }
  // The text returned becomes error_, so ok() holds only when it is empty.
  error_ = relaybench::WaitServiceRunning();
}

SoakSystem::~SoakSystem() { system_.Stop(); }

// Every port as the manager writes a new Pipelink or Redundant COM record. Session recovery is
// on, as the manager sets it by default: a dropped device connection is made again under the
// open port.
bool SoakSystem::Provision() {
  if (!relaybench::UseFreeRelayPorts()) return false;
  // The relay port index given to AddPort is com - 1, paired with the address of that COM's own
  // simulator port.
  for (unsigned com = 1; com <= plain_ + redundant_; ++com) {
    const relaybench::PortKind kind = IsRedundant(com) ? relaybench::PortKind::kRedundant
                                                       : relaybench::PortKind::kPlain;
    if (!relaybench::AddPort(com - 1, SimOf(com).port(SimPortOf(com)), kind)) return false;
  }
  return true;
}

std::string SoakSystem::Control(unsigned com, const std::string& verb, const std::string& args) {
  // The line is the verb, the simulator's own port index rather than the COM number, then any
  // args: with 3 plain ports, COM5 maps to redundant index 5 - 1 - 3 = 1, giving "status 1".
  return SimOf(com).Control(verb + " " + std::to_string(SimPortOf(com)) + (args.empty() ? "" : " " + args));
}

std::string SoakSystem::SimulatorStatus(unsigned com) { return Control(com, "status", ""); }

pid_t SoakSystem::ServicePid() const { return relaybench::ChildNamed(system_.pid(), "aerdrvsvc"); }

}  // namespace soak
