// What the port threads, the chaos thread and the main thread of a soak run share: the counts of
// the summary, each port's fault marks, and the failures found.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/soak/system.h"

namespace soak {

using Count = std::atomic<uint64_t>;

struct Tally {
  Count opens{0}, apiOpens{0}, ttyOpens{0}, closes{0}, settings{0};
  Count bytesOut{0}, bytesIn{0};
  Count dataDrops{0}, commandDrops{0}, refusals{0}, stalls{0}, pathCuts{0};
  Count openErrors{0}, ioErrors{0}, settingsErrors{0};  // calls that failed where the application sees it
  Count lost{0};            // bytes missing from the echo near a device drop
  Count lossWindows{0};     // drops and errors after which bytes were missing
  Count failures{0};
};

// One port under the soak. The chaos thread marks a fault on the port before it sends the
// command and again when the fault is over; the port's thread compares those marks with the
// rounds it completes (see worker.cpp).
struct PortState {
  unsigned com = 0;
  bool redundant = false;
  uint64_t key = 0;                  // of its byte stream
  std::atomic<bool> open{false};     // its thread has it open
  std::atomic<bool> failed{false};   // its thread found a failure and stopped
  Count dropsStarted{0}, dropsDone{0};    // device drops (data or command connection)
  Count faultsStarted{0}, faultsDone{0};  // every fault: drops, refusals, stalls
};

struct Run {
  SoakSystem* system = nullptr;
  uint64_t seed = 0;
  std::atomic<bool> stop{false};
  Tally tally;
  std::vector<std::unique_ptr<PortState>> ports;
  std::mutex lock;  // guards failures
  std::vector<std::string> failures;

  void Fail(const PortState& port, const std::string& what);
};

}  // namespace soak
