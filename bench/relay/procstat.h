// What /proc says about one process: CPU time used so far (all threads, user + system), resident
// memory and thread count.
#pragma once

#include <sys/types.h>

namespace relaybench {

struct ProcSample {
  double cpuSeconds = 0;  // user + system
  double rssKiB = 0;      // VmRSS
  long threads = 0;
  bool ok = false;
};

ProcSample SampleProcess(pid_t pid);

}  // namespace relaybench
