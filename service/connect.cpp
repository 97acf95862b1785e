// ConnectDevice: one TCP connection to a port's device, opened by the port's worker.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/service.h"
#include "service/sockwatch.h"

namespace aer::svc {

namespace {

constexpr int kConnectPollMs = 10;
// A redundant path is tried this long; the other path and the session do not wait for a slow one.
constexpr uint64_t kQuickLimitMs = 150;
// An attempt still running this long before its limit is handed to the connect watcher.
constexpr uint64_t kHandOverMarginMs = 50;

// The address text of a path: path 1 is the numeric address when there is one, else the text of
// address 1; path 2 is the text of address 2.
void PathAddress(const RelayPortConfig& config, int path, char* text, size_t size) {
  if (path == 1 && config.ipAddress != 0) {
    uint32_t a = config.ipAddress;
    snprintf(text, size, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return;
  }
  const char* source = path == 1 ? config.ipAddress1 : config.ipAddress2;
  snprintf(text, size, "%.*s", static_cast<int>(sizeof config.ipAddress1), source);
}

bool StopRequested(Service& service, RelayPort& port) {
  return EventIsSet(&service.serviceStop) || EventIsSet(&port.portStop);
}

// Waits for the attempt to finish: 0 connected, -1 failed or stopped (socket closed), 1 still
// running at the hand-over time.
int WaitConnected(Service& service, RelayPort& port, int s, uint64_t limit) {
  const uint64_t start = NowMs();
  for (;;) {
    pollfd wait{s, POLLOUT, 0};
    int n = poll(&wait, 1, kConnectPollMs);
    if (n > 0) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return 0;
      close(s);
      return -1;
    }
    // A stop of the port counts like a stop of the service here: a worker that is being
    // replaced must not keep connecting for the old configuration.
    if (StopRequested(service, port)) {
      close(s);
      return -1;
    }
    if (NowMs() - start + kHandOverMarginMs >= limit) return 1;
  }
}

}  // namespace

int ConnectDevice(Service& service, RelayPort& port, int* socketOut, int path, uint32_t channel,
                  bool quick) {
  const bool data = channel == kChannelData;
  char host[72];
  char portText[8];
  {
    // The Auto IP report thread may be rewriting the addresses.
    std::lock_guard<std::mutex> guard(port.flagLock);
    PathAddress(port.config, path, host, sizeof host);
  }
  snprintf(portText, sizeof portText, "%u", data ? port.config.dataPort : port.config.cmdPort);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  in_addr numeric{};
  if (inet_pton(AF_INET, host, &numeric) == 1) {
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  } else {
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICSERV;
  }
  addrinfo* results = nullptr;
  if (host[0] == '\0' || getaddrinfo(host, portText, &hints, &results) != 0) return -1;

  int result = -1;
  int s = socket(results->ai_family, results->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                 results->ai_protocol);
  if (s >= 0) {
    if (connect(s, results->ai_addr, results->ai_addrlen) == 0) {
      *socketOut = s;
      result = 0;
    } else if (errno != EINPROGRESS) {
      close(s);
    } else {
      int waited = WaitConnected(service, port, s, quick ? kQuickLimitMs : port.config.netTimeout);
      if (waited == 0) {
        *socketOut = s;
        result = 0;
      } else if (waited == 1) {
        // Too late for the request: the worker closes the socket when the attempt finishes.
        const bool second = quick && path == 2;
        const RequestEvent notify = data ? (second ? kNotifyDataPath2 : kNotifyDataPath1)
                                         : (second ? kNotifyCommandPath2 : kNotifyCommandPath1);
        if (WatchConnect(s, &port.requests[notify]) == 0) {
          const uint32_t bit = second ? kPendingPath2 : kPendingPath1;
          if (data) port.pendingData |= bit;
          else port.pendingCommand |= bit;
          *socketOut = s;
        } else {
          close(s);
        }
      }
    }
  }
  freeaddrinfo(results);
  return result;
}

}  // namespace aer::svc
