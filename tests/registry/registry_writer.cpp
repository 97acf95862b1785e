// Second process of the concurrency test: writes COUNT DWORD values named PREFIX<n> into
// HKLM\Concurrent of the root in AERLO_ROOT, one call each, and fails on the first error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: registry_writer PREFIX COUNT\n");
    return 2;
  }
  std::string prefix = argv[1];
  int count = std::atoi(argv[2]);
  HKEY key;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Concurrent", 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "registry_writer: create failed: %d\n", status);
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    DWORD value = static_cast<DWORD>(i);
    std::string name = prefix + std::to_string(i);
    status = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                            sizeof value);
    if (status != ERROR_SUCCESS) {
      std::fprintf(stderr, "registry_writer: write %s failed: %d\n", name.c_str(), status);
      return 1;
    }
  }
  RegCloseKey(key);
  return 0;
}
