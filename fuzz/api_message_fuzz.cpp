// libFuzzer target of the API socket's receive side. With the first byte odd, the rest is what a
// client wrote to the socket: frames are read off it with ReadFrame, as the server's connection
// thread does, and each body is decoded. With it even, the rest is one body, decoded alone (the
// socket costs most of the time of a run). A body is decoded with the field sequence the server
// reads for its type (protocol.h). The server's own decoder sits in its connection thread and is
// reached only through a running kernel and a connected socket; the reads it makes are these.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/api/protocol.h"
#include "platform/api/wire.h"

namespace {

// Decodes one body as the server does; true when the server would take it. Every byte a taken
// message carries must lie inside the body.
bool Decode(const std::vector<uint8_t>& body) {
  aer::WireReader in(body.data(), body.size());
  uint8_t type;
  uint32_t id;
  if (!in.GetU8(&type)) return false;
  if (type == aer::kApiManage) {
    uint8_t op;
    std::string name;
    uint32_t argument;
    if (!in.GetU32(&id) || !in.GetU8(&op) || !in.GetString(&name, aer::kApiMaxName) ||
        !in.GetU32(&argument) || !in.AtEnd())
      return false;
    if (name.size() > aer::kApiMaxName || 1 + 4 + 1 + 4 + name.size() + 4 != body.size()) abort();
    return true;
  }
  if (!in.GetU32(&id)) return false;
  switch (type) {
    case aer::kApiOpen: {
      std::string name;
      if (!in.GetString(&name, aer::kApiMaxName) || !in.AtEnd()) return false;
      if (name.size() > aer::kApiMaxName || 1 + 4 + 4 + name.size() != body.size()) abort();
      return true;
    }
    case aer::kApiCancel:
    case aer::kApiClose: return in.AtEnd();
    case aer::kApiRequest: {
      uint8_t major;
      uint32_t code, outputLength, inputLength;
      const uint8_t* input;
      if (!in.GetU8(&major) || !in.GetU32(&code) || !in.GetU32(&outputLength) ||
          !in.GetBytes(&input, &inputLength, aer::kApiMaxData) || !in.AtEnd() ||
          outputLength > aer::kApiMaxData)
        return false;
      if (input < body.data() || input + inputLength != body.data() + body.size()) abort();
      return true;
    }
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool stream = data[0] & 1;
  ++data;
  --size;
  if (!stream) {
    // A heap copy of exactly the body, so that a read past its end is caught.
    Decode(std::vector<uint8_t>(data, data + size));
    return 0;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  // The socket buffer takes the whole input: the client has written it and gone.
  if (size > 0 && send(pair[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) abort();
  close(pair[1]);
  std::vector<uint8_t> body;
  size_t consumed = 0;
  while (aer::ReadFrame(pair[0], &body)) {
    consumed += 4 + body.size();
    if (body.empty() || body.size() > aer::kApiMaxFrame || consumed > size) abort();
    Decode(body);
  }
  close(pair[0]);
  return 0;
}
