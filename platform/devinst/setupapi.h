// The device installer, read side: device information sets over the root devices of the
// registry, their hardware-id property and their hardware key, with the Win32 shapes of SetupAPI.
// Library aer_devinst.
//
// The registry is the device database: a root device is the instance key
// HKLM\System\CurrentControlSet\Enum\Root\<enumerator>\<NNNN>, and it is present while that key
// exists. Its setup class is the text GUID in the instance key's ClassGUID value; its hardware
// key is the instance key's `Device Parameters` subkey. Failures return FALSE (or
// INVALID_HANDLE_VALUE) and set the thread's last error (GetLastError).
#pragma once

#include "platform/base/winerror.h"
#include "platform/base/wintypes.h"
#include "platform/registry/registry.h"

typedef PVOID HDEVINFO;
typedef void* HWND;
typedef const char* PCSTR;

struct SP_DEVINFO_DATA {
  DWORD cbSize;  // sizeof(SP_DEVINFO_DATA), set by the caller
  GUID ClassGuid;
  DWORD DevInst;  // the device's node number in its information set (1-based)
  ULONG_PTR Reserved;
};

// SetupDiGetClassDevsA flags.
#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u

// Device registry properties.
#define SPDRP_HARDWAREID 0x00000001u

// SetupDiOpenDevRegKey scope and key type.
#define DICS_FLAG_GLOBAL 0x00000001u
#define DIREG_DEV 0x00000001u

// Setup class of serial and parallel ports.
inline constexpr GUID GUID_DEVCLASS_PORTS = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The devices of one setup class (DIGCF_ALLCLASSES: of every class) that are present. Only
// present devices are known to this installer, so DIGCF_PRESENT changes nothing; DIGCF_DEFAULT
// and device interface sets are not offered (ERROR_INVALID_FLAGS), nor a filter by enumerator
// (every device is a root device; ERROR_INVALID_PARAMETER).
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);
// Member `index` of the set; FALSE with ERROR_NO_MORE_ITEMS past the last one.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);
// Reads a property. A buffer too small (or null) gives ERROR_INSUFFICIENT_BUFFER with the size
// needed in *requiredSize; a device without the property gives ERROR_INVALID_DATA; a device
// removed since the set was made gives ERROR_NO_SUCH_DEVINST.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                       DWORD* propertyRegDataType, BYTE* buffer,
                                       DWORD bufferSize, DWORD* requiredSize);
// Opens the device's hardware key (DICS_FLAG_GLOBAL, DIREG_DEV); INVALID_HANDLE_VALUE as an HKEY
// on failure. The caller closes the key with RegCloseKey.
HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD hwProfile,
                          DWORD keyType, REGSAM desired);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
