// RelayPlain: moves bytes between a driver connection and a device connection until either
// closes or the port or the service stops. Both sockets are non-blocking; each direction holds at
// most one chunk, and a chunk that the receiving side did not take whole waits for that side to
// become writable before more is read from the sending side, so every received byte is passed on.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/service.h"

namespace aer::svc {

namespace {

constexpr size_t kChunk = 1024;
constexpr int kBufferSize = 1024;

struct Chunk {
  unsigned char bytes[kChunk];
  size_t size = 0;
  size_t sent = 0;
  bool pending() const { return sent < size; }
};

void PrepareSocket(int s) {
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  // Only the send buffer is kept small. A receive buffer this small makes Linux advertise a window
  // below the loopback segment size, and the sender then waits for its persist timer (about
  // 200 ms) before every segment; the relay still takes at most one chunk per pass.
  int size = kBufferSize;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Sends what is left of the chunk; false when the connection has failed.
bool SendPending(int s, Chunk& chunk) {
  while (chunk.pending()) {
    ssize_t n = send(s, chunk.bytes + chunk.sent, chunk.size - chunk.sent, MSG_NOSIGNAL);
    if (n > 0) {
      chunk.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// Receives one chunk; false at end of stream or on an error.
bool ReceiveChunk(int s, Chunk& chunk) {
  for (;;) {
    ssize_t n = recv(s, chunk.bytes, kChunk, 0);
    if (n > 0) {
      chunk.size = static_cast<size_t>(n);
      chunk.sent = 0;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

void RelayPlain(Service& service, int localSocket, int deviceSocket, RelayPort& port,
                RequestEvent closeRequest) {
  PrepareSocket(localSocket);
  PrepareSocket(deviceSocket);
  const uint32_t channel = closeRequest == kClosePlainData ? kChannelData : kChannelCommand;
  Chunk toDevice;
  Chunk toLocal;
  bool deviceClosed = false;
  bool stopSeen = false;
  while (port.localClosed == 0 && !deviceClosed && !stopSeen) {
    if (EventIsSet(&service.serviceStop) || EventIsSet(&port.portStop)) {
      stopSeen = true;
      continue;
    }
    pollfd waits[3];
    waits[0] = pollfd{localSocket, static_cast<short>((toDevice.pending() ? 0 : POLLIN) |
                                                      (toLocal.pending() ? POLLOUT : 0)), 0};
    waits[1] = pollfd{deviceSocket, static_cast<short>((toLocal.pending() ? 0 : POLLIN) |
                                                       (toDevice.pending() ? POLLOUT : 0)), 0};
    waits[2] = pollfd{port.relayWake[channel], POLLIN, 0};
    int n = poll(waits, 3, RelayPassWaitMs(port, channel));
    if (n == 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0) {
      EndSessionRelays(port);
      continue;
    }
    if (waits[2].revents != 0 && RelayWakeEnds(service, port, channel, true)) continue;
    if (waits[0].revents != 0) {
      if (toLocal.pending() && !SendPending(localSocket, toLocal)) EndSessionRelays(port);
      if (!toDevice.pending() && port.localClosed == 0) {
        if (!ReceiveChunk(localSocket, toDevice)) EndSessionRelays(port);
        else if (!SendPending(deviceSocket, toDevice)) deviceClosed = true;
      }
    }
    if (waits[1].revents != 0 && !deviceClosed) {
      if (toDevice.pending() && !SendPending(deviceSocket, toDevice)) deviceClosed = true;
      if (!toLocal.pending() && !deviceClosed) {
        if (!ReceiveChunk(deviceSocket, toLocal)) deviceClosed = true;
        else if (!SendPending(localSocket, toLocal)) EndSessionRelays(port);
      }
    }
  }
  close(localSocket);
  SetEvent(&port.requests[closeRequest]);
}

}  // namespace aer::svc
