/*
 * Serves GetVersionExA from the platform ini file, which is read again on every call. The [System]
 * Version value, or kDefaultWindowsVersion, is trimmed of spaces and tabs. It is then matched
 * against the names in kVersions with IniNamesEqual, and the matching row fills the
 * OSVERSIONINFOA. An unknown name fails the call and names the accepted values.
 */
#include "platform/version/version.h"

#include <cstdio>
#include <cstring>

#include "platform/inifile/inifile.h"
#include "platform/sysroot/sysroot.h"

namespace {

struct VersionRow {
  const char* name;
  DWORD major;
  DWORD minor;
  DWORD build;
  DWORD platform;
};

// Build numbers of the first release of each version.
const VersionRow kVersions[] = {
    {"95", 4, 0, 950, VER_PLATFORM_WIN32_WINDOWS},   {"98", 4, 10, 1998, VER_PLATFORM_WIN32_WINDOWS},
    {"ME", 4, 90, 3000, VER_PLATFORM_WIN32_WINDOWS}, {"4.0", 4, 0, 1381, VER_PLATFORM_WIN32_NT},
    {"5.0", 5, 0, 2195, VER_PLATFORM_WIN32_NT},      {"5.1", 5, 1, 2600, VER_PLATFORM_WIN32_NT},
    {"5.2", 5, 2, 3790, VER_PLATFORM_WIN32_NT},      {"6.0", 6, 0, 6000, VER_PLATFORM_WIN32_NT},
    {"6.1", 6, 1, 7600, VER_PLATFORM_WIN32_NT},
};

}  // namespace

namespace aer {

bool WindowsVersionFromName(const std::string& name, OSVERSIONINFOA* info) {
  for (const VersionRow& row : kVersions) {
    if (!IniNamesEqual(name, row.name)) continue;
    // For "98" the build number becomes (4<<24)|(10<<16)|1998 = 0x040A07CE, while NT rows such as
    // "5.1" keep the bare 2600.
    info->dwMajorVersion = row.major;
    info->dwMinorVersion = row.minor;
    // The Windows 95 family puts major and minor version in the high word of the build number.
    info->dwBuildNumber = row.platform == VER_PLATFORM_WIN32_WINDOWS
                              ? (row.major << 24) | (row.minor << 16) | row.build
                              : row.build;
    info->dwPlatformId = row.platform;
    // No service-pack string is reported for any version.
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    return true;
  }
  return false;
}

const char* WindowsVersionNames() { return "95, 98, ME, 4.0, 5.0, 5.1, 5.2, 6.0, 6.1"; }

}  // namespace aer

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  // Only the exact OSVERSIONINFOA size is accepted, so a larger extended structure is refused.
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) return FALSE;
  aer::IniFile ini;
  std::string path = aer::PlatformIniPath();
  if (!ini.LoadFromFile(path)) {
    std::fprintf(stderr, "version: cannot read %s\n", path.c_str());
    return FALSE;
  }
  std::string name = ini.ReadString("System", "Version", aer::kDefaultWindowsVersion);
  // An all-blank value leaves begin at npos, and the empty name then matches no row.
  size_t begin = name.find_first_not_of(" \t"), end = name.find_last_not_of(" \t");
  name = begin == std::string::npos ? "" : name.substr(begin, end - begin + 1);
  if (!aer::WindowsVersionFromName(name, info)) {
    std::fprintf(stderr, "version: %s: [System] Version=%s is not one of %s\n", path.c_str(), name.c_str(),
                 aer::WindowsVersionNames());
    return FALSE;
  }
  return TRUE;
}
