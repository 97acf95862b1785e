// Many ports open at once, each carrying a steady echo load for a while: totals, every byte
// checked, and what aersys and the relay service use for it.
#pragma once

#include <cstdint>
#include <string>

#include "bench/relay/portio.h"
#include "bench/relay/procstat.h"

namespace relaybench {

class BenchSystem;

struct ScaleOptions {
  unsigned ports = 64;
  double seconds = 5;
  unsigned bytesPerSecond = 11520;  // each way, per port: 115200 baud at 10 bits a byte
  unsigned tickMs = 100;            // one write per port per tick
  Path path = Path::kApi;
};

struct ScaleResult {
  unsigned opened = 0;
  double openAllSeconds = 0;  // from the first open until every port has echoed a byte
  double seconds = 0;         // length of the load window
  uint64_t sent = 0;          // bytes written in the window, all ports
  uint64_t echoedInWindow = 0;
  uint64_t echoed = 0;        // after the drain
  unsigned portsWithErrors = 0;
  std::string firstError;
  unsigned firstErrorPort = 0;  // its COM number
  // aersys, the relay service, the device simulator and this benchmark (the applications):
  // started but nothing open, all open, at the end of the load.
  static constexpr int kProcesses = 4;
  ProcSample idle[kProcesses], open[kProcesses], loaded[kProcesses];
  double cpuSeconds[kProcesses] = {};          // used in the load window
  double openIdleCpuSeconds[kProcesses] = {};  // used in one second with every port open and quiet
};

ScaleResult RunScale(const BenchSystem& system, const ScaleOptions& options);

}  // namespace relaybench
