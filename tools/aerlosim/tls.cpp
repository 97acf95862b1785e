// TLS on the data channel (--tls): every data connection is the server side of a TLS connection;
// the command channel stays plain. The certificate and key come from --cert/--key or are made at
// start (P-256, self-signed); a second certificate is always made, for the fault that presents
// another one. Everything runs on the event thread, non-blocking and edge-triggered like the
// plain data channel: a read or write that the library leaves unfinished clears the readiness
// flag it waits for, and the next epoll edge sets it again.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/epoll.h>
#include <sys/uio.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tools/aerlosim/sim.h"

namespace aerlosim {

namespace {

// Lowercase hex of the SHA-256 digest of the certificate, two digits per byte, so a 32-byte digest
// gives a 64-character string.
std::string Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(certificate, EVP_sha256(), digest, &size);
  std::string text;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    text += pair;
  }
  return text;
}

// A self-signed P-256 certificate with this common name, valid from an hour ago for a year.
bool MakeCertificate(const char* name, EVP_PKEY** keyOut, X509** certificateOut) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  bool made = key != nullptr && certificate != nullptr;
  if (made) {
    // The version field counts from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(certificate, 2);
    // Masking to 31 bits keeps the serial positive when it is stored through a long.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), long(NowUs() & 0x7FFFFFFF));
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 24 * 3600);
    X509_NAME* subject = X509_get_subject_name(certificate);
    // The first -1 makes the library take the name's length from its terminating zero; the second
    // appends the entry at the end.
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // Using the subject as issuer and signing with the certificate's own key makes it self-signed.
    made = X509_set_issuer_name(certificate, subject) == 1 &&
           X509_set_pubkey(certificate, key) == 1 &&
           X509_sign(certificate, key, EVP_sha256()) > 0;
  }
  // Either pointer may be null here, and both frees accept null; the out parameters are left
  // untouched.
  if (!made) {
    EVP_PKEY_free(key);
    X509_free(certificate);
    return false;
  }
  *keyOut = key;
  *certificateOut = certificate;
  return true;
}

// A server context presenting `certificate`; the context keeps its own references.
SSL_CTX* MakeContext(X509* certificate, EVP_PKEY* key, std::string* fingerprint) {
  // The private key check rejects a key that does not belong to the certificate. The fingerprint
  // is written only when a context is returned.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate(context, certificate) != 1 ||
      SSL_CTX_use_PrivateKey(context, key) != 1 || SSL_CTX_check_private_key(context) != 1) {
    SSL_CTX_free(context);
    return nullptr;
  }
  *fingerprint = Fingerprint(certificate);
  return context;
}

// Both files are read even when the first fails. Only success when both parsed, and the caller
// frees whichever one was read.
bool LoadCertificate(const Config& c, EVP_PKEY** key, X509** certificate) {
  FILE* file = std::fopen(c.tls_cert.c_str(), "r");
  if (file != nullptr) {
    *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
  }
  file = std::fopen(c.tls_key.c_str(), "r");
  if (file != nullptr) {
    *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
  }
  return *certificate != nullptr && *key != nullptr;
}

void TlsFailed(Sim& sim, SimPort& port, const char* what) {
  // Takes the oldest queued library error. When there is none, the errno text is used instead,
  // giving reasons like "tls-read-failed:<text>".
  unsigned long error = ERR_get_error();
  char text[256];
  ERR_error_string_n(error, text, sizeof text);
  std::string reason = std::string(what) + (error != 0 ? std::string(":") + text : "");
  if (error == 0 && errno != 0) reason += std::string(":") + std::strerror(errno);
  DataClose(sim, port, reason.c_str());
}

// One step of the server handshake; true once it has finished.
bool Handshake(Sim& sim, SimPort& port) {
  // While the stall fault holds, SSL_accept is never called, so the connection stays open with the
  // handshake unfinished.
  if (port.tls_stalled) return false;  // the bytes of the host's hello are never read
  // Clearing both first means the error queue and errno that SSL_get_error and TlsFailed see come
  // only from this call.
  ERR_clear_error();
  errno = 0;
  int result = SSL_accept(port.ssl);
  if (result == 1) {
    port.tls_ready = true;
    ++port.counters.tls_handshakes;
    LogLine(sim, port, std::string("tls-handshake version=") + SSL_get_version(port.ssl));
    return true;
  }
  int error = SSL_get_error(port.ssl, result);
  // Clearing the flag stops the caller until the next epoll edge for that direction, and the
  // handshake then resumes.
  if (error == SSL_ERROR_WANT_READ) port.data_readable = false;
  else if (error == SSL_ERROR_WANT_WRITE) port.data_writable = false;
  else TlsFailed(sim, port, "tls-handshake-failed");
  return false;
}

}  // namespace

// Returns 0 on success or -1 after printing a message. With no --cert the main certificate is
// generated under the name "aerlosim"; the other one is always generated. Each local key and
// certificate is freed after MakeContext, because the context holds its own references.
int TlsOpen(Sim& sim) {
  const Config& c = sim.config;
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  bool loaded = c.tls_cert.empty() ? MakeCertificate("aerlosim", &key, &certificate)
                                   : LoadCertificate(c, &key, &certificate);
  if (loaded) sim.tls_context = MakeContext(certificate, key, &sim.tls_fingerprint);
  EVP_PKEY_free(key);
  X509_free(certificate);
  key = nullptr;
  certificate = nullptr;
  if (MakeCertificate("aerlosim-other", &key, &certificate))
    sim.tls_other_context = MakeContext(certificate, key, &sim.tls_other_fingerprint);
  EVP_PKEY_free(key);
  X509_free(certificate);
  // The " in <path>" part is printed only when a certificate path was given.
  if (sim.tls_context == nullptr || sim.tls_other_context == nullptr) {
    std::fprintf(stderr, "aerlosim: --tls: no certificate and key%s%s\n",
                 c.tls_cert.empty() ? "" : " in ", c.tls_cert.c_str());
    return -1;
  }
  return 0;
}

void TlsCloseAll(Sim& sim) {
  SSL_CTX_free(sim.tls_context);
  SSL_CTX_free(sim.tls_other_context);
  sim.tls_context = sim.tls_other_context = nullptr;
}

void TlsAttach(Sim& sim, SimPort& port) {
  // Which certificate is presented, and whether the stall applies, is fixed here at attach. A
  // later tls cert or tls stall command only affects the next data connection.
  port.ssl = SSL_new(port.faults.tls_other_cert ? sim.tls_other_context : sim.tls_context);
  if (port.ssl == nullptr || SSL_set_fd(port.ssl, port.data_fd) != 1) {
    TlsFailed(sim, port, "tls-session-failed");
    return;
  }
  // Partial writes let SSL_write return after part of a ring segment. A moving buffer lets the
  // retry after WANT_WRITE come from a different pointer than the first attempt.
  SSL_set_mode(port.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  port.tls_ready = false;
  port.tls_alert_sent = false;
  port.tls_stalled = port.faults.tls_stall;
}

// Frees the session without a shutdown, so no close alert is sent from here.
void TlsDetach(SimPort& port) {
  SSL_free(port.ssl);
  port.ssl = nullptr;
  port.tls_ready = false;
}

bool TlsDataRead(Sim& sim, SimPort& port) {
  // The handshake is driven only from the read path; no data is read until it has finished.
  if (!port.tls_ready && !Handshake(sim, port)) return false;
  bool progress = false;
  while (port.data_fd >= 0 && port.data_readable && !port.faults.stall && port.outq.Free() > 0) {
    size_t limit = port.outq.Free();
    // The drop fault caps each read at the bytes left before the drop. With 100 left and 4096
    // free, the first read may take 100; after reading 60, the next limit is 40.
    if (port.data_drop_left) limit = std::min<uint64_t>(limit, port.data_drop_left);
    iovec vec[2];
    port.outq.WriteVec(vec, limit);
    ERR_clear_error();
    errno = 0;
    // Only the first contiguous segment is read per call; when it fills, the next pass of the loop
    // gets the wrapped segment.
    int n = SSL_read(port.ssl, vec[0].iov_base, int(vec[0].iov_len));
    if (n > 0) {
      port.outq.Commit(size_t(n));
      port.counters.data_in += uint64_t(n);
      progress = true;
      // Reaching zero ends the fault and closes the connection; the loop condition then rechecks
      // data_fd.
      if (port.data_drop_left && (port.data_drop_left -= uint64_t(n)) == 0) {
        port.faults.drop_data_after = 0;
        DataClose(sim, port, "drop-fault");
      }
      continue;
    }
    int error = SSL_get_error(port.ssl, n);
    // Not breaking here is enough, since the cleared flag ends the loop.
    if (error == SSL_ERROR_WANT_READ) {
      port.data_readable = false;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      port.data_writable = false;
      // A read that needs to write first waits for a writable edge; the break is needed because
      // data_readable is still set.
      break;
    } else if (error == SSL_ERROR_ZERO_RETURN) {
      ++port.counters.tls_alerts_in;
      LogLine(sim, port, "tls-close-alert-received");
      DataClose(sim, port, "host-closed");
    } else {
      TlsFailed(sim, port, "tls-read-failed");
    }
  }
  return progress;
}

bool TlsDataWrite(Sim& sim, SimPort& port) {
  // Nothing is written before the handshake has finished or after the close alert was sent.
  if (!port.tls_ready || port.tls_alert_sent) return false;
  bool progress = false;
  while (port.data_fd >= 0 && port.data_writable && !port.inq.Empty()) {
    iovec vec[2];
    port.inq.ReadVec(vec, SIZE_MAX);
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(port.ssl, vec[0].iov_base, int(vec[0].iov_len));
    if (n > 0) {
      port.inq.Consume(size_t(n));
      port.counters.data_out += uint64_t(n);
      progress = true;
      continue;
    }
    int error = SSL_get_error(port.ssl, n);
    // Whether the library wants to read or write, the pending write waits on the writable flag.
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      port.data_writable = false;
    } else {
      TlsFailed(sim, port, "tls-write-failed");
    }
  }
  return progress;
}

std::string TlsCommand(Sim& sim, SimPort& port, const std::vector<std::string>& args) {
  // Every tls command is refused when the data channel is plain.
  if (!sim.tls_context) return "error tls: the data channel is plain (no --tls)";
  if (args.empty()) {
    return "ok handshakes=" + std::to_string(port.counters.tls_handshakes) +
           " alerts_in=" + std::to_string(port.counters.tls_alerts_in) +
           " fingerprint=" + sim.tls_fingerprint + " other=" + sim.tls_other_fingerprint +
           " presenting=" + (port.faults.tls_other_cert ? "other" : "main");
  }
  if (args[0] == "alert" && args.size() == 1) {
    if (port.data_fd < 0 || !port.tls_ready) return "error tls: no TLS connection";
    ERR_clear_error();
    // Sends the close alert once; tls_alert_sent then blocks any further TlsDataWrite on this
    // connection.
    SSL_shutdown(port.ssl);
    port.tls_alert_sent = true;
    LogLine(sim, port, "tls-alert-sent");
    return "ok";
  }
  if (args[0] == "stall" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
    // Like cert below, this only sets the fault; TlsAttach copies it at the next connection.
    port.faults.tls_stall = args[1] == "on";
    return "ok";
  }
  if (args[0] == "cert" && args.size() == 2 && (args[1] == "main" || args[1] == "other")) {
    port.faults.tls_other_cert = args[1] == "other";
    return "ok";
  }
  return "error tls: expected alert, stall on|off or cert main|other";
}

}  // namespace aerlosim
