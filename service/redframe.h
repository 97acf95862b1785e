// The frames of a Redundant COM path: a 12-byte header (magic 0xBEEF, version 1, header length 12,
// flags, session, sequence, acknowledgement, total length; 16-bit fields little-endian), then, on
// DATA and RESEND frames, length - 12 payload bytes. A pure unit (bytes in, result out), so that a
// fuzz target can link it alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aer::svc {

inline constexpr uint8_t kFrameSync = 0x01;
inline constexpr uint8_t kFrameData = 0x02;
inline constexpr uint8_t kFrameAck = 0x04;
inline constexpr uint8_t kFrameResend = 0x08;
inline constexpr size_t kFrameHeaderSize = 12;
inline constexpr size_t kMaxFrameSize = 1024;

struct FrameHeader {
  uint8_t flags = 0;
  uint8_t session = 0;
  uint16_t seq = 0;
  uint16_t ack = 0;
  uint16_t length = kFrameHeaderSize;  // total, header included
};

enum class FrameTake { kFrame, kIncomplete, kBad };

// The frame at the front of bytes[0, size). The magic, version and session are not checked (peers
// differ in them). kFrame with *used set to the bytes the frame takes: `length` for DATA and
// RESEND, 12 for the others whatever their length field says. kBad for a frame with none of the
// four flags, and for a DATA or RESEND frame whose length is below 12 or above 1024: such a frame
// can never be taken, and its path is given up. kIncomplete while bytes are missing.
FrameTake TakeFrame(const uint8_t* bytes, size_t size, FrameHeader* header, size_t* used);

// Writes the 12 header bytes.
void PutFrameHeader(uint8_t* out, const FrameHeader& header);

// Changes the flags, sequence or acknowledgement of a header already written.
void SetFrameFlags(uint8_t* frame, uint8_t flags);
void SetFrameSeq(uint8_t* frame, uint16_t seq);
void SetFrameAck(uint8_t* frame, uint16_t ack);
uint8_t FrameFlags(const uint8_t* frame);
uint16_t FrameSeq(const uint8_t* frame);
uint16_t FrameLength(const uint8_t* frame);

}  // namespace aer::svc
