// `make package`: the Debian package's control data, contents and maintainer scripts. Building it
// (cpack with stripping) takes some 10 to 20 seconds on a loaded two-core machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/install/staged_install.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using aer::test::ProgramResult;
using aer::test::Shell;

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "aerlo-package-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    ASSERT_NE(made, nullptr);
    dir_ = made;
    ProgramResult cpack =
        Shell("cpack -G DEB --config '" + aer::test::BuildDir() + "/CPackConfig.cmake' -B '" + dir_ + "/out'");
    ASSERT_EQ(cpack.exit_code, 0) << cpack.out << cpack.err;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_ + "/out"))
      if (entry.path().extension() == ".deb") deb_ = entry.path().string();
    ASSERT_FALSE(deb_.empty()) << cpack.out;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  std::string dir_, deb_;
};

// The value of a control field.
std::string Field(const std::string& info, const std::string& name) {
  size_t at = info.find("\n " + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return info.substr(at, info.find('\n', at) - at);
}

TEST_F(Package, DependsOnWhatItLinksAndShipsTheSystemUnderUsr) {
  ProgramResult info = aer::test::RunProgram({"/usr/bin/dpkg-deb", "--info", deb_});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(Field(info.out, "Package"), "aerlo");
  std::string depends = Field(info.out, "Depends");
  // The libraries the programs link (the registry is SQLite), and groupadd for postinst.
  for (const char* library : {"libc6", "libstdc++6", "libsqlite3-0", "passwd"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " missing in: " << depends;
  for (const char* script : {" postinst", " prerm", " postrm"})
    EXPECT_NE(info.out.find(script), std::string::npos) << script;

  ProgramResult contents = aer::test::RunProgram({"/usr/bin/dpkg-deb", "--contents", deb_});
  ASSERT_EQ(contents.exit_code, 0) << contents.err;
  for (const char* file :
       {"./usr/bin/aersys", "./usr/bin/aerreg", "./usr/bin/aersc", "./usr/bin/aermode", "./usr/bin/aerlosim",
        "./usr/lib/aerlo/aerdrv.sys", "./usr/lib/aerlo/aerdrvsvc", "./usr/lib/aerlo/libaer_kernel.so",
        "./usr/lib/systemd/system/aersys.service", "./usr/share/man/man8/aersys.8", "./usr/share/man/man1/aermode.1"})
    EXPECT_NE(contents.out.find(std::string(file) + "\n"), std::string::npos) << file;
  // Files belong to root; the root of the system is made by postinst, never shipped.
  EXPECT_EQ(contents.out.find("./var/"), std::string::npos);
  EXPECT_EQ(contents.out.find("./usr/local/"), std::string::npos);
  EXPECT_EQ(contents.out.find("ktest.sys"), std::string::npos);
  std::istringstream lines(contents.out);
  std::string line;
  while (std::getline(lines, line)) EXPECT_NE(line.find(" root/root "), std::string::npos) << line;

  // The maintainer scripts are those of the tree (tested below), executable.
  ASSERT_EQ(Shell("dpkg-deb -e '" + deb_ + "' '" + dir_ + "/control'").exit_code, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    std::string shipped = dir_ + "/control/" + script;
    EXPECT_EQ(aer::test::ReadWholeFile(shipped),
              aer::test::ReadWholeFile(std::string(AER_SOURCE_DIR) + "/packaging/deb/" + script));
    EXPECT_EQ(access(shipped.c_str(), X_OK), 0) << script;
  }

  // The unit names the program where the package puts it.
  ASSERT_EQ(Shell("dpkg-deb -x '" + deb_ + "' '" + dir_ + "/tree'").exit_code, 0);
  std::string unit = aer::test::ReadWholeFile(dir_ + "/tree/usr/lib/systemd/system/aersys.service");
  EXPECT_NE(unit.find("ExecStart=/usr/bin/aersys run\n"), std::string::npos) << unit;
}

// The maintainer scripts (the package ships them unchanged, see above), run with recording
// stand-ins for every command they call (the PATH holds nothing else), so nothing on this machine
// changes.
class MaintainerScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "aerlo-scripts-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    ASSERT_NE(made, nullptr);
    dir_ = made;
    fs::create_directories(dir_ + "/fake");
    log_ = dir_ + "/calls";
    for (const char* command : {"aersys", "groupadd", "systemctl", "rm"}) Fake(command, 0);
  }

  // A stand-in that logs "name args [AERLO_ROOT=...]" and exits with `status`.
  void Fake(const std::string& name, int status) {
    std::string path = dir_ + "/fake/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*${AERLO_ROOT:+ AERLO_ROOT=$AERLO_ROOT}\" >> '"
                        << log_ << "'\nexit " << status << "\n";
    chmod(path.c_str(), 0755);
  }

  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // Runs a maintainer script; returns its exit status, the calls in calls().
  int Run(const std::string& script, const std::string& arguments) {
    std::ofstream(log_, std::ios::trunc).close();
    return Shell("PATH='" + dir_ + "/fake' /bin/sh '" + std::string(AER_SOURCE_DIR) + "/packaging/deb/" + script +
                 "' " + arguments)
        .exit_code;
  }
  std::string calls() const { return aer::test::ReadWholeFile(log_); }

  std::string dir_, log_;
};

TEST_F(MaintainerScripts, FirstInstallMakesTheGroupAndTheRootUpgradeKeepsBoth) {
  // A first install: no group yet.
  Fake("getent", 2);
  EXPECT_EQ(Run("postinst", "configure"), 0);
  EXPECT_NE(calls().find("groupadd --system aerlo\n"), std::string::npos) << calls();
  EXPECT_NE(calls().find("aersys install AERLO_ROOT=/var/lib/aerlo\n"), std::string::npos) << calls();

  // An upgrade: the group is there; the root's copies are refreshed by `aersys install`, which
  // keeps the registry's configuration; nothing is removed.
  Fake("getent", 0);
  EXPECT_EQ(Run("postinst", "configure 0.0.9"), 0);
  EXPECT_EQ(calls().find("groupadd"), std::string::npos) << calls();
  EXPECT_NE(calls().find("aersys install AERLO_ROOT=/var/lib/aerlo\n"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("rm "), std::string::npos) << calls();

  // A failing `aersys install` fails the configuration instead of leaving a broken root unseen.
  Fake("aersys", 1);
  EXPECT_NE(Run("postinst", "configure"), 0);
}

TEST_F(MaintainerScripts, RemoveLeavesTheRootAndPurgeRemovesIt) {
  EXPECT_EQ(Run("prerm", "upgrade 0.2.0"), 0);
  EXPECT_EQ(calls().find("stop"), std::string::npos) << "an upgrade restarts later: " << calls();
  EXPECT_EQ(Run("prerm", "remove"), 0);
  EXPECT_NE(calls().find("stop"), std::string::npos) << calls();

  EXPECT_EQ(Run("postrm", "upgrade 0.2.0"), 0);
  EXPECT_EQ(calls().find("rm "), std::string::npos) << calls();
  EXPECT_EQ(Run("postrm", "remove"), 0);
  EXPECT_EQ(calls().find("rm "), std::string::npos) << calls();
  EXPECT_EQ(Run("postrm", "purge"), 0);
  EXPECT_NE(calls().find("rm -rf /var/lib/aerlo\n"), std::string::npos) << calls();
}

}  // namespace
