// libFuzzer target of the service's redundant path frames: the input is what one path received.
// Frames are taken from the front as the relay takes them; each must lie within the bytes, take
// what its kind says, and its header must write back to the bytes it was read from (but the
// magic, version and header length, which the service does not check).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/redframe.h"

using namespace aer::svc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly the received bytes, so that a read past their end is caught.
  std::vector<uint8_t> stream(data, data + size);
  size_t at = 0;
  for (;;) {
    const size_t left = stream.size() - at;
    FrameHeader header;
    size_t used = 0;
    FrameTake take = TakeFrame(stream.data() + at, left, &header, &used);
    if (take == FrameTake::kBad) return 0;
    // A frame is at most kMaxFrameSize bytes: with that many present one is complete or bad.
    if (take == FrameTake::kIncomplete) {
      if (left >= kMaxFrameSize) abort();
      return 0;
    }
    const bool carries = (header.flags & (kFrameData | kFrameResend)) != 0;
    if (used < kFrameHeaderSize || used > left || used > kMaxFrameSize) abort();
    if (carries ? used != header.length : used != kFrameHeaderSize) abort();
    uint8_t written[kFrameHeaderSize];
    PutFrameHeader(written, header);
    if (std::memcmp(written + 4, stream.data() + at + 4, kFrameHeaderSize - 4) != 0) abort();
    at += used;
  }
}
