// AerloID.dat codec. The cipher is OpenSSL's AES-128-ECB without padding, one block per call;
// the row-wise byte order of the table's cipher is made by transposing around it.
#include "manager/discovery/modelcodec.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace aer::disc {

namespace {

// "TAVO-AerloSearch": our own key material; the shipped table is made with it.
constexpr char kDefaultKeyText[17] = "TAVO-AerloSearch";

// Deleter that frees the cipher context on every return path of ModelCipherBlock.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The byte at row r, column c moves to row c, column r, so in[1] goes to out[4]. The mapping is
// its own inverse, so the same function lays bytes in before the cipher and back out after it.
void Transpose(const uint8_t in[16], uint8_t out[16]) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[4 * c + r] = in[4 * r + c];
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// The 16-bit wrapping sum of the little-endian words from byte 16 to the end.
uint16_t BodySum(const uint8_t* data, size_t size) {
  uint16_t sum = 0;
  // Summing starts after the header, so the stored sum never covers itself, but fill after the
  // last entry is included. Example: words 0x0001 and 0xFFFF sum to 0x0000.
  for (size_t i = kModelHeaderBytes; i + 1 < size; i += 2) sum = uint16_t(sum + Le16(data + i));
  return sum;
}

// Every block of `image` in place with one key schedule.
bool CipherBlocks(const uint8_t workingKey[16], uint8_t* image, size_t size, bool encipher) {
  // The size must be a multiple of 16: DecodeModelTable checks this, and EncodeModelTable builds
  // 16 + 64n bytes. Input and output are the same buffer, which works because ModelCipherBlock
  // copies the input into rowIn before writing out.
  for (size_t at = 0; at < size; at += kModelBlockBytes) {
    if (!ModelCipherBlock(workingKey, image + at, image + at, encipher)) return false;
  }
  return true;
}

}  // namespace

ModelKeyMaterial DefaultModelKey() {
  ModelKeyMaterial material;
  std::memcpy(material.bytes, kDefaultKeyText, 16);
  return material;
}

bool ModelCipherBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16], bool encipher) {
  // rowOut leaves room for a whole extra block, the most EVP_CipherUpdate may write for 16 input
  // bytes.
  uint8_t rowKey[16], rowIn[16], rowOut[32];
  Transpose(key, rowKey);
  Transpose(in, rowIn);
  // A fresh context and key setup for each block.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int produced = 0;
  // With padding off, the update call alone yields all 16 output bytes, so no final call is made;
  // any other produced count counts as a library failure.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, rowKey, nullptr,
                                encipher ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), rowOut, &produced, rowIn, 16) != 1 || produced != 16)
    return false;
  Transpose(rowOut, out);
  return true;
}

bool ModelWorkingKey(const ModelKeyMaterial& material, uint8_t workingKey[16]) {
  return ModelCipherBlock(material.bytes, material.bytes, workingKey, true);
}

// Any other value, including model.h's kModelNoFile and kModelBadKey, gives "unknown status".
const char* ModelStatusText(int status) {
  switch (status) {
    case kModelOk: return "valid";
    case kModelEmptyFile: return "the file is empty";
    case kModelBadLength: return "the length is not a multiple of 16 bytes";
    case kModelBadChecksum: return "the body checksum does not match the header";
    case kModelCountTooLarge: return "the header announces more entries than the file holds";
    case kModelCipherFailed: return "the cipher library failed";
  }
  return "unknown status";
}

int DecodeModelTable(const uint8_t* data, size_t size, const ModelKeyMaterial& material,
                     std::vector<ModelEntry>* entries) {
  entries->clear();
  if (size == 0) return kModelEmptyFile;
  if (size % kModelBlockBytes != 0) return kModelBadLength;
  // Deciphering works on a copy, so the caller's image is left unchanged.
  std::vector<uint8_t> plain(data, data + size);
  uint8_t workingKey[16];
  if (!ModelWorkingKey(material, workingKey) ||
      !CipherBlocks(workingKey, plain.data(), plain.size(), false))
    return kModelCipherFailed;
  uint32_t count = Le32(plain.data());
  // Compared with header bytes 4..5 after deciphering. The count in bytes 0..3 is read first but
  // only checked once the sum matches.
  if (BodySum(plain.data(), plain.size()) != Le16(plain.data() + 4)) return kModelBadChecksum;
  // The count is not tied to the length by the format; entries past the end would be read out
  // of bounds, so such a file is damaged.
  if (count > (size - kModelHeaderBytes) / kModelEntryBytes) return kModelCountTooLarge;
  // Example: a 144-byte file holds at most (144 - 16) / 64 = 2 entries, so a count of 3 was
  // rejected above.
  entries->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Entry offsets: apid at 0, hwid at 4, bytes 6..11 skipped, port count at 12, name at 16..63.
    const uint8_t* e = plain.data() + kModelHeaderBytes + size_t(i) * kModelEntryBytes;
    ModelEntry entry;
    entry.apid = Le32(e);
    entry.hwid = Le16(e + 4);
    entry.portCount = Le32(e + 12);
    const char* name = reinterpret_cast<const char*>(e + 16);
    // strnlen stops at 48, so a name that fills its field without a NUL is taken whole.
    entry.name.assign(name, strnlen(name, kModelNameBytes));
    entries->push_back(std::move(entry));
  }
  return kModelOk;
}

int EncodeModelTable(const std::vector<ModelEntry>& entries, const ModelKeyMaterial& material,
                     std::vector<uint8_t>* image) {
  // The image is zero-filled, so unused bytes and the rest of each name field are zero. Its length
  // of 16 + 64n is always a multiple of 16, with no trailing fill.
  image->assign(kModelHeaderBytes + entries.size() * kModelEntryBytes, 0);
  uint8_t* out = image->data();
  PutLe32(out, uint32_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = out + kModelHeaderBytes + i * kModelEntryBytes;
    PutLe32(e, entries[i].apid);
    PutLe16(e + 4, entries[i].hwid);
    PutLe32(e + 12, entries[i].portCount);
    // A name of exactly 48 bytes leaves no NUL, which the decoder accepts.
    std::memcpy(e + 16, entries[i].name.data(), std::min(entries[i].name.size(), kModelNameBytes));
  }
  // The sum is taken over the plain bytes before enciphering, the same bytes DecodeModelTable
  // checks after deciphering.
  PutLe16(out + 4, BodySum(out, image->size()));
  uint8_t workingKey[16];
  if (!ModelWorkingKey(material, workingKey) ||
      !CipherBlocks(workingKey, image->data(), image->size(), true)) {
    // On failure no partly enciphered image is returned.
    image->clear();
    return kModelCipherFailed;
  }
  return kModelOk;
}

}  // namespace aer::disc
