// The device installer: device information sets over the root devices of the registry, their
// properties and hardware key, device creation and removal, with the Win32 shapes of SetupAPI.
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
#define SPDRP_FRIENDLYNAME 0x0000000Cu

// SetupDiCreateDeviceInfoA flags.
#define DICD_GENERATE_ID 0x00000001u

// Class-install functions.
typedef UINT DI_FUNCTION;
#define DIF_REMOVE 0x00000005u
#define DIF_PROPERTYCHANGE 0x00000012u
#define DIF_REGISTERDEVICE 0x00000019u

// SP_PROPCHANGE_PARAMS state change.
#define DICS_PROPCHANGE 0x00000003u

// SP_DEVINSTALL_PARAMS_A flags.
#define DI_NEEDRESTART 0x00000080u
#define DI_NEEDREBOOT 0x00000100u

// SetupCopyOEMInfA media type.
#define SPOST_PATH 1u

// UpdateDriverForPlugAndPlayDevicesA flags.
#define INSTALLFLAG_FORCE 0x00000001u

#define MAX_CLASS_NAME_LEN 32
#define AER_MAX_PATH 260

struct SP_CLASSINSTALL_HEADER {
  DWORD cbSize;  // sizeof(SP_CLASSINSTALL_HEADER)
  DI_FUNCTION InstallFunction;
};

struct SP_PROPCHANGE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD StateChange;
  DWORD Scope;
  DWORD HwProfile;
};

struct SP_DEVINSTALL_PARAMS_A {
  DWORD cbSize;  // sizeof(SP_DEVINSTALL_PARAMS_A), set by the caller
  DWORD Flags;
  DWORD FlagsEx;
  HWND hwndParent;
  PVOID InstallMsgHandler;
  PVOID InstallMsgHandlerContext;
  PVOID FileQueue;
  ULONG_PTR ClassInstallReserved;
  DWORD Reserved;
  char DriverPath[AER_MAX_PATH];
};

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

// Write side. Every change of the device database is announced to a running aersys, so a device
// starts, restarts or goes at once; without one the registry still changes and the device starts
// at the next `aersys run`.

// The setup class named by an INF's [Version] section (Class, ClassGUID).
BOOL SetupDiGetINFClassA(PCSTR infName, GUID* classGuid, char* className, DWORD classNameSize,
                         DWORD* requiredSize);
// An empty set whose elements are of one class.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent);
// A new element, not yet registered: `deviceName` is the instance id "Root\<class>\NNNN", or,
// with DICD_GENERATE_ID, a class name under which the next free NNNN is chosen.
BOOL SetupDiCreateDeviceInfoA(HDEVINFO set, PCSTR deviceName, const GUID* classGuid,
                              PCSTR deviceDescription, HWND parent, DWORD creationFlags,
                              SP_DEVINFO_DATA* device);
BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                       const BYTE* buffer, DWORD bufferSize);
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, SP_DEVINFO_DATA* device, char* instanceId,
                                 DWORD instanceIdSize, DWORD* requiredSize);
// DIF_REGISTERDEVICE, DIF_REMOVE, DIF_PROPERTYCHANGE (with the parameters set before).
BOOL SetupDiCallClassInstaller(DI_FUNCTION installFunction, HDEVINFO set,
                               SP_DEVINFO_DATA* device);
BOOL SetupDiSetClassInstallParamsA(HDEVINFO set, SP_DEVINFO_DATA* device,
                                   SP_CLASSINSTALL_HEADER* params, DWORD paramsSize);
BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO set, SP_DEVINFO_DATA* device,
                                    SP_DEVINSTALL_PARAMS_A* params);
// Creates (or opens) the device's hardware key; INVALID_HANDLE_VALUE as an HKEY on failure.
HKEY SetupDiCreateDevRegKeyA(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope,
                             DWORD hwProfile, DWORD keyType, PVOID infHandle,
                             PCSTR installSectionName);
// Copies an INF into the root's INF store as oemN.inf with its .pnf.
BOOL SetupCopyOEMInfA(PCSTR sourceInfFileName, PCSTR oemSourceMediaLocation,
                      DWORD oemSourceMediaType, DWORD copyStyle, char* destinationInfFileName,
                      DWORD destinationInfFileNameSize, DWORD* requiredSize,
                      char** destinationInfFileNameComponent);
