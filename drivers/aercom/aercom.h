// The legacy driver frame of the Aerlo virtual COM ports (aercom.sys): ports from the driver's
// own Parameters key at load, and added or removed while running through the administrative
// device \AerComControl (\\.\Aercomadm). No Plug and Play: a port exists from its creation to its
// removal or the unload. The port engine (drivers/engine) does the serial work with its legacy
// switches set; the ports reach their devices directly, without the relay service.
//
// Threads: DriverEntry and MainUnload run in the kernel's loading thread; port requests in the
// thread of their caller; the administrative requests are carried out one after another by the
// administrative worker thread (AdmCtrl), which alone creates and deletes ports after the load.
// The five worker threads of a port belong to the engine; the frame starts them when it creates
// the port and ends them when it deletes it.
#pragma once

#include "drivers/aercom/aercomadm.h"
#include "drivers/engine/engine.h"
#include "platform/kernel/kernel.h"

// Message codes of the driver's table (main.cpp); the customer bit is set in every one.
#define AERCOM_MSG_NO_TCPIP 0xE0070001u
#define AERCOM_MSG_HIGH_PERFORMANCE 0x60070004u
#define AERCOM_MSG_CREATE_FAILED 0xE0070005u
#define AERCOM_MSG_NO_RESOURCES 0xE0070006u
#define AERCOM_MSG_REGISTRY_ERROR 0xE0070007u
#define AERCOM_MSG_REDEFINED 0xA0070008u
#define AERCOM_MSG_CLASSICAL 0x60070009u
#define AERCOM_MSG_HIGH_PERFORMANCE_FIFO 0x6007000Au
#define AERCOM_MSG_CLASSICAL_FIFO 0x6007000Bu
#define AERCOM_MSG_HIGH_PERFORMANCE_RECONNECT 0x6007000Cu
#define AERCOM_MSG_CLASSICAL_RECONNECT 0x6007000Du
#define AERCOM_MSG_HIGH_PERFORMANCE_RECONNECT_FIFO 0x6007000Eu
#define AERCOM_MSG_CLASSICAL_RECONNECT_FIFO 0x6007000Fu
#define AERCOM_MSG_LOADED 0x60070010u
#define AERCOM_MSG_DIAGNOSTIC 0x60070011u
#define AERCOM_MSG_REMOVED 0x60070012u

#define AERCOM_POOL_TAG 0x6D6F4341u  // "ACom"
#define AERCOM_SLOTS 257u            // slot n for COMn, slot 0 for COM256
#define AERCOM_VERSION_TEXT "Ver 1.4"

// Slot flags (AdmSlot::Flags), under AdmExtension::SlotLock.
#define SLOT_IN_USE 0x01u
#define SLOT_DELETING 0x02u
#define SLOT_OPEN 0x10u

// One port to create: from a Port%04d key at load or from an add request.
struct PortRecord {
  PortConfig Config;    // address, ports, COM number 1..256 and the settings
  char DeviceName[32];  // "\Device\AercomN"
  char LinkName[40];    // "\DosDevices\COMN"
  char MapName[16];     // "AercomN" (N = 256 for slot 0), the SERIALCOMM value
};

// The device extension of a port device. The engine's record comes first so that EngineExt()
// finds it in DeviceExtension. Written at creation, read-only afterwards.
struct AercomDevice {
  PortExtension Port;
  DEVICE_OBJECT* Self;
  ULONG Slot;
  PortRecord Record;
  BOOLEAN ShutdownRegistered;
};

inline AercomDevice* AercomDev(DEVICE_OBJECT* device) { return static_cast<AercomDevice*>(device->DeviceExtension); }
inline AercomDevice* AercomDev(PortExtension* ext) { return reinterpret_cast<AercomDevice*>(ext); }

struct AdmSlot {
  ULONG Flags;
  DEVICE_OBJECT* Device;
};

// The extension of the administrative device.
struct AdmExtension {
  // The slot table. A slot's flags and device change under SlotLock; the creation and deletion
  // of a port around them happen in the administrative worker thread (or DriverEntry before it
  // runs, MainUnload after it ended), so no two of them overlap.
  KSPIN_LOCK SlotLock;
  AdmSlot Slots[AERCOM_SLOTS];
  // Pended add and remove requests in arrival order, under RequestLock; Pending counts them
  // for the worker thread.
  KSPIN_LOCK RequestLock;
  LIST_ENTRY Requests;
  KSEMAPHORE Pending;
  KTHREAD* Worker;
  volatile LONG Terminate;
};

// Driver-wide state, written by DriverEntry and MainUnload.
struct AercomDriver {
  EngineDriver Engine;
  DRIVER_OBJECT* Driver;
  char* RegistryPath;        // copy of the service key path (256 bytes from the pool)
  DEVICE_OBJECT* Control;    // \AerComControl
  AdmExtension* Adm;         // its extension
};
extern AercomDriver g_Aercom;

// config.cpp
// Reads the host name and the port keys; every port record that can be created goes into
// `records` (at most AERCOM_SLOTS, one per slot). Returns how many.
ULONG ConfigReadRegistry(PortRecord* records);
// The names of a record from its COM number (1..256). False when they do not fit.
bool ConfigBuildNames(PortRecord* record);
// Creates the port of `record` in its slot, which the caller has checked to be free, and logs
// the outcome. STATUS_UNSUCCESSFUL when the device cannot be created.
NTSTATUS AdmAddOneDevice(const PortRecord* record);
// Deletes a port device (closed, its slot being deleted or the driver unloading).
void ConfigCloseDevice(DEVICE_OBJECT* device);
extern const EngineFrame g_AercomFrame;

// adm.cpp
ULONG AdmSlotOf(ULONG comNo);
NTSTATUS AdmControlInit(DRIVER_OBJECT* driver);
void AdmControlStop();
// Port open and close against the slot table: true when this open marked the slot open (it must
// then clear the mark if the open fails); STATUS_INSUFFICIENT_RESOURCES in `status` when the port
// is being deleted.
bool AdmDevCanOpen(AercomDevice* dev, NTSTATUS* status);
void AdmDevMarkClose(AercomDevice* dev);
NTSTATUS AdmDispatch(DEVICE_OBJECT* device, IRP* irp);
