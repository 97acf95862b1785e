// Many ports open at once, each carrying a steady echo load for a while: totals, every byte
// checked, and what aersys and the relay service use for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/relay/portio.h"
#include "bench/relay/procstat.h"

namespace relaybench {

struct ScaleOptions {
  unsigned ports = 64;
  double seconds = 5;
  unsigned bytesPerSecond = 11520;  // each way, per port: 115200 baud at 10 bits a byte
  unsigned tickMs = 100;            // one write per port per tick
  Path path = Path::kApi;           // of our ports
};

// Length of the quiet stretch with every port open: idle costs are a few wake-ups a second at
// most, which one second of clock ticks (10 ms each) cannot tell apart.
constexpr double kQuietSeconds = 3;

// Processes whose use a run measures together: a group's figures are the sums over its members.
// The system carrying the ports (aersys and the relay service; or the socat processes) gives the
// run's CPU per MiB and memory per port; the echo device and the benchmark's own port threads are
// shown for what they take from the same cores.
enum class Role { kSystem, kDevice, kApplication };

struct ProcessGroup {
  std::string name;
  std::vector<pid_t> pids;
  Role role = Role::kSystem;
  bool oneThread = false;  // each process only ever runs its main thread (socat)
};

// What a many-port run drives: how COM`number` (1..N) opens, and whose use it measures.
struct ScaleSubject {
  std::function<std::unique_ptr<PortIo>(unsigned number, std::string* error)> open;
  std::vector<ProcessGroup> groups;
};

struct ScaleResult {
  unsigned opened = 0;
  double openAllSeconds = 0;  // from the first open until every port has echoed a byte
  double seconds = 0;         // length of the load window, until the echo was counted
  uint64_t sent = 0;          // bytes written in the window, all ports
  uint64_t echoedInWindow = 0;
  uint64_t echoed = 0;        // after the drain
  unsigned portsWithErrors = 0;
  std::string firstError;
  unsigned firstErrorPort = 0;  // its COM number
  // One per group of the subject: started but nothing open, all open, at the end of the load.
  std::vector<ProcSample> idle, open, loaded;
  std::vector<double> cpuSeconds;       // used in the load window, over cpuWindowSeconds
  std::vector<double> quietCpuSeconds;  // used with every port open and quiet, over quietSeconds
  double cpuWindowSeconds = 0, quietSeconds = 0;  // measured: this thread may wake late
};

ScaleResult RunScale(const ScaleSubject& subject, const ScaleOptions& options);

}  // namespace relaybench
