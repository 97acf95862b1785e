// The tty front: ports of SERIALCOMM, their ptys and links, and the event thread.
//
// Threads:
// - the event thread (EventThread) owns every port record, every master and every link. It waits
//   in epoll for the masters of open ttys, for records (completions of kernel requests, jobs and
//   scans, posted through an eventfd), for opens of idle ttys and for its timer. An idle tty's
//   slave node is watched with inotify (IN_OPEN, and IN_CLOSE_WRITE for an application that wrote
//   and closed before the front looked); each event makes the front look at that master alone (a
//   master reports POLLHUP while no slave is open). The timer is armed for the nearest deadline
//   only: a port's (a write tried again, a drain that gives up) or the next scan, which runs every
//   200 ms unless one still runs. It never touches the registry, win.ini or the event log, whose
//   locks other processes may hold for seconds: one busy port or a busy registry must not stop
//   the bytes of every tty.
// - the worker threads of portjobs.cpp run the blocking calls: a port's kernel calls (open,
//   settings, purge, close), the scan (RunScan: SERIALCOMM's last-write time and value count are
//   compared first, and the values are read again only when they changed; the profile defaults
//   of every port are read again when the names or win.ini changed) and the event-log entries.
// - kernel threads (and the event thread itself, for requests that complete at once) call
//   RequestDone, which only posts a record.
#include "platform/tty/tty.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"
#include "platform/tty/ttyport.h"

namespace aer::tty {
namespace {

constexpr long long kScanMs = 200;
constexpr long long kNever = LLONG_MAX;
constexpr int kWorkers = 4;
constexpr size_t kEventThreadStack = 512u << 10;
constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

#define MSG_TTY_SETTING_REFUSED 0x80FE0001u
#define MSG_TTY_OPEN_FAILED 0x80FE0002u
#define MSG_TTY_NO_PTY 0xC0FE0003u

const MessageTableEntry kTtyMessages[] = {
    {MSG_TTY_SETTING_REFUSED, "The port %2 refused the %3; its tty goes on with the previous setting.\r\n"},
    {MSG_TTY_OPEN_FAILED, "The tty of %2 could not open the port (%3); the application was hung up.\r\n"},
    {MSG_TTY_NO_PTY, "No tty for %2: %3.\r\n"},
    {0, nullptr},
};

// epoll tags of the front's own descriptors; everything else in epoll is a TtyPort.
char gWakeTag, gTimerTag, gWatchTag;

int gEpoll = -1;
int gWake = -1;     // eventfd: records were posted, or the front stops
int gTimer = -1;    // timerfd: the nearest deadline
int gInotify = -1;  // the slave nodes of the ptys: opens of idle ttys
pthread_t gThread;
bool gRunning = false;

std::mutex gMutex;
std::vector<Record> gRecords;  // guarded by gMutex
bool gTaking = false;          // guarded by gMutex: the event thread takes records until none is
                               // left, so a new one needs no wake-up
bool gStopping = false;        // guarded by gMutex

// Event thread only.
std::map<std::string, std::unique_ptr<TtyPort>> gPorts;  // by upper-case name
std::vector<std::unique_ptr<TtyPort>> gEnding;           // withdrawn, closing their session
bool gStopSeen = false;
std::map<int, TtyPort*> gWatches;                  // by inotify watch
std::set<std::pair<long long, TtyPort*>> gDeadlines;  // (timerAt, port)
long long gTimerArmed = kNever;                    // what gTimer is set to
long long gNextScan = 0;
ScanJob gScan;            // the worker's while gScanBusy is set
bool gScanBusy = false;
// The profile as the last scan that saw a change read it.
timespec gProfileWritten = {};
std::map<std::string, PortSettings> gDefaults;  // by upper-case name

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A port name becomes a file name under dev/: only plain names are taken.
bool UsableName(const std::string& name) {
  if (name.empty() || name.size() > 32 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

std::string LinkPath(const std::string& name) { return DevDir() + "/" + name; }

// The link changes in one step (rename over it), so an application never finds it missing.
bool Relink(const std::string& name, const std::string& slavePath) {
  std::string temporary = DevDir() + "/." + name + ".new";
  unlink(temporary.c_str());
  if (symlink(slavePath.c_str(), temporary.c_str()) != 0) return false;
  if (rename(temporary.c_str(), LinkPath(name).c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

timespec ProfileWritten() {
  struct stat info;
  return stat(WinIniPath().c_str(), &info) == 0 ? info.st_mtim : timespec{};
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// An idle master, looked at after an open or a close of its slave: POLLHUP gone means that an
// application has the slave open; bytes behind a POLLHUP come from one that wrote and closed
// before the front looked, and start a session too.
void CheckIdle(TtyPort* port) {
  if (port->state != PortState::kIdle || port->master < 0 || port->finished) return;
  pollfd fd = {port->master, POLLIN | POLLPRI, 0};
  if (poll(&fd, 1, 0) < 0) return;
  if (!(fd.revents & POLLHUP)) {
    SessionStart(port, nullptr, 0);
    return;
  }
  if (!(fd.revents & (POLLIN | POLLPRI))) return;
  // Status packets alone (a termios change by a program that has gone) are taken and forgotten:
  // the termios stays in the pty for the next open.
  uint8_t buffer[1 + kTxSize];
  for (;;) {
    ssize_t n = read(port->master, buffer, sizeof buffer);
    if (n <= 0) break;
    if (buffer[0] != TIOCPKT_DATA) continue;
    if (n > 1) SessionStart(port, buffer + 1, static_cast<ULONG>(n - 1));
    break;
  }
}

// A new pty for the port with its `defaults`, the link to it and the watch of its slave. False
// (logged) when none can be made.
bool NewPty(TtyPort* port) {
  port->base = port->defaults;
  std::string slavePath;
  port->master = PtyCreate(port->defaults, &slavePath);
  if (port->master < 0) {
    JobReport({MSG_TTY_NO_PTY, port->name, std::strerror(errno)});
    return false;
  }
  // The watch comes after the front's own open and close of the slave; an open before the watch
  // is found by the look below.
  port->watch = inotify_add_watch(gInotify, slavePath.c_str(), IN_OPEN | IN_CLOSE_WRITE);
  if (port->watch < 0) {
    JobReport({MSG_TTY_NO_PTY, port->name, "cannot watch " + slavePath + ": " + std::strerror(errno)});
    close(port->master);
    port->master = -1;
    return false;
  }
  gWatches[port->watch] = port;
  if (!Relink(port->name, slavePath)) {
    JobReport({MSG_TTY_NO_PTY, port->name, "cannot link " + LinkPath(port->name) + ": " + std::strerror(errno)});
    HangUp(port);
    return false;
  }
  port->state = PortState::kIdle;
  CheckIdle(port);
  return true;
}

void AddPort(const std::string& upper, const std::string& name) {
  auto port = std::make_unique<TtyPort>(name);
  auto defaults = gDefaults.find(upper);
  port->defaults = defaults != gDefaults.end() ? defaults->second : PortSettings();
  port->profileWritten = gProfileWritten;
  if (!NewPty(port.get())) return;
  gPorts[upper] = std::move(port);
}

// The port leaves gPorts at once, so that a name that comes back gets a tty of its own while
// the old session still closes.
void Withdraw(std::map<std::string, std::unique_ptr<TtyPort>>::iterator it) {
  TtyPort* port = it->second.get();
  gEnding.push_back(std::move(it->second));
  gPorts.erase(it);
  port->withdrawn = true;
  unlink(LinkPath(port->name).c_str());
  if (port->state == PortState::kIdle) {
    HangUp(port);
    port->finished = true;
  } else {
    SessionAbort(port);
  }
}

void WithdrawAll() {
  while (!gPorts.empty()) Withdraw(gPorts.begin());
}

// New profile defaults reach the idle ttys whose termios no application has changed; a tty in a
// session follows once it is idle again.
void FollowProfile() {
  for (auto& [upper, port] : gPorts) {
    if (port->state != PortState::kIdle || port->master < 0 || SameTime(port->profileWritten, gProfileWritten))
      continue;
    port->profileWritten = gProfileWritten;
    auto found = gDefaults.find(upper);
    if (found == gDefaults.end()) continue;
    const PortSettings& defaults = found->second;
    PortSettings termios;
    bool extprocLost;
    if (defaults == port->defaults || !PtyReadSettings(port->master, port->defaults, &termios, &extprocLost) ||
        termios != port->base)
      continue;
    PtyWriteSettings(port->master, defaults, true);
    port->defaults = port->base = defaults;
  }
}

// What a finished scan saw: new names get a tty, names that went lose theirs.
void ScanDone() {
  gScanBusy = false;
  if (gStopSeen) return;
  if (gScan.changed) {
    gProfileWritten = gScan.profileWritten;
    gDefaults = gScan.defaults;
    for (auto it = gPorts.begin(); it != gPorts.end();) {
      auto next = std::next(it);
      if (gScan.names.find(it->first) == gScan.names.end()) Withdraw(it);
      it = next;
    }
    for (const auto& [upper, name] : gScan.names)
      if (gPorts.find(upper) == gPorts.end()) AddPort(upper, name);
  }
  FollowProfile();
}

// Opens and closes of idle ttys' slaves. The front's own look at a slave during a session
// (PtyDropUnread) shows here too, and finds nothing to do once the port is idle.
void TakeWatchEvents() {
  alignas(inotify_event) char buffer[4096];
  std::vector<TtyPort*> ports;
  bool overflow = false;
  for (;;) {
    ssize_t n = read(gInotify, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      at += sizeof *event + event->len;
      if (event->mask & IN_Q_OVERFLOW) overflow = true;
      auto found = gWatches.find(event->wd);
      if (found != gWatches.end()) ports.push_back(found->second);
    }
  }
  if (overflow)
    for (auto& [upper, port] : gPorts) ports.push_back(port.get());
  for (TtyPort* port : ports) CheckIdle(port);
}

void ClearDeadline(TtyPort* port) {
  if (port->timerAt == 0) return;
  gDeadlines.erase({port->timerAt, port});
  port->timerAt = 0;
}

// The timer came: the scan when it is due, and the ports whose deadline has come.
void TimerExpired() {
  uint64_t expirations;
  [[maybe_unused]] ssize_t n = read(gTimer, &expirations, sizeof expirations);
  long long now = NowMs();
  if (!gStopSeen && now >= gNextScan) {
    gNextScan = now + kScanMs;
    if (!gScanBusy) {
      gScanBusy = true;
      JobScan(&gScan);
    }
  }
  while (!gDeadlines.empty() && gDeadlines.begin()->first <= now) {
    TtyPort* port = gDeadlines.begin()->second;
    ClearDeadline(port);
    if (!port->finished) SessionTimer(port, now);
  }
}

// Sets the timer to the nearest deadline; no deadline leaves it off.
void ArmTimer() {
  long long due = gDeadlines.empty() ? kNever : gDeadlines.begin()->first;
  if (!gStopSeen && gNextScan < due) due = gNextScan;
  if (due == gTimerArmed) return;
  itimerspec when = {};
  if (due != kNever) {
    when.it_value.tv_sec = due / 1000;
    when.it_value.tv_nsec = (due % 1000) * 1000000;
  }
  if (timerfd_settime(gTimer, TFD_TIMER_ABSTIME, &when, nullptr) == 0) gTimerArmed = due;
}

// Takes records until none is left: what the handling of one posts (a read that completes at
// once, a completion meanwhile in a kernel thread) is taken in the same pass, without a wake-up
// through the eventfd.
void TakeRecords() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = read(gWake, &count, sizeof count);
  static std::vector<Record> records;  // event thread only; keeps its capacity
  bool stopping;
  for (;;) {
    records.clear();
    {
      std::lock_guard<std::mutex> lock(gMutex);
      records.swap(gRecords);
      gTaking = !records.empty();
      stopping = gStopping;
    }
    if (records.empty()) break;
    for (const Record& record : records) {
      if (record.kind == RecordKind::kScan)
        ScanDone();
      else
        SessionRecord(record);
    }
  }
  if (stopping && !gStopSeen) {
    gStopSeen = true;
    WithdrawAll();
  }
}

// Deletes the records of ports that have ended; their requests are all done.
void Sweep() {
  for (auto it = gPorts.begin(); it != gPorts.end();) {
    if (it->second->finished) {
      ClearDeadline(it->second.get());
      it = gPorts.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(gEnding, [](const std::unique_ptr<TtyPort>& port) {
    if (port->finished) ClearDeadline(port.get());
    return port->finished;
  });
}

void* EventThread(void*) {
  // The event thread: see the top of this file.
  epoll_event events[64];
  while (!(gStopSeen && gPorts.empty() && gEnding.empty() && !gScanBusy)) {
    ArmTimer();
    int n = epoll_wait(gEpoll, events, 64, -1);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &gWakeTag) {
        TakeRecords();
      } else if (tag == &gTimerTag) {
        TimerExpired();
      } else if (tag == &gWatchTag) {
        TakeWatchEvents();
      } else {
        auto* port = static_cast<TtyPort*>(tag);
        if (!port->finished) SessionMasterEvent(port, events[i].events);
      }
    }
    Sweep();
  }
  return nullptr;
}

// Links a system that ended without stopping (killed, crashed) left behind lead nowhere now.
void RemoveStaleLinks() {
  DIR* dir = opendir(DevDir().c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    std::string path = DevDir() + "/" + entry->d_name;
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) unlink(path.c_str());
  }
  closedir(dir);
}

// Room for a descriptor per port beyond the usual 1024.
void RaiseFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void CloseDescriptors() {
  for (int* fd : {&gInotify, &gTimer, &gWake, &gEpoll}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace

long long NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void PostRecord(const Record& record) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    wake = !gTaking && gRecords.empty();
    gRecords.push_back(record);
  }
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(gWake, &one, sizeof one);
  }
}

void SetInterest(TtyPort* port, uint32_t events) {
  if (port->inEpoll && port->interest == events) return;
  epoll_event event = {};
  event.events = events;
  event.data.ptr = port;
  if (epoll_ctl(gEpoll, port->inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, port->master, &event) == 0) {
    port->inEpoll = true;
    port->interest = events;
  }
}

void RemoveFromEpoll(TtyPort* port) {
  if (!port->inEpoll) return;
  epoll_ctl(gEpoll, EPOLL_CTL_DEL, port->master, nullptr);
  port->inEpoll = false;
}

void SetDeadline(TtyPort* port, long long at) {
  if (port->timerAt != 0 && port->timerAt <= at) return;
  ClearDeadline(port);
  gDeadlines.insert({at, port});
  port->timerAt = at;
}

void HangUp(TtyPort* port) {
  if (port->master < 0) return;
  RemoveFromEpoll(port);
  if (port->watch >= 0) {
    inotify_rm_watch(gInotify, port->watch);
    gWatches.erase(port->watch);
    port->watch = -1;
  }
  close(port->master);
  port->master = -1;
}

void SessionEnded(TtyPort* port) {
  RemoveFromEpoll(port);
  bool keep = port->master >= 0 && !port->unreadLeft && !port->withdrawn;
  if (!keep) HangUp(port);
  port->tx.reset();
  port->rx.reset();
  port->file = nullptr;
  port->txHead = port->txLength = port->rxHead = port->rxLength = 0;
  port->purgeMask = 0;
  port->purgeTx = port->purgeRx = port->hupSeen = port->zeroWrite = port->rxMore = false;
  port->unreadLeft = false;
  port->state = PortState::kIdle;
  if (port->withdrawn) {
    port->finished = true;
    return;
  }
  // The pty and its termios stay for the next application (the slave's unread input went when
  // the last one closed it), which may have opened it while the session closed; a hung-up pty is
  // replaced.
  if (keep) {
    CheckIdle(port);
  } else if (!NewPty(port)) {
    unlink(LinkPath(port->name).c_str());
    port->finished = true;
  }
}

void ReportSettingRefused(const TtyPort* port, const std::string& setting) {
  JobReport({MSG_TTY_SETTING_REFUSED, port->name, setting});
}

void ReportOpenFailed(const TtyPort* port, NTSTATUS status) {
  JobReport({MSG_TTY_OPEN_FAILED, port->name, NtStatusName(status)});
}

void WriteReport(const Report& report) {
  EventLogReport("tty", kTtyMessages, report.message, report.portName.c_str(), report.text.c_str());
}

void RunScan(ScanJob* scan) {
  scan->changed = false;
  timespec profileWritten = ProfileWritten();
  bool namesChanged = false;
  HKEY key = nullptr;
  bool present = false;
  FILETIME written = {};
  DWORD values = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    present = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, &written) == ERROR_SUCCESS;
  }
  if (!scan->scanned || present != scan->present || values != scan->values ||
      written.dwLowDateTime != scan->written.dwLowDateTime || written.dwHighDateTime != scan->written.dwHighDateTime) {
    std::map<std::string, std::string> names;
    bool complete = true;
    for (DWORD i = 0; present; ++i) {
      char valueName[256];
      DWORD valueNameLength = sizeof valueName;
      char data[64] = {};
      DWORD dataLength = sizeof data - 1;
      DWORD type = 0;
      LONG rc = RegEnumValueA(key, i, valueName, &valueNameLength, nullptr, &type, reinterpret_cast<BYTE*>(data),
                              &dataLength);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc == ERROR_MORE_DATA) continue;  // not a port name
      if (rc != ERROR_SUCCESS) {
        complete = false;  // a busy registry: try again at the next scan
        break;
      }
      std::string name(data, strnlen(data, dataLength));
      if (type == REG_SZ && UsableName(name)) names.emplace(Upper(name), name);
    }
    if (complete) {
      scan->present = present;
      scan->written = written;
      scan->values = values;
      scan->scanned = true;
      scan->names.swap(names);
      namesChanged = true;
    }
  }
  if (key != nullptr) RegCloseKey(key);
  if (!namesChanged && SameTime(profileWritten, scan->profileWritten)) return;
  scan->changed = true;
  scan->profileWritten = profileWritten;
  scan->defaults.clear();
  for (const auto& [upper, name] : scan->names) scan->defaults[upper] = ProfileDefaults(name);
}

}  // namespace aer::tty

namespace aer {

bool TtyFrontStart(std::string* error) {
  using namespace tty;
  if (mkdir(DevDir().c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot create " + DevDir() + ": " + std::strerror(errno);
    return false;
  }
  RemoveStaleLinks();
  RaiseFileLimit();
  gEpoll = epoll_create1(EPOLL_CLOEXEC);
  gWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  gTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  gInotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  epoll_event wake = {}, timer = {}, watch = {};
  wake.events = timer.events = watch.events = EPOLLIN;
  wake.data.ptr = &gWakeTag;
  timer.data.ptr = &gTimerTag;
  watch.data.ptr = &gWatchTag;
  if (gEpoll < 0 || gWake < 0 || gTimer < 0 || gInotify < 0 || epoll_ctl(gEpoll, EPOLL_CTL_ADD, gWake, &wake) != 0 ||
      epoll_ctl(gEpoll, EPOLL_CTL_ADD, gTimer, &timer) != 0 || epoll_ctl(gEpoll, EPOLL_CTL_ADD, gInotify, &watch) != 0) {
    *error = std::string("tty front: ") + std::strerror(errno);
    CloseDescriptors();
    return false;
  }
  gStopping = false;
  gStopSeen = false;
  gScan = ScanJob();
  gScanBusy = false;
  gNextScan = NowMs();
  gTimerArmed = kNever;
  gWatches.clear();
  gDeadlines.clear();
  gProfileWritten = {};
  gDefaults.clear();
  JobsStart(kWorkers);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kEventThreadStack);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  int rc = pthread_create(&gThread, &attr, EventThread, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc == 0) pthread_setname_np(gThread, "tty-events");  // for top and perf
  if (rc != 0) {
    JobsStop();
    CloseDescriptors();
    *error = std::string("tty front: ") + std::strerror(rc);
    return false;
  }
  gRunning = true;
  return true;
}

void TtyFrontStop() {
  using namespace tty;
  if (!gRunning) return;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gStopping = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(gWake, &one, sizeof one);
  pthread_join(gThread, nullptr);
  JobsStop();
  CloseDescriptors();
  gRunning = false;
}

}  // namespace aer
