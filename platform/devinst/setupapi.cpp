/*
 * Builds and reads device information sets from the registry's root device keys.
 * SetupDiGetClassDevsA lists each enumerator key under kRootEnumKey. CollectInstances opens every
 * instance key, reads its ClassGUID and phantom flag, and appends matching DeviceEntry records to
 * a new heap DeviceInfoSet, which is the returned handle. Later calls resolve a handle through
 * SetFromHandle or Member, and a member's DevInst is its index plus one. Property and hardware-key
 * reads reopen the instance key on each call, so they see the registry as it is now.
 * SetupDiDestroyDeviceInfoList deletes the keys of unregistered entries and frees the set.
 */
#include "platform/devinst/setupapi.h"

#include <string>
#include <vector>

#include "platform/api/api.h"
#include "platform/devinst/devicedb.h"

using namespace aer::devinst;

namespace {

// The class of an instance key from its ClassGUID text; false when it has none or it is not a
// GUID.
bool ReadClassGuid(HKEY instance, GUID* guid) {
  char text[64] = {};
  DWORD type = 0;
  // The buffer is zeroed and one byte is held back, so a stored string without a terminating NUL
  // still ends. A value over 63 bytes fails the query, and the function returns false.
  DWORD size = sizeof text - 1;
  if (RegQueryValueExA(instance, "ClassGUID", nullptr, &type, reinterpret_cast<BYTE*>(text),
                       &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  return ParseGuid(text, guid);
}

bool IsPhantom(HKEY instance) {
  DWORD value = 0, type = 0, size = sizeof value;
  // Only a 4-byte REG_DWORD that is nonzero makes a phantom; a missing value or one of another
  // type or size counts as present.
  return RegQueryValueExA(instance, kPhantomValue, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                          &size) == ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof value && value != 0;
}

std::string SubkeyName(HKEY key, DWORD index, LONG* result) {
  char name[AER_MAX_KEY_NAME + 1];
  // On return, chars holds the name length without the NUL. Any enumeration error yields an empty
  // name and leaves the code in *result for the caller's loop.
  DWORD chars = sizeof name;
  *result = RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
  return *result == ERROR_SUCCESS ? std::string(name, chars) : std::string();
}

// Adds the instances of one enumerator key (Root\PORTS ...) that belong to the class.
LONG CollectInstances(const std::string& enumeratorKey, const GUID* classGuid, bool presentOnly,
                      std::vector<DeviceEntry>* devices) {
  HKEY enumerator;
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, enumeratorKey.c_str(), 0, KEY_READ, &enumerator);
  if (result != ERROR_SUCCESS) return result;
  for (DWORD i = 0;; ++i) {
    std::string name = SubkeyName(enumerator, i, &result);
    // Running out of subkeys is the normal end and becomes success; any other error stops the scan
    // and is returned once the key is closed.
    if (result == ERROR_NO_MORE_ITEMS) {
      result = ERROR_SUCCESS;
      break;
    }
    if (result != ERROR_SUCCESS) break;
    // The GUID stays zero and the entry is not marked unregistered until the instance key is read.
    DeviceEntry entry{enumeratorKey + "\\" + name, GUID{}, false, {}};
    HKEY instance;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, entry.instanceKey.c_str(), 0, KEY_READ, &instance) !=
        ERROR_SUCCESS)
      continue;  // removed meanwhile: no longer known
    bool classified = ReadClassGuid(instance, &entry.classGuid);
    bool phantom = IsPhantom(instance);
    RegCloseKey(instance);
    if (presentOnly && phantom) continue;
    // With a class filter, an instance without a readable ClassGUID is left out; without one, it
    // is kept with a zero GUID.
    if (classGuid != nullptr && (!classified || !(entry.classGuid == *classGuid))) continue;
    devices->push_back(entry);
  }
  RegCloseKey(enumerator);
  return result;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND, DWORD flags) {
  const DWORD known = DIGCF_PRESENT | DIGCF_ALLCLASSES;
  // Only DIGCF_PRESENT and DIGCF_ALLCLASSES are accepted, so DIGCF_DEFAULT alone gives
  // ERROR_INVALID_FLAGS.
  if ((flags & ~known) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  // A class is required unless every class is asked for; an empty enumerator string is treated
  // like null.
  if (((flags & DIGCF_ALLCLASSES) == 0 && classGuid == nullptr) ||
      (enumerator != nullptr && enumerator[0] != '\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // DIGCF_ALLCLASSES overrides any class given.
  const GUID* filter = (flags & DIGCF_ALLCLASSES) != 0 ? nullptr : classGuid;
  // The set exists before the scan so entries go straight into it; it is deleted on any failure
  // below.
  auto* set = new DeviceInfoSet{kSetMagic, filter != nullptr, filter != nullptr ? *filter : GUID{}, {}};

  HKEY root;
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRootEnumKey, 0, KEY_READ, &root);
  // A missing root key is success with an empty set; any other open error fails at the check after
  // the scan.
  if (result == ERROR_FILE_NOT_FOUND) {
    SetLastError(ERROR_SUCCESS);
    return set;  // no root devices at all
  }
  if (result == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      std::string name = SubkeyName(root, i, &result);
      if (result == ERROR_NO_MORE_ITEMS) {
        result = ERROR_SUCCESS;
        break;
      }
      if (result != ERROR_SUCCESS) break;
      result = CollectInstances(std::string(kRootEnumKey) + "\\" + name, filter,
                                (flags & DIGCF_PRESENT) != 0, &set->devices);
      if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;  // removed meanwhile
      if (result != ERROR_SUCCESS) break;
    }
    RegCloseKey(root);
  }
  if (result != ERROR_SUCCESS) {
    delete set;
    SetLastError(static_cast<DWORD>(result));
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return set;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, SP_DEVINFO_DATA* device) {
  DeviceInfoSet* set = SetFromHandle(handle);
  if (set == nullptr) return FALSE;
  if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (index >= set->devices.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  device->ClassGuid = set->devices[index].classGuid;
  // Index 0 becomes DevInst 1, so no member ever has DevInst 0.
  device->DevInst = index + 1;
  device->Reserved = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, SP_DEVINFO_DATA* device, DWORD property,
                                       DWORD* propertyRegDataType, BYTE* buffer,
                                       DWORD bufferSize, DWORD* requiredSize) {
  const DeviceEntry* entry = Member(handle, device);
  if (entry == nullptr) return FALSE;
  const char* name = property == SPDRP_HARDWAREID     ? "HardwareID"
                     : property == SPDRP_FRIENDLYNAME ? "FriendlyName"
                                                      : nullptr;
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_REG_PROPERTY);
    return FALSE;
  }
  HKEY instance;
  // The instance key is reopened on each call, so a device removed after the set was made fails
  // here.
  DWORD opened = OpenInstanceKey(*entry, KEY_READ, &instance);
  if (opened != ERROR_SUCCESS) {
    SetLastError(opened);
    return FALSE;
  }
  DWORD type = 0;
  DWORD size = 0;
  // The first query only learns the size and type. The second fills the buffer only when it fits.
  // A value that grows between the two gives ERROR_MORE_DATA, handled below.
  LONG result = RegQueryValueExA(instance, name, nullptr, &type, nullptr, &size);
  if (result == ERROR_SUCCESS && buffer != nullptr && size <= bufferSize)
    result = RegQueryValueExA(instance, name, nullptr, &type, buffer, &size);
  RegCloseKey(instance);
  if (result == ERROR_FILE_NOT_FOUND) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) {
    SetLastError(static_cast<DWORD>(result));
    return FALSE;
  }
  // The size is reported even on failure: for a 12-byte value and an 8-byte buffer, *requiredSize
  // is 12 with ERROR_INSUFFICIENT_BUFFER.
  if (requiredSize != nullptr) *requiredSize = size;
  if (propertyRegDataType != nullptr) *propertyRegDataType = type;
  if (buffer == nullptr || size > bufferSize || result == ERROR_MORE_DATA) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO handle, SP_DEVINFO_DATA* device, DWORD scope, DWORD,
                          DWORD keyType, REGSAM desired) {
  HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  const DeviceEntry* entry = Member(handle, device);
  if (entry == nullptr) return invalid;
  if (scope != DICS_FLAG_GLOBAL || keyType != DIREG_DEV) {
    SetLastError(ERROR_INVALID_FLAGS);
    return invalid;
  }
  HKEY key;
  // The hardware key is opened with the caller's access and never created here, so a missing key
  // gives ERROR_KEY_DOES_NOT_EXIST. A key returned here is closed by the caller.
  std::string path = entry->instanceKey + "\\" + kHardwareKey;
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, desired, &key);
  if (result != ERROR_SUCCESS) {
    SetLastError(result == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DOES_NOT_EXIST
                                                : static_cast<DWORD>(result));
    return invalid;
  }
  SetLastError(ERROR_SUCCESS);
  return key;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  DeviceInfoSet* set = SetFromHandle(handle);
  if (set == nullptr) return FALSE;
  // A phantom never ran: its key goes without telling the system.
  for (const DeviceEntry& entry : set->devices)
    if (entry.unregistered) RegDeleteTreeA(HKEY_LOCAL_MACHINE, entry.instanceKey.c_str());
  set->magic = 0;
  delete set;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
