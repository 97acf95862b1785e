/*
 * Runs `openssl s_server` as a child process whose standard input and output are pipes held by
 * this object. A pump thread copies everything the server writes on its plain side back into its
 * input, so each byte a TLS client sends returns to it, and `echoed_` counts those bytes.
 * WaitListening probes with plain TCP connects until the server answers. The destructor stops and
 * reaps the server before joining the pump and closing the pipes. MakeCertificate runs `openssl
 * req` and, for a CA-signed certificate, `openssl x509`.
 */
#include "tests/e2e/openssl_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/run_program.h"

namespace e2etest {

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// One plain TCP connect, closed at once; each successful probe uses up one of the server's
// `-naccept` connections.
bool Connectable(const std::string& address, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  close(s);
  return ok;
}

}  // namespace

OpensslEchoServer::OpensslEchoServer(const std::string& address, uint16_t port, const std::string& cert,
                                     const std::string& key, const std::vector<std::string>& options)
    : address_(address), port_(port) {
  int in[2];
  int out[2];
  // If a pipe cannot be made, the object stays with pid_ -1 and no pump, so WaitListening times
  // out and the destructor only closes descriptors that are set.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  // A few connections: WaitListening's probe, a refused handshake, the session.
  std::vector<std::string> argv{kOpenssl, "s_server", "-accept", address + ":" + std::to_string(port),
                                "-cert", cert, "-key", key, "-quiet", "-naccept", "4"};
  argv.insert(argv.end(), options.begin(), options.end());
  pid_ = fork();
  // The child puts the pipe ends on stdin and stdout and sends stderr to /dev/null. The originals
  // are O_CLOEXEC and close at exec, while the dup2 copies survive it; exit code 127 marks a
  // failed execv.
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execv(kOpenssl, args.data());
    _exit(127);
  }
  // The parent drops the child's ends, so the pump's read sees end of file once the server exits.
  close(in[0]);
  close(out[1]);
  toServer_ = in[1];
  fromServer_ = out[0];
  // The pump reads up to 4096 bytes and writes them all back, looping over partial writes. It
  // stops on end of file or on any failed read or write, and counts a chunk only after the whole
  // chunk was written back.
  pump_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fromServer_, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        ssize_t w = write(toServer_, buffer + at, static_cast<size_t>(n - at));
        if (w <= 0) return;
        at += w;
      }
      echoed_ += static_cast<uint64_t>(n);
    }
  });
}

// SIGTERM and waitpid come first: the server's exit closes its output, which ends the pump's read
// so that join returns. The pipes are closed only after the pump no longer uses them.
OpensslEchoServer::~OpensslEchoServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (pump_.joinable()) pump_.join();
  if (toServer_ >= 0) close(toServer_);
  if (fromServer_ >= 0) close(fromServer_);
}

bool OpensslEchoServer::WaitListening() const {
  // 15 s in 50 ms steps, about 300 connect attempts.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    if (Connectable(address_, port_)) return true;
    poll(nullptr, 0, 50);
  }
  return false;
}

bool MakeCertificate(const std::string& dir, const std::string& name, const std::string& caName) {
  const std::string base = dir + "/" + name;
  // An empty caName gives a self-signed P-256 certificate with an unencrypted key, valid 30 days,
  // with subject CN=name.
  if (caName.empty()) {
    return aer::test::RunProgram({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout", base + ".key", "-out", base + ".pem", "-days", "30", "-subj",
                                  "/CN=" + name})
               .exit_code == 0;
  }
  // Otherwise a CSR is made and signed with the CA's .pem and .key; `-CAcreateserial` creates the
  // CA's serial file when none exists, and `&&` skips signing if the request failed.
  const std::string ca = dir + "/" + caName;
  return aer::test::RunProgram({kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name})
                 .exit_code == 0 &&
         aer::test::RunProgram({kOpenssl, "x509", "-req", "-in", base + ".csr", "-CA", ca + ".pem", "-CAkey",
                                ca + ".key", "-CAcreateserial", "-out", base + ".pem", "-days", "30"})
                 .exit_code == 0;
}

}  // namespace e2etest
