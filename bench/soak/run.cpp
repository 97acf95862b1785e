/*
 * Holds the clock helpers and Run's two mutex-guarded writers. Fail counts, records and prints a
 * failure line together with the port's last fault. NoteFault stamps that fault with the seconds
 * since the run started, so later failure lines can name it.
 */
#include "bench/soak/run.h"

#include <cstdio>

namespace soak {

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Milliseconds of the steady clock since its epoch, the unit of PortState's dropEndMs and
// faultEndMs.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Run::Fail(PortState& port, const std::string& what) {
  // The atomic count is bumped before the lock is taken, so a progress line may show a failure
  // whose text is still being written.
  ++tally.failures;
  std::lock_guard<std::mutex> guard(lock);
  char at[32];
  std::snprintf(at, sizeof at, "at %.1f s", Since(start));
  const std::string line = "COM" + std::to_string(port.com) + (port.redundant ? " (redundant) " : " (plain) ") + at +
                           ": " + what + "; last fault on the port: " +
                           (port.lastFault.empty() ? "none" : port.lastFault);
  failures.push_back(line);
  // Printing under the lock keeps failure lines from different threads from interleaving.
  std::printf("FAILURE %s\n", line.c_str());
}

void Run::NoteFault(PortState& port, const std::string& command) {
  std::lock_guard<std::mutex> guard(lock);
  char at[32];
  std::snprintf(at, sizeof at, " at %.1f s", Since(start));
  port.lastFault = command + at;
}

}  // namespace soak
