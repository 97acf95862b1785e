// The tty front of a running aersys: links, open and close, termios to control requests, purge,
// refusals, hang-ups and data, against the kernel's test driver published as COM5 (a loop-back
// port that records the control requests it receives in its registry key).
//
// The kernel's termios2 header is used instead of <termios.h>: the tests set BOTHER rates.
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/api/api.h"
#include "platform/aersys/system.h"
#include "platform/api/protocol.h"
#include "platform/eventlog/eventlog.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"
#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

namespace aer {
namespace {

constexpr const char* kInstance = "0000";
constexpr const char* kParameters = "System\\CurrentControlSet\\Enum\\Root\\PORTS\\0000\\Device Parameters";

bool WaitUntil(const std::function<bool()>& condition, int seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::string Link(const std::string& name) { return DevDir() + "/" + name; }

bool LinkExists(const std::string& name) {
  struct stat info;
  return lstat(Link(name).c_str(), &info) == 0;
}

std::string LinkTarget(const std::string& name) {
  char target[256];
  ssize_t n = readlink(Link(name).c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The control requests the port received since its last open, one "CODE:INPUT" line each.
std::vector<std::string> ControlLog(const std::string& parameters = kParameters) {
  HKEY key;
  std::vector<std::string> lines;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parameters.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return lines;
  char text[4096] = {};
  DWORD size = sizeof text - 1;
  DWORD type;
  if (RegQueryValueExA(key, "ControlLog", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS) {
    std::istringstream in(std::string(text, size));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
  }
  RegCloseKey(key);
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

termios2 GetTermios(int fd) {
  termios2 t = {};
  ioctl(fd, TCGETS2, &t);
  return t;
}

void SetTermios(int fd, const termios2& t) { ASSERT_EQ(ioctl(fd, TCSETS2, &t), 0); }

void SetRate(termios2* t, unsigned code, unsigned rate) {
  t->c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t->c_cflag |= code;
  t->c_ospeed = t->c_ispeed = rate;
}

void MakeRaw(int fd) {
  termios2 t = GetTermios(fd);
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  SetTermios(fd, t);
}

short PollFor(int fd, short events, int milliseconds) {
  pollfd p = {fd, events, 0};
  return poll(&p, 1, milliseconds) > 0 ? p.revents : 0;
}

// Reads `count` bytes; fewer when the tty stays silent for 10 s or hangs up.
std::string ReadBytes(int fd, size_t count) {
  std::string text;
  char buffer[256];
  while (text.size() < count && (PollFor(fd, POLLIN, 10000) & POLLIN)) {
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - text.size()));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool HungUp(int fd) {
  short revents = PollFor(fd, POLLIN, 0);
  if (revents & POLLHUP) return true;
  char c;
  return (revents & POLLIN) && read(fd, &c, 1) <= 0;
}

bool TtyLogged(const std::string& part1, const std::string& part2) {
  for (const EventEntry& e : EventLogReadAll())
    if (e.source == "tty" && e.text.find(part1) != std::string::npos && e.text.find(part2) != std::string::npos)
      return true;
  return false;
}

class TtyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }

  // A ktest port published as `name`; `refuseBaud` is a rate it refuses.
  static bool AddPort(const std::string& instance, DWORD number, const std::string& name, DWORD refuseBaud = 0) {
    std::string parameters = "System\\CurrentControlSet\\Enum\\Root\\PORTS\\" + instance + "\\Device Parameters";
    return test::AddKtestDevice(instance, number) && test::SetText(parameters, "PortName", name) &&
           (refuseBaud == 0 || test::SetDword(parameters, "RefuseBaud", refuseBaud));
  }

  void Start() {
    ASSERT_TRUE(system_.Start());
    ASSERT_TRUE(WaitUntil([] { return LinkTarget("COM5").rfind("/dev/pts/", 0) == 0; }));
  }

  // Opens the tty in raw mode and waits until the front has opened and set up the port (its
  // last set-up request is the wait mask). Tries again while the link still leads to the pty of
  // a session that is ending.
  static int OpenTty() {
    int fd = -1;
    WaitUntil([&] {
      ClearControlLog();
      fd = open(Link("COM5").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return false;
      MakeRaw(fd);
      if (WaitUntil([] { return Contains(ControlLog(), "1B0044:01000000"); }, 5)) return true;
      close(fd);
      fd = -1;
      return false;
    });
    return fd;
  }

  static void ClearControlLog() { test::SetKeyValues(kParameters, "ControlLog", REG_SZ, "", 0); }

  // Closes the tty and waits until the port is closed: the user-mode API can open it.
  static bool CloseAndWaitForThePort(int fd) {
    if (fd >= 0) close(fd);
    return WaitUntil([] {
      HANDLE h = CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return false;
      CloseHandle(h);
      return true;
    });
  }

  // Waits until `count` lines have come after `before` and no more follow shortly after.
  static std::vector<std::string> NewLines(size_t before, size_t count) {
    WaitUntil([&] { return ControlLog().size() >= before + count; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::string> lines = ControlLog();
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())), lines.end());
  }

  test::TempRoot root_;
  test::RunningSystem system_;
};

TEST_F(TtyTest, LinkFollowsSerialComm) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  // A link left by a system that was killed goes at the next start.
  ASSERT_EQ(mkdir(DevDir().c_str(), 0755), 0);
  ASSERT_EQ(symlink("/dev/pts/999999", Link("COM9").c_str()), 0);
  Start();
  EXPECT_FALSE(LinkExists("COM9"));
  ASSERT_TRUE(AddPort("0001", 2, "COM6"));
  ASSERT_EQ(ApiManage(kManageRescan, "", 0, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(WaitUntil([] { return LinkTarget("COM6").rfind("/dev/pts/", 0) == 0; }));
  EXPECT_NE(LinkTarget("COM6"), LinkTarget("COM5"));
  // The tty belongs to the system's group, which may read and write it.
  struct stat tty;
  ASSERT_EQ(stat(Link("COM6").c_str(), &tty), 0);
  EXPECT_EQ(tty.st_gid, getegid());
  EXPECT_EQ(tty.st_mode & 0777, 0660u);

  // The device's key goes: its link goes.
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\Root\\PORTS\\0001"),
            static_cast<LONG>(ERROR_SUCCESS));
  ASSERT_EQ(ApiManage(kManageRescan, "", 0, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(WaitUntil([] { return !LinkExists("COM6"); }));

  // No driver bound any more: the same.
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\Root\\PORTS\\0000", 0, KEY_ALL_ACCESS, &key),
            static_cast<LONG>(ERROR_SUCCESS));
  RegDeleteValueA(key, "Service");
  RegCloseKey(key);
  ASSERT_EQ(ApiManage(kManageRescan, "", 0, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(WaitUntil([] { return !LinkExists("COM5"); }));
}

TEST_F(TtyTest, OpenAppliesProfileDefaultsAndHoldsThePort) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  ASSERT_TRUE(WriteProfileStringA("Ports", "COM5:", "19200,e,7,2 "));
  Start();
  int fd = OpenTty();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ControlLog(), (std::vector<std::string>{
                              "1B0004:004B0000",                            // baud 19200
                              "1B000C:020207",                              // 2 stop bits, even, 7 bits
                              "1B005C:000000001113",                        // XON/XOFF characters
                              "1B0064:01000000400000000000000000000000",   // DTR on, RTS on, no flow control
                              "1B001C:FFFFFFFF00000000000000000000000000000000",  // reads return at once
                              "1B0044:01000000",                            // wait for received bytes
                          }));
  termios2 t = GetTermios(fd);
  EXPECT_EQ(t.c_ospeed, 19200u);
  EXPECT_TRUE(t.c_cflag & CSTOPB);

  // Exclusive: the user-mode API cannot open the port while the tty has it, and can after.
  HANDLE h = CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(CloseAndWaitForThePort(fd));

  // New defaults reach a tty that nobody has changed (the front looks at the profile every
  // 200 ms while the tty is idle, so the test leaves it idle a while between opens).
  ASSERT_TRUE(WriteProfileStringA("Ports", "COM5:", "38400,n,8,1"));
  EXPECT_TRUE(WaitUntil([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int again = OpenTty();
    bool followed = again >= 0 && Contains(ControlLog(), "1B0004:00960000");
    return CloseAndWaitForThePort(again) && followed;
  }));
}

TEST_F(TtyTest, TermiosChangesBecomeTheirControlRequests) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  Start();
  int fd = OpenTty();
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::function<void(termios2*)> change;
    std::vector<std::string> requests;  // only what changed
  };
  const Case cases[] = {
      {"standard rate", [](termios2* t) { SetRate(t, B115200, 115200); }, {"1B0004:00C20100"}},
      {"rate outside the table", [](termios2* t) { SetRate(t, BOTHER, 250000); }, {"1B0004:90D00300"}},
      {"two stop bits", [](termios2* t) { t->c_cflag |= CSTOPB; }, {"1B000C:020008"}},
      {"RTS/CTS", [](termios2* t) { t->c_cflag |= CRTSCTS; },
       {"1B0064:09000000800000000000000000000000"}},
      {"XON/XOFF with its characters",
       [](termios2* t) {
         t->c_cflag &= ~CRTSCTS;
         t->c_iflag |= IXON | IXOFF;
         t->c_cc[VSTART] = 0x01;
         t->c_cc[VSTOP] = 0x02;
       },
       {"1B005C:000000000102", "1B0064:01000000430000000000000000000000"}},
      {"data bits and parity do not pass a pty", [](termios2* t) { t->c_cflag = (t->c_cflag & ~CSIZE) | CS7 | PARENB; }, {}},
      {"nothing changed", [](termios2*) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = ControlLog().size();
    termios2 t = GetTermios(fd);
    c.change(&t);
    SetTermios(fd, t);
    EXPECT_EQ(NewLines(before, c.requests.size()), c.requests);
  }
  // An application that rewrites the local flags without EXTPROC is still followed.
  termios2 t = GetTermios(fd);
  t.c_lflag &= ~EXTPROC;
  SetTermios(fd, t);
  size_t before = ControlLog().size();
  WaitUntil([&] { return GetTermios(fd).c_lflag & EXTPROC; });
  t = GetTermios(fd);
  SetRate(&t, B9600, 9600);
  SetTermios(fd, t);
  EXPECT_EQ(NewLines(before, 1), std::vector<std::string>{"1B0004:80250000"});
  close(fd);
}

TEST_F(TtyTest, FlushBecomesPurge) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  Start();
  int fd = OpenTty();
  ASSERT_GE(fd, 0);
  const std::pair<int, const char*> cases[] = {
      {TCIFLUSH, "1B004C:0A000000"},   // receive: abort and clear
      {TCOFLUSH, "1B004C:05000000"},   // transmit: abort and clear
      {TCIOFLUSH, "1B004C:0F000000"},  // both in one purge
  };
  for (const auto& [queue, request] : cases) {
    SCOPED_TRACE(request);
    size_t before = ControlLog().size();
    ASSERT_EQ(ioctl(fd, TCFLSH, queue), 0);
    EXPECT_EQ(NewLines(before, 1), std::vector<std::string>{request});
  }
  // Bytes written after a flush are not purged.
  ASSERT_EQ(write(fd, "after", 5), 5);
  EXPECT_EQ(ReadBytes(fd, 5), "after");
  close(fd);
}

TEST_F(TtyTest, RefusedBaudRateKeepsThePreviousOne) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5", 57600));
  // Refused as the profile default at the open: the tty shows the rate the port kept.
  ASSERT_TRUE(WriteProfileStringA("Ports", "COM5:", "57600,n,8,1"));
  Start();
  int fd = OpenTty();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Contains(ControlLog(), "1B0004:00E10000"));
  EXPECT_TRUE(WaitUntil([&] { return GetTermios(fd).c_ospeed == 9600; }));
  EXPECT_TRUE(WaitUntil([] { return TtyLogged("COM5", "57600"); }));

  // Refused when the application asks for it: the same.
  termios2 t = GetTermios(fd);
  SetRate(&t, B19200, 19200);
  SetTermios(fd, t);
  EXPECT_TRUE(WaitUntil([] { return Contains(ControlLog(), "1B0004:004B0000"); }));
  ClearControlLog();
  t = GetTermios(fd);
  SetRate(&t, B57600, 57600);
  SetTermios(fd, t);
  EXPECT_TRUE(WaitUntil([] { return Contains(ControlLog(), "1B0004:00E10000"); }));
  EXPECT_TRUE(WaitUntil([&] { return GetTermios(fd).c_ospeed == 19200; }));
  ASSERT_EQ(write(fd, "still", 5), 5);
  EXPECT_EQ(ReadBytes(fd, 5), "still");
  close(fd);
}

TEST_F(TtyTest, FailedOpenHangsUpAndTheNextOpenWorks) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  Start();
  HANDLE h = CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int fd = open(Link("COM5").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WaitUntil([&] { return HungUp(fd); })) << system_.Errors();
  EXPECT_TRUE(WaitUntil([] { return TtyLogged("COM5", "could not open"); }));
  close(fd);
  CloseHandle(h);

  // A new pty behind the same link takes the next attempt.
  fd = OpenTty();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "ping", 4), 4);
  EXPECT_EQ(ReadBytes(fd, 4), "ping");
  close(fd);
}

TEST_F(TtyTest, RemovalWhileOpenHangsUp) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  Start();
  int fd = OpenTty();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ApiManage(kManageSurpriseRemove, "ROOT\\PORTS\\0000", 0, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(WaitUntil([&] { return HungUp(fd); }));
  EXPECT_TRUE(WaitUntil([] { return !LinkExists("COM5"); }));
  close(fd);
}

TEST_F(TtyTest, SystemStopHangsUpAndRemovesTheLinks) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  Start();
  int fd = OpenTty();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(system_.Stop(), 0);
  EXPECT_TRUE(HungUp(fd));
  EXPECT_FALSE(LinkExists("COM5"));
  close(fd);
}

// An open is noticed however long the tty has been idle: the front is told of it rather than
// looking for it now and then. A first open, an open of the same pty after a session and one of
// the new pty after a hang-up; one open each and no second try, since a second open would be
// another notice.
TEST_F(TtyTest, LateOpenIsNoticed) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  Start();
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"the first pty", [] {}},
      {"the same pty after a session",
       [] {
         int fd = OpenTty();
         ASSERT_GE(fd, 0);
         ASSERT_TRUE(CloseAndWaitForThePort(fd));
       }},
      {"a new pty after a hang-up",
       [] {
         const std::string pty = LinkTarget("COM5");
         HANDLE h = CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         ASSERT_NE(h, INVALID_HANDLE_VALUE);
         int fd = open(Link("COM5").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         EXPECT_TRUE(WaitUntil([&] { return HungUp(fd); }));
         close(fd);
         CloseHandle(h);
         ASSERT_TRUE(WaitUntil([&] { return LinkTarget("COM5").rfind("/dev/pts/", 0) == 0 && LinkTarget("COM5") != pty; }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int fd = open(Link("COM5").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    MakeRaw(fd);
    ASSERT_EQ(write(fd, "late", 4), 4);
    EXPECT_EQ(ReadBytes(fd, 4), "late");
    EXPECT_TRUE(CloseAndWaitForThePort(fd));
  }
}

// The times each event thread of the front (tty-events-N) has gone to sleep, by its number.
std::map<int, long> EventThreadSleeps(pid_t pid) {
  std::map<int, long> sleeps;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return sleeps;
  while (dirent* entry = readdir(dir)) {
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.rfind("tty-events-", 0) != 0) continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        sleeps[std::stoi(name.substr(11))] = std::stol(line.substr(24));
  }
  closedir(dir);
  return sleeps;
}

// Idle ttys cost no wake-ups: while the first event thread runs its scans of SERIALCOMM (the
// only periodic work of the front, for all ports at once), the others, which own idle ttys too,
// sleep throughout.
TEST_F(TtyTest, IdleTtysWakeNoEventThread) {
  constexpr int kPorts = 8;
  for (int i = 0; i < kPorts; ++i) {
    char instance[8];
    std::snprintf(instance, sizeof instance, "%04d", i);
    ASSERT_TRUE(AddPort(instance, static_cast<DWORD>(i + 1), "COM" + std::to_string(5 + i)));
  }
  Start();
  for (int i = 0; i < kPorts; ++i) {
    const std::string name = "COM" + std::to_string(5 + i);
    ASSERT_TRUE(WaitUntil([&] { return LinkTarget(name).rfind("/dev/pts/", 0) == 0; })) << name;
  }
  std::map<int, long> before = EventThreadSleeps(system_.pid());
  ASSERT_TRUE(before.count(0));
  if (before.size() < 2) GTEST_SKIP() << "one processor: the front has one event thread";
  // A scan wakes the first thread twice (its timer, then the worker's record): three scans.
  ASSERT_TRUE(WaitUntil([&] { return EventThreadSleeps(system_.pid())[0] >= before[0] + 6; }));
  std::map<int, long> after = EventThreadSleeps(system_.pid());
  for (const auto& [thread, sleeps] : before) {
    if (thread == 0) continue;
    EXPECT_EQ(after[thread], sleeps) << "tty-events-" << thread << " woke while its ttys were idle";
  }
}

// The same pty stays behind the link, without the bytes the last application left unread.
TEST_F(TtyTest, NextSessionStartsWithoutTheLastOnesBytes) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  Start();
  const std::string pty = LinkTarget("COM5");
  int fd = OpenTty();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "stale", 5), 5);
  ASSERT_TRUE(PollFor(fd, POLLIN, 10000) & POLLIN);  // the echo waits unread in the tty
  ASSERT_TRUE(CloseAndWaitForThePort(fd));
  EXPECT_EQ(LinkTarget("COM5"), pty);
  fd = OpenTty();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(PollFor(fd, POLLIN, 300), 0);
  ASSERT_EQ(write(fd, "fresh", 5), 5);
  EXPECT_EQ(ReadBytes(fd, 5), "fresh");
  close(fd);
}

// Closed and opened again at once, over and over: every open finds the tty behind the link, waits
// for the last session's close if it must, and gets its own bytes back.
TEST_F(TtyTest, ImmediateReopenFindsTheSameTty) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  Start();
  const std::string pty = LinkTarget("COM5");
  for (int cycle = 0; cycle < 30; ++cycle) {
    SCOPED_TRACE(cycle);
    int fd = open(Link("COM5").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    MakeRaw(fd);
    const std::string probe = "cycle " + std::to_string(cycle) + "\n";
    ASSERT_EQ(write(fd, probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
    EXPECT_EQ(ReadBytes(fd, probe.size()), probe);
    close(fd);
  }
  EXPECT_EQ(LinkTarget("COM5"), pty);
}

// Another process holds the registry's write lock; inside aersys a port's registry write waits
// for it (the test driver storing the record of a control request on COM6, holding the registry
// of the whole process meanwhile). The bytes of the open COM5 go on all the while: the write on
// COM6 is still waiting, not given up, when the lock goes, and lands then.
TEST_F(TtyTest, BusyRegistryStopsNoTty) {
  const std::string parameters6 = "System\\CurrentControlSet\\Enum\\Root\\PORTS\\0001\\Device Parameters";
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  ASSERT_TRUE(AddPort("0001", 2, "COM6"));
  Start();
  ASSERT_TRUE(WaitUntil([] { return LinkTarget("COM6").rfind("/dev/pts/", 0) == 0; }));
  int fd = OpenTty();
  ASSERT_GE(fd, 0);
  int other = open(Link("COM6").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  MakeRaw(other);
  ASSERT_TRUE(WaitUntil([&] { return Contains(ControlLog(parameters6), "1B0044:01000000"); }));

  const std::string release = SystemRoot() + "/release", out = SystemRoot() + "/holder.out";
  const std::string holder =
      "import os, sqlite3, sys, time\n"
      "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "db.execute('BEGIN IMMEDIATE')\n"
      "print('locked', flush=True)\n"
      "end = time.monotonic() + 120\n"
      "while not os.path.exists(sys.argv[2]) and time.monotonic() < end:\n"
      "    time.sleep(0.01)\n";
  pid_t pid = test::StartProgram({"/usr/bin/python3", "-c", holder, RegistryDbPath(), release}, out,
                                 SystemRoot() + "/holder.err");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return test::ReadWholeFile(out) == "locked\n"; }));

  termios2 t = GetTermios(other);
  SetRate(&t, B115200, 115200);
  SetTermios(other, t);
  // Bytes through COM5 for two seconds, well inside the ten seconds a registry write waits for
  // a lock: long enough for the front to have looked at the registry several times.
  int trips = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < end;
       ++trips) {
    const std::string probe = "trip " + std::to_string(trips) + "\n";
    ASSERT_EQ(write(fd, probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
    ASSERT_EQ(ReadBytes(fd, probe.size()), probe);
  }
  EXPECT_FALSE(Contains(ControlLog(parameters6), "1B0004:00C20100"));  // still waiting for the lock
  std::ofstream(release).put('\n');
  EXPECT_EQ(test::WaitProgram(pid), 0);
  EXPECT_TRUE(WaitUntil([&] { return Contains(ControlLog(parameters6), "1B0004:00C20100"); }))
      << "the registry write on COM6 gave up while the bytes of COM5 waited";
  close(other);
  close(fd);
}

// Many ttys at once, spread over the front's event threads: the bytes of each come back on it
// alone, in order, while all of them move; then each closes its port.
TEST_F(TtyTest, ManyTtysAtOnceKeepTheirOwnBytes) {
  constexpr int kPorts = 8;
  std::vector<std::string> names;
  for (int i = 0; i < kPorts; ++i) {
    char instance[8];
    std::snprintf(instance, sizeof instance, "%04d", i);
    names.push_back("COM" + std::to_string(5 + i));
    ASSERT_TRUE(AddPort(instance, static_cast<DWORD>(i + 1), names.back()));
  }
  Start();
  for (const std::string& name : names)
    ASSERT_TRUE(WaitUntil([&] { return LinkTarget(name).rfind("/dev/pts/", 0) == 0; })) << name;
  std::vector<std::string> received(kPorts);
  std::vector<std::string> sent(kPorts);
  std::vector<std::thread> ports;
  for (int i = 0; i < kPorts; ++i) {
    sent[i].resize(32 * 1024);
    for (size_t at = 0; at < sent[i].size(); ++at) sent[i][at] = static_cast<char>(at * 7 + i * 61 + at / 251);
    ports.emplace_back([&, i] {
      int fd = open(Link(names[i]).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return;
      MakeRaw(fd);
      std::thread writer([&] {
        for (size_t at = 0; at < sent[i].size();) {
          ssize_t n = write(fd, sent[i].data() + at, sent[i].size() - at);
          if (n <= 0) return;
          at += static_cast<size_t>(n);
        }
      });
      received[i] = ReadBytes(fd, sent[i].size());
      writer.join();
      close(fd);
    });
  }
  for (std::thread& t : ports) t.join();
  for (int i = 0; i < kPorts; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(received[i].size(), sent[i].size());
    EXPECT_TRUE(received[i] == sent[i]) << "the bytes came back changed";
    EXPECT_TRUE(WaitUntil([&] {
      HANDLE h = CreateFileA(names[i].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return false;
      CloseHandle(h);
      return true;
    }));
  }
}

// An application that does not read holds the port back instead of losing bytes: the tty, the
// port and the application's own writes fill up and wait.
TEST_F(TtyTest, SlowReaderLosesNothing) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  Start();
  int fd = OpenTty();
  ASSERT_GE(fd, 0);
  std::string sent(256 * 1024, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + i / 4099);
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size();) {
      ssize_t n = write(fd, sent.data() + at, sent.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string received = ReadBytes(fd, sent.size());
  writer.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the bytes came back changed";
  close(fd);
}

TEST_F(TtyTest, MegabyteBothWaysWithPyserial) {
  ASSERT_TRUE(AddPort(kInstance, 1, "COM5"));
  Start();
  test::ProgramResult result = test::RunProgram(
      {"/usr/bin/python3", std::string(AER_SOURCE_DIR) + "/tests/tty/loopback.py", Link("COM5"), "1048576"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "ok\n");
}

}  // namespace
}  // namespace aer
