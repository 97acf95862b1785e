// The temporary system root a registry fuzz target works in, made once for the whole run and
// removed at exit. Memory-backed when there is one: each run writes and reads the database many
// times.
//
// The fuzzer is the database's only user, so its connection takes the file's lock once and keeps
// it (exclusive locking mode, set as the connection opens, before the registry turns on its
// write-ahead log). Every transaction otherwise takes and drops the shared-memory and file locks
// that guard against other processes, a handful of system calls each, and those were most of a
// run's time. What the registry stores and reads is the same.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/registry/registry.h"

inline int FuzzExclusiveLocking(sqlite3* db, const char**, const sqlite3_api_routines*) {
  return sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
}

inline void UseFuzzRoot() {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm"
                                                          : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/aerlo-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  if (sqlite3_auto_extension(reinterpret_cast<void (*)()>(FuzzExclusiveLocking)) != SQLITE_OK) abort();
  static std::string root = pattern;
  setenv("AERLO_ROOT", root.c_str(), 1);
  aer::RegistryUseRoot(root);
  atexit([] { std::error_code ignored; std::filesystem::remove_all(root, ignored); });
}
