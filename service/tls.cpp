// The TLS client of secure ports (OpenSSL 3): the library and the one client context, opening a
// port's TLS data connection with its handshake bounded by netTimeout, and closing it.
//
// The device is verified: its certificate must chain to TlsCAFile when that is set, otherwise it
// must be the certificate pinned for the port (tlstrust.cpp). TLS 1.2 is the floor unless the port
// or the service allows legacy devices (TlsLegacy).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "service/service.h"

namespace aer::svc {

namespace {

constexpr int kHandshakeWaitMs = 500;
constexpr long kRandomSeedBytes = 1024;
// Every cipher the library offers, strongest first: for legacy device firmware only.
constexpr const char* kLegacyCiphers = "ALL:@STRENGTH";

bool StopRequested(Service& service, RelayPort& port) {
  return EventIsSet(&service.serviceStop) || EventIsSet(&port.portStop);
}

// The session's protocol floor, ciphers and verification, from the port's trust settings.
bool ConfigureSession(SSL* session, const TlsTrust& trust) {
  if (trust.legacy) {
    SSL_set_security_level(session, 0);
    if (SSL_set_min_proto_version(session, TLS1_VERSION) != 1 ||
        SSL_set_cipher_list(session, kLegacyCiphers) != 1)
      return false;
  } else if (SSL_set_min_proto_version(session, TLS1_2_VERSION) != 1) {
    return false;
  }
  if (trust.caFile[0] == '\0') return true;
  // The certificate must chain to the CA file; the host name is not checked, as devices are
  // reached by address and rarely carry one.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  if (X509_STORE_load_file(store, trust.caFile) != 1 ||
      SSL_set1_verify_cert_store(session, store) != 1) {
    X509_STORE_free(store);
    return false;
  }
  X509_STORE_free(store);  // the session keeps its own reference
  SSL_set_verify(session, SSL_VERIFY_PEER, nullptr);
  return true;
}

// Runs the client handshake on the non-blocking socket: 0 finished, -1 failed, stopped or not
// finished within netTimeout.
int Handshake(Service& service, RelayPort& port, int s, SSL* session) {
  const uint64_t start = NowMs();
  short wanted = POLLOUT;
  for (;;) {
    if (StopRequested(service, port)) return -1;
    pollfd wait{s, wanted, 0};
    int n = poll(&wait, 1, kHandshakeWaitMs);
    if (n < 0 && errno != EINTR) return -1;
    // A device that trickles bytes keeps the wait busy: the limit counts either way.
    if (NowMs() - start > port.config.netTimeout) return -1;
    if (n <= 0) continue;
    ERR_clear_error();
    int result = SSL_connect(session);
    if (result == 1) return 0;
    int error = SSL_get_error(session, result);
    if (error == SSL_ERROR_WANT_READ) wanted = POLLIN;
    else if (error == SSL_ERROR_WANT_WRITE) wanted = POLLOUT;
    else return -1;
  }
}

// The presented certificate against the port's pin (when no CA file decides).
bool PinAccepts(RelayPort& port, SSL* session) {
  X509* certificate = SSL_get0_peer_certificate(session);
  if (certificate == nullptr) return false;
  unsigned char* der = nullptr;
  int size = i2d_X509(certificate, &der);
  if (size <= 0) return false;
  bool accepted = CheckTlsPin(port.config.comNumber, der, size);
  OPENSSL_free(der);
  return accepted;
}

void CloseResetting(int s) {
  linger reset{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(s);
}

}  // namespace

bool TlsSetUp(Service& service) {
  // OpenSSL has been thread-safe by itself since 1.1.0: there are no locking, thread id or
  // dynamic lock callbacks to give it, and it initialises its algorithms and error strings on
  // first use. Loading them here makes a broken library fail the start-up.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    return false;
  // The library seeds itself; a missing file is no error.
  RAND_load_file("/dev/urandom", kRandomSeedBytes);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return false;
  // Every interoperability workaround of the library (SSL 2.0 and 3.0 do not exist in it).
  SSL_CTX_set_options(context, SSL_OP_ALL);
  service.tlsContext = context;
  service.consoleTrace = isatty(STDOUT_FILENO) != 0;
  return true;
}

void TlsCleanUp(Service& service) {
  SSL_CTX_free(service.tlsContext);
  service.tlsContext = nullptr;
}

int SecurePath(const RelayPort& port) { return port.config.addrMode == 2 ? 2 : 1; }

int TlsOpen(Service& service, RelayPort& port, int* socket, bool connected, SSL** session) {
  if (!connected &&
      ConnectDevice(service, port, socket, SecurePath(port), kChannelData) != 0)
    return -2;
  const int s = *socket;
  TlsTrust trust;
  ReadTlsTrust(port.config.comNumber, &trust);
  SSL* created = SSL_new(service.tlsContext);
  if (created == nullptr || !ConfigureSession(created, trust) || SSL_set_fd(created, s) != 1) {
    SSL_free(created);
    CloseResetting(s);
    *socket = -1;
    return -1;
  }
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  bool accepted = Handshake(service, port, s, created) == 0;
  if (!accepted && trust.caFile[0] != '\0' &&
      SSL_get_verify_result(created) != X509_V_OK)
    LogTlsChainRefused(port.config.comNumber,
                       X509_verify_cert_error_string(SSL_get_verify_result(created)));
  // Without a CA file the pin decides; no byte of the device is read before it has.
  if (accepted && trust.caFile[0] == '\0') accepted = PinAccepts(port, created);
  if (!accepted) {
    SSL_free(created);
    CloseResetting(s);
    *socket = -1;
    return -1;
  }
  *session = created;
  return 0;
}

void TlsClose(RelayPort& port) {
  SSL* session = port.tlsSession;
  const int s = port.tlsDataSocket;
  // The device's closure alert is answered with ours; a device that did not send one gets none.
  // The alert is one attempt on a non-blocking socket: a device that does not read must not
  // hold the worker.
  if (session != nullptr && (SSL_get_shutdown(session) & SSL_RECEIVED_SHUTDOWN) != 0) {
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    SSL_shutdown(session);
  }
  SSL_free(session);
  port.tlsSession = nullptr;
  if (s >= 0) CloseResetting(s);
  port.tlsDataSocket = -1;
}

}  // namespace aer::svc
