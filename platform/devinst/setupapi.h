// The device installer: device information sets over the root devices of the registry, their
// properties and hardware key, device creation and removal, with the Win32 shapes of SetupAPI.
// Library aer_devinst.
//
// The registry is the device database: a root device is the instance key
// HKLM\System\CurrentControlSet\Enum\Root\<enumerator>\<NNNN>. Its setup class is the text GUID
// in the instance key's ClassGUID value; its hardware key is the instance key's
// `Device Parameters` subkey. A device is known to the system while its instance key exists, and
// present unless the key holds a nonzero REG_DWORD `Phantom`: SetupDiCreateDeviceInfoA makes
// the key a phantom and DIF_REGISTERDEVICE makes it present, so a creator that stops half-way
// leaves a device that is known but never present (and never started). A present device with a
// `Service` value has a driver bound; aersys starts exactly those.
// Failures return FALSE (or INVALID_HANDLE_VALUE) and set the thread's last error (GetLastError).
// A device information set is used by one thread at a time.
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
#define SPOST_NONE 0u
#define SPOST_PATH 1u

// UpdateDriverForPlugAndPlayDevicesA flags.
#define INSTALLFLAG_FORCE 0x00000001u

// Device installer errors that the base error table does not hold.
#define ERROR_WRONG_INF_STYLE 0xE0000100L
#define ERROR_SECTION_NOT_FOUND 0xE0000101L
#define ERROR_NO_ASSOCIATED_CLASS 0xE0000200L
#define ERROR_CLASS_MISMATCH 0xE0000201L
#define ERROR_NO_DRIVER_SELECTED 0xE0000203L
#define ERROR_INVALID_DEVINST_NAME 0xE0000205L
#define ERROR_DEVINST_ALREADY_EXISTS 0xE0000207L
#define ERROR_NO_CLASSINSTALL_PARAMS 0xE0000215L
#define ERROR_NO_ASSOCIATED_SERVICE 0xE0000219L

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

// The devices of one setup class (DIGCF_ALLCLASSES: of every class) known to the system;
// DIGCF_PRESENT leaves out the phantoms. DIGCF_DEFAULT and device interface sets are not offered
// (ERROR_INVALID_FLAGS), nor a filter by enumerator (every device is a root device;
// ERROR_INVALID_PARAMETER).
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);
// Member `index` of the set; FALSE with ERROR_NO_MORE_ITEMS past the last one.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);
// Reads a property (SPDRP_HARDWAREID, SPDRP_FRIENDLYNAME). A buffer too small (or null) gives
// ERROR_INSUFFICIENT_BUFFER with the size needed in *requiredSize; a device without the property
// gives ERROR_INVALID_DATA; a device removed since the set was made gives ERROR_NO_SUCH_DEVINST.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                       DWORD* propertyRegDataType, BYTE* buffer,
                                       DWORD bufferSize, DWORD* requiredSize);
// Opens the device's hardware key (DICS_FLAG_GLOBAL, DIREG_DEV); INVALID_HANDLE_VALUE as an HKEY
// on failure. The caller closes the key with RegCloseKey.
HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD hwProfile,
                          DWORD keyType, REGSAM desired);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

// Write side. Every change of the device database is announced to a running aersys (a rescan,
// or a restart of one device), so a device starts, restarts or goes at once; without one the
// registry still changes and the device starts at the next `aersys run`. Nothing here writes
// outside the device's own instance key, except SetupCopyOEMInfA into the INF store.

// The setup class named by an INF's [Version] section (Class, ClassGUID): ERROR_FILE_NOT_FOUND
// (or the error of opening) for an INF that cannot be read, ERROR_WRONG_INF_STYLE for one without
// [Version], ERROR_INVALID_CLASS when it names no class or its ClassGUID is not a GUID. A class
// GUID without a class name gives an empty name. *requiredSize counts the name's NUL.
BOOL SetupDiGetINFClassA(PCSTR infName, GUID* classGuid, char* className, DWORD classNameSize,
                         DWORD* requiredSize);
// An empty set whose elements are of one class (null: of any class).
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent);
// A new element, a phantom until DIF_REGISTERDEVICE: `deviceName` is the instance id
// "Root\<enumerator>\<instance>" (ERROR_DEVINST_ALREADY_EXISTS when taken), or, with
// DICD_GENERATE_ID, an enumerator name under which the lowest free NNNN is taken. The instance key
// is made at once with ClassGUID (and DeviceDesc when a description is given); destroying the set
// deletes the keys of its elements that were never registered.
BOOL SetupDiCreateDeviceInfoA(HDEVINFO set, PCSTR deviceName, const GUID* classGuid,
                              PCSTR deviceDescription, HWND parent, DWORD creationFlags,
                              SP_DEVINFO_DATA* device);
// SPDRP_HARDWAREID (a REG_MULTI_SZ whose first id is not empty, ended by two NULs) or
// SPDRP_FRIENDLYNAME (REG_SZ, stored as given; a null buffer deletes it).
BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                       const BYTE* buffer, DWORD bufferSize);
// "ROOT\PORTS\0000"; *requiredSize counts the NUL.
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, SP_DEVINFO_DATA* device, char* instanceId,
                                 DWORD instanceIdSize, DWORD* requiredSize);
// DIF_REGISTERDEVICE: the phantom becomes present (a rescan). DIF_REMOVE: the instance key and
// everything below it go (a rescan removes the device from a running system).
// DIF_PROPERTYCHANGE with SP_PROPCHANGE_PARAMS (DICS_PROPCHANGE) set before: a running system
// restarts the device, which then reads its values again; a device that is not started (or no
// running system) reads them at its next start. A device removed meanwhile gives
// ERROR_NO_SUCH_DEVINST; a restart the driver refuses gives its error.
BOOL SetupDiCallClassInstaller(DI_FUNCTION installFunction, HDEVINFO set,
                               SP_DEVINFO_DATA* device);
// Keeps the parameters of the next class-install function for the device (null params: forgets
// them).
BOOL SetupDiSetClassInstallParamsA(HDEVINFO set, SP_DEVINFO_DATA* device,
                                   SP_CLASSINSTALL_HEADER* params, DWORD paramsSize);
// Flags never hold DI_NEEDREBOOT or DI_NEEDRESTART: every change takes effect at once or at the
// device's next start.
BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO set, SP_DEVINFO_DATA* device,
                                    SP_DEVINSTALL_PARAMS_A* params);
// Creates (or opens) the hardware key of a device that still exists (DICS_FLAG_GLOBAL,
// DIREG_DEV, no INF section to run); INVALID_HANDLE_VALUE as an HKEY on failure.
HKEY SetupDiCreateDevRegKeyA(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope,
                             DWORD hwProfile, DWORD keyType, PVOID infHandle,
                             PCSTR installSectionName);
// Copies an INF into the root's INF store (Windows/inf) as oemN.inf, N the lowest free number,
// with oemN.pnf, which records the source media location (SPOST_PATH; SPOST_NONE records none).
// An INF already in the store with the same bytes is not copied again: its name is returned.
// copyStyle must be 0. The name written is the full path; *destinationInfFileNameComponent (when
// asked for) points at its file name.
BOOL SetupCopyOEMInfA(PCSTR sourceInfFileName, PCSTR oemSourceMediaLocation,
                      DWORD oemSourceMediaType, DWORD copyStyle, char* destinationInfFileName,
                      DWORD destinationInfFileNameSize, DWORD* requiredSize,
                      char** destinationInfFileNameComponent);
