// The write side of the device installer: device elements made, registered, changed and removed.
#include <string.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "platform/api/api.h"
#include "platform/devinst/devicedb.h"
#include "platform/devinst/setupapi.h"

using namespace aer::devinst;

namespace {

// Keeps generated numbers to four digits with %04u, from 0000 to 9999.
constexpr DWORD kMaxInstances = 10000;  // NNNN

// Sets the last error and returns FALSE, so a failure path reports both in one statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// An enumerator or instance name: not empty, printable, no blank, backslash or comma.
bool ValidName(const std::string& name) {
  // Also refuses names over 64 bytes. The loop rejects control characters, space, DEL and
  // non-ASCII bytes, and a backslash would add a level to the key path.
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7F || c == '\\' || c == ',') return false;
  return true;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

LONG SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The size counts the terminating NUL, so "abc" is stored as 4 bytes.
LONG SetText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// Makes the instance key as a phantom. ERROR_DEVINST_ALREADY_EXISTS when the key is there; a key
// this call made and could not fill is deleted again.
DWORD MakePhantom(const std::string& path, const GUID& classGuid, PCSTR description) {
  HKEY key;
  DWORD disposition = 0;
  // The disposition tells a new key from an existing one, so an existing instance key is refused
  // rather than reused.
  LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, &disposition);
  if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
  if (disposition != REG_CREATED_NEW_KEY) {
    RegCloseKey(key);
    return ERROR_DEVINST_ALREADY_EXISTS;
  }
  // Each write runs only if the one before succeeded, so result holds the first failure. A null or
  // empty description writes no DeviceDesc.
  result = SetDword(key, kPhantomValue, 1);
  if (result == ERROR_SUCCESS) result = SetText(key, "ClassGUID", GuidText(classGuid));
  if (result == ERROR_SUCCESS && description != nullptr && description[0] != '\0')
    result = SetText(key, "DeviceDesc", description);
  RegCloseKey(key);
  // Deleting the tree removes only what this call made, since the disposition showed the key was
  // new.
  if (result != ERROR_SUCCESS) RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
  return static_cast<DWORD>(result);
}

// The instance key a device name asks for; empty for a malformed name.
std::string RequestedKey(const std::string& name) {
  size_t first = name.find('\\');
  // second is npos when there is no backslash at all, so the check below covers both cases.
  size_t second = first == std::string::npos ? first : name.find('\\', first + 1);
  // Only Root\<enumerator>\<instance> is accepted, with Root in any case, because first == 4 puts
  // the first backslash right after Root. The instance takes everything after the second
  // backslash, so a third backslash fails ValidName. Example: root\ports\a1 gives
  // ...\Enum\Root\PORTS\a1, with the enumerator upper-cased and the instance kept as given.
  if (second == std::string::npos || strncasecmp(name.c_str(), "Root\\", 5) != 0 || first != 4)
    return "";
  std::string enumerator = name.substr(first + 1, second - first - 1);
  std::string instance = name.substr(second + 1);
  if (!ValidName(enumerator) || !ValidName(instance)) return "";
  return std::string(kRootEnumKey) + "\\" + Upper(enumerator) + "\\" + instance;
}

// Checks a hardware-id list: ids that are not empty, ended by an empty one within the buffer.
bool ValidHardwareIds(const BYTE* buffer, DWORD size) {
  // The smallest list is one id character, its NUL and the closing NUL, which is size 3. A NUL
  // first byte would make an empty list. The scan needs two NULs in a row inside size: "A\0\0"
  // passes at i = 1.
  if (buffer == nullptr || size < 3 || buffer[0] == 0) return false;
  for (DWORD i = 0; i + 1 < size; ++i)
    if (buffer[i] == 0 && buffer[i + 1] == 0) return true;
  return false;
}

BOOL Register(DeviceEntry* entry) {
  HKEY key;
  // Registering removes the Phantom value from the instance key, and an already absent value
  // counts as success. A rescan announcement then lets a running aersys start the device.
  DWORD error = OpenInstanceKey(*entry, KEY_ALL_ACCESS, &key);
  if (error != ERROR_SUCCESS) return Fail(error);
  LONG result = RegDeleteValueA(key, kPhantomValue);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return Fail(static_cast<DWORD>(result));
  // The key now outlives the set, since only unregistered entries are deleted with it.
  entry->unregistered = false;
  AnnounceRescan();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL Remove(DeviceEntry* entry) {
  // Deletes the whole instance tree, Device Parameters included. A key already gone reports
  // ERROR_NO_SUCH_DEVINST.
  LONG result = RegDeleteTreeA(HKEY_LOCAL_MACHINE, entry->instanceKey.c_str());
  if (result == ERROR_FILE_NOT_FOUND) return Fail(ERROR_NO_SUCH_DEVINST);
  if (result != ERROR_SUCCESS) return Fail(static_cast<DWORD>(result));
  // Cleared so that destroying the set does not try to delete the key again.
  entry->unregistered = false;
  AnnounceRescan();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL PropertyChange(DeviceEntry* entry) {
  SP_PROPCHANGE_PARAMS params{};
  // The stored bytes must be exactly an SP_PROPCHANGE_PARAMS. Same-sized params saved for another
  // function are caught by the header check below.
  if (entry->classInstallParams.size() != sizeof params) return Fail(ERROR_NO_CLASSINSTALL_PARAMS);
  memcpy(&params, entry->classInstallParams.data(), sizeof params);
  if (params.ClassInstallHeader.InstallFunction != DIF_PROPERTYCHANGE)
    return Fail(ERROR_NO_CLASSINSTALL_PARAMS);
  // Only a global property change is carried out.
  if (params.StateChange != DICS_PROPCHANGE || params.Scope != DICS_FLAG_GLOBAL)
    return Fail(ERROR_INVALID_PARAMETER);
  HKEY key;
  // Opened only to confirm the device still exists, so a removed device fails before any restart
  // is asked for.
  DWORD error = OpenInstanceKey(*entry, KEY_READ, &key);
  if (error != ERROR_SUCCESS) return Fail(error);
  RegCloseKey(key);
  // AnnounceRestart already turns "no system" and "not started" into success, so only a refused
  // restart fails here.
  error = AnnounceRestart(InstanceId(entry->instanceKey));
  if (error != ERROR_SUCCESS) return Fail(error);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND) {
  // The heap pointer itself is the handle, which SetFromHandle recognises by kSetMagic. A null
  // classGuid makes a set that takes devices of any class.
  auto* set = new DeviceInfoSet{kSetMagic, classGuid != nullptr,
                                classGuid != nullptr ? *classGuid : GUID{}, {}};
  SetLastError(ERROR_SUCCESS);
  return set;
}

BOOL SetupDiCreateDeviceInfoA(HDEVINFO handle, PCSTR deviceName, const GUID* classGuid,
                              PCSTR deviceDescription, HWND, DWORD creationFlags,
                              SP_DEVINFO_DATA* device) {
  DeviceInfoSet* set = SetFromHandle(handle);
  if (set == nullptr) return FALSE;
  // DICD_GENERATE_ID is the only flag understood, and any other bit is refused.
  if ((creationFlags & ~DICD_GENERATE_ID) != 0) return Fail(ERROR_INVALID_FLAGS);
  if (deviceName == nullptr || classGuid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  // A set made for one class accepts devices of that class only.
  if (set->hasClass && !(set->classGuid == *classGuid)) return Fail(ERROR_CLASS_MISMATCH);

  std::string key;
  DWORD error = ERROR_SUCCESS;
  // With DICD_GENERATE_ID the name is only the enumerator, and the instance is the first free
  // number under Root\<ENUMERATOR>. Example: with 0000 and 0001 present, MakePhantom reports
  // ERROR_DEVINST_ALREADY_EXISTS twice and 0002 is made.
  if ((creationFlags & DICD_GENERATE_ID) != 0) {
    if (!ValidName(deviceName)) return Fail(ERROR_INVALID_DEVINST_NAME);
    // The lowest NNNN whose key this call makes; a key made meanwhile by another process is
    // passed over.
    std::string enumerator = std::string(kRootEnumKey) + "\\" + Upper(deviceName) + "\\";
    error = ERROR_DEVINST_ALREADY_EXISTS;
    // The loop goes on only while numbers are taken. Any other error stops it at once, and after
    // 9999 the error stays ERROR_DEVINST_ALREADY_EXISTS.
    for (DWORD n = 0; n < kMaxInstances && error == ERROR_DEVINST_ALREADY_EXISTS; ++n) {
      char number[8];
      snprintf(number, sizeof number, "%04u", static_cast<unsigned>(n));
      key = enumerator + number;
      error = MakePhantom(key, *classGuid, deviceDescription);
    }
  } else {
    key = RequestedKey(deviceName);
    if (key.empty()) return Fail(ERROR_INVALID_DEVINST_NAME);
    error = MakePhantom(key, *classGuid, deviceDescription);
  }
  if (error != ERROR_SUCCESS) return Fail(error);
  // A new entry starts unregistered, so its phantom key is the set's to delete until
  // DIF_REGISTERDEVICE or DIF_REMOVE.
  set->devices.push_back(DeviceEntry{key, *classGuid, true, {}});
  if (device != nullptr) {
    device->ClassGuid = *classGuid;
    // The 1-based position just pushed, which Member maps back to this entry.
    device->DevInst = static_cast<DWORD>(set->devices.size());
    device->Reserved = 0;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO handle, SP_DEVINFO_DATA* device, DWORD property,
                                       const BYTE* buffer, DWORD bufferSize) {
  DeviceEntry* entry = Member(handle, device);
  if (entry == nullptr) return FALSE;
  // A bad hardware-id list fails as ERROR_INVALID_DATA before the property check. Only the
  // hardware ids and the friendly name are writable.
  if (property == SPDRP_HARDWAREID && !ValidHardwareIds(buffer, bufferSize))
    return Fail(ERROR_INVALID_DATA);
  if (property != SPDRP_HARDWAREID && property != SPDRP_FRIENDLYNAME)
    return Fail(ERROR_INVALID_REG_PROPERTY);
  HKEY key;
  DWORD error = OpenInstanceKey(*entry, KEY_ALL_ACCESS, &key);
  if (error != ERROR_SUCCESS) return Fail(error);
  LONG result;
  if (property == SPDRP_HARDWAREID) {
    result = RegSetValueExA(key, "HardwareID", 0, REG_MULTI_SZ, buffer, bufferSize);
  } else if (buffer == nullptr) {
    // A null buffer removes the friendly name, and an already absent value counts as removed.
    result = RegDeleteValueA(key, "FriendlyName");
    if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
  } else {
    result = RegSetValueExA(key, "FriendlyName", 0, REG_SZ, buffer, bufferSize);
  }
  RegCloseKey(key);
  // The key was deleted between the open and the write: the device is gone.
  if (result == ERROR_KEY_DELETED) return Fail(ERROR_NO_SUCH_DEVINST);
  if (result != ERROR_SUCCESS) return Fail(static_cast<DWORD>(result));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO handle, SP_DEVINFO_DATA* device, char* instanceId,
                                 DWORD instanceIdSize, DWORD* requiredSize) {
  const DeviceEntry* entry = Member(handle, device);
  if (entry == nullptr) return FALSE;
  std::string id = InstanceId(entry->instanceKey);
  // The required size, NUL included, is reported even when the buffer is too small, so a call with
  // a null buffer learns it. Example: ROOT\PORTS\0000 needs 16.
  if (requiredSize != nullptr) *requiredSize = static_cast<DWORD>(id.size() + 1);
  if (instanceId == nullptr || instanceIdSize < id.size() + 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
  memcpy(instanceId, id.c_str(), id.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION installFunction, HDEVINFO handle,
                               SP_DEVINFO_DATA* device) {
  DeviceEntry* entry = Member(handle, device);
  if (entry == nullptr) return FALSE;
  // Each handled function acts on this one member, and any other function is refused.
  switch (installFunction) {
    case DIF_REGISTERDEVICE:
      return Register(entry);
    case DIF_REMOVE:
      return Remove(entry);
    case DIF_PROPERTYCHANGE:
      return PropertyChange(entry);
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL SetupDiSetClassInstallParamsA(HDEVINFO handle, SP_DEVINFO_DATA* device,
                                   SP_CLASSINSTALL_HEADER* params, DWORD paramsSize) {
  DeviceEntry* entry = Member(handle, device);
  if (entry == nullptr) return FALSE;
  if (params == nullptr) {
    // Clearing makes a later DIF_PROPERTYCHANGE fail with ERROR_NO_CLASSINSTALL_PARAMS.
    entry->classInstallParams.clear();
  } else {
    // The header's cbSize must be its own size, and paramsSize must cover the header. For
    // DIF_PROPERTYCHANGE the size must equal the whole SP_PROPCHANGE_PARAMS that PropertyChange
    // later requires.
    if (params->cbSize != sizeof(SP_CLASSINSTALL_HEADER) || paramsSize < sizeof *params ||
        (params->InstallFunction == DIF_PROPERTYCHANGE && paramsSize != sizeof(SP_PROPCHANGE_PARAMS)))
      return Fail(ERROR_INVALID_PARAMETER);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(params);
    // A byte copy kept per member; the next call replaces it.
    entry->classInstallParams.assign(bytes, bytes + paramsSize);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO handle, SP_DEVINFO_DATA* device,
                                    SP_DEVINSTALL_PARAMS_A* params) {
  // The member is only checked. The answer is a zeroed structure with cbSize set, the same for
  // every member.
  if (Member(handle, device) == nullptr) return FALSE;
  if (params == nullptr || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
    return Fail(ERROR_INVALID_USER_BUFFER);
  *params = SP_DEVINSTALL_PARAMS_A{};
  params->cbSize = sizeof *params;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HKEY SetupDiCreateDevRegKeyA(HDEVINFO handle, SP_DEVINFO_DATA* device, DWORD scope, DWORD,
                             DWORD keyType, PVOID infHandle, PCSTR installSectionName) {
  HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  const DeviceEntry* entry = Member(handle, device);
  if (entry == nullptr) return invalid;
  // Only the global device key is made: Device Parameters below the instance key.
  if (scope != DICS_FLAG_GLOBAL || keyType != DIREG_DEV) {
    SetLastError(ERROR_INVALID_FLAGS);
    return invalid;
  }
  // No INF section can be applied, so a real INF handle or any section name is refused.
  if ((infHandle != nullptr && infHandle != INVALID_HANDLE_VALUE) || installSectionName != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return invalid;
  }
  // Through the instance key's handle, so that a device removed meanwhile is not made again.
  HKEY instance;
  DWORD error = OpenInstanceKey(*entry, KEY_ALL_ACCESS, &instance);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return invalid;
  }
  HKEY key;
  LONG result = RegCreateKeyExA(instance, kHardwareKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr);
  RegCloseKey(instance);
  if (result != ERROR_SUCCESS) {
    // ERROR_KEY_DELETED here means the instance key was removed after it was opened.
    SetLastError(result == ERROR_KEY_DELETED ? ERROR_NO_SUCH_DEVINST : static_cast<DWORD>(result));
    return invalid;
  }
  SetLastError(ERROR_SUCCESS);
  // The key is returned open, and the caller closes it.
  return key;
}
