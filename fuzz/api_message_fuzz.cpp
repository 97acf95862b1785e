// libFuzzer target of the API socket's receive side, with the server's own decoder (request.h).
// Input byte 0, bit 0 set: the rest is what a client wrote to the socket; frames are read off it
// with ReadFrame, as the server's connection thread does, the first decoded as a connection's
// first message and, after an open, the others as messages of the handle until one is refused
// or closes it. Bit 0 clear: the rest is one body (the socket costs most of the time of a run),
// decoded as a first message when bit 1 is set, else as a handle's message.
//
// A taken message must be exactly its body: written again field by field, it gives the same
// bytes, and a request's input points into the body.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/api/protocol.h"
#include "platform/api/request.h"
#include "platform/api/wire.h"

namespace {

std::vector<uint8_t> Encoded(const aer::ApiClientMessage& m) {
  aer::WireWriter out;
  out.PutU8(m.type);
  out.PutU32(m.id);
  switch (m.type) {
    case aer::kApiOpen: out.PutString(m.name); break;
    case aer::kApiManage:
      out.PutU8(m.op);
      out.PutString(m.name);
      out.PutU32(m.argument);
      break;
    case aer::kApiRequest:
      out.PutU8(m.major);
      out.PutU32(m.code);
      out.PutU32(m.outputLength);
      out.PutBytes(m.input, m.inputLength);
      break;
    default: break;
  }
  return std::move(out.bytes());
}

// Decodes one body; true when the server would take it.
bool Decode(const std::vector<uint8_t>& body, bool first, aer::ApiClientMessage* m) {
  bool taken = first ? aer::DecodeFirstMessage(body.data(), body.size(), m)
                     : aer::DecodeHandleMessage(body.data(), body.size(), m);
  if (!taken) return false;
  bool known = first ? m->type == aer::kApiOpen || m->type == aer::kApiManage
                     : m->type == aer::kApiRequest || m->type == aer::kApiCancel ||
                           m->type == aer::kApiClose;
  if (!known || m->name.size() > aer::kApiMaxName || m->outputLength > aer::kApiMaxData ||
      m->inputLength > aer::kApiMaxData)
    abort();
  if (m->type == aer::kApiRequest &&
      (m->input < body.data() || m->input + m->inputLength != body.data() + body.size()))
    abort();
  if (Encoded(*m) != body) abort();
  return true;
}

// One socket pair for the whole run (a new pair per input costs most of a run's time). Its
// reading end does not block: where the client's bytes end, ReadFrame fails as it does on the
// end of the stream.
int gClient = -1;
int gServer = -1;

void MakeSocket() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
      fcntl(pair[0], F_SETFL, O_NONBLOCK) != 0)
    abort();
  gServer = pair[0];
  gClient = pair[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  aer::ApiClientMessage message;
  if (!(mode & 1)) {
    // A heap copy of exactly the body, so that a read past its end is caught.
    Decode(std::vector<uint8_t>(data, data + size), mode & 2, &message);
    return 0;
  }
  if (gServer < 0) MakeSocket();
  // The socket buffer takes the whole input: the client has written it all.
  if (size > 0 && send(gClient, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) abort();
  // Kept across inputs: a frame's length makes ReadFrame size the body before its bytes come, up
  // to the bound, and a fresh megabyte every input would cost more than the rest of the run.
  static std::vector<uint8_t> body;
  size_t consumed = 0;
  bool first = true;
  while (aer::ReadFrame(gServer, &body)) {
    consumed += 4 + body.size();
    if (body.empty() || body.size() > aer::kApiMaxFrame || consumed > size) abort();
    if (!Decode(body, first, &message)) break;
    if (first && message.type != aer::kApiOpen) break;
    if (!first && message.type == aer::kApiClose) break;
    first = false;
  }
  // What the server left unread goes, so that the next input starts on an empty socket.
  uint8_t rest[2048];
  while (recv(gServer, rest, sizeof rest, 0) > 0) continue;
  return 0;
}
