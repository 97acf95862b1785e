// ServiceSettings: the local listen ports, the Reverse Pipelink ports and the Auto IP report port,
// kept in the driver's parameters key; and OsClass, which decides whether they are read at all.
#include "platform/registry/registry.h"
#include "platform/version/version.h"
#include "service/service.h"

namespace aer::svc {

bool ReadDword(HKEY key, const char* name, uint32_t* value) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof data)
    return false;
  *value = data;
  return true;
}

namespace {

constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\aerdrv\\Parameters";
constexpr const char* kSearchKey = "SOFTWARE\\TAVO\\AerloSearch";
constexpr uint32_t kDefaultAutoIpReportPort = 63100;

// A REG_DWORD value, or `fallback` when it is missing or of another type or size.
uint32_t DwordOr(HKEY key, const char* name, uint32_t fallback) {
  uint32_t value = 0;
  return ReadDword(key, name, &value) ? value : fallback;
}

void WriteDword(HKEY key, const char* name, uint32_t value) {
  DWORD data = value;
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

}  // namespace

uint32_t DetermineOsClass() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  uint32_t osClass = 3;
  if (!GetVersionExA(&version)) return osClass;
  if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return 2;
  if (version.dwMajorVersion == 4) return 3;
  if (version.dwMajorVersion == 5) {
    if (version.dwMinorVersion == 0) osClass = 4;
    else if (version.dwMinorVersion == 1) osClass = 6;
    else if (version.dwMinorVersion == 2) osClass = 5;
  } else if (version.dwMajorVersion == 6) {
    osClass = 7;
  }
  return osClass;
}

bool SettingsInRegistry(uint32_t osClass) { return osClass >= 4 && osClass <= 7; }

void ReadSettings(ServiceSettings* settings) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return;
  const ServiceSettings defaults;
  settings->redundantPort = DwordOr(key, "RedundantPort", defaults.redundantPort);
  settings->securePort = DwordOr(key, "SecureTCPPort", defaults.securePort);
  settings->rawPort = DwordOr(key, "RawPort", defaults.rawPort);
  settings->reverseDataPort = DwordOr(key, "ReversePipelinkData", defaults.reverseDataPort);
  settings->reverseCommandPort =
      DwordOr(key, "ReversePipelinkCommand", defaults.reverseCommandPort);
  RegCloseKey(key);
  settings->autoIpReportPort = ReadAutoIpReportPort();
}

uint32_t ReadAutoIpReportPort() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSearchKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return kDefaultAutoIpReportPort;
  uint32_t port = DwordOr(key, "AutoIpReport", kDefaultAutoIpReportPort);
  RegCloseKey(key);
  return port;
}

void WriteListenerPorts(const ServiceSettings& settings, uint32_t redundant, uint32_t secure,
                        uint32_t raw) {
  if (redundant == settings.redundantPort && secure == settings.securePort &&
      raw == settings.rawPort)
    return;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return;
  if (redundant != settings.redundantPort) WriteDword(key, "RedundantPort", redundant);
  if (secure != settings.securePort) WriteDword(key, "SecureTCPPort", secure);
  if (raw != settings.rawPort) WriteDword(key, "RawPort", raw);
  RegCloseKey(key);
}

}  // namespace aer::svc
