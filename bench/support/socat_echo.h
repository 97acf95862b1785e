// The reference the benchmarks measure against: socat joining a raw pty to a TCP connection on
// loopback, the usual way of giving a serial program a network port. Either to an echo thread
// of its own (Start: one port), or to an echo device the caller runs (Launch, then WaitPty and
// Open or the caller's own open of link(): many ports, started side by side). Header-only,
// shared by the benchmarks that compare with it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace aer::bench {

class SocatEcho {
 public:
  SocatEcho() = default;
  SocatEcho(const SocatEcho&) = delete;
  SocatEcho& operator=(const SocatEcho&) = delete;

  // The echo listener, socat, and its pty opened raw. False with `error` set when any is missing.
  bool Start() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      error = "no loopback listener";
      return false;
    }
    // Thread: echoes the one connection socat makes until it ends.
    echo_ = std::thread([this] {
      int fd = accept(listener_, nullptr, nullptr);
      char buffer[65536];
      for (ssize_t n; fd >= 0 && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        for (ssize_t sent = 0, w; sent < n; sent += w)
          if ((w = send(fd, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL)) <= 0) n = -1;
        if (n < 0) break;
      }
      if (fd >= 0) close(fd);
    });
    if (!Launch("127.0.0.1", ntohs(address.sin_port)) ||
        !WaitPty(std::chrono::steady_clock::now() + std::chrono::seconds(5)))
      return false;
    fd_ = open(link_.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0) {
      error = "the pty of socat did not open";
      return false;
    }
    termios t;
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
    return true;
  }

  // Starts socat joining a fresh pty to `host`:`port` and returns at once. socat gets SIGKILL
  // when the thread that launched it ends, so no socat outlives a benchmark killed by a signal;
  // launch from the thread that lives as long as the benchmark. SIGKILL, not SIGTERM, because
  // socat 1.7.4 now and then takes a SIGTERM and goes on running. Under load, about once in a
  // few hundred ends, a socat outlived a killed benchmark or a destructor waited for it for good.
  bool Launch(const std::string& host, uint16_t port) {
    if (mkdtemp(dir_) == nullptr) {
      error = "no temporary directory";
      return false;
    }
    link_ = std::string(dir_) + "/pty";
    // Everything the child needs is made before it starts: it only asks for the signal and
    // execs. vfork, not fork: a benchmark that has just run a thousand ports holds hundreds of
    // MiB, and copying its page tables cost tens of milliseconds per socat.
    const std::string pty = "PTY,link=" + link_ + ",raw,echo=0";
    const std::string tcp = "TCP:" + host + ":" + std::to_string(port);
    const pid_t parent = getpid();
    pid_ = vfork();
    if (pid_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
      execlp("socat", "socat", pty.c_str(), tcp.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) {
      error = "no process for socat";
      return false;
    }
    return true;
  }

  // Waits until the pty's link is there; false with `error` set when socat ended or did not make
  // it by `deadline`.
  bool WaitPty(std::chrono::steady_clock::time_point deadline) {
    struct stat s;
    while (lstat(link_.c_str(), &s) != 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error = "socat ended before making its pty (is socat installed?)";
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error = "socat did not make its pty";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Ends socat without waiting for it; the destructor waits. Ending many at once this way costs
  // one scheduling round instead of one per process. SIGKILL for the reason given at Launch;
  // the destructor removes the pty's link that socat would have.
  void Terminate() {
    if (pid_ > 0 && !terminated_) kill(pid_, SIGKILL);
    terminated_ = true;
  }

  ~SocatEcho() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      Terminate();
      waitpid(pid_, nullptr, 0);
    }
    if (listener_ >= 0) {
      shutdown(listener_, SHUT_RDWR);
      close(listener_);
    }
    if (echo_.joinable()) echo_.join();
    if (!link_.empty()) {
      unlink(link_.c_str());
      rmdir(dir_);
    }
  }

  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }
  const std::string& link() const { return link_; }
  std::string error;

 private:
  int listener_ = -1;
  int fd_ = -1;
  pid_t pid_ = -1;
  bool terminated_ = false;
  char dir_[32] = "/tmp/aer-socat-XXXXXX";
  std::string link_;
  std::thread echo_;
};

}  // namespace aer::bench
