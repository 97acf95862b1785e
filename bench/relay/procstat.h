// What /proc says about one process: CPU time used so far (all threads, user + system), resident
// memory (whole, and its proportional share) and thread count.
#pragma once

#include <sys/types.h>

#include <string>

namespace relaybench {

struct ProcSample {
  double cpuSeconds = 0;  // user + system, in clock ticks; exact when sampled as one thread
  double rssKiB = 0;      // VmRSS
  double pssKiB = 0;      // Pss: shared pages split among the processes sharing them
  long threads = 0;
  bool ok = false;
};

// `oneThread`: the process never runs more than its main thread, and its CPU time is read from
// the scheduler's exact count.
ProcSample SampleProcess(pid_t pid, bool oneThread = false);
// The CPU time alone, quick to read for many processes at one moment; false when it cannot be.
bool CpuSeconds(pid_t pid, bool oneThread, double* seconds);

// The child of `parent` whose name is `name`; -1 when there is none.
pid_t ChildNamed(pid_t parent, const std::string& name);

}  // namespace relaybench
