// The version query: which Windows this system root emulates, from [System] Version= of
// platform.ini (95, 98, ME, 4.0, 5.0, 5.1, 5.2, 6.0, 6.1). A root without the file or the entry
// emulates 6.1. Every call reads the file, so all processes of a root agree.
#pragma once

#include <string>

#include "platform/base/wintypes.h"

#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);

// Fills `info`, whose dwOSVersionInfoSize must be sizeof(OSVERSIONINFOA). FALSE when it is not,
// or when platform.ini names a version not listed above (the reason goes to stderr).
BOOL GetVersionExA(OSVERSIONINFOA* info);

namespace aer {

inline constexpr const char* kDefaultWindowsVersion = "6.1";

// The version record of a name of the list above (case-insensitive); false for other names.
bool WindowsVersionFromName(const std::string& name, OSVERSIONINFOA* info);
// The names of the list above, comma-separated, for messages.
const char* WindowsVersionNames();

}  // namespace aer
