// libFuzzer target of ParseGreeting: the first 16 input bytes are the device key, the rest is
// what a device sent first. Only a whole greeting is accepted, and the same bytes always give the
// same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/greeting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < aer::svc::kDeviceKeySize) return 0;
  uint8_t key[aer::svc::kDeviceKeySize];
  std::memcpy(key, data, sizeof key);
  // A heap copy of exactly what was received, so that a read past its end is caught.
  std::vector<uint8_t> bytes(data + sizeof key, data + size);
  aer::svc::DeviceGreeting first, second;
  bool taken = aer::svc::ParseGreeting(bytes.data(), bytes.size(), key, &first);
  if (taken != aer::svc::ParseGreeting(bytes.data(), bytes.size(), key, &second)) abort();
  if (!taken) return 0;
  if (bytes.size() != aer::svc::kGreetingSize) abort();
  if (first.portIndex < -128 || first.portIndex > 127 || first.portIndex != second.portIndex) abort();
  if (std::memcmp(first.macA, second.macA, sizeof first.macA) != 0 ||
      std::memcmp(first.macB, second.macB, sizeof first.macB) != 0)
    abort();
  return 0;
}
