// The temporary system root a registry fuzz target works in, made once for the whole run and
// removed at exit. Memory-backed when there is one: each run writes and reads the database many
// times.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/registry/registry.h"

inline void UseFuzzRoot() {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm"
                                                          : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/aerlo-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  static std::string root = pattern;
  setenv("AERLO_ROOT", root.c_str(), 1);
  aer::RegistryUseRoot(root);
  atexit([] { std::error_code ignored; std::filesystem::remove_all(root, ignored); });
}
