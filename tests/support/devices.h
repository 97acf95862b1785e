// Root devices in the registry of a test root, laid out as the device installer keeps them.
#pragma once

#include <string>

#include "platform/registry/registry.h"

namespace aer::test {

inline constexpr const char* kPortsClassGuid = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

inline std::string InstanceKey(const std::string& instance) {
  return "System\\CurrentControlSet\\Enum\\Root\\PORTS\\" + instance;
}

inline void SetText(HKEY key, const char* name, const std::string& text) {
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                 static_cast<DWORD>(text.size()));
}

inline void SetDword(HKEY key, const char* name, DWORD value) {
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Makes (or opens) the instance key; an empty hardware id or class leaves that value out.
// Returns the open instance key.
inline HKEY MakeDevice(const std::string& instance, const std::string& hardwareId,
                       const std::string& classGuid = kPortsClassGuid) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, InstanceKey(instance).c_str(), 0, nullptr, 0,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (!hardwareId.empty()) {
    std::string multi = hardwareId + std::string(2, '\0');
    RegSetValueExA(key, "HardwareID", 0, REG_MULTI_SZ,
                   reinterpret_cast<const BYTE*>(multi.data()), static_cast<DWORD>(multi.size()));
  }
  if (!classGuid.empty()) SetText(key, "ClassGUID", classGuid);
  return key;
}

// The device's `Device Parameters` key, created when missing.
inline HKEY HardwareKey(const std::string& instance) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, (InstanceKey(instance) + "\\Device Parameters").c_str(), 0,
                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

// The raw bytes and type of a value under HKLM (at most 1 KiB); type 0 when it is missing.
inline std::string RawValue(const std::string& path, const char* name, DWORD* type) {
  *type = 0;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  char data[1024];
  DWORD size = sizeof data;
  std::string out;
  if (RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS)
    out.assign(data, size);
  RegCloseKey(key);
  return out;
}

}  // namespace aer::test
