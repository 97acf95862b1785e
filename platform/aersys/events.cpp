// aersys events [--follow]: prints the event log; with --follow, goes on printing new entries
// until interrupted.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/aersys/commands.h"
#include "platform/eventlog/eventlog.h"
#include "platform/sysroot/sysroot.h"

namespace {

bool g_follow = false;  // --follow, set by the command-line parser
volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

// Often enough to feel immediate to someone watching, rarely enough to cost nothing.
constexpr long kFollowPollNs = 200 * 1000 * 1000;

int RunEvents() {
  std::string root = aer::SystemRoot();
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "aersys events: no system root at %s (set AERLO_ROOT, or run `aersys install`)\n",
                 root.c_str());
    return 1;
  }
  if (g_follow) {
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }
  aer::EventLogReader reader(aer::SystemLogPath());
  std::vector<std::string> lines;
  do {
    lines.clear();
    reader.ReadNew(&lines);
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!g_follow) break;
    struct timespec pause = {0, kFollowPollNs};
    nanosleep(&pause, nullptr);
  } while (!g_stop);
  return 0;
}

}  // namespace

void AddEventsCommand(CLI::App& app, int* exitCode) {
  CLI::App* command = app.add_subcommand("events", "print the event log");
  command->add_flag("--follow,-f", g_follow, "keep printing new entries until interrupted");
  command->callback([exitCode] { *exitCode = RunEvents(); });
}
