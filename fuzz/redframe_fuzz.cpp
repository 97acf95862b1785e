// libFuzzer target of the simulator's redundant frame parser: the input is what one path
// received. Frames are taken from the front as the relay takes them; each must lie within the
// bytes and write back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/aerlosim/redframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly the received bytes, so that a read past their end is caught.
  std::vector<uint8_t> stream(data, data + size);
  size_t pos = 0;
  for (;;) {
    aerlosim::RedFrame frame;
    const char* why = nullptr;
    const size_t left = stream.size() - pos;
    aerlosim::RedParse result = aerlosim::ParseRedFrame(stream.data() + pos, left, &frame, &why);
    if (result == aerlosim::RedParse::kBad) {
      if (why == nullptr) abort();
      return 0;
    }
    // A frame is at most kRedMaxFrame bytes: with that many present one is complete or bad.
    if (result == aerlosim::RedParse::kNeedMore) {
      if (left >= aerlosim::kRedMaxFrame) abort();
      return 0;
    }
    if (frame.size < aerlosim::kRedHeader || frame.size > left || frame.size > aerlosim::kRedMaxFrame) abort();
    if (frame.payload_size != 0 &&
        (frame.payload != stream.data() + pos + aerlosim::kRedHeader ||
         frame.payload_size != frame.size - aerlosim::kRedHeader))
      abort();
    std::string written;
    aerlosim::PutRedFrame(written, frame.flags, frame.session, frame.seq, frame.ack, frame.payload,
                          frame.payload_size);
    if (written.size() != frame.size || std::memcmp(written.data(), stream.data() + pos, frame.size) != 0)
      abort();
    pos += frame.size;
  }
}
