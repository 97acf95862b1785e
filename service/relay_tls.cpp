// RelayTls: moves bytes between a driver's local data connection and the port's TLS connection
// to its device, and the drain that follows it.
//
// Both sockets are non-blocking and each direction has a buffer of 1500 bytes. The TLS session
// accepts partial writes from a buffer that moves (what is left is moved to the front), so each
// direction is served on its own within a pass: a read of the library that waits for the socket
// never holds up a write, and the other way round. The four waiting marks only say which socket
// condition retries an operation that the library left unfinished (a read that needs the socket
// writable during a key update, a write that needs it readable).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "service/service.h"

namespace aer::svc {

namespace {

constexpr size_t kBufferBytes = 1500;
constexpr int kSocketBuffer = 1500;
constexpr int kDrainQuietMs = 100;

struct Buffer {
  unsigned char bytes[kBufferBytes];
  size_t fill = 0;
  bool pending() const { return fill > 0; }
  bool full() const { return fill == kBufferBytes; }
  void Consume(size_t n) {
    memmove(bytes, bytes + n, fill - n);
    fill -= n;
  }
};

// The library's non-blocking protocol: what an unfinished operation waits for.
struct WaitMarks {
  bool readWantsRead = false;
  bool readWantsWrite = false;
  bool writeWantsRead = false;
  bool writeWantsWrite = false;
};

void PrepareSocket(int s) {
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  // Only the send buffer: a receive buffer this small shrinks the loopback window below one
  // segment (see relay_plain.cpp).
  int size = kSocketBuffer;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// The TLS socket's conditions for this pass.
short TlsWaitEvents(const Buffer& toLocal, const Buffer& toDevice, const WaitMarks& marks) {
  short events = 0;
  if (!toLocal.full() || marks.writeWantsRead) events |= POLLIN;
  if (marks.readWantsWrite || marks.writeWantsWrite) events |= POLLOUT;
  if (toDevice.pending() && !marks.writeWantsRead) events |= POLLOUT;
  return events;
}

}  // namespace

TlsRelayEnd RelayTls(Service& service, int localSocket, int tlsSocket, SSL* session,
                     RelayPort& port) {
  PrepareSocket(localSocket);
  PrepareSocket(tlsSocket);
  SSL_set_mode(session, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  Buffer toLocal;   // device to driver
  Buffer toDevice;  // driver to device
  WaitMarks marks;
  for (;;) {
    if (EventIsSet(&service.serviceStop) || EventIsSet(&port.portStop)) return TlsRelayEnd::kStopped;
    // Records the library has already decrypted do not show on the socket.
    const bool decrypted = !toLocal.full() && SSL_has_pending(session) == 1;
    pollfd waits[3];
    waits[0] = pollfd{localSocket, static_cast<short>(POLLRDHUP | (toDevice.full() ? 0 : POLLIN) |
                                                      (toLocal.pending() ? POLLOUT : 0)), 0};
    waits[1] = pollfd{tlsSocket, TlsWaitEvents(toLocal, toDevice, marks), 0};
    // The command relay's end (localClosed) is not this relay's: it ends with its own connections.
    waits[2] = pollfd{port.relayWake[kChannelData], POLLIN, 0};
    int n = poll(waits, 3, decrypted ? 0 : RelayPassWaitMs(port, kChannelData));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return toLocal.pending() && !toDevice.pending() ? TlsRelayEnd::kDriverClosed
                                                      : TlsRelayEnd::kDeviceFailure;
    }
    if (waits[2].revents != 0 && RelayWakeEnds(service, port, kChannelData, false)) continue;
    const short local = waits[0].revents;
    const short tls = waits[1].revents;
    // A driver that went away while its bytes cannot be taken: nothing more of it will arrive.
    if ((local & (POLLRDHUP | POLLHUP | POLLERR)) != 0 && toDevice.full())
      return TlsRelayEnd::kDriverClosed;

    // TLS read.
    const bool tlsReadable = (tls & (POLLIN | POLLHUP | POLLERR)) != 0;
    const bool tlsWritable = (tls & (POLLOUT | POLLHUP | POLLERR)) != 0;
    if (!toLocal.full() &&
        (decrypted || tlsReadable || (tlsWritable && marks.readWantsWrite))) {
      marks.readWantsRead = marks.readWantsWrite = false;
      ERR_clear_error();
      int got = SSL_read(session, toLocal.bytes + toLocal.fill,
                         static_cast<int>(kBufferBytes - toLocal.fill));
      if (got > 0) {
        toLocal.fill += static_cast<size_t>(got);
      } else {
        int error = SSL_get_error(session, got);
        if (error == SSL_ERROR_WANT_READ) marks.readWantsRead = true;
        else if (error == SSL_ERROR_WANT_WRITE) marks.readWantsWrite = true;
        else return TlsRelayEnd::kDeviceFailure;  // the closure alert, a reset or a TLS error
      }
    }

    // Local read.
    if ((local & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0 && !toDevice.full()) {
      ssize_t got = recv(localSocket, toDevice.bytes + toDevice.fill, kBufferBytes - toDevice.fill, 0);
      if (got > 0) toDevice.fill += static_cast<size_t>(got);
      else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return TlsRelayEnd::kDriverClosed;
    }

    // TLS write.
    if (toDevice.pending() && (tlsWritable || (tlsReadable && marks.writeWantsRead))) {
      marks.writeWantsRead = marks.writeWantsWrite = false;
      ERR_clear_error();
      int sent = SSL_write(session, toDevice.bytes, static_cast<int>(toDevice.fill));
      if (sent > 0) {
        toDevice.Consume(static_cast<size_t>(sent));
      } else {
        int error = SSL_get_error(session, sent);
        if (error == SSL_ERROR_WANT_READ) marks.writeWantsRead = true;
        else if (error == SSL_ERROR_WANT_WRITE) marks.writeWantsWrite = true;
        else return TlsRelayEnd::kDeviceFailure;
      }
    }

    // Local write.
    if (toLocal.pending() && (local & (POLLOUT | POLLHUP | POLLERR)) != 0) {
      ssize_t sent = send(localSocket, toLocal.bytes, toLocal.fill, MSG_NOSIGNAL);
      if (sent > 0) toLocal.Consume(static_cast<size_t>(sent));
      else if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return TlsRelayEnd::kDriverClosed;
    }
  }
}

void DrainTls(Service& service, int tlsSocket, SSL* session, RelayPort& port) {
  fcntl(tlsSocket, F_SETFL, fcntl(tlsSocket, F_GETFL) | O_NONBLOCK);
  // A device that never falls silent would hold the port busy for ever: the drain ends at the
  // port's time limit.
  const uint64_t deadline = NowMs() + port.config.netTimeout;
  unsigned char discard[kBufferBytes];
  while (!EventIsSet(&service.serviceStop) && NowMs() < deadline) {
    if (SSL_has_pending(session) != 1) {
      pollfd wait{tlsSocket, POLLIN, 0};
      int n = poll(&wait, 1, kDrainQuietMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ERR_clear_error();
    int got = SSL_read(session, discard, sizeof discard);
    if (service.consoleTrace) printf("SSL read=%d\n", got);
    if (got > 0) continue;
    int error = SSL_get_error(session, got);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
  }
  fcntl(tlsSocket, F_SETFL, fcntl(tlsSocket, F_GETFL) & ~O_NONBLOCK);
}

}  // namespace aer::svc
