/*
 * Tests the emulated GetVersionExA, which reports the version named by Version in the [System]
 * section of the root's platform.ini. Each known name gives a fixed major, minor and platform id,
 * and the 95, 98 and ME names also put major and minor into the build number's high word. With no
 * file the call reports 6.1, and an unknown name makes it fail.
 */
#include "platform/version/version.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/sysroot/sysroot.h"
#include "tests/support/temp_root.h"

namespace {

TEST(Version, EveryVersionNameGivesItsRecord) {
  aer::test::TempRoot root;
  struct Case {
    const char* name;
    DWORD major, minor, platform;
  };
  const Case cases[] = {
      {"95", 4, 0, VER_PLATFORM_WIN32_WINDOWS},  {"98", 4, 10, VER_PLATFORM_WIN32_WINDOWS},
      {"ME", 4, 90, VER_PLATFORM_WIN32_WINDOWS}, {"4.0", 4, 0, VER_PLATFORM_WIN32_NT},
      {"5.0", 5, 0, VER_PLATFORM_WIN32_NT},      {"5.1", 5, 1, VER_PLATFORM_WIN32_NT},
      {"5.2", 5, 2, VER_PLATFORM_WIN32_NT},      {"6.0", 6, 0, VER_PLATFORM_WIN32_NT},
      {"6.1", 6, 1, VER_PLATFORM_WIN32_NT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncates and rewrites the file for each case; the temporary stream is closed at the end of
    // the statement, before the call reads it.
    std::ofstream(aer::PlatformIniPath(), std::ios::trunc) << "[System]\nVersion=" << c.name << "\n";
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwMajorVersion, c.major);
    EXPECT_EQ(info.dwMinorVersion, c.minor);
    EXPECT_EQ(info.dwPlatformId, c.platform);
    if (c.platform == VER_PLATFORM_WIN32_WINDOWS) {
      // For "98" this gives (4 << 8) | 10 = 0x040A in the upper 16 bits.
      EXPECT_EQ(info.dwBuildNumber >> 16, (c.major << 8) | c.minor);
    }
  }
}

TEST(Version, DefaultsAndBadInput) {
  aer::test::TempRoot root;
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info)) << "a root without platform.ini emulates 6.1";
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);

  std::ofstream(aer::PlatformIniPath(), std::ios::trunc) << "[System]\nVersion=10.0\n";
  EXPECT_FALSE(GetVersionExA(&info));
  info.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExA(&info));
}

}  // namespace
