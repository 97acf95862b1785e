// Plug and Play port devices: creating one through the device installer and the update tool, and
// rewriting the values of an existing one.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "manager/core/apply.h"
#include "manager/core/regstore.h"
#include "platform/api/api.h"
#include "platform/devinst/setupapi.h"
#include "platform/profile/profile.h"

namespace {

constexpr const char* kDefaultFriendlyBase = "Aerlo Communication Port";

std::string HardwareIdOf(int instance) {
  char id[24];
  // The hardware id has three digits below 1000 and four from 1000. For example, 5 gives
  // AERDRVPort005 and 1009 gives AERDRVPort1009.
  snprintf(id, sizeof id, instance < 1000 ? "AERDRVPort%03d" : "AERDRVPort%04d", instance);
  return id;
}

// "<base>(COM<n>)", the base being the device's friendly name up to its first "(".
void SetFriendlyName(HDEVINFO set, SP_DEVINFO_DATA* device, const COMINFO& record, bool* ok) {
  char name[261] = {};
  DWORD type = 0;
  std::string base = kDefaultFriendlyBase;
  // The read leaves the last byte as a NUL. If there is no "(", find returns npos and the whole
  // name becomes the base. Example: "Aerlo Communication Port (COM3)" with comIndex 4 becomes
  // "Aerlo Communication Port (COM5)".
  if (SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_FRIENDLYNAME, &type,
                                        reinterpret_cast<BYTE*>(name), sizeof name - 1, nullptr)) {
    std::string current(name, strnlen(name, sizeof name - 1));
    base = current.substr(0, current.find('('));
  }
  std::string friendly = base + "(COM" + std::to_string(record.comIndex + 1) + ")";
  *ok = SetupDiSetDeviceRegistryPropertyA(set, device, SPDRP_FRIENDLYNAME,
                                          reinterpret_cast<const BYTE*>(friendly.c_str()),
                                          static_cast<DWORD>(friendly.size() + 1)) != FALSE;
}

}  // namespace

bool CreatePnpPort(COMINFO* record, int instance, bool generateName, ApplyEnv& env) {
  std::string infPath = env.startDir + "/aerdrv.inf";
  GUID classGuid;
  char className[MAX_CLASS_NAME_LEN + 1] = {};
  // The device class comes from aerdrv.inf in startDir. Without it, nothing is created.
  if (!SetupDiGetINFClassA(infPath.c_str(), &classGuid, className, MAX_CLASS_NAME_LEN, nullptr))
    return false;
  HDEVINFO set = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
  if (set == INVALID_HANDLE_VALUE) return false;
  SP_DEVINFO_DATA device = {};
  device.cbSize = sizeof device;
  BOOL created;
  if (generateName) {
    created = SetupDiCreateDeviceInfoA(set, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID, &device);
  } else {
    char instanceId[64];
    // The instance id is one below the instance number. For example, instance 5 gives
    // Root\<class>\0004.
    snprintf(instanceId, sizeof instanceId, "Root\\%s\\%04d", className, instance - 1);
    created = SetupDiCreateDeviceInfoA(set, instanceId, &classGuid, nullptr, nullptr, 0, &device);
  }
  if (!created) {
    SetupDiDestroyDeviceInfoList(set);
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string hardwareId = HardwareIdOf(instance);
  // A multi-string needs two trailing NULs. The size counts both, so the id list ends correctly.
  std::string multi = hardwareId + std::string(2, '\0');
  if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID,
                                         reinterpret_cast<const BYTE*>(multi.data()),
                                         static_cast<DWORD>(multi.size()))) {
    SetupDiDestroyDeviceInfoList(set);
    return false;
  }
  // The device key is created only after registration. If either step fails, the update tool runs
  // in mode 2 for this hardware id before the call returns false.
  bool registered = SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device) != FALSE;
  HKEY key = registered ? SetupDiCreateDevRegKeyA(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr)
                        : reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE) || key == nullptr) {
    RunUpdateTool(2, hardwareId, "", env);
    SetupDiDestroyDeviceInfoList(set);
    return false;
  }
  WritePortValues(key, record, true);
  // The COM number written here is one-based, the same as in the friendly name.
  std::string entryKey = "COM" + std::to_string(record->comIndex + 1) + ":";
  WriteProfileStringA("Ports", entryKey.c_str(), "9600,n,8,1");
  RegCloseKey(key);
  // A result of 2 from the install run is treated as failure and handled like a failed key.
  if (RunUpdateTool(1, hardwareId, infPath, env) == 2) {
    RunUpdateTool(2, hardwareId, "", env);
    SetupDiDestroyDeviceInfoList(set);
    return false;
  }
  bool named;
  // The rename result is not checked. A port whose name could not be set still counts as created.
  SetFriendlyName(set, &device, *record, &named);
  SetupDiDestroyDeviceInfoList(set);
  // The hardware id is stored in the record only on success, so ModifyPnpPort later finds only
  // ports created this way. It is cut to the 23-byte field.
  CopyText(record->hardwareId, hardwareId.c_str());
  return true;
}

bool ModifyPnpPort(COMINFO* record, bool restart) {
  // A record without a hardware id has no device to rewrite, and this counts as success.
  if (record->hardwareId[0] == '\0') return true;
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return false;
  DWORD index = 0;
  SP_DEVINFO_DATA device = {};
  device.cbSize = sizeof device;
  for (; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    std::vector<char> ids(256);
    DWORD required = 0;
    bool skip = false;
    while (!SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr,
                                              reinterpret_cast<BYTE*>(ids.data()),
                                              static_cast<DWORD>(ids.size()), &required)) {
      DWORD error = GetLastError();
      if (error == ERROR_INVALID_DATA) {
        skip = true;
        break;
      }
      if (error != ERROR_INSUFFICIENT_BUFFER) {
        SetupDiDestroyDeviceInfoList(set);
        return false;
      }
      ids.assign(required * 2 + 2, '\0');
    }
    if (skip) continue;
    // The two extra NULs make the walk below end even if the property lacks its final terminator.
    ids.push_back('\0');
    ids.push_back('\0');
    // The whole id must match: as a prefix, AERDRVPort100 would also rewrite AERDRVPort1000 to
    // AERDRVPort1009 with this port's values.
    bool matches = false;
    // Each id is compared case-insensitively. Every present device with this id is rewritten, not
    // only the first one.
    for (const char* id = ids.data(); *id != '\0'; id += strlen(id) + 1)
      if (strcasecmp(id, record->hardwareId) == 0) {
        matches = true;
        break;
      }
    if (!matches) continue;
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_ALL_ACCESS);
    if (key != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE) && key != nullptr) {
      WritePortValues(key, record, true);
      WriteSerialDefaults(*record);
      RegCloseKey(key);
    }
    // Without restart, only the values are written. With restart, the device gets the property
    // change only if the rename succeeded.
    if (!restart) continue;
    bool named;
    SetFriendlyName(set, &device, *record, &named);
    if (!named) continue;
    SP_PROPCHANGE_PARAMS params = {};
    params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = DICS_PROPCHANGE;
    params.Scope = DICS_FLAG_GLOBAL;
    params.HwProfile = 0;
    if (SetupDiSetClassInstallParamsA(set, &device, &params.ClassInstallHeader, sizeof params))
      SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device);
  }
  // The loop ends only when SetupDiEnumDeviceInfo fails. Any failure other than reaching the end
  // of the list makes the result false, even though some devices may already have been rewritten.
  DWORD error = GetLastError();
  SetupDiDestroyDeviceInfoList(set);
  return error == ERROR_NO_MORE_ITEMS;
}
