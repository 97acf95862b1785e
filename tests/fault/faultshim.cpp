// Preloaded into a process (LD_PRELOAD) by tests that walk socket failures: send, recv and connect
// ask the failure switch first and fail as a broken or refused connection does when it says so;
// otherwise they are the C library's own.
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "platform/fault/fault.h"

namespace {

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buffer, size_t size, int flags) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t, int)>("send");
  if (aer::fault::Hit(aer::fault::kSend)) {
    errno = ECONNRESET;
    return -1;
  }
  return real(fd, buffer, size, flags);
}

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  static const auto real = Next<ssize_t (*)(int, void*, size_t, int)>("recv");
  if (aer::fault::Hit(aer::fault::kRecv)) {
    errno = ECONNRESET;
    return -1;
  }
  return real(fd, buffer, size, flags);
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t size) {
  static const auto real = Next<int (*)(int, const sockaddr*, socklen_t)>("connect");
  if (aer::fault::Hit(aer::fault::kConnect)) {
    errno = ECONNREFUSED;
    return -1;
  }
  return real(fd, address, size);
}
