// A Reverse Pipelink device's side of the greeting for the tests: standard AES-128 (OpenSSL) on
// the transposed key and block, transposed back, written apart from the service's decipher.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace aer::svc::test {

inline bool EncipherBlock(const uint8_t key[16], const uint8_t plain[16], uint8_t out[16]) {
  uint8_t k[16], p[16], c[32];
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col) {
      k[4 * col + r] = key[4 * r + col];
      p[4 * col + r] = plain[4 * r + col];
    }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, c, &n, p, 16) == 1 &&
            EVP_EncryptFinal_ex(ctx, c + n, &tail) == 1 && n + tail == 16;
  EVP_CIPHER_CTX_free(ctx);
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col) out[4 * r + col] = c[4 * col + r];
  return ok;
}

// The 16 greeting bytes of serial port `index` of the device with MAC A `mac` (MAC B unset).
inline std::string DeviceGreetingBytes(const uint8_t key[16], int index, const uint8_t mac[6]) {
  uint8_t plain[16];
  memset(plain, 0xFF, sizeof plain);
  plain[0] = static_cast<uint8_t>(index);
  memcpy(plain + 1, mac, 6);
  uint8_t block[16] = {};
  EncipherBlock(key, plain, block);
  return std::string(reinterpret_cast<char*>(block), sizeof block);
}

}  // namespace aer::svc::test
