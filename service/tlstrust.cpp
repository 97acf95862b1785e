// What a secure port requires of its device: the service-wide TlsCAFile and TlsLegacy in the
// driver's Parameters, the port's own TlsLegacy and its pinned certificate TlsPin in its Device
// Parameters. Read at every open, so that a changed or deleted value counts from the next one.
// Runs in the port's worker.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <openssl/evp.h>

#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "service/messages.h"
#include "service/service.h"

namespace aer::svc {

namespace {

constexpr const char* kParametersKey = "System\\CurrentControlSet\\Services\\aerdrv\\Parameters";
constexpr const char* kPortsKey = "System\\CurrentControlSet\\Enum\\Root\\PORTS";
constexpr const char* kHardwareIdMark = "AERDRVPort";
constexpr DWORD kNameChars = 260;
constexpr DWORD kHardwareIdBytes = 260;
constexpr size_t kPinChars = 64;  // SHA-256 in hexadecimal

// A REG_SZ text of at most `size` bytes into a buffer of size + 1 zero-filled bytes (texts may be
// stored without their terminating NUL); empty when missing, longer or of another type.
void ReadText(HKEY key, const char* name, char* buffer, DWORD size) {
  memset(buffer, 0, size + 1);
  DWORD type = 0;
  DWORD length = size;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &length) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    memset(buffer, 0, size + 1);
}

// The Device Parameters key of the port with this COM number; null when there is none.
HKEY OpenPortParameters(uint32_t comNumber, REGSAM access) {
  HKEY ports;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortsKey, 0, KEY_READ, &ports) != ERROR_SUCCESS)
    return nullptr;
  HKEY found = nullptr;
  for (DWORD index = 0; found == nullptr; ++index) {
    char name[kNameChars + 1] = {};
    DWORD nameChars = sizeof name;
    if (RegEnumKeyExA(ports, index, name, &nameChars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    HKEY instance;
    if (RegOpenKeyExA(ports, name, 0, KEY_READ, &instance) != ERROR_SUCCESS) continue;
    char hardwareId[kHardwareIdBytes + 1] = {};
    DWORD size = kHardwareIdBytes;
    bool ours = RegQueryValueExA(instance, "HardwareID", nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(hardwareId), &size) == ERROR_SUCCESS &&
                strncmp(hardwareId, kHardwareIdMark, strlen(kHardwareIdMark)) == 0;
    HKEY parameters;
    if (ours && RegOpenKeyExA(instance, "Device Parameters", 0, access, &parameters) ==
                    ERROR_SUCCESS) {
      uint32_t com = 0;
      if (ReadDword(parameters, "COMNO", &com) && com == comNumber) found = parameters;
      else RegCloseKey(parameters);
    }
    RegCloseKey(instance);
  }
  RegCloseKey(ports);
  return found;
}

void Fingerprint(const unsigned char* der, int derSize, char (&text)[kPinChars + 1]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(der, static_cast<size_t>(derSize), digest, &size, EVP_sha256(), nullptr);
  for (unsigned int i = 0; i < size && 2 * i < kPinChars; ++i)
    snprintf(text + 2 * i, 3, "%02x", digest[i]);
}

}  // namespace

void ReadTlsTrust(uint32_t comNumber, TlsTrust* trust) {
  *trust = TlsTrust{};
  uint32_t legacy = 0;
  HKEY parameters;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, &parameters) ==
      ERROR_SUCCESS) {
    ReadText(parameters, "TlsCAFile", trust->caFile, sizeof trust->caFile - 1);
    ReadDword(parameters, "TlsLegacy", &legacy);
    RegCloseKey(parameters);
  }
  // The port's own value overrides the service's.
  if (HKEY port = OpenPortParameters(comNumber, KEY_READ)) {
    ReadDword(port, "TlsLegacy", &legacy);
    RegCloseKey(port);
  }
  trust->legacy = legacy != 0;
}

bool CheckTlsPin(uint32_t comNumber, const unsigned char* der, int derSize) {
  char presented[kPinChars + 1] = {};
  Fingerprint(der, derSize, presented);
  HKEY port = OpenPortParameters(comNumber, KEY_READ | KEY_WRITE);
  // A port whose values went away while it opened is refused rather than trusted blindly.
  if (port == nullptr) return false;
  char pinned[kPinChars + 1];
  ReadText(port, "TlsPin", pinned, kPinChars);
  bool accepted = true;
  if (pinned[0] == '\0') {
    // First use: this certificate is the port's from now on. Written as the manager writes
    // texts, without a terminating NUL.
    RegSetValueExA(port, "TlsPin", 0, REG_SZ, reinterpret_cast<const BYTE*>(presented),
                   static_cast<DWORD>(kPinChars));
  } else if (strcasecmp(pinned, presented) != 0) {
    // A stored value that is no fingerprint at all refuses every certificate too.
    char comName[16];
    char detail[2 * kPinChars + 64];
    snprintf(comName, sizeof comName, "COM%u", comNumber);
    snprintf(detail, sizeof detail, "expected %s, presented %s", pinned, presented);
    EventLogReport(kEventSource, kServiceMessages, SVC_MSG_TLS_PIN_MISMATCH, comName, detail);
    accepted = false;
  }
  RegCloseKey(port);
  return accepted;
}

void LogTlsChainRefused(uint32_t comNumber, const char* reason) {
  char comName[16];
  snprintf(comName, sizeof comName, "COM%u", comNumber);
  EventLogReport(kEventSource, kServiceMessages, SVC_MSG_TLS_CHAIN_REFUSED, comName, reason);
}

}  // namespace aer::svc
