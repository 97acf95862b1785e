#include "bench/relay/procstat.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace relaybench {

bool CpuSeconds(pid_t pid, bool oneThread, double* seconds) {
  if (pid <= 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  // A clock tick (10 ms) is more than a small process uses in a whole run, and a sum over a
  // thousand of them gathers a tick of error from each. The scheduler's own count of run time is
  // exact, but it covers the main thread only (not even threads that have ended).
  if (oneThread) {
    std::ifstream schedstat(dir + "/schedstat");
    unsigned long long runNs = 0;
    if (!(schedstat >> runNs)) return false;
    *seconds = static_cast<double>(runNs) / 1e9;
    return true;
  }
  std::ifstream stat(dir + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The command name may hold blanks; the fields after it are counted from its closing bracket.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  *seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

ProcSample SampleProcess(pid_t pid, bool oneThread) {
  ProcSample s;
  if (!CpuSeconds(pid, oneThread, &s.cpuSeconds)) return s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string text;
  std::ifstream status(dir + "/status");
  while (std::getline(status, text)) {
    if (text.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atof(text.c_str() + 6);
    if (text.rfind("Threads:", 0) == 0) s.threads = std::atol(text.c_str() + 8);
  }
  // Many copies of one program (the socat reference) each count the same library pages in VmRSS.
  std::ifstream rollup(dir + "/smaps_rollup");
  while (std::getline(rollup, text)) {
    if (text.rfind("Pss:", 0) == 0) s.pssKiB = std::atof(text.c_str() + 4);
  }
  s.ok = true;
  return s;
}

pid_t ChildNamed(pid_t parent, const std::string& wanted) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
    std::string line, name;
    pid_t ppid = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) ppid = static_cast<pid_t>(atoi(line.c_str() + 5));
    }
    if (ppid == parent && name == wanted) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace relaybench
