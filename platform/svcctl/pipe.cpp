/*
 * Moves whole messages over the SOCK_SEQPACKET control pipe, one packet each, retrying any call a
 * signal interrupts.
 */
#include "platform/svcctl/pipe.h"

#include <sys/socket.h>

#include <cerrno>

namespace aer {

bool PipeSend(int fd, const std::vector<uint8_t>& message) {
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer give a failed send rather than SIGPIPE; a short send counts
    // as failure.
    ssize_t n = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(message.size());
  }
}

bool PipeReceive(int fd, std::vector<uint8_t>* message) {
  // Grown to the packet limit, then cut to the bytes received; zero means the peer closed.
  message->resize(kPipeMaxMessage);
  for (;;) {
    ssize_t n = recv(fd, message->data(), message->size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    message->resize(static_cast<size_t>(n));
    return true;
  }
}

}  // namespace aer
