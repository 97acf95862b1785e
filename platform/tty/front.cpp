// The tty front: ports of SERIALCOMM, their ptys and links, and the event threads.
//
// Threads:
// - the event threads (EventThread), one per processor (at most kMaxShards): each owns a shard,
//   the ports whose names hash to it, with their masters, links and watches, so that the work of
//   many ttys does not wait for one thread. A shard's thread waits in its epoll for the masters
//   of its open ttys, for records (completions of kernel requests, jobs and scans, posted through
//   its eventfd), for opens of its idle ttys and for its timer. An idle tty's slave node is
//   watched with inotify (IN_OPEN, and IN_CLOSE_WRITE for an application that wrote and closed
//   before the front looked); each event makes the thread look at that master alone (a master
//   reports POLLHUP while no slave is open). The timer is armed for the nearest deadline only: a
//   port's (a write tried again, a drain that gives up) and, in shard 0, the next scan, which
//   runs every 200 ms unless one still runs; shard 0 hands a scan that saw a change to every
//   shard, so an idle front wakes only shard 0, for the scan. No event
//   thread touches the registry, win.ini or the event log, whose locks other processes may hold
//   for seconds: one busy port or a busy registry must not stop the bytes of every tty.
// - the worker threads of portjobs.cpp run the blocking calls: a port's kernel calls (open,
//   settings, purge, close), the scan (RunScan, scan.cpp) and the event-log entries.
// - kernel threads (and the event threads themselves, for requests that complete at once) call
//   RequestDone, which only posts a record to the port's shard.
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

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/sysroot/sysroot.h"
#include "platform/tty/ttyport.h"

namespace aer::tty {

namespace {

constexpr long long kScanMs = 200;
constexpr long long kNever = LLONG_MAX;
constexpr int kMaxShards = 8;
// An open waits for the device several times over (the session, then each setting): with many
// ttys opened at once the jobs wait side by side rather than behind each other.
constexpr int kWorkers = 16;
constexpr size_t kEventThreadStack = 512u << 10;

#define MSG_TTY_SETTING_REFUSED 0x80FE0001u
#define MSG_TTY_OPEN_FAILED 0x80FE0002u
#define MSG_TTY_NO_PTY 0xC0FE0003u

const MessageTableEntry kTtyMessages[] = {
    {MSG_TTY_SETTING_REFUSED, "The port %2 refused the %3; its tty goes on with the previous setting.\r\n"},
    {MSG_TTY_OPEN_FAILED, "The tty of %2 could not open the port (%3); the application was hung up.\r\n"},
    {MSG_TTY_NO_PTY, "No tty for %2: %3.\r\n"},
    {0, nullptr},
};

// What the last scan that saw a change read: the names of SERIALCOMM and their profile defaults.
struct ScanView {
  timespec profileWritten = {};                  // win.ini's modification time
  std::map<std::string, std::string> names;      // upper-case -> as written
  std::map<std::string, PortSettings> defaults;  // by upper-case name
};

// epoll tags of a shard's own descriptors; everything else in its epoll is a TtyPort.
char gWakeTag, gTimerTag, gWatchTag;

}  // namespace

// One event thread and what it owns.
struct Shard {
  int index = 0;
  int epoll = -1;
  int wake = -1;     // eventfd: records were posted, or the front stops
  int timer = -1;    // timerfd: the nearest deadline
  int inotify = -1;  // the slave nodes of the shard's ptys: opens of idle ttys
  pthread_t thread = {};
  bool started = false;

  std::mutex mutex;
  std::vector<Record> records;           // guarded by mutex
  bool taking = false;                   // guarded by mutex: the thread takes records until none
                                         // is left, so a new one needs no wake-up
  bool stopping = false;                 // guarded by mutex
  std::shared_ptr<const ScanView> view;  // guarded by mutex: the newest scan, with a kView record

  // Event thread only.
  std::map<std::string, std::unique_ptr<TtyPort>> ports;  // by upper-case name
  std::vector<std::unique_ptr<TtyPort>> ending;           // withdrawn, closing their session
  bool stopSeen = false;
  std::map<int, TtyPort*> watches;                        // by inotify watch
  std::set<std::pair<long long, TtyPort*>> deadlines;     // (timerAt, port)
  long long timerArmed = kNever;                          // what `timer` is set to
  bool sweepDue = false;                                  // a port has finished: Sweep deletes it
  std::shared_ptr<const ScanView> seen;                   // the scan the shard's ports follow
  std::vector<Record> taken;                              // the records being handled
};

namespace {

Shard gShards[kMaxShards];
int gShardCount = 0;
bool gRunning = false;

// Shard 0's event thread only: the scan.
long long gNextScan = 0;
ScanJob gScan;  // the worker's while gScanBusy is set
bool gScanBusy = false;
std::shared_ptr<const ScanView> gView;

Shard& ShardOf(const std::string& upper) {
  return gShards[std::hash<std::string>{}(upper) % static_cast<size_t>(gShardCount)];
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

// Nothing is left to do for the port: its shard deletes the record after the current event.
void Finish(TtyPort* port) {
  port->finished = true;
  port->shard->sweepDue = true;
}

void PostTo(Shard& shard, const Record& record) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    wake = !shard.taking && shard.records.empty();
    shard.records.push_back(record);
  }
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(shard.wake, &one, sizeof one);
  }
}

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
  Shard& shard = *port->shard;
  port->base = port->defaults;
  std::string slavePath;
  port->master = PtyCreate(port->defaults, &slavePath);
  if (port->master < 0) {
    JobReport({MSG_TTY_NO_PTY, port->name, std::strerror(errno)});
    return false;
  }
  // The watch comes after the front's own open and close of the slave; an open before the watch
  // is found by the look below.
  port->watch = inotify_add_watch(shard.inotify, slavePath.c_str(), IN_OPEN | IN_CLOSE_WRITE);
  if (port->watch < 0) {
    JobReport({MSG_TTY_NO_PTY, port->name, "cannot watch " + slavePath + ": " + std::strerror(errno)});
    close(port->master);
    port->master = -1;
    return false;
  }
  shard.watches[port->watch] = port;
  if (!Relink(port->name, slavePath)) {
    JobReport({MSG_TTY_NO_PTY, port->name, "cannot link " + LinkPath(port->name) + ": " + std::strerror(errno)});
    HangUp(port);
    return false;
  }
  port->state = PortState::kIdle;
  CheckIdle(port);
  return true;
}

void AddPort(Shard& shard, const std::string& upper, const std::string& name) {
  auto port = std::make_unique<TtyPort>(name);
  port->shard = &shard;
  auto defaults = shard.seen->defaults.find(upper);
  port->defaults = defaults != shard.seen->defaults.end() ? defaults->second : PortSettings();
  port->profileWritten = shard.seen->profileWritten;
  if (!NewPty(port.get())) return;
  shard.ports[upper] = std::move(port);
}

// The port leaves the shard's ports at once, so that a name that comes back gets a tty of its
// own while the old session still closes.
void Withdraw(Shard& shard, std::map<std::string, std::unique_ptr<TtyPort>>::iterator it) {
  TtyPort* port = it->second.get();
  shard.ending.push_back(std::move(it->second));
  shard.ports.erase(it);
  port->withdrawn = true;
  unlink(LinkPath(port->name).c_str());
  if (port->state == PortState::kIdle) {
    HangUp(port);
    Finish(port);
  } else {
    SessionAbort(port);
  }
}

void WithdrawAll(Shard& shard) {
  while (!shard.ports.empty()) Withdraw(shard, shard.ports.begin());
}

// New profile defaults reach an idle tty whose termios no application has changed: when a scan
// saw them, or for a tty in a session, when the session ends.
void FollowProfile(TtyPort* port) {
  if (!port->shard->seen) return;
  const ScanView& view = *port->shard->seen;
  if (port->state != PortState::kIdle || port->master < 0 || SameTime(port->profileWritten, view.profileWritten))
    return;
  port->profileWritten = view.profileWritten;
  auto found = view.defaults.find(Upper(port->name));
  if (found == view.defaults.end()) return;
  const PortSettings& defaults = found->second;
  PortSettings termios;
  bool extprocLost;
  if (defaults == port->defaults || !PtyReadSettings(port->master, port->defaults, &termios, &extprocLost) ||
      termios != port->base)
    return;
  PtyWriteSettings(port->master, defaults, true);
  port->defaults = port->base = defaults;
}

// Shard 0: the worker's scan is done; when it saw a change, every shard gets what it read.
void ScanDone(Shard& shard) {
  gScanBusy = false;
  if (shard.stopSeen || !gScan.changed) return;
  gView = std::make_shared<const ScanView>(ScanView{gScan.profileWritten, gScan.names, gScan.defaults});
  for (int i = 0; i < gShardCount; ++i) {
    {
      std::lock_guard<std::mutex> lock(gShards[i].mutex);
      gShards[i].view = gView;
    }
    PostTo(gShards[i], {nullptr, RecordKind::kView, 0, STATUS_SUCCESS, 0});
  }
}

// A scan reached the shard: its new names get a tty, names that went lose theirs.
void ViewDone(Shard& shard) {
  std::shared_ptr<const ScanView> view;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    view = shard.view;
  }
  if (shard.stopSeen || !view || view == shard.seen) return;
  shard.seen = view;
  for (auto it = shard.ports.begin(); it != shard.ports.end();) {
    auto next = std::next(it);
    if (view->names.find(it->first) == view->names.end()) Withdraw(shard, it);
    it = next;
  }
  for (const auto& [upper, name] : view->names)
    if (&ShardOf(upper) == &shard && shard.ports.find(upper) == shard.ports.end()) AddPort(shard, upper, name);
  for (auto& [upper, port] : shard.ports) FollowProfile(port.get());
}

// Opens and closes of idle ttys' slaves. The front's own look at a slave during a session
// (PtyDropUnread) shows here too, and finds nothing to do once the port is idle.
void TakeWatchEvents(Shard& shard) {
  alignas(inotify_event) char buffer[4096];
  std::vector<TtyPort*> ports;
  bool overflow = false;
  for (;;) {
    ssize_t n = read(shard.inotify, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      at += sizeof *event + event->len;
      if (event->mask & IN_Q_OVERFLOW) overflow = true;
      auto found = shard.watches.find(event->wd);
      if (found != shard.watches.end()) ports.push_back(found->second);
    }
  }
  if (overflow)
    for (auto& [upper, port] : shard.ports) ports.push_back(port.get());
  for (TtyPort* port : ports) CheckIdle(port);
}

void ClearDeadline(TtyPort* port) {
  if (port->timerAt == 0) return;
  port->shard->deadlines.erase({port->timerAt, port});
  port->timerAt = 0;
}

// The timer came: the ports whose deadline has come, and in shard 0 the scan when it is due.
void TimerExpired(Shard& shard) {
  uint64_t expirations;
  [[maybe_unused]] ssize_t n = read(shard.timer, &expirations, sizeof expirations);
  long long now = NowMs();
  if (shard.index == 0 && !shard.stopSeen && now >= gNextScan) {
    gNextScan = now + kScanMs;
    if (!gScanBusy) {
      gScanBusy = true;
      JobScan(&gScan);
    }
  }
  while (!shard.deadlines.empty() && shard.deadlines.begin()->first <= now) {
    TtyPort* port = shard.deadlines.begin()->second;
    ClearDeadline(port);
    if (!port->finished) SessionTimer(port, now);
  }
}

// Sets the timer to the nearest deadline; no deadline leaves it off.
void ArmTimer(Shard& shard) {
  long long due = shard.deadlines.empty() ? kNever : shard.deadlines.begin()->first;
  if (shard.index == 0 && !shard.stopSeen) due = std::min(due, gNextScan);
  if (due == shard.timerArmed) return;
  itimerspec when = {};
  if (due != kNever) {
    when.it_value.tv_sec = due / 1000;
    when.it_value.tv_nsec = (due % 1000) * 1000000;
  }
  if (timerfd_settime(shard.timer, TFD_TIMER_ABSTIME, &when, nullptr) == 0) shard.timerArmed = due;
}

// Takes records until none is left: what the handling of one posts (a read that completes at
// once, a completion meanwhile in a kernel thread) is taken in the same pass, without a wake-up
// through the eventfd.
void TakeRecords(Shard& shard) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = read(shard.wake, &count, sizeof count);
  bool stopping;
  for (;;) {
    shard.taken.clear();
    {
      std::lock_guard<std::mutex> lock(shard.mutex);
      shard.taken.swap(shard.records);
      shard.taking = !shard.taken.empty();
      stopping = shard.stopping;
    }
    if (shard.taken.empty()) break;
    for (const Record& record : shard.taken) {
      if (record.kind == RecordKind::kScan)
        ScanDone(shard);
      else if (record.kind == RecordKind::kView)
        ViewDone(shard);
      else
        SessionRecord(record);
    }
  }
  if (stopping && !shard.stopSeen) {
    shard.stopSeen = true;
    WithdrawAll(shard);
  }
}

// Deletes the records of ports that have ended; their requests are all done.
void Sweep(Shard& shard) {
  if (!shard.sweepDue) return;
  shard.sweepDue = false;
  for (auto it = shard.ports.begin(); it != shard.ports.end();) {
    if (it->second->finished) {
      ClearDeadline(it->second.get());
      it = shard.ports.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(shard.ending, [](const std::unique_ptr<TtyPort>& port) {
    if (port->finished) ClearDeadline(port.get());
    return port->finished;
  });
}

void* EventThread(void* context) {
  // An event thread: see the top of this file.
  Shard& shard = *static_cast<Shard*>(context);
  epoll_event events[64];
  while (!(shard.stopSeen && shard.ports.empty() && shard.ending.empty() && !(shard.index == 0 && gScanBusy))) {
    ArmTimer(shard);
    int n = epoll_wait(shard.epoll, events, 64, -1);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &gWakeTag) {
        TakeRecords(shard);
      } else if (tag == &gTimerTag) {
        TimerExpired(shard);
      } else if (tag == &gWatchTag) {
        TakeWatchEvents(shard);
      } else {
        auto* port = static_cast<TtyPort*>(tag);
        if (!port->finished) SessionMasterEvent(port, events[i].events);
      }
    }
    Sweep(shard);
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

// A shard with its descriptors and nothing else; false with errno set when one cannot be made.
bool OpenShard(Shard& shard, int index) {
  shard.index = index;
  shard.records.clear();
  shard.taking = shard.stopping = shard.stopSeen = false;
  shard.view.reset();
  shard.seen.reset();
  shard.watches.clear();
  shard.deadlines.clear();
  shard.timerArmed = kNever;
  shard.sweepDue = false;
  shard.started = false;
  shard.epoll = epoll_create1(EPOLL_CLOEXEC);
  shard.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  shard.timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  shard.inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  epoll_event wake = {}, timer = {}, watch = {};
  wake.events = timer.events = watch.events = EPOLLIN;
  wake.data.ptr = &gWakeTag;
  timer.data.ptr = &gTimerTag;
  watch.data.ptr = &gWatchTag;
  return shard.epoll >= 0 && shard.wake >= 0 && shard.timer >= 0 && shard.inotify >= 0 &&
         epoll_ctl(shard.epoll, EPOLL_CTL_ADD, shard.wake, &wake) == 0 &&
         epoll_ctl(shard.epoll, EPOLL_CTL_ADD, shard.timer, &timer) == 0 &&
         epoll_ctl(shard.epoll, EPOLL_CTL_ADD, shard.inotify, &watch) == 0;
}

void CloseShard(Shard& shard) {
  for (int* fd : {&shard.inotify, &shard.timer, &shard.wake, &shard.epoll}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// Stops the event threads that run, then the workers, and closes every shard.
void StopShards() {
  for (int i = 0; i < gShardCount; ++i) {
    Shard& shard = gShards[i];
    if (!shard.started) continue;
    {
      std::lock_guard<std::mutex> lock(shard.mutex);
      shard.stopping = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(shard.wake, &one, sizeof one);
  }
  for (int i = 0; i < gShardCount; ++i) {
    if (gShards[i].started) pthread_join(gShards[i].thread, nullptr);
    gShards[i].started = false;
  }
  JobsStop();
  for (int i = 0; i < gShardCount; ++i) CloseShard(gShards[i]);
  gView.reset();
}

}  // namespace

long long NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A port's record goes to the port's shard; the scan's to shard 0.
void PostRecord(const Record& record) { PostTo(record.port != nullptr ? *record.port->shard : gShards[0], record); }

void SetInterest(TtyPort* port, uint32_t events) {
  if (port->inEpoll && port->interest == events) return;
  epoll_event event = {};
  event.events = events;
  event.data.ptr = port;
  if (epoll_ctl(port->shard->epoll, port->inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, port->master, &event) == 0) {
    port->inEpoll = true;
    port->interest = events;
  }
}

void RemoveFromEpoll(TtyPort* port) {
  if (!port->inEpoll) return;
  epoll_ctl(port->shard->epoll, EPOLL_CTL_DEL, port->master, nullptr);
  port->inEpoll = false;
}

void SetDeadline(TtyPort* port, long long at) {
  if (port->timerAt != 0 && port->timerAt <= at) return;
  ClearDeadline(port);
  port->shard->deadlines.insert({at, port});
  port->timerAt = at;
}

void HangUp(TtyPort* port) {
  if (port->master < 0) return;
  RemoveFromEpoll(port);
  if (port->watch >= 0) {
    inotify_rm_watch(port->shard->inotify, port->watch);
    port->shard->watches.erase(port->watch);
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
    Finish(port);
    return;
  }
  // The pty and its termios stay for the next application (the slave's unread input went when
  // the last one closed it), which may have opened it while the session closed; a hung-up pty is
  // replaced.
  if (keep) {
    CheckIdle(port);
  } else if (!NewPty(port)) {
    unlink(LinkPath(port->name).c_str());
    Finish(port);
    return;
  }
  FollowProfile(port);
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
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  gShardCount = static_cast<int>(std::clamp(processors, 1L, static_cast<long>(kMaxShards)));
  for (int i = 0; i < gShardCount; ++i) {
    if (!OpenShard(gShards[i], i)) {
      *error = std::string("tty front: ") + std::strerror(errno);
      for (int j = 0; j <= i; ++j) CloseShard(gShards[j]);
      return false;
    }
  }
  gScan = ScanJob();
  gScanBusy = false;
  gNextScan = NowMs();
  gView.reset();
  JobsStart(kWorkers);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kEventThreadStack);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  int rc = 0;
  for (int i = 0; i < gShardCount && rc == 0; ++i) {
    Shard& shard = gShards[i];
    rc = pthread_create(&shard.thread, &attr, EventThread, &shard);
    if (rc != 0) break;
    shard.started = true;
    char name[16];
    std::snprintf(name, sizeof name, "tty-events-%d", i);
    pthread_setname_np(shard.thread, name);  // for top and perf
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    StopShards();
    *error = std::string("tty front: ") + std::strerror(rc);
    return false;
  }
  gRunning = true;
  return true;
}

void TtyFrontStop() {
  using namespace tty;
  if (!gRunning) return;
  StopShards();
  gRunning = false;
}

}  // namespace aer
