// ServiceSettings: the local listen ports, the Reverse Pipelink ports and the Auto IP report port,
// kept in the driver's parameters key; and OsClass, which decides whether they are read at all.
#include <stdio.h>
#include <string.h>

#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/version/version.h"
#include "service/messages.h"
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

// The built-in key is only an identification shared with the devices' firmware, not a secret:
// anyone who reads this source knows it. A site that wants its own sets ReverseKey on the host
// and in its devices.
const uint8_t kDefaultReverseKey[kDeviceKeySize] = {'A', 'e', 'r', 'l', 'o', 'R', 'e', 'v',
                                                    'e', 'r', 's', 'e', 'P', 'i', 'p', 'e'};

void WriteReversePorts(uint32_t data, uint32_t command) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return;
  WriteDword(key, "ReversePipelinkData", data);
  WriteDword(key, "ReversePipelinkCommand", command);
  RegCloseKey(key);
}

bool ReadReverseKey(uint8_t key[kDeviceKeySize]) {
  HKEY parameters;
  LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, &parameters);
  BYTE value[64] = {};
  DWORD type = 0;
  DWORD size = sizeof value;
  LONG read = opened == ERROR_SUCCESS
                     ? RegQueryValueExA(parameters, "ReverseKey", nullptr, &type, value, &size)
                     : ERROR_FILE_NOT_FOUND;
  if (opened == ERROR_SUCCESS) RegCloseKey(parameters);
  if (read == ERROR_FILE_NOT_FOUND) {
    memcpy(key, kDefaultReverseKey, kDeviceKeySize);
    return true;
  }
  if (read == ERROR_SUCCESS && type == REG_BINARY && size == kDeviceKeySize) {
    memcpy(key, value, kDeviceKeySize);
    return true;
  }
  // A key that is there but wrong is not silently replaced by the built-in one: the devices were
  // given the other key, and greetings would be read under the wrong one.
  char length[16];
  const bool sized = read == ERROR_SUCCESS || read == ERROR_MORE_DATA;
  snprintf(length, sizeof length, "%lu", sized ? static_cast<unsigned long>(size) : 0ul);
  EventLogReport(kEventSource, kServiceMessages, SVC_MSG_REVERSE_KEY_INVALID, length, nullptr);
  return false;
}

}  // namespace aer::svc
