// The relay preamble. Only the first byte of the magic is checked: drivers that send "T" followed
// by anything are served.
#include "service/preamble.h"

namespace aer::svc {

namespace {

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool ParsePreamble(const uint8_t* bytes, size_t size, size_t expected, Preamble* preamble) {
  if ((expected != kShortPreamble && expected != kLongPreamble) || size != expected ||
      bytes[0] != 'T')
    return false;
  Preamble parsed;
  parsed.channel = ReadLe32(bytes + 4);
  parsed.comNumber = ReadLe32(bytes + 8);
  if (expected == kLongPreamble) parsed.sessionFlag = ReadLe32(bytes + 12);
  if (parsed.channel != 0 && parsed.channel != 1) return false;
  *preamble = parsed;
  return true;
}

}  // namespace aer::svc
