/*
 * Reads and writes the headers of Redundant COM frames: TakeFrame decodes a header from received
 * bytes and reports how many bytes the frame takes, PutFrameHeader writes a full header, and the
 * small setters and getters patch or read single fields of a frame already in a buffer, all at
 * fixed offsets.
 */
#include "service/redframe.h"

namespace aer::svc {

namespace {

// Any one known bit is enough; unknown bits beside it are ignored.
constexpr uint8_t kKnownFlags = kFrameSync | kFrameData | kFrameAck | kFrameResend;

// Low byte first: bytes 0x34 0x12 give 0x1234.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void Put16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value & 0xFF);
  p[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

FrameTake TakeFrame(const uint8_t* bytes, size_t size, FrameHeader* header, size_t* used) {
  if (size < kFrameHeaderSize) return FrameTake::kIncomplete;
  FrameHeader parsed;
  parsed.flags = bytes[4];
  parsed.session = bytes[5];
  parsed.seq = Get16(bytes + 6);
  parsed.ack = Get16(bytes + 8);
  parsed.length = Get16(bytes + 10);
  if ((parsed.flags & kKnownFlags) == 0) return FrameTake::kBad;
  size_t frameSize = kFrameHeaderSize;
  // Only DATA and RESEND carry a payload; a DATA frame with length 20 needs 20 bytes, so 15
  // received bytes give kIncomplete.
  if ((parsed.flags & (kFrameData | kFrameResend)) != 0) {
    if (parsed.length < kFrameHeaderSize || parsed.length > kMaxFrameSize) return FrameTake::kBad;
    frameSize = parsed.length;
  }
  // The outputs are written only on kFrame.
  if (size < frameSize) return FrameTake::kIncomplete;
  *header = parsed;
  *used = frameSize;
  return FrameTake::kFrame;
}

void PutFrameHeader(uint8_t* out, const FrameHeader& header) {
  // The magic 0xBEEF, low byte first.
  out[0] = 0xEF;
  out[1] = 0xBE;
  out[2] = 1;
  out[3] = kFrameHeaderSize;
  out[4] = header.flags;
  out[5] = header.session;
  Put16(out + 6, header.seq);
  Put16(out + 8, header.ack);
  Put16(out + 10, header.length);
}

// These expect at least the 12 header bytes at `frame`.
void SetFrameFlags(uint8_t* frame, uint8_t flags) { frame[4] = flags; }
void SetFrameSeq(uint8_t* frame, uint16_t seq) { Put16(frame + 6, seq); }
void SetFrameAck(uint8_t* frame, uint16_t ack) { Put16(frame + 8, ack); }
uint8_t FrameFlags(const uint8_t* frame) { return frame[4]; }
uint16_t FrameSeq(const uint8_t* frame) { return Get16(frame + 6); }
uint16_t FrameLength(const uint8_t* frame) { return Get16(frame + 10); }

}  // namespace aer::svc
