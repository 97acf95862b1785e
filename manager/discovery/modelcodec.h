// The device model table file AerloID.dat, as bytes: its block cipher, the working key, and the
// decoder and encoder of the deciphered layout. Pure: no files, no registry, no process state, so
// that the manager, aerloid and the fuzz target share one reading of the format.
//
// Layout after deciphering: a 16-byte header (entry count u32 LE, 16-bit body sum LE, 10 unused
// bytes), then entries of 64 bytes (apid u32 LE, 0 = any; hwid u16 LE; 6 unused; port count u32
// LE; name, 48 bytes, NUL-terminated within the field or all 48 bytes), then whatever fills the
// file to its length, which is a multiple of 16. Every 16-byte block is enciphered on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace aer::disc {

inline constexpr size_t kModelBlockBytes = 16;
inline constexpr size_t kModelHeaderBytes = 16;
inline constexpr size_t kModelEntryBytes = 64;
inline constexpr size_t kModelNameBytes = 48;

struct ModelEntry {
  uint32_t apid = 0;       // 0 matches any apid
  uint16_t hwid = 0;
  uint32_t portCount = 0;
  std::string name;        // at most 48 bytes, no NUL
};

// The table's key material: 16 bytes. The built-in default is also what the shipped table is
// made with; the setting ModelKey replaces it (model.h).
struct ModelKeyMaterial {
  uint8_t bytes[16];
};
ModelKeyMaterial DefaultModelKey();

// One 16-byte block through AES-128 with bytes laid into the state row by row (the block and the
// key transposed as 4x4 matrices around standard AES). False only when the cipher library fails.
bool ModelCipherBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16], bool encipher);
// The working key: the key material enciphered with itself as the key.
bool ModelWorkingKey(const ModelKeyMaterial& material, uint8_t workingKey[16]);

enum ModelStatus {
  kModelOk = 0,
  kModelEmptyFile = -1,      // length 0
  kModelBadLength = -2,      // not a multiple of 16
  kModelBadChecksum = -3,    // the body's 16-bit sum differs from the header's
  kModelCountTooLarge = -4,  // more entries announced than the body holds
  kModelCipherFailed = -5,
};
const char* ModelStatusText(int status);

// Deciphers and checks a whole file image; on kModelOk `entries` holds the table in file order.
// `entries` is cleared on every path.
int DecodeModelTable(const uint8_t* data, size_t size, const ModelKeyMaterial& material,
                     std::vector<ModelEntry>* entries);
// The enciphered file image of `entries` (names longer than 48 bytes are cut to 48).
int EncodeModelTable(const std::vector<ModelEntry>& entries, const ModelKeyMaterial& material,
                     std::vector<uint8_t>* image);

}  // namespace aer::disc
