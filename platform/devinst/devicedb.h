// What the files of the device installer (and the driver update of platform/newdev) share: the
// device information set record, the places of the device database in the registry, and the
// announcements to a running aersys. Not for the installer's callers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/devinst/setupapi.h"

namespace aer::devinst {

inline constexpr const char* kEnumKey = "System\\CurrentControlSet\\Enum";
inline constexpr const char* kRootEnumKey = "System\\CurrentControlSet\\Enum\\Root";
inline constexpr const char* kHardwareKey = "Device Parameters";
// REG_DWORD in an instance key: nonzero while the device is known but not present.
inline constexpr const char* kPhantomValue = "Phantom";

struct DeviceEntry {
  std::string instanceKey;  // below HKLM: System\CurrentControlSet\Enum\Root\PORTS\0000
  GUID classGuid;
  // Made by this set and not registered yet: destroying the set deletes its key.
  bool unregistered;
  // The last SetupDiSetClassInstallParamsA of the device (empty: none).
  std::vector<uint8_t> classInstallParams;
};

// A device information set: the devices found when it was made and the ones made in it, in
// enumeration order.
struct DeviceInfoSet {
  uint32_t magic;
  bool hasClass;  // elements are all of classGuid
  GUID classGuid;
  std::vector<DeviceEntry> devices;
};
inline constexpr uint32_t kSetMagic = 0x53444541;  // "AEDS"

// The set of a handle, or null with ERROR_INVALID_HANDLE.
DeviceInfoSet* SetFromHandle(HDEVINFO handle);
// The member `device` names, or null with the last error set.
DeviceEntry* Member(HDEVINFO handle, const SP_DEVINFO_DATA* device);
// Opens a member's instance key; ERROR_NO_SUCH_DEVINST when the device is gone.
DWORD OpenInstanceKey(const DeviceEntry& entry, REGSAM desired, HKEY* key);
// "ROOT\PORTS\0000" of an instance key path.
std::string InstanceId(const std::string& instanceKey);
// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in either case.
bool ParseGuid(const char* text, GUID* guid);
// The upper-case text form of a GUID, with braces.
std::string GuidText(const GUID& guid);
// The hardware ids of a device's REG_MULTI_SZ, in order.
std::vector<std::string> SplitMultiSz(const std::vector<uint8_t>& data);

// Announcements to the aersys running on this root. Without one the registry alone holds the
// change and the next `aersys run` acts on it. Rescan: bound new devices start, removed ones go;
// its outcome for other devices is not the announcer's concern, so nothing is returned.
void AnnounceRescan();
// Restarts a started device: ERROR_SUCCESS also when no system runs or the device is not
// started (it reads its values when it next starts), else the error of the refused restart.
DWORD AnnounceRestart(const std::string& instanceId);

}  // namespace aer::devinst
