// A port nobody uses right now on an address, bound once and released, for tests and benchmarks
// that must hand a free port to a program before it starts (several runs share the machine).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace aer::test {

// 0 when nothing could be bound. `type` is SOCK_STREAM or SOCK_DGRAM.
inline uint16_t FreePort(int type = SOCK_STREAM, const char* address = "127.0.0.1") {
  int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, address, &sin.sin_addr);
  uint16_t port = 0;
  socklen_t length = sizeof sin;
  if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&sin), &length) == 0)
    port = ntohs(sin.sin_port);
  close(s);
  return port;
}

}  // namespace aer::test
