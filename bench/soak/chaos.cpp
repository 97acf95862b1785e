#include "bench/soak/chaos.h"

#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;

// A redundant port's paths are cut this far apart at least, so that the relay has made the cut
// path again before the next cut may take the other one: one cut at a time must lose nothing,
// two at once are a device drop.
constexpr auto kCutSpacing = std::chrono::seconds(10);

// A refusal or stall in force, and the command that lifts it.
struct Lift {
  Clock::time_point at;
  PortState* port;
  const char* verb;
  const char* args;
};

class Chaos {
 public:
  Chaos(Run& run, bool redundantLive)
      : run_(run), redundantLive_(redundantLive), rng_(run.seed ^ 0xC4A05C4A05ull), lastCut_(run.ports.size()) {}

  void Loop() {
    while (!run_.stop) {
      const auto next = Clock::now() + std::chrono::milliseconds(100 + Pick(900));
      while (!run_.stop && Clock::now() < next) {
        LiftDue(Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (run_.stop) break;
      const unsigned dice = Pick(100);
      if (redundantLive_ && dice < 25) {
        CutPath();
      } else {
        Fault(Pick(100));
      }
    }
    LiftDue(Clock::time_point::max());
  }

 private:
  unsigned Pick(unsigned below) { return static_cast<unsigned>(rng_() % below); }

  bool Lifting(const PortState* port) const {
    for (const Lift& lift : lifts_)
      if (lift.port == port) return true;
    return false;
  }

  // A port of the kind with no fault in force, open ones first; nullptr when there is none.
  PortState* Choose(bool redundant) {
    std::vector<PortState*> open, closed;
    for (auto& port : run_.ports) {
      if (port->redundant != redundant || port->failed || Lifting(port.get())) continue;
      (port->open ? open : closed).push_back(port.get());
    }
    std::vector<PortState*>& from = open.empty() ? closed : open;
    return from.empty() ? nullptr : from[Pick(static_cast<unsigned>(from.size()))];
  }

  void Command(PortState& port, const char* verb, const std::string& args) {
    run_.NoteFault(port, std::string(verb) + " " + args);
    const std::string reply = run_.system->Control(port.com, verb, args);
    if (reply.rfind("ok", 0) != 0)
      run_.Fail(port, std::string("the simulator did not take `") + verb + " " + args + "`: " + reply);
  }

  // Plain ports: a device drop (data or command connection), or settings refused or data stalled
  // for a while.
  void Fault(unsigned dice) {
    PortState* port = Choose(false);
    if (port == nullptr) return;
    ++port->faultsStarted;
    if (dice < 55) {
      const bool data = dice < 40;
      ++port->dropsStarted;
      Command(*port, "drop", data ? "data" : "cmd");
      ++(data ? run_.tally.dataDrops : run_.tally.commandDrops);
      port->dropEndMs = SteadyMs();
      port->faultEndMs = SteadyMs();
      port->dropsDone = port->dropsStarted.load();
      port->faultsDone = port->faultsStarted.load();
      return;
    }
    const bool refuse = dice < 75;
    Command(*port, refuse ? "refuse" : "stall", refuse ? "all" : "on");
    ++(refuse ? run_.tally.refusals : run_.tally.stalls);
    const auto length = std::chrono::milliseconds(refuse ? 1000 + Pick(4000) : 500 + Pick(2500));
    lifts_.push_back({Clock::now() + length, port, refuse ? "refuse" : "stall", refuse ? "none" : "off"});
  }

  void LiftDue(Clock::time_point now) {
    for (size_t i = 0; i < lifts_.size();) {
      if (lifts_[i].at > now) {
        ++i;
        continue;
      }
      Lift lift = lifts_[i];
      lifts_.erase(lifts_.begin() + static_cast<long>(i));
      Command(*lift.port, lift.verb, lift.args);
      lift.port->faultEndMs = SteadyMs();
      lift.port->faultsDone = lift.port->faultsStarted.load();
    }
  }

  // Redundant ports: one path of one channel closed while data flows.
  void CutPath() {
    PortState* port = Choose(true);
    if (port == nullptr) return;
    Clock::time_point& last = lastCut_[port->com - 1];
    const auto now = Clock::now();
    if (last != Clock::time_point{} && now - last < kCutSpacing) return;
    last = now;
    const std::string channel = Pick(2) == 0 ? "data" : "cmd";
    const unsigned path = 1 + Pick(2);
    // A cut is made only while the other path of the channel is synced: with that one down too
    // it would be a device drop, which a redundant port need not survive whole.
    const std::string status = run_.system->Control(port->com, "redundant", "");
    if (status.find(channel + "_path" + std::to_string(3 - path) + "=synced") == std::string::npos) {
      ++run_.tally.cutsSkipped;
      return;
    }
    Command(*port, "redundant", "close " + channel + " " + std::to_string(path));
    ++run_.tally.pathCuts;
  }

  Run& run_;
  const bool redundantLive_;
  std::mt19937_64 rng_;
  std::vector<Lift> lifts_;
  std::vector<Clock::time_point> lastCut_;  // per COM port
};

}  // namespace

void ChaosThread(Run& run, bool redundantLive) { Chaos(run, redundantLive).Loop(); }

}  // namespace soak
