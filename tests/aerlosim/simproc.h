// Test side of the device simulator: starts `aerlosim` as a real process on ephemeral loopback
// ports, reads its ready lines, talks to its control socket and reads its command log; and a raw
// TCP client with deadlines. Nothing here shares code with the simulator or the engine.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

struct PortAddr {
  std::string data_host, cmd_host, pty;
  uint16_t data_port = 0, cmd_port = 0;
};

class SimProcess {
 public:
  // Starts aerlosim with --log --control in a fresh temporary directory, plus `args` and, unless
  // `args` name them, --data-port 0 --cmd-port 0; waits for `ports` ready lines.
  explicit SimProcess(const std::vector<std::string>& args, unsigned ports = 1);
  ~SimProcess();

  bool ok() const { return !ports_.empty(); }
  const PortAddr& port(unsigned i = 0) const { return ports_.at(i); }
  std::string Control(const std::string& command);   // one reply line, without newline
  std::string Log() const;
  // Waits until the log holds a line containing `text`.
  bool WaitLog(const std::string& text, int timeout_ms = 5000) const;
  bool Alive();
  // A field "name=value" of `status P`.
  std::string StatusField(const std::string& name, unsigned port = 0);
  const std::string& dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string dir_;
  std::vector<PortAddr> ports_;
};

class Client {
 public:
  Client() = default;
  Client(const std::string& host, uint16_t port);
  ~Client();
  Client(Client&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Client& operator=(Client&&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const Bytes& bytes);
  // Exactly n bytes, or fewer when the deadline passes or the peer closes.
  Bytes Recv(size_t n, int timeout_ms = 5000);
  // Whatever arrives in one read within the timeout (empty on timeout or close).
  Bytes RecvSome(int timeout_ms);
  // True when the peer closed the connection within the timeout (bytes before it are skipped).
  bool WaitClosed(int timeout_ms = 5000);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

int64_t NowMs();

}  // namespace simtest
