// ApplyReport: every Pipelink port of the reporting device follows its new address, in the
// registry and in the running port table. Runs in the Auto IP report thread.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "platform/registry/registry.h"
#include "service/service.h"

namespace aer::svc {

namespace {

constexpr const char* kPortsKey = "System\\CurrentControlSet\\Enum\\Root\\PORTS";
constexpr const char* kHardwareIdMark = "AERDRVPort";
constexpr DWORD kNameChars = 260;
constexpr DWORD kHardwareIdBytes = 260;
constexpr DWORD kMacBytes = 13;
constexpr size_t kAddressBytes = sizeof RelayPortConfig::ipAddress1;

// A text of at most `size` bytes into a buffer of size + 1 zero-filled bytes; false when it is
// missing, longer or not a REG_SZ.
bool ReadText(HKEY key, const char* name, char* buffer, DWORD size) {
  memset(buffer, 0, size + 1);
  DWORD type = 0;
  DWORD length = size;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &length) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    memset(buffer, 0, size + 1);
    return false;
  }
  return true;
}

void AddressText(uint32_t address, char (&text)[16]) {
  snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
           (address >> 8) & 0xFF, address & 0xFF);
}

// Writes a text as the manager does: its characters without a terminating NUL.
void WriteText(HKEY key, const char* name, const char* text) {
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                 static_cast<DWORD>(strlen(text)));
}

// The live record of a COM number, when it is in use. The address fields are written under the
// port's flagLock, which ConnectDevice and the rescan take to read them.
RelayPort* LivePort(Service& service, uint32_t comNumber) {
  int index = FindPort(service, comNumber);
  return index < 0 ? nullptr : &service.ports[index];
}

void CopyAddressText(char (&field)[kAddressBytes], const char* text) {
  memset(field, 0, sizeof field);
  memcpy(field, text, strnlen(text, sizeof field - 1));
}

// One port's Device Parameters key; the report's MAC text is 12 lower-case digits.
void ApplyToPort(Service& service, HKEY parameters, const AutoIpReport& report,
                 const char* macText) {
  uint32_t reverse = 0;
  if (ReadDword(parameters, "IsReverseCOM", &reverse) && reverse != 0) return;
  char mac[kMacBytes + 1];
  if (!ReadText(parameters, "MacAddress", mac, kMacBytes) || strcasecmp(mac, macText) != 0) return;
  uint32_t comNumber = 0;
  uint32_t addrMode = 0;
  if (!ReadDword(parameters, "COMNO", &comNumber) ||
      !ReadDword(parameters, "EnableRedundant", &addrMode))
    return;

  if (report.address1 != 0 && addrMode == 1) {
    char text[16];
    AddressText(report.address1, text);
    uint32_t stored = 0;
    if (!ReadDword(parameters, "IPAddress", &stored)) return;
    if (stored != report.address1) {
      DWORD data = report.address1;
      RegSetValueExA(parameters, "IPAddress", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                     sizeof data);
      if (RelayPort* port = LivePort(service, comNumber)) {
        std::lock_guard<std::mutex> guard(port->flagLock);
        port->config.ipAddress = report.address1;
      }
    }
    char storedText[kAddressBytes + 1];
    ReadText(parameters, "IPAddress1", storedText, kAddressBytes);
    if (strcmp(storedText, text) != 0) {
      WriteText(parameters, "IPAddress1", text);
      if (RelayPort* port = LivePort(service, comNumber)) {
        std::lock_guard<std::mutex> guard(port->flagLock);
        CopyAddressText(port->config.ipAddress1, text);
      }
    }
  }
  if (report.address2 != 0 && addrMode == 2) {
    char text[16];
    AddressText(report.address2, text);
    char storedText[kAddressBytes + 1];
    ReadText(parameters, "IPAddress2", storedText, kAddressBytes);
    if (strcmp(storedText, text) != 0) {
      WriteText(parameters, "IPAddress2", text);
      if (RelayPort* port = LivePort(service, comNumber)) {
        std::lock_guard<std::mutex> guard(port->flagLock);
        CopyAddressText(port->config.ipAddress2, text);
      }
    }
  }
}

}  // namespace

void ApplyReport(Service& service, const AutoIpReport& report) {
  if (!report.hasMac) return;
  char macText[13];
  snprintf(macText, sizeof macText, "%02x%02x%02x%02x%02x%02x", report.mac[0], report.mac[1],
           report.mac[2], report.mac[3], report.mac[4], report.mac[5]);
  HKEY ports;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortsKey, 0, KEY_READ, &ports) != ERROR_SUCCESS) return;
  for (DWORD index = 0;; ++index) {
    char name[kNameChars + 1] = {};
    DWORD nameChars = sizeof name;
    if (RegEnumKeyExA(ports, index, name, &nameChars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    HKEY instance;
    if (RegOpenKeyExA(ports, name, 0, KEY_READ, &instance) != ERROR_SUCCESS) continue;
    char hardwareId[kHardwareIdBytes + 1];
    DWORD size = kHardwareIdBytes;
    memset(hardwareId, 0, sizeof hardwareId);
    bool ours = RegQueryValueExA(instance, "HardwareID", nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(hardwareId), &size) == ERROR_SUCCESS &&
                strncmp(hardwareId, kHardwareIdMark, strlen(kHardwareIdMark)) == 0;
    HKEY parameters;
    if (ours && RegOpenKeyExA(instance, "Device Parameters", 0, KEY_READ | KEY_WRITE,
                              &parameters) == ERROR_SUCCESS) {
      ApplyToPort(service, parameters, report, macText);
      RegCloseKey(parameters);
    }
    RegCloseKey(instance);
  }
  RegCloseKey(ports);
}

}  // namespace aer::svc
