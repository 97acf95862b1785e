// The Plug and Play driver frame of the Aerlo virtual COM ports: load and unload, port creation
// from the device parameters key, naming, Plug and Play, power, WMI and the event log. The port
// engine (drivers/engine) does the serial work; this frame creates its ports and keeps its gate.
//
// Threads: DriverEntry, AddDevice and the Plug and Play requests run in the Plug and Play
// manager's thread, one at a time per device; power requests in the power manager's threads;
// every other request in the thread of its caller. The five worker threads of a port belong to
// the engine; the frame creates them at the first start and ends them at stop or removal.
#pragma once

#include "drivers/engine/engine.h"
#include "platform/eventlog/eventlog.h"
#include "platform/kernel/kernel.h"

// Message codes of the driver's table (messages.cpp).
#define AERDRV_MSG_NO_TCPIP 0xC0070001u
#define AERDRV_MSG_NO_RESOURCES 0xC0070006u
#define AERDRV_MSG_REGISTRY_ERROR 0xC0070007u
#define AERDRV_MSG_LINK_FAILED 0x80070019u
#define AERDRV_MSG_MAP_CREATE_FAILED 0x8007001Au
#define AERDRV_MSG_MAP_DELETE_FAILED 0x8007001Bu

#define AERDRV_POOL_TAG 0x76647241u  // "Ardv"
#define AERDRV_MAX_COMNO 4096u

// Plug and Play states of a port device:
//   NotStarted    -> Started (start)
//   Started       -> StopPending (query stop) | RemovePending (query remove) | SurpriseRemoved
//   StopPending   -> Started (cancel stop) | Stopped (stop)
//   Stopped       -> Started (start) | Removed
//   RemovePending -> Started (cancel remove) | Removed (remove)
//   SurpriseRemoved -> Removed (remove, after the last close)
enum AerPnpState { PNP_NOT_STARTED = 0, PNP_STARTED, PNP_STOP_PENDING, PNP_STOPPED, PNP_REMOVE_PENDING,
                   PNP_REMOVED, PNP_SURPRISE_REMOVED };

// Gate flags (AerDevice::GateFlags), interlocked.
#define GATE_REJECT 0x1   // removal pending or done: requests fail with STATUS_DELETE_PENDING
#define GATE_STALL 0x2    // stop pending: requests wait in the stall queue
#define GATE_SURPRISE 0x4 // surprise-removed

// Driver-wide state: the engine's record (transport, host name, local relay ports) and the
// parameters path. Written by DriverEntry; the local ports are overwritten by every port
// creation and open (all ports read the same values).
struct AerDriver {
  EngineDriver Engine;
  char* ParametersPath;  // "<service key>\Parameters", from the pool; freed by MainUnload
  char* RegistryPath;    // the service key, for WMI registration
};
extern AerDriver g_AerDriver;

// The device extension of a port device. The engine's record comes first so that the engine's
// EngineExt() finds it in DeviceExtension.
struct AerDevice {
  PortExtension Port;

  // Set by AddDevice, read-only afterwards.
  DEVICE_OBJECT* Self;
  DEVICE_OBJECT* Lower;  // the device below ours in the stack
  DEVICE_OBJECT* Pdo;
  char DeviceName[32];   // "\Device\aerdrvN"
  char LinkName[40];     // "\DosDevices\COMN"

  // Plug and Play: changed only in Plug and Play requests (one at a time per device).
  volatile LONG PnpState;  // AerPnpState, read by the gate and the engine's IsStarted
  volatile LONG GateFlags; // GATE_*, interlocked
  BOOLEAN Stopped;         // worker threads and DPCs are stopped (or were never started)
  BOOLEAN ThreadsCreated;  // the first start created the worker threads
  BOOLEAN Published;       // link, device-map value and interface are in place
  BOOLEAN WmiRegistered;
  ANSI_STRING InterfaceName;
  // Requests held while a stop is pending, under the I/O cancel lock; re-dispatched at start.
  LIST_ENTRY StallQueue;

  // Power: written by the power handler; read by the engine's IsFullPower and by WMI.
  volatile LONG DevicePower;  // DEVICE_POWER_STATE
  DEVICE_POWER_STATE SystemToDevice[PowerSystemMaximum];  // from the capabilities
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  IRP* WaitWakeIrp;           // the outstanding wait-wake request, interlocked exchange

  // WMI: the library context, and the communication data filled at start.
  WMILIB_CONTEXT Wmi;
  UCHAR WmiCommData[64];
  volatile LONG Busy;         // the port is open (engine's SetBusy)
};

inline AerDevice* AerDev(DEVICE_OBJECT* device) { return static_cast<AerDevice*>(device->DeviceExtension); }
inline AerDevice* AerDev(PortExtension* ext) { return reinterpret_cast<AerDevice*>(ext); }

// config.cpp
// The port's values from its device parameters key. False when a required value is missing or
// `COMNO` is out of range (then logged for `logObject`, the driver or the port's device); the
// values not read stay 0.
bool ConfigReadRegistry(void* logObject, DEVICE_OBJECT* pdo, PortConfig* config);
// The local relay ports from the parameters key into the driver-wide record.
void ConfigReadLocalPorts();
// The computer name into the driver's host name.
DRIVER_ADD_DEVICE ConfigAddDevice;
void ConfigPublish(AerDevice* dev);
void ConfigWithdraw(AerDevice* dev);
extern const EngineFrame g_AerFrame;

// pnp.cpp
DRIVER_DISPATCH PnpDispatch;
NTSTATUS PnpGateCheck(PortExtension* ext, IRP* irp);
// Passes a request to the lower device without waiting, and forwards one and waits for it.
NTSTATUS PnpPassDown(AerDevice* dev, IRP* irp);
NTSTATUS PnpForwardAndWait(AerDevice* dev, IRP* irp);

// power.cpp
DRIVER_DISPATCH PowerDispatch;
// Brings the device to D0 and waits for it (start).
void PowerUpAndWait(AerDevice* dev);
// Cancels the outstanding wait-wake request (removal).
void PowerCancelWaitWake(AerDevice* dev);

// wmi.cpp
DRIVER_DISPATCH WmiDispatch;
void WmiInitContext(AerDevice* dev);
void WmiFillCommData(AerDevice* dev);
