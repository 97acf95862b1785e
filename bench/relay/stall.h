// The stall of a Redundant COM transfer when one path is cut: bytes flow both ways through the
// echo, a path is cut mid-transfer, and the longest gap between arrivals is measured before and
// after the cut. Every echoed byte is checked.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/api/api.h"

namespace relaybench {

struct Stall {
  double beforeMs = 0;  // longest gap between arrivals before the cut
  double afterMs = 0;   // longest gap between arrivals from the cut on
  double bytesPerSecond = 0;
  size_t bytes = 0;     // echoed in all
  std::string error;    // empty when every byte came back in order
};

// Writes and reads the echo for `seconds`; `cut` is called once a third of the way through and
// returns the simulator's reply, "ok" when the path went.
Stall MeasureCutStall(HANDLE port, double seconds, const std::function<std::string()>& cut);

}  // namespace relaybench
