// The data side of a device played by a TLS server we did not write: `openssl s_server`, whose
// plain side (its standard output and input) the test feeds back into itself, so that every byte
// the client sends over TLS comes back to it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace e2etest {

class OpensslEchoServer {
 public:
  // Starts s_server on address:port with the PEM certificate and key, plus `options` (for
  // instance "-tls1"); it serves one connection.
  OpensslEchoServer(const std::string& address, uint16_t port, const std::string& cert,
                    const std::string& key, const std::vector<std::string>& options);
  ~OpensslEchoServer();
  OpensslEchoServer(const OpensslEchoServer&) = delete;
  OpensslEchoServer& operator=(const OpensslEchoServer&) = delete;

  // True once the server accepts connections.
  bool WaitListening() const;
  // Bytes that came through the server's plain side.
  uint64_t echoed() const { return echoed_; }

 private:
  std::string address_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int toServer_ = -1;
  int fromServer_ = -1;
  std::atomic<uint64_t> echoed_{0};
  std::thread pump_;  // copies the server's output to its input until the server ends
};

// Makes `dir`/NAME.pem and `dir`/NAME.key: a P-256 key and a certificate with that common name,
// self-signed (caName empty) or signed by `dir`/caName.pem and .key. False when openssl failed.
bool MakeCertificate(const std::string& dir, const std::string& name, const std::string& caName = "");

}  // namespace e2etest
