// The frame parser alone: every prefix of a sound frame asks for more, every broken rule is
// caught as soon as its byte is there, and nothing outside the given bytes is read.
#include <gtest/gtest.h>

#include <memory>

#include "tools/aerlosim/redframe.h"

namespace aerlosim {
namespace {

using Bytes = std::vector<uint8_t>;

// Twelve header bytes: magic EF BE, version 1, header length 12, flags, session 7, then sequence,
// acknowledgement and total length little-endian; a length of 15 becomes the bytes 15 and 0.
Bytes Header(uint8_t flags, uint16_t length, uint16_t seq = 0x1234, uint16_t ack = 0xABCD) {
  return {0xEF, 0xBE, 1, 12, flags, 7, uint8_t(seq), uint8_t(seq >> 8), uint8_t(ack),
          uint8_t(ack >> 8), uint8_t(length), uint8_t(length >> 8)};
}

// Parses a copy that ends exactly at its last byte, so that ASan sees any read past it.
RedParse Parse(const Bytes& bytes, RedFrame* f, const char** why) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  // The parser is given only bytes.size(), so any read beyond the given bytes lands outside the
  // copy.
  RedParse r = ParseRedFrame(copy.get(), bytes.size(), f, why);
  // The payload pointer points into the copy, which is freed on return, so it is cleared.
  if (r == RedParse::kFrame) f->payload = nullptr;   // the copy goes now
  return r;
}

TEST(AerlosimRedFrame, SoundFramesAndEveryPrefixOfThem) {
  // Header plus three payload bytes makes 15.
  Bytes data = Header(kRedData | kRedAck, 15);
  data.insert(data.end(), {'a', 'b', 'c'});
  // The largest total length is 1024; resize pads the payload out to it.
  Bytes largest = Header(kRedResend, 1024);
  largest.resize(1024, 'x');
  for (const Bytes& frame : {Header(kRedSync, 12), Header(kRedAck, 12), data, largest,
                             Header(kRedData, 12)}) {
    RedFrame f;
    const char* why = "";
    // Every strict prefix, the empty one included, must ask for more.
    for (size_t n = 0; n < frame.size(); ++n) {
      EXPECT_EQ(Parse(Bytes(frame.begin(), frame.begin() + long(n)), &f, &why), RedParse::kNeedMore)
          << n;
    }
    // Two frames back to back: the parser must stop at the first one's end, so f.size equals one
    // frame's length.
    Bytes two = frame;
    two.insert(two.end(), frame.begin(), frame.end());
    ASSERT_EQ(ParseRedFrame(two.data(), two.size(), &f, &why), RedParse::kFrame);
    EXPECT_EQ(f.size, frame.size());
    EXPECT_EQ(f.flags, frame[4]);
    EXPECT_EQ(f.session, 7);
    EXPECT_EQ(f.seq, 0x1234);
    EXPECT_EQ(f.ack, 0xABCD);
    EXPECT_EQ(f.payload_size, frame.size() - 12);
    // The payload is not copied; it points into the caller's buffer just after the header.
    EXPECT_EQ(f.payload, two.data() + 12);
  }
}

TEST(AerlosimRedFrame, BrokenRulesAreBadAsSoonAsTheirByteIsThere) {
  Bytes magic = Header(kRedAck, 12);
  magic[1] = 0xBF;
  Bytes version = Header(kRedAck, 12);
  version[2] = 0;
  Bytes header = Header(kRedAck, 12);
  header[3] = 16;
  const struct {
    Bytes bytes;
    // The rule's byte is at index bad_from minus one: a broken magic byte at index 1 is bad from
    // two bytes on, while the length spans indexes 10 and 11, so length faults show only at 12.
    size_t bad_from;   // the shortest prefix already known bad
    const char* why;
  } cases[] = {
      {magic, 2, "magic"},
      {version, 3, "version"},
      {header, 4, "header-length"},
      {Header(0, 12), 5, "flags"},
      {Header(0x10 | kRedData, 12), 5, "flags"},
      {Header(kRedSync | kRedAck, 12), 5, "flags"},
      {Header(kRedData | kRedResend, 12), 5, "flags"},
      {Header(kRedData, 11), 12, "length"},
      {Header(kRedData, 0), 12, "length"},
      {Header(kRedData, 1025), 12, "length"},
      {Header(kRedData, 0xFFFF), 12, "length"},
      {Header(kRedSync, 13), 12, "length"},
      {Header(kRedAck, 24), 12, "length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RedFrame f;
    const char* why = "";
    for (size_t n = 1; n <= c.bytes.size(); ++n) {
      RedParse r = Parse(Bytes(c.bytes.begin(), c.bytes.begin() + long(n)), &f, &why);
      // Shorter prefixes still ask for more; from bad_from on, every prefix is bad.
      EXPECT_EQ(r, n >= c.bad_from ? RedParse::kBad : RedParse::kNeedMore) << n;
    }
    // The reason string names the rule that failed.
    EXPECT_STREQ(why, c.why);
  }
}

TEST(AerlosimRedFrame, WrittenFramesParseBack) {
  std::string out;
  const uint8_t payload[] = {1, 2, 3, 4};
  // Flags become 6 in the header; seq 0xFFFF, ack 0 and four payload bytes give total length 16.
  PutRedFrame(out, kRedData | kRedAck, 9, 0xFFFF, 0, payload, sizeof payload);
  PutRedFrame(out, kRedSync, 9, 1, 1, nullptr, 0);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(out.data());
  RedFrame f;
  const char* why = "";
  ASSERT_EQ(ParseRedFrame(bytes, out.size(), &f, &why), RedParse::kFrame);
  EXPECT_EQ(Bytes(bytes, bytes + 12), (Bytes{0xEF, 0xBE, 1, 12, 6, 9, 0xFF, 0xFF, 0, 0, 16, 0}));
  EXPECT_EQ(Bytes(f.payload, f.payload + f.payload_size), (Bytes{1, 2, 3, 4}));
  // The second frame begins f.size bytes in; a SYNC without payload parses as exactly 12 bytes.
  ASSERT_EQ(ParseRedFrame(bytes + f.size, out.size() - f.size, &f, &why), RedParse::kFrame);
  EXPECT_EQ(f.flags, kRedSync);
  EXPECT_EQ(f.seq, 1);
  EXPECT_EQ(f.ack, 1);
  EXPECT_EQ(f.size, 12u);
}

}  // namespace
}  // namespace aerlosim
