#include "platform/fault/fault.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace aer::fault {

namespace {

const char* const kSiteNames[kSiteCount] = {"send", "recv", "connect", "alloc", "regwrite"};

// kUnread until the first call looks at the environment; kOff without AER_FAULT_FILE.
enum State { kUnread, kOff, kOn };
std::atomic<int> g_state{kUnread};
// Set by SIGUSR2: the next call reads the file again.
std::atomic<bool> g_rearm{false};

// The armed failure and the counts; under g_lock.
std::mutex g_lock;
char g_file[512];
int g_site = -1;   // -1: nothing armed for this program
long g_nth = 0;
long g_counts[kSiteCount];

void OnRearm(int) { g_rearm.store(true); }

// Reads the file named by the environment; arms its failure when it names this program. Under
// g_lock.
void ReadArming() {
  g_site = -1;
  for (long& count : g_counts) count = 0;
  const char* name = getenv("AER_FAULT_FILE");
  if (name == nullptr || strlen(name) >= sizeof g_file) return;
  snprintf(g_file, sizeof g_file, "%s", name);
  FILE* file = fopen(g_file, "re");
  if (file == nullptr) return;
  char program[128] = {};
  char site[16] = {};
  long nth = 0;
  if (fscanf(file, "%127s %15s %ld", program, site, &nth) == 3 && nth > 0 &&
      strcmp(program, program_invocation_short_name) == 0) {
    for (int i = 0; i < kSiteCount; ++i) {
      if (strcmp(site, kSiteNames[i]) == 0) g_site = i;
    }
    g_nth = nth;
  }
  fclose(file);
}

void LogInjected(Site site, long nth) {
  char path[530];
  snprintf(path, sizeof path, "%s.log", g_file);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[200];
  int size = snprintf(line, sizeof line, "%s %s %ld %d\n", program_invocation_short_name,
                      kSiteNames[site], nth, static_cast<int>(getpid()));
  if (write(fd, line, static_cast<size_t>(size)) != size) {
    // The log is the test's evidence; a short write shows up there as a missing line.
  }
  // Where the failed call came from, for the developer who reads a failing walk.
  void* frames[24];
  backtrace_symbols_fd(frames, backtrace(frames, 24), fd);
  close(fd);
}

bool Start() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_state.load() != kUnread) return g_state.load() == kOn;
  const char* file = getenv("AER_FAULT_FILE");
  if (file == nullptr || file[0] == '\0' || strlen(file) >= sizeof g_file) {
    g_state.store(kOff);
    return false;
  }
  struct sigaction action {};
  action.sa_handler = OnRearm;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
  ReadArming();
  g_state.store(kOn);
  return true;
}

}  // namespace

bool Hit(Site site) {
  const int state = g_state.load(std::memory_order_relaxed);
  if (state == kOff) return false;
  if (state == kUnread && !Start()) return false;
  // The caller's errno is left as it was: a site that does not fail must not change it.
  const int savedErrno = errno;
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_rearm.exchange(false)) ReadArming();
  const long count = ++g_counts[site];
  const bool hit = site == g_site && count == g_nth;
  if (hit) LogInjected(site, count);
  errno = savedErrno;
  return hit;
}

}  // namespace aer::fault
