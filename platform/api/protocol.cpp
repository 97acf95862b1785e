/*
 * Length-prefixed framing on a stream socket: FrameOf and SendFrame put a four-byte little-endian
 * length before the body, and ReadFrame reads that length and then exactly that many bytes. Both
 * directions retry on EINTR and loop over partial transfers.
 */
#include "platform/api/protocol.h"

#include <sys/socket.h>

#include <cerrno>

namespace aer {
namespace {

bool ReadExact(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = recv(fd, data, length, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the peer closed before the count was reached, so a frame cut short
    // fails.
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> FrameOf(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame;
  frame.reserve(body.size() + 4);
  uint32_t length = static_cast<uint32_t>(body.size());
  // Least significant byte first: a 300-byte body gets the prefix 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<uint8_t>(length >> shift));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

bool SendFrame(int fd, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame = FrameOf(body);
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadFrame(int fd, std::vector<uint8_t>* body) {
  uint8_t prefix[4];
  if (!ReadExact(fd, prefix, sizeof prefix)) return false;
  // prefix[3] is widened before the shift, so a top byte of 0x80 or more never lands in int's sign
  // bit.
  uint32_t length = static_cast<uint32_t>(prefix[0] | prefix[1] << 8 | prefix[2] << 16) |
                    static_cast<uint32_t>(prefix[3]) << 24;
  // A zero length is refused, so every accepted body has at least its type byte.
  if (length == 0 || length > kApiMaxFrame) return false;
  body->resize(length);
  return ReadExact(fd, body->data(), length);
}

}  // namespace aer
