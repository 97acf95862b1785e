// `aersys run` under a service manager: readiness and stopping on the notify socket, and its lines
// with journal priorities when stderr is the journal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace {

using aer::test::BinPath;
using aer::test::RunProgram;

// Generous: a loaded machine may take long to start the system.
constexpr int kWaitMs = 60000;

class NotifySocket {
 public:
  // A path in `dir`, or an abstract name when `abstract`.
  NotifySocket(const std::string& dir, bool abstract) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    name_ = abstract ? "@aerlo-notify-test-" + std::to_string(getpid()) : dir + "/notify";
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (abstract) address.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return bound_; }
  const std::string& name() const { return name_; }

  // The next datagram, or "" when none comes in time.
  std::string Next() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) return "";
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string name_;
};

bool Install() { return RunProgram({BinPath("aersys"), "install"}).exit_code == 0; }

class Notify : public ::testing::TestWithParam<bool> {};

TEST_P(Notify, ReadyOnceTheSystemAnswersThenStopping) {
  aer::test::TempRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(Install());
  NotifySocket notify(root.path(), GetParam());
  ASSERT_TRUE(notify.ok()) << std::strerror(errno);
  setenv("NOTIFY_SOCKET", notify.name().c_str(), 1);
  pid_t pid = aer::test::StartProgram({BinPath("aersys"), "run"}, root.path() + "/out", root.path() + "/err");
  unsetenv("NOTIFY_SOCKET");
  ASSERT_GT(pid, 0);

  std::string ready = notify.Next();
  EXPECT_NE(ready.find("READY=1\n"), std::string::npos) << ready;
  EXPECT_NE(ready.find("MAINPID=" + std::to_string(pid) + "\n"), std::string::npos) << ready;
  // Ready means ready: the system answers at once.
  EXPECT_EQ(RunProgram({BinPath("aersys"), "status"}).exit_code, 0);

  kill(pid, SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(aer::test::WaitProgram(pid), 0) << aer::test::ReadWholeFile(root.path() + "/err");
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstract, Notify, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Abstract" : "Path"; });

// The dev:ino of a file, as systemd puts it in JOURNAL_STREAM.
std::string StreamId(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Runs `aersys run` with stderr in `errPath` and JOURNAL_STREAM set to `stream`; stops it once it
// runs. Returns its stderr.
std::string RunWithStream(const std::string& errPath, const std::string& stream) {
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  pid_t pid = aer::test::StartProgram({BinPath("aersys"), "run"}, "/dev/null", errPath);
  unsetenv("JOURNAL_STREAM");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (aer::test::ReadWholeFile(errPath).find("running on") != std::string::npos ||
        std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGTERM);
      aer::test::WaitProgram(pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return aer::test::ReadWholeFile(errPath);
}

TEST(Journal, LinesCarryTheirPriorityOnlyWhenStderrIsTheJournal) {
  aer::test::TempRoot root;
  ASSERT_TRUE(root.ok());
  std::string errPath = root.path() + "/err";
  std::ofstream(errPath).close();
  std::string journal = StreamId(errPath), elsewhere = StreamId("/dev/null");

  // No system yet: an error.
  EXPECT_EQ(RunWithStream(errPath, journal), "<3>aersys: no system at " + root.path() +
                                                 " (make one with `aersys install`)\n");
  EXPECT_EQ(RunWithStream(errPath, elsewhere).rfind("aersys: no system at", 0), 0u);

  ASSERT_TRUE(Install());
  std::string lines = RunWithStream(errPath, journal);
  EXPECT_NE(lines.find("<6>aersys: running on " + root.path()), std::string::npos) << lines;
  EXPECT_NE(lines.find("<6>aersys: stopping\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("\naersys:"), std::string::npos) << "a line without priority: " << lines;
}

}  // namespace
