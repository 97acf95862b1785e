#include "bench/soak/run.h"

#include <cstdio>

namespace soak {

void Run::Fail(const PortState& port, const std::string& what) {
  const std::string line =
      "COM" + std::to_string(port.com) + (port.redundant ? " (redundant): " : " (plain): ") + what;
  ++tally.failures;
  std::lock_guard<std::mutex> guard(lock);
  failures.push_back(line);
  std::printf("FAILURE %s\n", line.c_str());
}

}  // namespace soak
