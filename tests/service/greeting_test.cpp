// The Reverse Pipelink greeting: the cipher's row-wise state layout against the standard AES-128
// vector of FIPS-197 (appendix C.1), and what makes a deciphered greeting valid.
#include "service/greeting.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/service/device_greeting.h"

namespace aer::svc {
namespace {

// FIPS-197 C.1, in the standard column-wise byte order.
const uint8_t kFipsKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const uint8_t kFipsPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t kFipsCipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

// The same three blocks as the devices lay them out: byte 4r + c is row r, column c, so each is
// the transpose of the standard one (written out by hand).
const uint8_t kRowKey[16] = {0x00, 0x04, 0x08, 0x0c, 0x01, 0x05, 0x09, 0x0d,
                             0x02, 0x06, 0x0a, 0x0e, 0x03, 0x07, 0x0b, 0x0f};
const uint8_t kRowPlain[16] = {0x00, 0x44, 0x88, 0xcc, 0x11, 0x55, 0x99, 0xdd,
                               0x22, 0x66, 0xaa, 0xee, 0x33, 0x77, 0xbb, 0xff};
const uint8_t kRowCipher[16] = {0x69, 0x6a, 0xd8, 0x70, 0xc4, 0x7b, 0xcd, 0xb4,
                                0xe0, 0x04, 0xb7, 0xc5, 0xd8, 0x30, 0x80, 0x5a};

void Encipher(const uint8_t key[16], const uint8_t plain[16], uint8_t out[16]) {
  ASSERT_TRUE(test::EncipherBlock(key, plain, out));
}

TEST(GreetingCipher, RowWiseLayoutDeciphersTheTransposedStandardVector) {
  uint8_t plain[16] = {};
  ASSERT_TRUE(DecipherGreetingBlock(kRowKey, kRowCipher, plain));
  EXPECT_EQ(0, memcmp(plain, kRowPlain, 16));
  // The standard layout is not what the devices use: the same bytes read column-wise give
  // something else.
  ASSERT_TRUE(DecipherGreetingBlock(kFipsKey, kFipsCipher, plain));
  EXPECT_NE(0, memcmp(plain, kFipsPlain, 16));
}

struct GreetingCase {
  const char* name;
  int8_t index;
  uint8_t macA[6];
  uint8_t macB[6];
  bool valid;
};

const GreetingCase kCases[] = {
    {"both MACs set", 3, {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE5},
     true},
    {"only A set", 0, {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     true},
    {"only B set", 127, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4},
     true},
    {"negative index", -1, {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     true},
    {"both MACs FF", 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     false},
};

TEST(GreetingParse, FieldsAndValidity) {
  for (const GreetingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    uint8_t plain[16] = {};
    plain[0] = static_cast<uint8_t>(c.index);
    memcpy(plain + 1, c.macA, 6);
    memcpy(plain + 7, c.macB, 6);
    uint8_t block[16];
    Encipher(kRowKey, plain, block);
    DeviceGreeting greeting;
    ASSERT_EQ(ParseGreeting(block, sizeof block, kRowKey, &greeting), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(greeting.portIndex, c.index);
    EXPECT_EQ(0, memcmp(greeting.macA, c.macA, 6));
    EXPECT_EQ(0, memcmp(greeting.macB, c.macB, 6));
  }
}

TEST(GreetingParse, WrongSizeOrKeyIsNotTheGreeting) {
  uint8_t plain[16] = {5, 0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t block[16];
  Encipher(kRowKey, plain, block);
  DeviceGreeting greeting;
  EXPECT_FALSE(ParseGreeting(block, 15, kRowKey, &greeting));
  EXPECT_FALSE(ParseGreeting(block, 17, kRowKey, &greeting));
  EXPECT_FALSE(ParseGreeting(nullptr, 0, kRowKey, &greeting));
  // Under another key the block deciphers to noise: not this device's port and MAC.
  uint8_t otherKey[16] = {};
  if (ParseGreeting(block, sizeof block, otherKey, &greeting)) {
    EXPECT_NE(0, memcmp(greeting.macA, plain + 1, 6));
  }
}

}  // namespace
}  // namespace aer::svc
