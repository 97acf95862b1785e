// The Reverse Pipelink device greeting: the first 16 bytes of every connection a device opens
// towards the host, one AES-128 block under the device key. A pure unit (bytes in, result out)
// that needs only the cipher library, so that a fuzz target can link it alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aer::svc {

inline constexpr size_t kGreetingSize = 16;
inline constexpr size_t kDeviceKeySize = 16;
inline constexpr size_t kMacSize = 6;

struct DeviceGreeting {
  int portIndex = -1;  // the device's serial port index, read as a signed byte
  uint8_t macA[kMacSize] = {};
  uint8_t macB[kMacSize] = {};
};

// Deciphers one block with the devices' state layout: the block and the key are laid into the
// AES state row by row (byte 4r + c at row r, column c), which is standard AES-128 on the
// transposed block and key, read back transposed. False when the cipher library fails.
bool DecipherGreetingBlock(const uint8_t key[kDeviceKeySize], const uint8_t block[kGreetingSize],
                           uint8_t plain[kGreetingSize]);

// A greeting of exactly kGreetingSize bytes, deciphered and checked: false when the size is
// wrong, the cipher fails, or both MAC addresses are FF:FF:FF:FF:FF:FF.
bool ParseGreeting(const uint8_t* bytes, size_t size, const uint8_t key[kDeviceKeySize],
                   DeviceGreeting* greeting);

// Whether a MAC address is FF:FF:FF:FF:FF:FF (a field the device leaves unused).
bool MacIsUnset(const uint8_t mac[kMacSize]);

}  // namespace aer::svc
