// libFuzzer target of ParsePreamble: the first input byte picks the listener's form (even: the
// raw port's 12 bytes, odd: the 16 bytes of the redundant and secure ports), the rest is what one
// receive brought. An accepted preamble is exactly the form's length, starts with 'T', names
// channel 0 or 1 and carries the little-endian fields of the bytes; a refused one leaves the
// result untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/preamble.h"

namespace {

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t expected = data[0] & 1 ? aer::svc::kLongPreamble : aer::svc::kShortPreamble;
  // A heap copy of exactly what was received, so that a read past its end is caught.
  std::vector<uint8_t> bytes(data + 1, data + size);
  aer::svc::Preamble preamble;
  preamble.channel = 0xAAAAAAAA;
  preamble.comNumber = 0xBBBBBBBB;
  preamble.sessionFlag = 0xCCCCCCCC;
  bool taken = aer::svc::ParsePreamble(bytes.data(), bytes.size(), expected, &preamble);
  if (!taken) {
    if (preamble.channel != 0xAAAAAAAA || preamble.comNumber != 0xBBBBBBBB ||
        preamble.sessionFlag != 0xCCCCCCCC)
      abort();
    return 0;
  }
  if (bytes.size() != expected || bytes[0] != 'T' || preamble.channel > 1 ||
      preamble.channel != Le32(bytes.data() + 4) || preamble.comNumber != Le32(bytes.data() + 8) ||
      preamble.sessionFlag != (expected == aer::svc::kLongPreamble ? Le32(bytes.data() + 12) : 0))
    abort();
  return 0;
}
