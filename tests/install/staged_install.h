// This build installed with DESTDIR into a temporary tree (prefix /usr), as `make install` and the
// package do it, and helpers to run what was installed.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace aer::test {

inline std::string BuildDir() { return std::filesystem::path(AER_BIN_DIR).parent_path().string(); }

// Runs a shell command line, output collected.
inline ProgramResult Shell(const std::string& command) { return RunProgram({"/bin/sh", "-c", command}); }

class StagedInstall {
 public:
  StagedInstall() {
    std::string pattern = (std::filesystem::temp_directory_path() / "aerlo-destdir-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) return;
    destdir_ = made;
    result_ = Shell("DESTDIR='" + destdir_ + "' cmake --install '" + BuildDir() + "' --prefix /usr");
  }
  ~StagedInstall() {
    std::error_code ignored;
    if (!destdir_.empty()) std::filesystem::remove_all(destdir_, ignored);
  }
  StagedInstall(const StagedInstall&) = delete;
  StagedInstall& operator=(const StagedInstall&) = delete;

  bool ok() const { return !destdir_.empty() && result_.exit_code == 0; }
  const ProgramResult& result() const { return result_; }
  const std::string& destdir() const { return destdir_; }
  // A path of the installation, e.g. Path("usr/bin/aersys").
  std::string Path(const std::string& relative) const { return destdir_ + "/" + relative; }

 private:
  std::string destdir_;
  ProgramResult result_;
};

}  // namespace aer::test
