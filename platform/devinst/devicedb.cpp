/*
 * Holds the helpers the installer files share. A handle is checked against kSetMagic before use,
 * and an SP_DEVINFO_DATA names a member by its 1-based DevInst index into the set's devices. A
 * missing registry key maps to a device error, and GUIDs and REG_MULTI_SZ lists convert between
 * text and binary. Each announcement is one management request over a fresh API socket connection
 * through ApiManage.
 */
#include "platform/devinst/devicedb.h"

#include <stdio.h>
#include <string.h>

#include <cctype>

#include "platform/api/api.h"
#include "platform/api/protocol.h"
#include "platform/aersys/system.h"

namespace aer::devinst {

DeviceInfoSet* SetFromHandle(HDEVINFO handle) {
  DeviceInfoSet* set = static_cast<DeviceInfoSet*>(handle);
  // Null and INVALID_HANDLE_VALUE are ruled out before magic is read, so neither is dereferenced.
  if (set == nullptr || handle == INVALID_HANDLE_VALUE || set->magic != kSetMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return set;
}

DeviceEntry* Member(HDEVINFO handle, const SP_DEVINFO_DATA* device) {
  DeviceInfoSet* set = SetFromHandle(handle);
  if (set == nullptr) return nullptr;
  // DevInst 0 is refused because the creator stores the set size after push_back, so n maps to
  // devices[n - 1].
  if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA) || device->DevInst == 0 ||
      device->DevInst > set->devices.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &set->devices[device->DevInst - 1];
}

DWORD OpenInstanceKey(const DeviceEntry& entry, REGSAM desired, HKEY* key) {
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, entry.instanceKey.c_str(), 0, desired, key);
  // A missing key means the device was removed; other registry errors pass through unchanged.
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_NO_SUCH_DEVINST;
  return static_cast<DWORD>(result);
}

std::string InstanceId(const std::string& instanceKey) {
  // Drops the Enum prefix and its backslash, then upper-cases: ...\Enum\Root\PORTS\0000 gives
  // ROOT\PORTS\0000.
  std::string id = instanceKey.substr(strlen(kEnumKey) + 1);
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

bool ParseGuid(const char* text, GUID* guid) {
  unsigned int d1, d2, d3, b[8];
  char close = 0;
  // 38 characters are 32 hex digits, four hyphens and two braces. %c captures the last character
  // so that a missing closing brace is caught.
  if (strlen(text) != 38 ||
      sscanf(text, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0], &b[1],
             &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &close) != 12 ||
      close != '}')
    return false;
  guid->Data1 = d1;
  guid->Data2 = static_cast<uint16_t>(d2);
  guid->Data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(b[i]);
  return true;
}

std::string GuidText(const GUID& guid) {
  char text[40];
  snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
           guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
           guid.Data4[6], guid.Data4[7]);
  return text;
}

std::vector<std::string> SplitMultiSz(const std::vector<uint8_t>& data) {
  std::vector<std::string> ids;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = start;
    while (end < data.size() && data[end] != 0) ++end;
    // An empty first string gives an empty list. A last id with no terminator is still taken,
    // since end stops at data.size().
    if (end == start) break;  // the empty string ends the list
    ids.emplace_back(reinterpret_cast<const char*>(data.data()) + start, end - start);
    start = end + 1;
  }
  return ids;
}

void AnnounceRescan() { ApiManage(kManageRescan, "", 0, nullptr); }

DWORD AnnounceRestart(const std::string& instanceId) {
  DWORD error = ApiManage(kManageRestart, instanceId, 0, nullptr);
  // Not running, not known to the system yet, or not started: nothing runs with old values.
  if (error == ERROR_NOT_READY || error == ERROR_FILE_NOT_FOUND || error == ERROR_BAD_COMMAND)
    return ERROR_SUCCESS;
  return error;
}

}  // namespace aer::devinst
