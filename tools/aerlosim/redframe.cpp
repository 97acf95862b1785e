/*
 * Reads and writes the redundant path frame. ParseRedFrame checks each header byte as soon as it
 * is present, so a stream can be rejected after its first wrong byte, before a whole header has
 * arrived. Otherwise it asks for more bytes until the header and then the whole frame are there.
 * It returns a RedFrame whose payload points into the caller's buffer. PutRedFrame appends the
 * same layout, with the 16-bit fields in little-endian order through Put16, which Get16 reverses.
 */
#include "tools/aerlosim/redframe.h"

namespace aerlosim {

namespace {

// EF then BE is 0xBEEF written low byte first.
constexpr uint8_t kMagic0 = 0xEF, kMagic1 = 0xBE, kVersion = 1;

// Little-endian: bytes 34 12 give 0x1234.
uint16_t Get16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }

void Put16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}

// The combinations a peer sends: SYNC, a pure ACK, or DATA / RESEND with or without ACK.
bool FlagsValid(uint8_t flags) {
  // Any other value is rejected, including 0 and combinations such as SYNC|ACK or DATA|RESEND.
  switch (flags) {
    case kRedSync:
    case kRedAck:
    case kRedData:
    case kRedData | kRedAck:
    case kRedResend:
    case kRedResend | kRedAck: return true;
    default: return false;
  }
}

RedParse Bad(const char** why, const char* rule) {
  *why = rule;
  return RedParse::kBad;
}

}  // namespace

RedParse ParseRedFrame(const uint8_t* bytes, size_t size, RedFrame* frame, const char** why) {
  *why = "";
  if (size >= 1 && bytes[0] != kMagic0) return Bad(why, "magic");
  if (size >= 2 && bytes[1] != kMagic1) return Bad(why, "magic");
  if (size >= 3 && bytes[2] != kVersion) return Bad(why, "version");
  if (size >= 4 && bytes[3] != kRedHeader) return Bad(why, "header-length");
  if (size >= 5 && !FlagsValid(bytes[4])) return Bad(why, "flags");
  if (size < kRedHeader) return RedParse::kNeedMore;
  uint8_t flags = bytes[4];
  // The header lays out flags at 4, session at 5, seq at 6, ack at 8 and total length at 10.
  uint16_t length = Get16(bytes + 10);
  if (length < kRedHeader || length > kRedMaxFrame) return Bad(why, "length");
  bool carries = (flags & (kRedData | kRedResend)) != 0;
  // Frames without payload must be exactly 12 bytes; a DATA frame with 500 payload bytes has
  // length 512.
  if (!carries && length != kRedHeader) return Bad(why, "length");
  if (size < length) return RedParse::kNeedMore;
  frame->flags = flags;
  frame->session = bytes[5];
  frame->seq = Get16(bytes + 6);
  frame->ack = Get16(bytes + 8);
  // Valid only while the caller's buffer is unchanged; frame->size tells the caller how many bytes
  // to consume.
  frame->payload = bytes + kRedHeader;
  frame->payload_size = length - kRedHeader;
  frame->size = length;
  return RedParse::kFrame;
}

void PutRedFrame(std::string& out, uint8_t flags, uint8_t session, uint16_t seq, uint16_t ack,
                 const uint8_t* payload, size_t payload_size) {
  out.push_back(char(kMagic0));
  out.push_back(char(kMagic1));
  out.push_back(char(kVersion));
  out.push_back(char(kRedHeader));
  out.push_back(char(flags));
  out.push_back(char(session));
  Put16(out, seq);
  Put16(out, ack);
  // The total length goes into bytes 10 and 11: 500 payload bytes give 512, written as 00 02.
  Put16(out, uint16_t(kRedHeader + payload_size));
  out.append(reinterpret_cast<const char*>(payload), payload_size);
}

}  // namespace aerlosim
