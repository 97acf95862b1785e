// LoadRelayPorts: the configured ports, from the Ports-class devices of the device installer
// whose hardware id marks them as this system's ports.
#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/api/api.h"
#include "platform/devinst/setupapi.h"
#include "service/service.h"

namespace aer::svc {

namespace {

constexpr const char* kHardwareIdMark = "AERDRVPort";
constexpr size_t kAddressBytes = 64;

uint32_t ReadFlag(HKEY key, const char* name) {
  uint32_t value = 0;
  return ReadDword(key, name, &value) ? value : 0;
}

// A REG_SZ address text into a zero-filled buffer of 64 bytes; stored without its terminating
// NUL, so the buffer keeps one byte for it. Missing, too long or of another type: empty.
void ReadText(HKEY key, const char* name, char (&text)[kAddressBytes]) {
  char buffer[kAddressBytes] = {};
  DWORD type = 0;
  DWORD size = kAddressBytes - 1;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    buffer[0] = '\0';
  memcpy(text, buffer, kAddressBytes);
  text[kAddressBytes - 1] = '\0';
}

// Reads a port's values from its hardware key; false when a required value is missing.
bool ReadPortValues(HKEY key, RelayPortConfig* config) {
  config->isReverse = ReadFlag(key, "IsReverseCOM") != 0 ? 1 : 0;
  config->enableSecure = ReadFlag(key, "EnableSecure") != 0 ? 1 : 0;
  config->addrMode = ReadFlag(key, "EnableRedundant");
  if (!ReadDword(key, "IPAddress", &config->ipAddress)) return false;
  ReadText(key, "IPAddress1", config->ipAddress1);
  ReadText(key, "IPAddress2", config->ipAddress2);
  uint32_t cmdPort = 0;
  uint32_t dataPort = 0;
  if (!ReadDword(key, "COMNO", &config->comNumber) || !ReadDword(key, "CmdPort", &cmdPort) ||
      !ReadDword(key, "DataPort", &dataPort))
    return false;
  config->cmdPort = static_cast<uint16_t>(cmdPort);
  config->dataPort = static_cast<uint16_t>(dataPort);
  config->keepSecureConn = ReadFlag(key, "KeepSecureConn");
  if (!ReadDword(key, "NetTimeOut", &config->netTimeout)) return false;
  return true;
}

enum class HardwareId { kRead, kNone, kFailed };

// Bytes kept zero after the property in the buffer: its ids are NUL-separated and the value may
// be stored without its terminating NULs.
constexpr size_t kHardwareIdTail = 2;
constexpr size_t kHardwareIdStart = 256;

// The hardware-id property, growing the buffer as the installer asks. The buffer is zero-filled
// before every read: a property shorter than the previous device's, or empty, must not leave that
// device's id behind it.
HardwareId ReadHardwareId(HDEVINFO set, SP_DEVINFO_DATA* device, std::vector<BYTE>* buffer) {
  if (buffer->size() < kHardwareIdStart) buffer->resize(kHardwareIdStart);
  for (;;) {
    std::fill(buffer->begin(), buffer->end(), 0);
    DWORD type = 0;
    DWORD required = 0;
    if (SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, &type, buffer->data(),
                                          static_cast<DWORD>(buffer->size() - kHardwareIdTail),
                                          &required))
      return HardwareId::kRead;
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_DATA) return HardwareId::kNone;
    if (error != ERROR_INSUFFICIENT_BUFFER) return HardwareId::kFailed;
    buffer->resize(static_cast<size_t>(required) + kHardwareIdTail);
  }
}

}  // namespace

bool LoadRelayPorts(RelayPortConfig* table) {
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return false;
  bool loaded = true;
  std::vector<BYTE> hardwareId;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set, index, &device)) break;
    HardwareId read = ReadHardwareId(set, &device, &hardwareId);
    if (read == HardwareId::kFailed) {
      loaded = false;
      break;
    }
    // The buffer is zero past the property, so its first id is terminated.
    if (read == HardwareId::kNone ||
        strstr(reinterpret_cast<const char*>(hardwareId.data()), kHardwareIdMark) == nullptr)
      continue;
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_ALL_ACCESS);
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) continue;
    RelayPortConfig config;
    bool complete = ReadPortValues(key, &config);
    RegCloseKey(key);
    if (!complete || config.comNumber > kMaxComNumber) continue;
    if (config.netTimeout < 5000) config.netTimeout = 5000;
    config.inUse = 1;
    table[config.comNumber] = config;
  }
  SetupDiDestroyDeviceInfoList(set);
  return loaded;
}

}  // namespace aer::svc
