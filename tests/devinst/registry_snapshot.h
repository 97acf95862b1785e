// The whole registry of a test root as text (every key, value, type and byte), so that a test can
// show that a refused call changed nothing.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace aer::test {

inline void SnapshotKey(HKEY key, const std::string& path, std::string* out) {
  *out += "[" + path + "]\n";
  for (DWORD i = 0;; ++i) {
    char name[AER_MAX_KEY_NAME + 1];
    DWORD chars = sizeof name, type = 0, size = 0;
    if (RegEnumValueA(key, i, name, &chars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    std::vector<BYTE> data(size + 1);
    chars = sizeof name;
    RegEnumValueA(key, i, name, &chars, nullptr, &type, data.data(), &size);
    *out += std::string(name, chars) + " " + std::to_string(type) + " ";
    for (DWORD b = 0; b < size; ++b) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", data[b]);
      *out += hex;
    }
    *out += "\n";
  }
  for (DWORD i = 0;; ++i) {
    char name[AER_MAX_KEY_NAME + 1];
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY child;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    SnapshotKey(child, path + "\\" + std::string(name, chars), out);
    RegCloseKey(child);
  }
}

inline std::string RegistrySnapshot() {
  std::string out;
  SnapshotKey(HKEY_LOCAL_MACHINE, "HKLM", &out);
  return out;
}

}  // namespace aer::test
