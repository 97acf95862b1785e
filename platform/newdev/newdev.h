// The driver update call of the device installer, in the library libnewdev.so that callers load
// at run time (dlopen and dlsym by name, C linkage), as Windows programs load newdev.dll.
#pragma once

#include "platform/devinst/setupapi.h"

extern "C" {

// Binds the driver of an INF to every present device that has `hardwareId` (whole, in any letter
// case) among its hardware ids, when a model of the INF names that id: the INF goes into the INF
// store (SetupCopyOEMInfA), and each device gets the INF's Class and ClassGUID, its model's
// description as DeviceDesc (and as FriendlyName when it has none), and last the model's service
// as Service. A running aersys then starts the newly bound devices and restarts those that were
// bound to the service already; without INSTALLFLAG_FORCE (the only flag known) devices bound to
// the service already are left as they are. *rebootRequired (may be null) is always FALSE.
// Errors: ERROR_INVALID_PARAMETER (empty id, path not absolute), ERROR_INVALID_FLAGS, those of
// reading the INF (SetupDiGetINFClassA), ERROR_NO_DRIVER_SELECTED when no model names the id,
// ERROR_NO_ASSOCIATED_SERVICE when its install section adds no service,
// ERROR_SERVICE_DOES_NOT_EXIST when the service has no key, ERROR_NO_SUCH_DEVINST when no present
// device has the id, and registry errors. Devices bound before a failure stay bound.
BOOL UpdateDriverForPlugAndPlayDevicesA(HWND parent, PCSTR hardwareId, PCSTR fullInfPath,
                                        DWORD installFlags, BOOL* rebootRequired);

typedef BOOL UpdateDriverForPlugAndPlayDevicesAFunction(HWND, PCSTR, PCSTR, DWORD, BOOL*);
}
