// The model table: its cipher, the file rules, the lookups and the ModelKey setting.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "manager/discovery/model.h"
#include "manager/discovery/modelcodec.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace aer::test {
namespace {

using namespace aer::disc;

std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    unsigned byte;
    std::sscanf(text + i, "%2x", &byte);
    out.push_back(uint8_t(byte));
  }
  return out;
}

std::vector<uint8_t> Transposed(const std::vector<uint8_t>& b) {
  std::vector<uint8_t> t(16);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) t[4 * c + r] = b[4 * r + c];
  return t;
}

// FIPS-197 appendix C.1 through the row-wise byte order: transposed key and block in, the
// transposed standard ciphertext out; and back.
TEST(ModelCipher, RowWiseAesAgainstFips197) {
  std::vector<uint8_t> key = Transposed(Hex("000102030405060708090a0b0c0d0e0f"));
  std::vector<uint8_t> plain = Transposed(Hex("00112233445566778899aabbccddeeff"));
  std::vector<uint8_t> expected = Transposed(Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  uint8_t out[16], back[16];
  ASSERT_TRUE(ModelCipherBlock(key.data(), plain.data(), out, true));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), expected);
  ASSERT_TRUE(ModelCipherBlock(key.data(), out, back, false));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 16), plain);
}

// A table file made here, apart from EncodeModelTable: plain blocks as the format lays them out,
// the body sum computed here, each block enciphered with the working key (the key material
// enciphered with itself).
struct HandMade {
  std::vector<uint8_t> plain = std::vector<uint8_t>(16, 0);

  void Entry(uint32_t apid, uint16_t hwid, uint32_t ports, const std::string& name) {
    uint8_t e[64] = {};
    for (int i = 0; i < 4; ++i) e[i] = uint8_t(apid >> (8 * i));
    e[4] = uint8_t(hwid);
    e[5] = uint8_t(hwid >> 8);
    for (int i = 0; i < 4; ++i) e[12 + i] = uint8_t(ports >> (8 * i));
    std::memcpy(e + 16, name.data(), std::min<size_t>(name.size(), 48));
    plain.insert(plain.end(), e, e + 64);
  }
  // Sets the count and the sum over everything from byte 16; returns the enciphered image.
  std::vector<uint8_t> Seal(uint32_t count, const ModelKeyMaterial& key = DefaultModelKey(),
                            int sumAdjust = 0) {
    for (int i = 0; i < 4; ++i) plain[i] = uint8_t(count >> (8 * i));
    uint16_t sum = 0;
    for (size_t i = 16; i + 1 < plain.size(); i += 2) sum = uint16_t(sum + (plain[i] | plain[i + 1] << 8));
    sum = uint16_t(sum + sumAdjust);
    plain[4] = uint8_t(sum);
    plain[5] = uint8_t(sum >> 8);
    uint8_t working[16];
    EXPECT_TRUE(ModelCipherBlock(key.bytes, key.bytes, working, true));
    std::vector<uint8_t> image(plain.size());
    for (size_t at = 0; at < plain.size(); at += 16)
      EXPECT_TRUE(ModelCipherBlock(working, plain.data() + at, image.data() + at, true));
    return image;
  }
};

int Decode(const std::vector<uint8_t>& image, std::vector<ModelEntry>* entries) {
  return DecodeModelTable(image.data(), image.size(), DefaultModelKey(), entries);
}

TEST(ModelFile, FileRules) {
  std::vector<ModelEntry> entries;
  // 16 bytes, count 0 and sum 0: a valid empty table.
  EXPECT_EQ(Decode(HandMade().Seal(0), &entries), kModelOk);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(Decode({}, &entries), kModelEmptyFile);

  HandMade two;
  two.Entry(7, 5, 2, "Two");
  two.Entry(0, 9, 1, "Any");
  std::vector<uint8_t> good = two.Seal(2);
  ASSERT_EQ(Decode(good, &entries), kModelOk);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].apid, 0u);
  EXPECT_EQ(entries[1].hwid, 9u);
  EXPECT_EQ(entries[0].portCount, 2u);
  EXPECT_EQ(entries[0].name, "Two");

  std::vector<uint8_t> seventeen = HandMade().Seal(0);
  seventeen.push_back(0);
  EXPECT_EQ(Decode(seventeen, &entries), kModelBadLength);
  EXPECT_TRUE(entries.empty());

  // Any body byte changed after enciphering breaks the sum.
  for (size_t at : {size_t(16), size_t(40), good.size() - 1}) {
    std::vector<uint8_t> changed = good;
    changed[at] ^= 0x01;
    EXPECT_EQ(Decode(changed, &entries), kModelBadChecksum) << "byte " << at;
  }
  // Cut in the middle of the second entry, on a block boundary.
  std::vector<uint8_t> cut(good.begin(), good.begin() + 16 + 64 + 32);
  EXPECT_NE(Decode(cut, &entries), kModelOk);
  EXPECT_TRUE(entries.empty());

  // More entries announced than the body holds.
  HandMade big;
  big.Entry(1, 1, 1, "One");
  EXPECT_EQ(Decode(big.Seal(2), &entries), kModelCountTooLarge);
}

// Bytes after the last entry count in the sum: a file whose sum covers them loads, one whose
// sum leaves them out does not.
TEST(ModelFile, TrailingBytesCountInTheSum) {
  std::vector<ModelEntry> entries;
  HandMade withTail;
  withTail.Entry(7, 5, 2, "Two");
  withTail.plain.insert(withTail.plain.end(), 16, 0x5A);
  EXPECT_EQ(Decode(withTail.Seal(1), &entries), kModelOk);
  EXPECT_EQ(entries.size(), 1u);

  HandMade sumWithoutTail;
  sumWithoutTail.Entry(7, 5, 2, "Two");
  sumWithoutTail.plain.insert(sumWithoutTail.plain.end(), 16, 0x5A);
  // The tail's eight words of 0x5A5A, left out of the header's sum.
  EXPECT_EQ(Decode(sumWithoutTail.Seal(1, DefaultModelKey(), -8 * 0x5A5A), &entries),
            kModelBadChecksum);
}

TEST(ModelFile, NameFillingTheFieldIsTakenWhole) {
  std::vector<ModelEntry> entries;
  HandMade t;
  std::string name48(48, 'N');
  t.Entry(1, 2, 3, name48);
  ASSERT_EQ(Decode(t.Seal(1), &entries), kModelOk);
  EXPECT_EQ(entries[0].name, name48);
}

TEST(ModelFile, EncoderRoundTrip) {
  std::vector<ModelEntry> in{{0x80000001, 0x0102, 2, "Aerlo C1-2"}, {0, 0xFFFF, 16, "x,y"}};
  std::vector<uint8_t> image;
  ASSERT_EQ(EncodeModelTable(in, DefaultModelKey(), &image), kModelOk);
  EXPECT_EQ(image.size(), 16u + 2 * 64);
  std::vector<ModelEntry> out;
  ASSERT_EQ(Decode(image, &out), kModelOk);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].apid, in[0].apid);
  EXPECT_EQ(out[1].hwid, in[1].hwid);
  EXPECT_EQ(out[1].portCount, 16u);
  EXPECT_EQ(out[1].name, "x,y");
}

class ModelTableTest : public ::testing::Test {
 protected:
  int Load(const std::vector<uint8_t>& image) {
    std::string path = root_.path() + "/AerloID.dat";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return ModelLoadPath(path);
  }
  void SetModelKey(const void* data, DWORD size, DWORD type = REG_BINARY) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSearchSettingsKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "ModelKey", 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
  }
  TempRoot root_;
};

TEST_F(ModelTableTest, LookupsInFileOrder) {
  HandMade t;
  t.Entry(0, 5, 1, "Any five");
  t.Entry(7, 5, 2, "Seven five");
  t.Entry(1, 0x1A3, 4, "One 1a3");
  ASSERT_EQ(Load(t.Seal(3)), kModelOk);
  // apid 0 placed first hides the exact entry behind it.
  EXPECT_EQ(model_find(7, 5), 0);
  EXPECT_EQ(model_port_count(7, 5), 1u);
  EXPECT_EQ(model_name(7, 5), "Any five");
  EXPECT_EQ(model_find(1, 0x1A3), 2);
  EXPECT_EQ(model_name(1, 0x1A3), "One 1a3");
  EXPECT_EQ(model_port_count(1, 0x1A3), 4u);
  // No entry for hwid 6, nor for apid 2 with hwid 0x1A3.
  EXPECT_EQ(model_find(7, 6), -1);
  EXPECT_EQ(model_port_count(7, 6), 0u);
  EXPECT_EQ(model_name(7, 6), "7,6");
  EXPECT_EQ(model_name(1, 0x1A2), "1,1a2");
  EXPECT_EQ(model_find(2, 0x1A3), -1);
}

TEST_F(ModelTableTest, UnusableFileLeavesTableEmpty) {
  HandMade t;
  t.Entry(7, 5, 2, "Seven five");
  std::vector<uint8_t> good = t.Seal(1);
  ASSERT_EQ(Load(good), kModelOk);
  ASSERT_EQ(model_find(7, 5), 0);
  std::vector<uint8_t> damaged = good;
  damaged[20] ^= 0x80;
  EXPECT_EQ(Load(damaged), kModelBadChecksum);
  EXPECT_EQ(model_find(7, 5), -1);
  ASSERT_EQ(Load(good), kModelOk);
  EXPECT_EQ(ModelLoadPath(root_.path() + "/missing.dat"), kModelNoFile);
  EXPECT_EQ(model_find(7, 5), -1);
  EXPECT_EQ(model_name(7, 5), "7,5");
}

// ModelKey replaces the built-in key material; one of the wrong size or type leaves the table
// empty instead of deciphering with another key.
TEST_F(ModelTableTest, ModelKeySetting) {
  ModelKeyMaterial own;
  std::memcpy(own.bytes, "0123456789abcdef", 16);
  HandMade t;
  t.Entry(7, 5, 2, "Seven five");
  std::vector<uint8_t> image = t.Seal(1, own);
  EXPECT_EQ(Load(image), kModelBadChecksum);
  ASSERT_NO_FATAL_FAILURE(SetModelKey(own.bytes, 16));
  EXPECT_EQ(Load(image), kModelOk);
  EXPECT_EQ(model_name(7, 5), "Seven five");
  ASSERT_NO_FATAL_FAILURE(SetModelKey(own.bytes, 15));
  EXPECT_EQ(Load(image), kModelBadKey);
  EXPECT_EQ(model_find(7, 5), -1);
  ASSERT_NO_FATAL_FAILURE(SetModelKey("0123456789abcdef", 16, REG_SZ));
  EXPECT_EQ(Load(image), kModelBadKey);
}

}  // namespace
}  // namespace aer::test
