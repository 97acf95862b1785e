// The local listeners on 127.0.0.1, where the driver's connections arrive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/service.h"

namespace aer::svc {

namespace {

// Ten candidate ports, 10 apart, starting at the setting.
constexpr int kListenerTries = 10;
constexpr uint32_t kListenerStep = 10;

int TryListen(uint32_t port, uint32_t* bound) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // Lets a restarted service bind its port while old connections linger in TIME_WAIT; a port
  // that another socket listens on still fails, which is what moves the listener.
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The candidate stays non-blocking while it is bound and becomes blocking once kept.
  int flags = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(s, SOMAXCONN) != 0) {
    close(s);
    return -1;
  }
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  *bound = ntohs(address.sin_port);
  fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

}  // namespace

int OpenLocalListener(uint32_t setting, int* socketOut, uint32_t* portOut) {
  for (int i = 0; i < kListenerTries; ++i) {
    uint32_t port = setting + kListenerStep * static_cast<uint32_t>(i);
    if (port > 65535) break;
    uint32_t bound = 0;
    int s = TryListen(port, &bound);
    if (s < 0) continue;
    *socketOut = s;
    *portOut = bound;
    return 0;
  }
  return -1;
}

}  // namespace aer::svc
