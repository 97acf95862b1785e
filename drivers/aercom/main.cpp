// Load and unload of the legacy driver image, its entry points and its message table. Every
// entry point first tells the administrative device from the port devices.
#include <cstdio>
#include <cstring>

#include "drivers/aercom/aercom.h"
#include "platform/eventlog/eventlog.h"

// The driver-wide record shared by every entry point below; DriverEntry resets it at each load,
// and its Control member marks the administrative device.
AercomDriver g_Aercom;

namespace {

// Size of the registry path copy, terminator included: a path of 256 characters or more fails the
// load.
constexpr ULONG kRegistryPathSize = 256;

// True only for the administrative device; each entry point sends that device to AdmDispatch and
// every other one to the port engine.
bool IsControl(DEVICE_OBJECT* device) { return device == g_Aercom.Control; }

NTSTATUS DispatchCreate(DEVICE_OBJECT* device, IRP* irp) {
  if (IsControl(device)) return AdmDispatch(device, irp);
  // The slot is marked open before the connection is made, so that a remove cannot take the
  // port meanwhile; an open that fails gives the mark back.
  AercomDevice* dev = AercomDev(device);
  NTSTATUS status;
  if (!AdmDevCanOpen(dev, &status)) {
    // A refusal with a status other than STATUS_SUCCESS is completed here with that status and no
    // information, without reaching the engine.
    if (status != STATUS_SUCCESS) {
      irp->IoStatus.Status = status;
      irp->IoStatus.Information = 0;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
    return MainOpen(device, irp);  // another open has the mark; the engine refuses this one
  }
  status = MainOpen(device, irp);
  // Only a failed open gives the mark back; a successful one keeps it until a close or shutdown
  // releases it.
  if (!NT_SUCCESS(status)) AdmDevMarkClose(dev);
  return status;
}

NTSTATUS DispatchClose(DEVICE_OBJECT* device, IRP* irp) {
  if (IsControl(device)) return AdmDispatch(device, irp);
  NTSTATUS status = MainClose(device, irp);
  // The mark is given back only when the engine's close succeeds.
  if (NT_SUCCESS(status)) AdmDevMarkClose(AercomDev(device));
  return status;
}

NTSTATUS DispatchShutdown(DEVICE_OBJECT* device, IRP* irp) {
  if (IsControl(device)) return AdmDispatch(device, irp);
  AercomDevice* dev = AercomDev(device);
  // The open flag is sampled before MainShutdown runs; the mark is released afterwards only if the
  // port was open at that moment.
  bool open = __atomic_load_n(&dev->Port.PortOpen, __ATOMIC_SEQ_CST) == 1;
  NTSTATUS status = MainShutdown(device, irp);
  if (open) AdmDevMarkClose(dev);
  return status;
}

// Defines an entry point that sends administrative-device requests to AdmDispatch and all others
// straight to the given engine routine; it is undefined after its seven uses.
#define AERCOM_DISPATCH(name, routine)                          \
  NTSTATUS name(DEVICE_OBJECT* device, IRP* irp) {              \
    if (IsControl(device)) return AdmDispatch(device, irp);     \
    return routine(device, irp);                                \
  }
AERCOM_DISPATCH(DispatchRead, MainRead)
AERCOM_DISPATCH(DispatchWrite, MainWrite)
AERCOM_DISPATCH(DispatchFlush, MainFlush)
AERCOM_DISPATCH(DispatchIoctl, MainIoctl)
AERCOM_DISPATCH(DispatchCleanup, MainCleanup)
AERCOM_DISPATCH(DispatchQueryInfo, MainQueryInfo)
AERCOM_DISPATCH(DispatchSetInfo, MainSetInfo)
#undef AERCOM_DISPATCH

void MainUnload(DRIVER_OBJECT* driver) {
  // Each pass scans the device list from its head and closes the last port device it meets; the
  // loop ends only when a scan finds nothing but the administrative device.
  while (true) {
    DEVICE_OBJECT* port = nullptr;
    for (DEVICE_OBJECT* d = driver->DeviceObject; d != nullptr; d = d->NextDevice)
      if (!IsControl(d)) port = d;
    if (port == nullptr) break;
    ConfigCloseDevice(port);
  }
  // The rest of the teardown runs in reverse of DriverEntry: the administrative device, then the
  // engine, then the path copy.
  AdmControlStop();
  AsppRelease(&g_Aercom.Engine);
  if (g_Aercom.RegistryPath != nullptr) ExFreePool(g_Aercom.RegistryPath);
  g_Aercom.RegistryPath = nullptr;
}

}  // namespace

// Texts keyed by message code, with %2 and %3 as placeholders filled when a message is logged; the
// zero code with a null text ends the table.
extern "C" const aer::MessageTableEntry AerMessageTable[] = {
    {0xE0070001u, "Can not find TCP/IP driver.\r\n"},
    {0x60070002u, "Registry information total read/require COMs = %2/%3.\r\n"},
    {0x60070003u, "Registry information total read/require QT4400s = %2/%3.\r\n"},
    {0x60070004u, "Success to create %2 with high performance mode.\r\n"},
    {0xE0070005u, "Unable to create %2.\r\n"},
    {0xE0070006u, "Not enough resources were available for the driver.\r\n"},
    {0xE0070007u, "Delvan registry error.\r\n"},
    {0xA0070008u, "%2 redefined.\r\n"},
    {0x60070009u, "Success to create %2 with classical mode.\r\n"},
    {0x6007000Au, "Success to create %2 with high performance mode and FIFO disable.\r\n"},
    {0x6007000Bu, "Success to create %2 with classical mode and FIFO disable.\r\n"},
    {0x6007000Cu, "Success to create %2 with high performance, reconnect mode.\r\n"},
    {0x6007000Du, "Success to create %2 with classical, reconnect mode.\r\n"},
    {0x6007000Eu, "Success to create %2 with high performance,reconnect mode and FIFO disable.\r\n"},
    {0x6007000Fu, "Success to create %2 with classical,reconnect mode and FIFO disable.\r\n"},
    {0x60070010u, "Tavo Delvan Driver (%2) has been loaded successfully.\r\n"},
    {0x60070011u, "Tavo Delvan (%2) (%3) ???.\r\n"},
    {0x60070012u, "Success to remove %2.\r\n"},
    {0x60070013u, "1.\r\n"},
    {0x60070014u, "2.\r\n"},
    {0x60070015u, "3.\r\n"},
    {0x60070016u, "4.\r\n"},
    {0x60070017u, "5.\r\n"},
    {0x60070018u, "6.\r\n"},
    {0, nullptr},
};

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath) {
  // The image may be loaded again after an unload: start from a clean record.
  g_Aercom = AercomDriver{};
  g_Aercom.Driver = driverObject;
  g_Aercom.RegistryPath = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, kRegistryPathSize, AERCOM_POOL_TAG));
  // Allocation failure and an over-long path share one exit that logs, frees what exists and
  // fails; a 255-character path fits with its terminator, while a 256-character one is refused.
  if (g_Aercom.RegistryPath == nullptr || std::strlen(registryPath) >= kRegistryPathSize) {
    LibErrorLog(driverObject, AERCOM_MSG_NO_RESOURCES, nullptr, nullptr);
    if (g_Aercom.RegistryPath != nullptr) ExFreePool(g_Aercom.RegistryPath);
    g_Aercom.RegistryPath = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::snprintf(g_Aercom.RegistryPath, kRegistryPathSize, "%s", registryPath);
  // A zero result from AsppInit fails the load, logged as AERCOM_MSG_NO_TCPIP.
  if (AsppInit(&g_Aercom.Engine) == 0) {
    LibErrorLog(driverObject, AERCOM_MSG_NO_TCPIP, nullptr, nullptr);
    ExFreePool(g_Aercom.RegistryPath);
    g_Aercom.RegistryPath = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Scratch array of AERCOM_SLOTS records for ConfigReadRegistry to fill; it is freed once the
  // ports are added.
  auto* records = static_cast<PortRecord*>(
      ExAllocatePoolWithTag(PagedPool, sizeof(PortRecord) * AERCOM_SLOTS, AERCOM_POOL_TAG));
  if (records == nullptr) {
    LibErrorLog(driverObject, AERCOM_MSG_NO_RESOURCES, nullptr, nullptr);
    AsppRelease(&g_Aercom.Engine);
    ExFreePool(g_Aercom.RegistryPath);
    g_Aercom.RegistryPath = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // count is the number of records filled; only those are added below.
  ULONG count = ConfigReadRegistry(records);
  // The entry points are in place before the first device exists.
  driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = DispatchQueryInfo;
  driverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = DispatchSetInfo;
  driverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchIoctl;
  driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
  driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driverObject->DriverUnload = MainUnload;
  // The administrative device is created only after every entry point is set; if that fails, the
  // records, the engine and the path are released in reverse order.
  NTSTATUS status = AdmControlInit(driverObject);
  if (!NT_SUCCESS(status)) {
    ExFreePool(records);
    AsppRelease(&g_Aercom.Engine);
    ExFreePool(g_Aercom.RegistryPath);
    g_Aercom.RegistryPath = nullptr;
    return status;
  }
  // Each record read becomes one port through AdmAddOneDevice, in array order.
  for (ULONG i = 0; i < count; ++i) AdmAddOneDevice(&records[i]);
  ExFreePool(records);

  LibErrorLog(driverObject, AERCOM_MSG_LOADED, AERCOM_VERSION_TEXT, nullptr);
  return STATUS_SUCCESS;
}
