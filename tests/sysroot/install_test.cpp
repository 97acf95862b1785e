/*
 * Tests InstallRoot against a fresh TempRoot in each case. A fake build holding a few images and
 * programs is installed: InstallRoot copies what it finds into the root's Windows and Program
 * directories, lists the files it copied and the files it missed, and writes the version and the
 * service keys into the registry that TempRoot selected. A second run keeps registry choices but
 * refreshes the files. Values are read back through the Win32-style registry calls, with helpers
 * that return fixed fallbacks instead of failing. Later cases cover an installed layout reached
 * through the root's `lib` link, and refusals of an unknown version or a relative root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"
#include "platform/version/version.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace {

// Returns the initial value when the key cannot be opened. The query's status is ignored, so a
// missing value shows up only as a mismatch in the test's comparison.
DWORD ReadDword(const std::string& path, const char* name) {
  HKEY key;
  DWORD value = 0xDEADBEEF, size = sizeof value;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
  RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return value;
}

std::string ReadText(const std::string& path, const char* name, DWORD* type) {
  HKEY key;
  // The size passed is one byte short of the zeroed buffer, so the last byte stays zero and the
  // result is always terminated. The function returns empty when the key cannot be opened, leaving
  // type as the caller set it.
  char text[512] = {};
  DWORD size = sizeof text - 1;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return text;
}

bool IsDir(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a directory also counts as one.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(InstallRoot, LaysOutDirectoriesVersionAndServiceKeys) {
  aer::test::TempRoot root;
  ASSERT_TRUE(root.ok());
  // Only aerdrv.sys and aerdrvsvc exist in this fake build, so every other expected file must
  // appear in result.missing.
  std::string libDir = root.path() + "/fake-build/lib", binDir = root.path() + "/fake-build/bin";
  ASSERT_EQ(system(("mkdir -p " + libDir + " " + binDir).c_str()), 0);
  std::ofstream(libDir + "/aerdrv.sys") << "driver image";
  std::ofstream(binDir + "/aerdrvsvc") << "#!/bin/sh\n";
  // Made executable so that the X_OK check after copying shows the mode carried over.
  chmod((binDir + "/aerdrvsvc").c_str(), 0755);

  aer::InstallOptions options;
  options.windows_version = "5.1";
  options.lib_dir = libDir;
  options.bin_dir = binDir;
  aer::InstallResult result;
  ASSERT_TRUE(aer::InstallRoot(root.path(), options, &result)) << result.error;

  for (const char* dir : {"Windows/inf", "Windows/System32/drivers", "Program", "run", "dev", "log"})
    EXPECT_TRUE(IsDir(root.path() + "/" + dir)) << dir;
  // Both lists hold paths relative to the root; comparing whole vectors makes their order part of
  // the test.
  EXPECT_EQ(result.copied, (std::vector<std::string>{"Windows/System32/drivers/aerdrv.sys", "Program/aerdrvsvc"}));
  EXPECT_EQ(result.missing,
            (std::vector<std::string>{"Windows/System32/drivers/aercom.sys", "Program/aerdrvmgr",
                                      "Program/vtpnpupg", "Program/aerdrv.inf",
                                      "Program/AerloID.dat", "Program/help/content.htm",
                                      "Program/help/aerdrvmgr_add_port.htm", "Program/help/aerdrvmgr_com_set.htm"}));
  EXPECT_EQ(aer::test::ReadWholeFile(aer::DriversDir() + "/aerdrv.sys"), "driver image");
  EXPECT_EQ(access((aer::ProgramDir() + "/aerdrvsvc").c_str(), X_OK), 0);

  // The "5.1" given as windows_version comes back through GetVersionExA as major 5 and minor 1.
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwMajorVersion, 5u);
  EXPECT_EQ(info.dwMinorVersion, 1u);

  std::string services = aer::kServicesKey;
  struct Service {
    const char* name;
    DWORD type, start;
    std::string image;
  };
  // aercom gets its key even though its image was missing, and every ImagePath points at the copy
  // under the root.
  const Service expected[] = {
      {"aerdrv", 1, 3, aer::DriversDir() + "/aerdrv.sys"},
      {"aercom", 1, 4, aer::DriversDir() + "/aercom.sys"},
      {"aerdrvsvc", 0x10, 2, aer::ProgramDir() + "/aerdrvsvc"},
  };
  for (const Service& s : expected) {
    SCOPED_TRACE(s.name);
    std::string key = services + "\\" + s.name;
    EXPECT_EQ(ReadDword(key, "Type"), s.type);
    EXPECT_EQ(ReadDword(key, "Start"), s.start);
    DWORD type = 0;
    EXPECT_EQ(ReadText(key, "ImagePath", &type), s.image);
    EXPECT_EQ(type, REG_EXPAND_SZ);
  }
  // Only the presence of aerdrv's Parameters subkey is checked.
  HKEY parameters;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (services + "\\aerdrv\\Parameters").c_str(), 0, KEY_READ, &parameters),
            ERROR_SUCCESS);
  RegCloseKey(parameters);
}

TEST(InstallRoot, SecondInstallKeepsChoicesAndUpdatesFiles) {
  aer::test::TempRoot root;
  ASSERT_TRUE(root.ok());
  std::string libDir = root.path() + "/lib";
  ASSERT_EQ(mkdir(libDir.c_str(), 0755), 0);
  std::ofstream(libDir + "/aercom.sys") << "v1";
  aer::InstallOptions options;
  options.windows_version = "4.0";
  options.lib_dir = libDir;
  // lib and bin are the same directory, holding only aercom.sys.
  options.bin_dir = libDir;
  aer::InstallResult result;
  ASSERT_TRUE(aer::InstallRoot(root.path(), options, &result)) << result.error;

  // Someone enables the legacy driver and a later build brings a new image.
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\aercom", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  DWORD start = 1;
  ASSERT_EQ(RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4), ERROR_SUCCESS);
  RegCloseKey(key);
  std::ofstream(libDir + "/aercom.sys", std::ios::trunc) << "v2";

  // The version is cleared for the second run; the ini still holds 4.0 afterwards, so an empty
  // version keeps the stored one.
  options.windows_version.clear();
  ASSERT_TRUE(aer::InstallRoot(root.path(), options, &result)) << result.error;
  // The Start value changed by hand survives reinstalling, while the image is overwritten with the
  // new content.
  EXPECT_EQ(ReadDword("System\\CurrentControlSet\\Services\\aercom", "Start"), 1u);
  EXPECT_EQ(aer::test::ReadWholeFile(aer::DriversDir() + "/aercom.sys"), "v2");
  EXPECT_EQ(aer::test::ReadWholeFile(aer::PlatformIniPath()), "[System]\nVersion=4.0\n");
}

// An installation keeps images, the service and the setup tools in <prefix>/lib/aerlo and the
// user's programs in <prefix>/bin; the root's `lib` link leads the copies to the libraries.
TEST(InstallRoot, FindsAnInstallationsFilesAndLinksItsLibraries) {
  aer::test::TempRoot root;
  ASSERT_TRUE(root.ok());
  std::string prefix = root.path() + "/prefix";
  std::string libDir = prefix + "/lib/aerlo", binDir = prefix + "/bin";
  ASSERT_EQ(system(("mkdir -p " + libDir + " " + binDir).c_str()), 0);
  std::ofstream(libDir + "/aerdrv.sys") << "installed image";
  std::ofstream(libDir + "/aerdrvsvc") << "installed service";
  std::ofstream(libDir + "/libaer_kernel.so") << "library";
  std::ofstream(binDir + "/aerdrvmgr") << "installed manager";
  std::ofstream(binDir + "/vtpnpupg") << "a setup tool is never taken from bin";

  // bin_dir is left unset, yet aerdrvmgr is still found under <prefix>/bin, while the vtpnpupg
  // placed there is ignored.
  aer::InstallOptions options;
  options.lib_dir = libDir;
  aer::InstallResult result;
  ASSERT_TRUE(aer::InstallRoot(root.path(), options, &result)) << result.error;
  EXPECT_EQ(result.copied, (std::vector<std::string>{"Windows/System32/drivers/aerdrv.sys", "Program/aerdrvsvc",
                                                     "Program/aerdrvmgr"}));
  EXPECT_EQ(aer::test::ReadWholeFile(aer::ProgramDir() + "/aerdrvsvc"), "installed service");
  EXPECT_EQ(aer::test::ReadWholeFile(aer::ProgramDir() + "/aerdrvmgr"), "installed manager");
  EXPECT_NE(access((aer::ProgramDir() + "/vtpnpupg").c_str(), F_OK), 0);
  // The copies' run paths ($ORIGIN/../lib from Program, $ORIGIN/../../../lib from the drivers)
  // meet at the link.
  EXPECT_EQ(aer::test::ReadWholeFile(aer::ProgramDir() + "/../lib/libaer_kernel.so"), "library");
  EXPECT_EQ(aer::test::ReadWholeFile(aer::DriversDir() + "/../../../lib/libaer_kernel.so"), "library");

  // Another installation takes the link over; something that is not a link stays.
  std::string otherLib = root.path() + "/other/lib/aerlo";
  ASSERT_EQ(system(("mkdir -p " + otherLib).c_str()), 0);
  std::ofstream(otherLib + "/libaer_kernel.so") << "other library";
  options.lib_dir = otherLib;
  ASSERT_TRUE(aer::InstallRoot(root.path(), options, &result)) << result.error;
  // Installing from another lib directory repoints the root's `lib` link to it.
  EXPECT_EQ(aer::test::ReadWholeFile(root.path() + "/lib/libaer_kernel.so"), "other library");
  // Replacing the link with a real directory makes the next install fail with "not a link" instead
  // of replacing the directory.
  ASSERT_EQ(unlink((root.path() + "/lib").c_str()), 0);
  ASSERT_EQ(mkdir((root.path() + "/lib").c_str(), 0755), 0);
  EXPECT_FALSE(aer::InstallRoot(root.path(), options, &result));
  EXPECT_NE(result.error.find("not a link"), std::string::npos) << result.error;
}

TEST(InstallRoot, RefusesUnknownVersionAndRelativeRoot) {
  aer::test::TempRoot root;
  aer::InstallOptions options;
  // The error quotes the unknown version, and nothing is laid out: the version is checked before
  // any directory is made.
  options.windows_version = "7";
  aer::InstallResult result;
  EXPECT_FALSE(aer::InstallRoot(root.path(), options, &result));
  EXPECT_NE(result.error.find("\"7\""), std::string::npos) << result.error;
  EXPECT_FALSE(IsDir(root.path() + "/Windows")) << "nothing laid out";
  options.windows_version.clear();
  // Runs with the version cleared, so only the relative path can cause this failure.
  EXPECT_FALSE(aer::InstallRoot("relative/root", options, &result));
}

}  // namespace
