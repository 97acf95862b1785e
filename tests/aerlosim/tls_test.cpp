// --tls: the data listener is a TLS server (seen from a client of the library, not from the
// service), the command listener stays plain, and the TLS faults happen on request.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tests/aerlosim/device.h"

namespace simtest {
namespace {

// A blocking TLS client on a connected socket; no verification (the test compares fingerprints).
class TlsClient {
 public:
  TlsClient(const PortAddr& port, int handshake_timeout_ms) : tcp_(port.data_host, port.data_port) {
    context_ = SSL_CTX_new(TLS_client_method());
    session_ = SSL_new(context_);
    if (!tcp_.connected() || session_ == nullptr) return;
    timeval limit{handshake_timeout_ms / 1000, (handshake_timeout_ms % 1000) * 1000};
    setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_set_fd(session_, tcp_.fd());
    connected_ = SSL_connect(session_) == 1;
  }
  ~TlsClient() {
    SSL_free(session_);
    SSL_CTX_free(context_);
  }
  bool connected() const { return connected_; }
  // SHA-256 of the server's certificate, lower-case hex.
  std::string Fingerprint() const {
    X509* certificate = SSL_get0_peer_certificate(session_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return "";
    std::string text;
    char pair[3];
    for (unsigned int i = 0; i < size; ++i) {
      std::snprintf(pair, sizeof pair, "%02x", digest[i]);
      text += pair;
    }
    return text;
  }
  bool Write(const std::string& bytes) {
    return SSL_write(session_, bytes.data(), int(bytes.size())) == int(bytes.size());
  }
  // Reads `n` bytes; fewer at the peer's closure alert (closed() then tells) or an error.
  std::string Read(size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
      int got = SSL_read(session_, buffer, int(std::min(sizeof buffer, n - out.size())));
      if (got <= 0) {
        closed_ = SSL_get_error(session_, got) == SSL_ERROR_ZERO_RETURN;
        break;
      }
      out.append(buffer, size_t(got));
    }
    return out;
  }
  bool closed() const { return closed_; }
  void Shutdown() { SSL_shutdown(session_); }

 private:
  Client tcp_;
  SSL_CTX* context_ = nullptr;
  SSL* session_ = nullptr;
  bool connected_ = false;
  bool closed_ = false;
};

std::string TlsField(SimProcess& sim, const std::string& name) {
  std::string reply = " " + sim.Control("tls 0");
  std::string key = " " + name + "=";
  size_t at = reply.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return reply.substr(at, reply.find(' ', at) - at);
}

// Bytes written over TLS come back over TLS, while the command channel answers plain requests.
TEST(AerlosimTls, DataOverTlsCommandsPlain) {
  Device dev({"--address", "127.0.0.7", "--tls", "--flat-out"});
  ASSERT_TRUE(dev.ok());
  TlsClient client(dev.sim.port(), 5000);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.Fingerprint(), TlsField(dev.sim, "fingerprint"));
  const std::string probe = "bytes through TLS";
  ASSERT_TRUE(client.Write(probe));
  EXPECT_EQ(client.Read(probe.size()), probe);
  EXPECT_EQ(dev.Ask(Req(0x13), 5), (Bytes{0x13, 3, 1, 1, 1}));
  EXPECT_EQ(TlsField(dev.sim, "handshakes"), "1");
  // The host's closure alert is counted.
  client.Shutdown();
  EXPECT_TRUE(dev.sim.WaitLog("port=0 tls-close-alert-received"));
  EXPECT_EQ(TlsField(dev.sim, "alerts_in"), "1");
}

TEST(AerlosimTls, FaultsOnRequest) {
  Device dev({"--address", "127.0.0.7", "--tls", "--flat-out"});
  ASSERT_TRUE(dev.ok());
  {
    ASSERT_EQ(dev.sim.Control("tls 0 cert other"), "ok");
    TlsClient client(dev.sim.port(), 5000);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.Fingerprint(), TlsField(dev.sim, "other"));
    EXPECT_NE(client.Fingerprint(), TlsField(dev.sim, "fingerprint"));
    // The device ends the connection with its closure alert.
    ASSERT_TRUE(dev.sim.WaitLog("port=0 tls-handshake"));
    ASSERT_EQ(dev.sim.Control("tls 0 alert"), "ok");
    EXPECT_EQ(client.Read(1), "");
    EXPECT_TRUE(client.closed());
  }
  ASSERT_EQ(dev.sim.Control("tls 0 stall on"), "ok");
  TlsClient stalled(dev.sim.port(), 1000);
  EXPECT_FALSE(stalled.connected());
  EXPECT_EQ(TlsField(dev.sim, "handshakes"), "1");
  EXPECT_EQ(dev.sim.Control("tls 0 nonsense"), "error tls: expected alert, stall on|off or cert main|other");
}

// TLS commands are refused on a simulator without --tls; --cert needs --tls.
TEST(AerlosimTls, PlainSimulatorHasNoTls) {
  SimProcess plain({"--address", "127.0.0.7"});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.Control("tls 0"), "error tls: the data channel is plain (no --tls)");
  SimProcess refused({"--address", "127.0.0.7", "--cert", "/nonexistent", "--key", "/nonexistent"});
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace simtest
