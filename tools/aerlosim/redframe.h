// The frame of a redundant path as the device reads and writes it: a 12-byte header (magic 0xBEEF,
// version 1, header length 12, flags, session, sequence, acknowledgement, total length; 16-bit
// fields little-endian), then, on DATA and RESEND frames, length - 12 payload bytes.
// ParseRedFrame is a pure function of the bytes it is given, so this file links alone (fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace aerlosim {

enum : uint8_t { kRedSync = 0x01, kRedData = 0x02, kRedAck = 0x04, kRedResend = 0x08 };
constexpr size_t kRedHeader = 12;
constexpr size_t kRedMaxFrame = 1024;   // the largest frame a window can hold

struct RedFrame {
  uint8_t flags = 0;
  uint8_t session = 0;
  uint16_t seq = 0;
  uint16_t ack = 0;
  const uint8_t* payload = nullptr;     // points into the parsed bytes
  size_t payload_size = 0;
  size_t size = 0;                      // bytes the whole frame takes
};

enum class RedParse { kFrame, kNeedMore, kBad };

// One frame from the front of bytes[0, size). kBad as soon as the bytes present break a rule
// (magic, version, header length, flag combination, length 12..1024, exactly 12 for SYNC and a
// pure ACK); *why then names the rule. kNeedMore while the frame is not complete yet.
RedParse ParseRedFrame(const uint8_t* bytes, size_t size, RedFrame* frame, const char** why);

// Appends a frame of payload_size bytes (at most kRedMaxFrame - kRedHeader) to out.
void PutRedFrame(std::string& out, uint8_t flags, uint8_t session, uint16_t seq, uint16_t ack,
                 const uint8_t* payload, size_t payload_size);

}  // namespace aerlosim
