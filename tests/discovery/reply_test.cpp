// The search's wire format: header rules, the two layouts, and the request.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "manager/discovery/reply.h"

namespace aer::test {
namespace {

using namespace aer::disc;

// A reply as a device sends it: header, then the fields at their offsets.
std::vector<uint8_t> Reply(uint16_t length, size_t size, uint8_t status = 0, uint32_t seq = 0) {
  // The header is byte 0x81, then status, then the length big-endian at bytes 2–3 and the sequence
  // big-endian at bytes 4–7. The identity bytes start at offset 8.
  std::vector<uint8_t> r(size, 0);
  r[0] = 0x81;
  r[1] = status;
  r[2] = uint8_t(length >> 8);
  r[3] = uint8_t(length);
  for (int i = 0; i < 4; ++i) r[4 + i] = uint8_t(seq >> (24 - 8 * i));
  // The identities are little-endian: 01 00 00 80 reads as apid 0x80000001, and 02 01 reads as
  // hwid 0x0102.
  const uint8_t ids[6] = {0x01, 0x00, 0x00, 0x80, 0x02, 0x01};   // apid 0x80000001, hwid 0x0102
  std::memcpy(r.data() + 8, ids, 6);
  return r;
}

const uint8_t kLan[4] = {10, 77, 0, 2};
const uint8_t kWan[4] = {192, 0, 2, 9};
const uint8_t kMac[6] = {0x00, 0xA0, 0xB1, 0x00, 0x00, 0x01};
const uint8_t kMac2[6] = {0x02, 0, 0, 0, 0, 0x09};
const uint8_t kUnused[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

// The short layout announces length 24, with the LAN MAC at offset 14 and the LAN address at
// offset 20.
std::vector<uint8_t> ShortReply(size_t size = 24) {
  std::vector<uint8_t> r = Reply(24, size);
  std::memcpy(r.data() + 14, kMac, 6);
  std::memcpy(r.data() + 20, kLan, 4);
  return r;
}

// The long layout announces 40 bytes: filler at 14, LAN address at 20, LAN MAC at 24, WAN at 30
// and second MAC at 34. Bytes past 40 are 0x77, so any read beyond the announced length would show
// in the fields.
std::vector<uint8_t> LongReply(size_t size = 40) {
  std::vector<uint8_t> r = Reply(40, size);
  std::memcpy(r.data() + 14, kUnused, 6);
  std::memcpy(r.data() + 20, kLan, 4);
  std::memcpy(r.data() + 24, kMac, 6);
  std::memcpy(r.data() + 30, kWan, 4);
  std::memcpy(r.data() + 34, kMac2, 6);
  for (size_t i = 40; i < size; ++i) r[i] = 0x77;
  return r;
}

// Net copies the four bytes as they lie, so the result compares directly with the record's
// network-order address fields.
uint32_t Net(const uint8_t* b) {
  uint32_t a;
  std::memcpy(&a, b, 4);
  return a;
}

TEST(Reply, ShortForm) {
  std::vector<uint8_t> r = ShortReply();
  DS_INFO_EX d;
  // The third argument becomes localIp. The short form leaves wanIp, mac2 and flags zero.
  ASSERT_EQ(ParseReply(r.data(), r.size(), Net(kWan), &d), kReplyAccepted);
  EXPECT_EQ(ApidOf(d), 0x80000001u);
  EXPECT_EQ(HwidOf(d), 0x0102u);
  EXPECT_EQ(d.lanIp, Net(kLan));
  EXPECT_EQ(d.localIp, Net(kWan));
  EXPECT_EQ(std::memcmp(d.lanMac, kMac, 6), 0);
  EXPECT_EQ(d.wanIp, 0u);
  const uint8_t zero[6] = {};
  EXPECT_EQ(std::memcmp(d.mac2, zero, 6), 0);
  EXPECT_EQ(d.flags, 0);
}

// The long form, also inside a 100-byte datagram (only the first 40 bytes count).
TEST(Reply, LongFormAndLongerDatagram) {
  for (size_t size : {size_t(40), size_t(100), kReplyBufferBytes}) {
    std::vector<uint8_t> r = LongReply(size);
    DS_INFO_EX d;
    ASSERT_EQ(ParseReply(r.data(), r.size(), 0, &d), kReplyAccepted) << size;
    EXPECT_EQ(d.lanIp, Net(kLan));
    EXPECT_EQ(std::memcmp(d.lanMac, kMac, 6), 0);
    EXPECT_EQ(d.wanIp, Net(kWan));
    EXPECT_EQ(std::memcmp(d.mac2, kMac2, 6), 0);
  }
}

// Each malformed datagram must give its own verdict. The record is prefilled with 0xAB to show
// that a rejection writes nothing into it.
TEST(Reply, HeaderRulesDrop) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int verdict;
  };
  std::vector<uint8_t> status6 = LongReply();
  status6[1] = 6;
  std::vector<uint8_t> seq = LongReply();
  seq[7] = 1;
  // A length of 32 or 0 matches neither 24 nor 40, so both are refused whatever the datagram's
  // size.
  std::vector<uint8_t> len32 = Reply(32, 40);
  std::vector<uint8_t> len0 = Reply(0, 40);
  // The length field, not the size, picks the layout: 24 bytes announcing 40 arrive short.
  std::vector<uint8_t> truncatedLong = LongReply();
  // A reply of 30 bytes that announces 40, or of 23 that announces 24, is truncated. Anything
  // under 8 bytes, the empty datagram included, lacks a whole header.
  truncatedLong.resize(30);
  std::vector<uint8_t> truncatedShort = ShortReply();
  truncatedShort.resize(23);
  std::vector<uint8_t> seven = ShortReply();
  seven.resize(7);
  const Case cases[] = {
      {"status 6", status6, kReplyBadStatus},
      {"sequence 1", seq, kReplyBadSequence},
      {"length 32", len32, kReplyBadLength},
      {"length 0", len0, kReplyBadLength},
      {"long cut to 30", truncatedLong, kReplyTruncated},
      {"short cut to 23", truncatedShort, kReplyTruncated},
      {"7 bytes", seven, kReplyNoHeader},
      {"empty", {}, kReplyNoHeader},
  };
  for (const Case& c : cases) {
    DS_INFO_EX d;
    std::memset(&d, 0xAB, sizeof d);
    // A heap copy of exactly the datagram, so that ASan sees a read past it.
    std::vector<uint8_t> copy(c.bytes);
    EXPECT_EQ(ParseReply(copy.data(), copy.size(), 0, &d), c.verdict) << c.name;
    EXPECT_EQ(d.apid[0], 0xAB) << c.name << ": record touched";
  }
}

// SameDevice compares apid, hwid and LAN MAC only. Layout, local address and WAN do not matter.
TEST(Reply, SameDeviceIsApidHwidAndLanMac) {
  std::vector<uint8_t> a = LongReply(), b = ShortReply();
  DS_INFO_EX da, db;
  ASSERT_EQ(ParseReply(a.data(), a.size(), 1, &da), kReplyAccepted);
  ASSERT_EQ(ParseReply(b.data(), b.size(), 2, &db), kReplyAccepted);
  EXPECT_TRUE(SameDevice(da, db));   // other layout, local address and WAN: the same device
  db.lanMac[5] ^= 1;
  EXPECT_FALSE(SameDevice(da, db));
  db = da;
  db.hwid[1] ^= 1;
  EXPECT_FALSE(SameDevice(da, db));
}

// The 300 records differ only in the last two MAC bytes, which hold their index. The output buffer
// is 0xCC for 16 bytes past kRequestMaxBytes.
TEST(Request, ListsTheFirst256Found) {
  std::vector<DS_INFO_EX> found(300);
  for (size_t i = 0; i < found.size(); ++i) {
    std::memset(&found[i], 0, sizeof found[i]);
    found[i].apid[0] = 0x11;
    found[i].hwid[1] = 0x22;
    found[i].lanMac[4] = uint8_t(i >> 8);
    found[i].lanMac[5] = uint8_t(i);
  }
  std::vector<uint8_t> out(kRequestMaxBytes + 16, 0xCC);
  // With nothing found, the request is only the 8-byte header: type 0x01, status 0, length 8
  // big-endian, sequence 0.
  EXPECT_EQ(BuildRequest(found.data(), 0, out.data()), 8u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8),
            (std::vector<uint8_t>{0x01, 0, 0, 8, 0, 0, 0, 0}));
  // The size is 8 + 12 × 256 = 3080, so only the first 256 of the 300 records are listed.
  ASSERT_EQ(BuildRequest(found.data(), found.size(), out.data()), 3080u);
  EXPECT_EQ(out[2], 3080 >> 8);
  EXPECT_EQ(out[3], 3080 & 0xFF);
  // The 256th entry starts at 8 + 12 × 255. Within an entry, hwid[1] sits at 5 and the MAC ends at
  // 11, so index 255 appears as bytes 0 and 255.
  const uint8_t* last = out.data() + 8 + 12 * 255;
  EXPECT_EQ(last[0], 0x11);
  EXPECT_EQ(last[5], 0x22);
  EXPECT_EQ(last[10], 0);
  EXPECT_EQ(last[11], 255);
  EXPECT_EQ(out[3080], 0xCC);   // nothing written past the 256th entry
}

}  // namespace
}  // namespace aer::test
