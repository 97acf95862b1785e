// The reference the benchmarks measure against: socat joining a raw pty to a TCP echo on
// loopback, the usual way of giving a serial program a network port. Header-only, shared by the
// benchmarks that compare with it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace aer::bench {

class SocatEcho {
 public:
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
    if (mkdtemp(dir_) == nullptr) {
      error = "no temporary directory";
      return false;
    }
    link_ = std::string(dir_) + "/pty";
    pid_ = fork();
    if (pid_ == 0) {
      std::string pty = "PTY,link=" + link_ + ",raw,echo=0";
      std::string tcp = "TCP:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
      execlp("socat", "socat", pty.c_str(), tcp.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && fd_ < 0; ++i) {
      fd_ = open(link_.c_str(), O_RDWR | O_NOCTTY);
      if (fd_ < 0) usleep(10000);
    }
    if (fd_ < 0) {
      error = "socat did not make its pty (is socat installed?)";
      return false;
    }
    termios t;
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
    return true;
  }

  ~SocatEcho() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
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
  std::string error;

 private:
  int listener_ = -1;
  int fd_ = -1;
  pid_t pid_ = -1;
  char dir_[32] = "/tmp/aer-socat-XXXXXX";
  std::string link_;
  std::thread echo_;
};

}  // namespace aer::bench
