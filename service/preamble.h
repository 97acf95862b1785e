// The relay preamble: the first bytes of every local connection the driver opens to the service,
// naming the channel and the COM port. A pure unit (bytes in, result out), so that a fuzz target
// can link it alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aer::svc {

inline constexpr size_t kShortPreamble = 12;  // raw port
inline constexpr size_t kLongPreamble = 16;   // redundant and secure ports

struct Preamble {
  uint32_t channel = 0;      // 0 command, 1 data
  uint32_t comNumber = 0;
  uint32_t sessionFlag = 0;  // 16-byte form only
};

// `expected` is the form of the listener (12 or 16 bytes); `size` what one receive brought.
// False when fewer bytes came, the first byte is not 'T' or the channel is neither 0 nor 1.
bool ParsePreamble(const uint8_t* bytes, size_t size, size_t expected, Preamble* preamble);

}  // namespace aer::svc
