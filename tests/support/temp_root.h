// A fresh system root in a temporary directory for one test: AERLO_ROOT points at it and the
// registry of this process uses it until the fixture ends; the directory is removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/registry/registry.h"

namespace aer::test {

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "aerlo-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
    setenv("AERLO_ROOT", path_.c_str(), 1);
    aer::RegistryUseRoot(path_);
  }
  ~TempRoot() {
    aer::RegistryUseRoot("");
    unsetenv("AERLO_ROOT");
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

}  // namespace aer::test
