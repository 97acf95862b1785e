// libFuzzer target of the simulator's command-channel parser: a received byte stream split into
// requests as the simulator's command reader does (TakeRequest, then the log line of each). A
// request is taken only when all its bytes are there, and every taken request moves the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/aerlosim/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool extended = data[0] & 1;
  // A heap copy of exactly the stream, so that a read past its end is caught.
  std::vector<uint8_t> stream(data + 1, data + size);
  size_t pos = 0;
  aerlosim::Request req;
  for (;;) {
    size_t used = aerlosim::TakeRequest(stream.data() + pos, stream.size() - pos, extended, &req);
    if (used == 0) break;
    if (used > stream.size() - pos || used != aerlosim::kRequestHeader + req.length) abort();
    if (!req.valid && req.problem == nullptr) abort();
    if (req.host.size() > req.length) abort();
    if (aerlosim::DescribeRequest(req).empty()) abort();
    pos += used;
  }
  // What is left is less than one request.
  if (stream.size() - pos >= aerlosim::kRequestHeader &&
      stream.size() - pos >= aerlosim::kRequestHeader + stream[pos + 1])
    abort();
  return 0;
}
