// The parts of a command around its edit: messages, the port lines, the lock and the apply.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "manager/cli/cli.h"
#include "manager/core/regstore.h"
#include "manager/core/texts.h"
#include "manager/discovery/search.h"
#include "platform/sysroot/sysroot.h"

namespace mgrcli {

namespace {

// The apply's cancel event, set by SIGINT (Ctrl-C) while an apply runs.
CancelEvent* g_cancel = nullptr;

// It only sets the event; the handler is installed just for the duration of Apply, which also sets
// g_cancel.
void OnInterrupt(int) {
  if (g_cancel != nullptr) g_cancel->Set();
}

// A colon goes before every character at an even position after the first, so "0011aa" becomes
// "00:11:aa" and an empty MAC stays empty.
std::string MacWithColons(const char* mac) {
  std::string out;
  for (size_t i = 0; mac[i] != '\0'; ++i) {
    if (i > 0 && i % 2 == 0) out += ':';
    out += mac[i];
  }
  return out;
}

// What the search worker shares with the thread that shows the progress.
struct SearchRun {
  // Written by the worker through NoteCycleEnd and read by the progress loop without the mutex.
  std::atomic<unsigned> cycleEnds{0};
  // doneLock guards done; doneChanged wakes the progress loop when the worker ends.
  std::mutex doneLock;
  std::condition_variable doneChanged;
  bool done = false;
};

// Only the cycle count is kept; the first argument is ignored.
void NoteCycleEnd(unsigned, unsigned cycleEnds, void* context) {
  static_cast<SearchRun*>(context)->cycleEnds.store(cycleEnds);
}

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

// A reverse port is "Reverse" whatever its addrMode; an addrMode other than 1, 2 or 3 is shown as
// plain "Pipelink".
const char* ModeName(const COMINFO& r) {
  if (r.isReverse == 1) return "Reverse";
  if (r.addrMode == 3) return "Redundant";
  if (r.addrMode == 1) return "Pipelink LAN";
  if (r.addrMode == 2) return "Pipelink WAN";
  return "Pipelink";
}

// When several flags are set, removed wins over added, and added wins over modified.
const char* StateName(const COMINFO& r) {
  if (r.removed) return "removed";
  if (r.added) return "added";
  if (r.modified) return "modified";
  return "unchanged";
}

}  // namespace

// Every kind, warnings included, yields kExitRefused; callers that only warn ignore the result.
int Refuse(int textId, const char* kind) { return RefuseText(textId, MgrText(textId), kind); }

int RefuseText(int textId, const std::string& text, const char* kind) {
  fprintf(stderr, "%s %d: %s\n", kind, textId, text.c_str());
  return kExitRefused;
}

int Usage(const std::string& reason) {
  fprintf(stderr, "aerdrvmgr: %s\n", reason.c_str());
  return kExitUsage;
}

// Builds the nine tab-separated columns: COM name, mode, address, second address, data port,
// command port, MAC, encryption and state. comIndex is zero-based (0 gives COM1), and the ports
// are converted with ntohs from network byte order. A reverse port's first address is its MAC, and
// an empty text address falls back to the numeric one; empty columns show "-".
std::string PortLine(const COMINFO& r) {
  std::string address1 = r.ipAddress1;
  if (r.isReverse == 1) address1 = MacWithColons(r.ipAddress1);
  else if (address1.empty()) address1 = DottedAddress(r.ipAddress, true);
  std::string line = "COM" + std::to_string(r.comIndex + 1);
  line += std::string("\t") + ModeName(r);
  line += "\t" + OrDash(address1);
  line += "\t" + OrDash(r.ipAddress2);
  line += "\t" + std::to_string(ntohs(r.dataPort));
  line += "\t" + std::to_string(ntohs(r.cmdPort));
  line += "\t" + OrDash(MacWithColons(r.macAddress));
  line += std::string("\t") + (r.enableSecure ? "on" : "off");
  line += std::string("\t") + StateName(r);
  return line;
}

// Prints the removed lines first, then the changed ones, and "no changes" if neither loop printed
// anything.
void PrintPending(TDsList& model) {
  bool any = false;
  // A loaded port that no current record continues (same COM number, address and ports) goes.
  for (const auto& old : model.snapshot()) {
    bool kept = false;
    for (const auto& record : model.current())
      kept = kept || (record->comIndex == old->comIndex && record->ipAddress == old->ipAddress &&
                      strcmp(record->ipAddress1, old->ipAddress1) == 0 &&
                      strcmp(record->ipAddress2, old->ipAddress2) == 0 &&
                      record->dataPort == old->dataPort && record->cmdPort == old->cmdPort);
    if (kept) continue;
    // A copy is marked as removed, so the snapshot itself is not touched.
    COMINFO gone = *old;
    gone.removed = 1;
    printf("%s\n", PortLine(gone).c_str());
    any = true;
  }
  for (const auto& record : model.current())
    if (!record->unchanged) {
      printf("%s\n", PortLine(*record).c_str());
      any = true;
    }
  if (!any) printf("no changes\n");
}

int Apply(TDsList& model) {
  // Removed records are purged first, so they neither count as duplicates nor get applied.
  model.PurgeRemoved();
  std::string duplicate;
  if (FindDuplicateCom(model, &duplicate)) return RefuseText(212, duplicate);
  CancelEvent cancel;
  ApplyEnv env;
  env.startDir = ProgramDir();
  env.cancel = &cancel;
  bool terminal = isatty(STDERR_FILENO) != 0;
  if (terminal)
    env.progress = [](int percent) { fprintf(stderr, "\rprocessing ... %d%%", percent); };
  // g_cancel is set before the handler is installed and cleared after the previous handler is
  // restored, so the handler never sees a dangling event.
  g_cancel = &cancel;
  struct sigaction action = {}, previous = {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, &previous);
  int result = RunApplyWorker(model, env);
  sigaction(SIGINT, &previous, nullptr);
  g_cancel = nullptr;
  if (terminal) fprintf(stderr, "\n");
  // Any result other than 1 is a failure: the model is reloaded from the store so that it drops
  // the edits, and refusal 226 is returned.
  if (result != 1) {
    model.Reload();
    return Refuse(226);
  }
  return kExitOk;
}

int SearchDevices(TDsList& model) {
  search_init();
  SearchRun run;
  // Written by the worker, and read only after the join.
  int status = kSearchDone;
  // The search worker: runs the one search into the found-device list and says when it is done.
  std::thread worker([&model, &run, &status] {
    status = SearchIntoFoundList(model, NoteCycleEnd, &run);
    // done is set under the lock, so the waiting loop cannot miss the notification between its
    // check and its wait.
    std::lock_guard<std::mutex> hold(run.doneLock);
    run.done = true;
    run.doneChanged.notify_all();
  });
  // The searching dialog's timer: every 100 ms the number of devices and the seconds left of the
  // five a search goes on without a new device; each new device starts the countdown again.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  size_t shown = 0;
  auto lastChange = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> hold(run.doneLock);
  for (;;) {
    // It wakes every 100 ms, or as soon as the worker has finished; the result is the value of
    // done.
    bool done = run.doneChanged.wait_for(hold, std::chrono::milliseconds(100), [&run] { return run.done; });
    size_t count = model.FoundCount();
    auto now = std::chrono::steady_clock::now();
    // Each change in the count restarts the countdown: with 3 devices and none new for 2 s, the
    // line shows 3 seconds left.
    if (count != shown) lastChange = now;
    shown = count;
    if (terminal) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - lastChange).count();
      char line[160];
      snprintf(line, sizeof line, MgrText(607), static_cast<int>(count), static_cast<int>(5 - elapsed));
      fprintf(stderr, "\r%s, cycle %u ", line, run.cycleEnds.load());
      // The last progress line is ended so that later output starts on a new line.
      if (done) fputc('\n', stderr);
    }
    if (done) break;
  }
  // The worker has already set done, so the join only waits for its thread to return.
  hold.unlock();
  worker.join();
  // Only a network failure is refused; any other status counts as a completed search, even with no
  // devices found.
  if (status == kSearchNetworkFailed) {
    fprintf(stderr, "aerdrvmgr: cannot search: this host has no address to search from, or no socket for one\n");
    return kExitRefused;
  }
  return kExitOk;
}

std::vector<ListedDevice> ListedDevices(const TDsList& model) {
  bool clash = false;
  std::vector<ListedDevice> rows = ListFoundDevices(model, &clash);
  // A clash is only a warning on stderr; all rows are still returned.
  if (clash) Refuse(222, "warning");
  return rows;
}

std::string ProgramDir() {
  char path[PATH_MAX];
  // readlink does not add a terminating NUL, so the length it returns builds the string; a failure
  // or a path without a slash gives ".".
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string exe(path, static_cast<size_t>(length));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

ApplyLock::ApplyLock() {
  std::string dir = aer::RunDir();
  // The result of mkdir is ignored, so a directory that already exists is fine.
  mkdir(dir.c_str(), 0770);
  fd_ = open((dir + "/aerdrvmgr.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  // If the file cannot be opened, fd_ stays negative and the lock is not held.
  if (fd_ < 0) return;
  // It blocks until any other holder releases the lock. An interruption retries the call; any
  // other error gives up and leaves fd_ at -1.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
}

ApplyLock::~ApplyLock() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) close(fd_);
}

}  // namespace mgrcli
