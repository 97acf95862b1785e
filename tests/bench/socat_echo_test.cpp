// The socat reference of the benchmarks: it carries bytes both ways between its pty and its TCP
// peer, and no socat outlives the benchmark that started it, however that benchmark ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <string>

#include "bench/support/socat_echo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the child `pid` to end, up to `seconds`; its wait status, or -1 when it did not end.
int WaitEnded(pid_t pid, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST(SocatEcho, EchoesThroughItsPtyAndIsGoneAfterwards) {
  pid_t pid = -1;
  {
    aer::bench::SocatEcho socat;
    ASSERT_TRUE(socat.Start()) << socat.error;
    pid = socat.pid();
    const std::string sent = "through socat and back";
    ASSERT_EQ(write(socat.fd(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string got;
    while (got.size() < sent.size()) {
      pollfd p{socat.fd(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << "echo stopped after " << got.size() << " bytes";
      char buffer[64];
      ssize_t n = read(socat.fd(), buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, sent);
  }
  // Reaped by the destructor: no longer a child of this process, not even a zombie.
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// What the helper below reports of the socat it launched.
struct Started {
  pid_t pid = -1;
  char link[64] = "";
};

// A benchmark killed outright runs no destructor; its socats must end all the same. A helper
// process launches one and is killed; this process adopts the orphan and sees how it ends.
TEST(SocatEcho, EndsWhenTheBenchmarkThatLaunchedItIsKilled) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // The connection stays pending in this test's listener, so socat has no reason of its own to
    // end: its pty is open, its peer is there.
    close(report[0]);
    // Never destroyed: the helper is killed, as a benchmark is by a signal.
    auto* socat = new aer::bench::SocatEcho;
    Started started{};
    if (socat->Launch("127.0.0.1", ntohs(address.sin_port)) &&
        socat->WaitPty(Clock::now() + std::chrono::seconds(10))) {
      started.pid = socat->pid();
      snprintf(started.link, sizeof started.link, "%s", socat->link().c_str());
    }
    if (write(report[1], &started, sizeof started) != sizeof started) _exit(1);
    pause();
    _exit(0);
  }
  close(report[1]);
  Started started{};
  ASSERT_EQ(read(report[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
  close(report[0]);
  const pid_t socatPid = started.pid;
  ASSERT_GT(socatPid, 0) << "the helper could not start socat";
  kill(helper, SIGKILL);
  ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
  const bool ended = WaitEnded(socatPid, 30) != -1;
  if (!ended) {
    kill(socatPid, SIGKILL);
    waitpid(socatPid, nullptr, 0);
  }
  EXPECT_TRUE(ended) << "socat outlived the benchmark that started it";
  // The directory of the pty's link is the killed helper's to remove, and it never will.
  const std::string link = started.link;
  unlink(link.c_str());
  rmdir(link.substr(0, link.rfind('/')).c_str());
  close(listener);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
