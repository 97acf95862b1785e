/*
 * Starts the simulator as a child process, with its log and control socket in a fresh temporary
 * directory. It reads the child's stdout for ready lines giving each port's data and cmd addresses
 * and pty, and keeps them only if the expected count arrives. Control sends one command line over
 * the Unix socket and returns the first reply line. Log and WaitLog read the log file, and the
 * destructor stops the child and removes the directory. Client is a TCP client with timed reads.
 * Every deadline uses NowMs.
 */
#include "tests/aerlosim/simproc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace simtest {

// The monotonic clock keeps deadlines unaffected by wall-clock changes.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// The value of "name=value" in a space-separated line, or "".
std::string Field(const std::string& line, const std::string& name) {
  std::string key = " " + name + "=";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return line.substr(at, line.find(' ', at) - at);
}

// "host:port" into its parts.
bool SplitAddress(const std::string& text, std::string* host, uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *host = text.substr(0, colon);
  *port = uint16_t(std::atoi(text.c_str() + colon + 1));
  return *port != 0;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args, unsigned ports) {
  char tmpl[] = "/tmp/aerlosim-test-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  std::vector<std::string> argv{std::string(AER_BIN_DIR) + "/aerlosim", "--log", dir_ + "/cmd.log",
                                "--control", dir_ + "/ctl.sock"};
  // Ephemeral listeners unless the test chose the base ports.
  for (const char* base : {"--data-port", "--cmd-port"}) {
    // Port 0 is added only for the options the test did not give itself.
    if (std::find(args.begin(), args.end(), base) == args.end()) argv.insert(argv.end(), {base, "0"});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) < 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // The duplicate on stdout lacks O_CLOEXEC, so it survives execv while the original pipe ends
    // close.
    dup2(pipefd[1], STDOUT_FILENO);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    // If execv fails, the child exits with 127. The pipe then reaches end of stream, and the read
    // loop below breaks.
    _exit(127);
  }
  // The parent closes its write end so that reads see end of stream once the child exits.
  close(pipefd[1]);
  out_fd_ = pipefd[0];
  std::string text;
  int64_t deadline = NowMs() + 15000;
  std::vector<PortAddr> found;
  while (found.size() < ports && NowMs() < deadline) {
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
    size_t nl;
    // A partial line stays in text until the rest of it arrives.
    while ((nl = text.find('\n')) != std::string::npos) {
      std::string line = text.substr(0, nl);
      text.erase(0, nl + 1);
      PortAddr a;
      if (line.rfind("ready ", 0) == 0 &&
          SplitAddress(Field(line, "data"), &a.data_host, &a.data_port) &&
          SplitAddress(Field(line, "cmd"), &a.cmd_host, &a.cmd_port)) {
        a.pty = Field(line, "pty");
        found.push_back(a);
      }
    }
  }
  // ports_ is set only on an exact count. It stays empty on a timeout, an early exit, or extra
  // ready lines in one read.
  if (found.size() == ports) ports_ = found;
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    // The child gets 5 s to exit after SIGTERM, checked every 10 ms. After that, SIGKILL and a
    // blocking wait reap it.
    kill(pid_, SIGTERM);
    int status;
    int64_t deadline = NowMs() + 5000;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (NowMs() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(10000);
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (!dir_.empty()) {
    // The shell is given the path in single quotes; mkdtemp names contain no quotes.
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::perror("rm");
  }
}

bool SimProcess::Alive() {
  int status;
  // WNOHANG returns 0 while the child runs. Once it exits, this call reaps it, and later calls
  // fail and return false.
  return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
}

// Uses one connection per command. Failures come back as text rather than errors, and a reply that
// doesn't finish within 5 s is returned as far as it got.
std::string SimProcess::Control(const std::string& command) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::string path = dir_ + "/ctl.sock";
  std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) < 0) {
    close(fd);
    return "connect failed";
  }
  std::string line = command + "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
    close(fd);
    return "send failed";
  }
  std::string reply;
  int64_t deadline = NowMs() + 5000;
  while (reply.find('\n') == std::string::npos && NowMs() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  close(fd);
  return reply.substr(0, reply.find('\n'));
}

std::string SimProcess::StatusField(const std::string& name, unsigned port) {
  // For example, it sends "status 1" and picks one name=value field from the reply line.
  return Field(Control("status " + std::to_string(port)), name);
}

std::string SimProcess::Log() const {
  std::ifstream in(dir_ + "/cmd.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool SimProcess::WaitLog(const std::string& text, int timeout_ms) const {
  int64_t deadline = NowMs() + timeout_ms;
  // The log is checked at least once even with a zero timeout, and the whole file is re-read every
  // 10 ms.
  do {
    if (Log().find(text) != std::string::npos) return true;
    usleep(10000);
  } while (NowMs() < deadline);
  return false;
}

Client::Client(const std::string& host, uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &sin.sin_addr);
  // On a failed connect, fd_ is -1.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  // TCP_NODELAY sends small writes at once instead of batching them.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Client::Send(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Partial sends are resumed and EINTR is retried. MSG_NOSIGNAL turns a closed peer into a
    // failed send instead of SIGPIPE.
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

Bytes Client::Recv(size_t n, int timeout_ms) {
  Bytes out;
  int64_t deadline = NowMs() + timeout_ms;
  while (out.size() < n) {
    int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    uint8_t buf[65536];
    // Each read asks for no more than the bytes still missing, so the result never exceeds n. It
    // comes back shorter on a timeout or close.
    ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

Bytes Client::RecvSome(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // One read of whatever is queued; empty on timeout, close or error.
  if (poll(&p, 1, timeout_ms) <= 0) return {};
  uint8_t buf[65536];
  ssize_t got = recv(fd_, buf, sizeof buf, 0);
  if (got <= 0) return {};
  return Bytes(buf, buf + got);
}

bool Client::WaitClosed(int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Incoming data is discarded. Only end of stream or a connection reset counts as closed.
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[65536];
    ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

}  // namespace simtest
