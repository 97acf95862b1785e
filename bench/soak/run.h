// What the port threads, the chaos thread and the main thread of a soak run share: the counts of
// the summary, each port's fault marks, and the failures found.
#pragma once

#include <atomic>
#include <chrono>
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
  Count cutsSkipped{0};     // path cuts not made: the other path of the channel was down
  Count openErrors{0}, ioErrors{0}, settingsErrors{0};  // calls that failed where the application sees it
  Count lost{0};            // bytes missing from the echo near a device drop
  Count lossWindows{0};     // drops and errors after which bytes were missing
  Count failures{0};
};

// One port under the soak. The chaos thread marks a fault on the port before it sends the
// command and again when the fault is over; the port's thread compares those marks with the
// rounds it completes and the time since (see worker.cpp).
struct PortState {
  unsigned com = 0;
  bool redundant = false;
  uint64_t key = 0;                  // of its byte stream
  std::atomic<bool> open{false};     // its thread has it open
  std::atomic<bool> failed{false};   // its thread found a failure and stopped
  Count dropsStarted{0}, dropsDone{0};    // device drops (data or command connection)
  Count faultsStarted{0}, faultsDone{0};  // every fault: drops, refusals, stalls
  // When the last drop and the last fault were over, in milliseconds of the steady clock (long
  // ago at the start).
  std::atomic<int64_t> dropEndMs{-(int64_t{1} << 62)}, faultEndMs{-(int64_t{1} << 62)};
  std::string lastFault;  // the chaos thread's last command to its simulator port; guarded by Run::lock
};

int64_t SteadyMs();

struct Run {
  SoakSystem* system = nullptr;
  uint64_t seed = 0;
  std::atomic<bool> stop{false};
  Tally tally;
  std::vector<std::unique_ptr<PortState>> ports;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::mutex lock;  // guards failures and every port's lastFault
  std::vector<std::string> failures;

  // A failure on `port`: counted, kept for the summary and shown at once, with the port's last
  // fault.
  void Fail(PortState& port, const std::string& what);
  void NoteFault(PortState& port, const std::string& command);
};

}  // namespace soak
