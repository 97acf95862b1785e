// The device greeting's cipher and layout. The devices lay the AES state out row by row instead
// of column by column; transposing block and key around a standard AES-128 decryption gives the
// same result, so the library's cipher is used as it is.
#include "service/greeting.h"

#include <string.h>

#include <openssl/evp.h>

namespace aer::svc {

namespace {

// Swaps rows and columns of a 4 x 4 byte matrix stored row by row.
void Transpose(const uint8_t in[16], uint8_t out[16]) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[4 * c + r] = in[4 * r + c];
}

}  // namespace

bool DecipherGreetingBlock(const uint8_t key[kDeviceKeySize], const uint8_t block[kGreetingSize],
                           uint8_t plain[kGreetingSize]) {
  uint8_t columnKey[kDeviceKeySize];
  uint8_t columnBlock[kGreetingSize];
  uint8_t columnPlain[kGreetingSize + 16];  // room for what the library may write
  Transpose(key, columnKey);
  Transpose(block, columnBlock);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return false;
  int written = 0;
  int finished = 0;
  bool ok = EVP_DecryptInit_ex(context, EVP_aes_128_ecb(), nullptr, columnKey, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
            EVP_DecryptUpdate(context, columnPlain, &written, columnBlock,
                              static_cast<int>(kGreetingSize)) == 1 &&
            EVP_DecryptFinal_ex(context, columnPlain + written, &finished) == 1 &&
            written + finished == static_cast<int>(kGreetingSize);
  EVP_CIPHER_CTX_free(context);
  if (ok) Transpose(columnPlain, plain);
  return ok;
}

bool MacIsUnset(const uint8_t mac[kMacSize]) {
  for (size_t i = 0; i < kMacSize; ++i)
    if (mac[i] != 0xFF) return false;
  return true;
}

bool ParseGreeting(const uint8_t* bytes, size_t size, const uint8_t key[kDeviceKeySize],
                   DeviceGreeting* greeting) {
  if (size != kGreetingSize) return false;
  uint8_t plain[kGreetingSize];
  if (!DecipherGreetingBlock(key, bytes, plain)) return false;
  DeviceGreeting parsed;
  parsed.portIndex = static_cast<int8_t>(plain[0]);
  memcpy(parsed.macA, plain + 1, kMacSize);
  memcpy(parsed.macB, plain + 1 + kMacSize, kMacSize);
  if (MacIsUnset(parsed.macA) && MacIsUnset(parsed.macB)) return false;
  *greeting = parsed;
  return true;
}

}  // namespace aer::svc
