// The worker's part of Redundant COM: it keeps both paths of each channel of the port connected
// while the channel's session wants them, and retries a missing path every 3 s. Everything here
// runs in the port's ConnectionWorker thread.
//
// A path is connected with a short attempt (150 ms); an attempt still running then is finished
// by the connect watcher, and the path is adopted when it completes while the session still
// wants it. That includes the session's first request: a device slower to answer than the short
// attempt is still reached, instead of every open failing while the attempts are closed as late.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/service.h"
#include "service/sockwatch.h"

namespace aer::svc {

namespace {

constexpr uint64_t kRetryMs = 3000;
constexpr int kAdoptWaitMs = 5;

uint32_t PathFlag(uint32_t channel, int path) {
  if (channel == kChannelData) return path == 1 ? DATA_PATH1 : DATA_PATH2;
  return path == 1 ? COMMAND_PATH1 : COMMAND_PATH2;
}

uint32_t PendingBit(int path) { return path == 1 ? kPendingPath1 : kPendingPath2; }

uint32_t& PendingBits(RelayPort& port, uint32_t channel) {
  return channel == kChannelData ? port.pendingData : port.pendingCommand;
}

bool SessionWantsPaths(const RelayPort& port, uint32_t channel) {
  return port.redundantLocal[channel] >= 0;
}

// A path is up: its socket goes where the channel's relay reads it. The first path of the channel
// answers the session's request, and the other path is due at the next retry.
void PathUp(RelayPort& port, uint32_t channel, int path, int s) {
  port.workerPathSockets[channel][path - 1] = s;
  port.pathSockets[channel][path - 1] = s;
  WakeRelays(port);  // the channel's relay takes the path up at once
  SetConnFlags(port, kFlagsSet, PathFlag(channel, path));
  if ((port.connFlags & PathFlag(channel, 3 - path)) == 0) {
    SetEvent(channel == kChannelData ? &port.dataConnected : &port.commandConnected);
    port.retryDeadline[channel] = NowMs() + kRetryMs;
  } else {
    port.retryDeadline[channel] = 0;
  }
}

// 0 connected; -1 not, with an attempt still running kept as the path's socket until its
// notification.
int QuickConnect(Service& service, RelayPort& port, uint32_t channel, int path, int* s) {
  if ((PendingBits(port, channel) & PendingBit(path)) != 0) return -1;
  *s = -1;
  if (ConnectDevice(service, port, s, path, channel, true) == 0) return 0;
  if (*s >= 0) port.workerPathSockets[channel][path - 1] = *s;
  return -1;
}

bool WritableSoon(int s) {
  pollfd wait{s, POLLOUT, 0};
  if (poll(&wait, 1, kAdoptWaitMs) <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

void ConnectRedundant(Service& service, RelayPort& port, uint32_t channel) {
  // A request left over from a session that has ended connects nothing.
  if (!SessionWantsPaths(port, channel)) return;
  for (int path = 1; path <= 2; ++path) {
    if ((port.connFlags & PathFlag(channel, path)) != 0) continue;
    int s = -1;
    if (QuickConnect(service, port, channel, path, &s) == 0) {
      PathUp(port, channel, path, s);
      return;
    }
    if (port.retryDeadline[channel] == 0) port.retryDeadline[channel] = NowMs() + kRetryMs;
  }
}

void RedundantPathLost(RelayPort& port, uint32_t channel, int path) {
  const uint32_t flag = PathFlag(channel, path);
  if ((port.connFlags & flag) == 0) return;
  int& s = port.workerPathSockets[channel][path - 1];
  close(s);
  s = -1;
  port.pathSockets[channel][path - 1] = -1;
  SetConnFlags(port, kFlagsClear, flag);
  // Retried while the session wants its paths, also when this was the last one: its relay waits
  // for a path to come back before it gives up.
  port.retryDeadline[channel] = SessionWantsPaths(port, channel) ? NowMs() + kRetryMs : 0;
}

void AdoptLatePath(RelayPort& port, uint32_t channel, int path) {
  uint32_t& pending = PendingBits(port, channel);
  if ((pending & PendingBit(path)) == 0) return;
  pending &= ~PendingBit(path);
  int s = port.workerPathSockets[channel][path - 1];
  port.workerPathSockets[channel][path - 1] = -1;
  CancelConnectWatch(s);
  if (WritableSoon(s) && SessionWantsPaths(port, channel) &&
      (port.connFlags & PathFlag(channel, path)) == 0) {
    PathUp(port, channel, path, s);
    return;
  }
  close(s);
}

void RetryRedundantPaths(RelayPort& port) {
  if (!SessionWantsPaths(port, kChannelData) && !SessionWantsPaths(port, kChannelCommand)) {
    port.retryDeadline[kChannelData] = 0;
    port.retryDeadline[kChannelCommand] = 0;
    return;
  }
  const uint64_t now = NowMs();
  for (uint32_t channel : {kChannelData, kChannelCommand}) {
    const uint32_t both = PathFlag(channel, 1) | PathFlag(channel, 2);
    if ((port.connFlags & both) == both) port.retryDeadline[channel] = 0;
    if (port.retryDeadline[channel] == 0 || now < port.retryDeadline[channel]) continue;
    port.retryDeadline[channel] = now + kRetryMs;
    SetEvent(&port.requests[channel == kChannelData ? kConnectRedundantData
                                                    : kConnectRedundantCommand]);
  }
}

void CloseLatePaths(RelayPort& port) {
  for (uint32_t channel : {kChannelData, kChannelCommand}) {
    for (int path = 1; path <= 2; ++path) {
      uint32_t& pending = PendingBits(port, channel);
      if ((pending & PendingBit(path)) == 0) continue;
      pending &= ~PendingBit(path);
      int& s = port.workerPathSockets[channel][path - 1];
      CancelConnectWatch(s);
      close(s);
      s = -1;
    }
  }
}

}  // namespace aer::svc
