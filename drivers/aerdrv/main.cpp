// Load and unload of the driver image, its entry points and its message table.
#include <cstdio>
#include <cstring>

#include "drivers/aerdrv/aerdrv.h"

// The driver-wide record holding the engine state, the local relay ports and the two path copies;
// it is reset at each load.
AerDriver g_AerDriver;

namespace {

// Returns a pool copy of text with its terminator, or null when the allocation fails; the caller
// frees it with ExFreePool.
char* CopyToPool(const char* text) {
  size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, length + 1, AERDRV_POOL_TAG));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// Frees and clears both paths; either may already be null, which lets both the failing load and
// the unload use it.
void FreeNames() {
  if (g_AerDriver.ParametersPath != nullptr) ExFreePool(g_AerDriver.ParametersPath);
  if (g_AerDriver.RegistryPath != nullptr) ExFreePool(g_AerDriver.RegistryPath);
  g_AerDriver.ParametersPath = nullptr;
  g_AerDriver.RegistryPath = nullptr;
}

// Releases the engine and the path copies; the device objects are not touched here.
void MainUnload(DRIVER_OBJECT*) {
  AsppRelease(&g_AerDriver.Engine);
  FreeNames();
}

}  // namespace

// Texts keyed by message code, ended by the zero code with a null text; the last three entries
// carry the codes AERDRV_MSG_LINK_FAILED, AERDRV_MSG_MAP_CREATE_FAILED and
// AERDRV_MSG_MAP_DELETE_FAILED from aerdrv.h.
extern "C" const aer::MessageTableEntry AerMessageTable[] = {
    {0xC0070001u, "Can not find TCP/IP driver.\r\n"},
    {0x40070002u, "Registry information total read/require COMs = %2/%3.\r\n"},
    {0x40070003u, "Registry information total read/require QT4400s = %2/%3.\r\n"},
    {0x40070004u, "Success to create %2 with high performance mode.\r\n"},
    {0xC0070005u, "Unable to create %2.\r\n"},
    {0xC0070006u, "Not enough resources were available for the driver.\r\n"},
    {0xC0070007u, "Delvan Family registry error.\r\n"},
    {0x80070008u, "%2 redefined.\r\n"},
    {0x40070009u, "Success to create %2 with classical mode.\r\n"},
    {0x4007000Au, "Success to create %2 with high performance mode and TX FIFO disable.\r\n"},
    {0x4007000Bu, "Success to create %2 with classical mode and TX FIFO disable.\r\n"},
    {0x4007000Cu, "Success to create %2 with high performance, reconnect mode.\r\n"},
    {0x4007000Du, "Success to create %2 with classical, reconnect mode.\r\n"},
    {0x4007000Eu, "Success to create %2 with high performance,reconnect mode and TX FIFO disable.\r\n"},
    {0x4007000Fu, "Success to create %2 with classical,reconnect mode and TX FIFO disable.\r\n"},
    {0x40070010u, "Tavo Delvan Family Driver (%2) has been loaded successfully.\r\n"},
    {0x40070011u, "Tavo Delvan Family (%2) (%3) ???.\r\n"},
    {0x40070012u, "Success to remove %2.\r\n"},
    {0x40070013u, "1.\r\n"},
    {0x40070014u, "2.\r\n"},
    {0x40070015u, "3.\r\n"},
    {0x40070016u, "4.\r\n"},
    {0x40070017u, "5.\r\n"},
    {0x40070018u, "6.\r\n"},
    {0x80070019u, "Unable to create the symbolic link for %2.\r\n"},
    {0x8007001Au, "Unable to create the device map entry for %2.\r\n"},
    {0x8007001Bu, "Unable to delete the device map entry for %2.\r\n"},
    {0, nullptr},
};

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath) {
  // The image may be loaded again after an unload: start from a clean record.
  g_AerDriver = AerDriver{};
  // Defaults for the local relay ports, replaced by any value ConfigReadLocalPorts finds in the
  // parameters key.
  g_AerDriver.Engine.RawPort = 63004;
  g_AerDriver.Engine.SecureTCPPort = 63003;
  g_AerDriver.Engine.RedundantPort = 63002;
  // A transport failure here is not fatal: every open tries again.
  AsppInit(&g_AerDriver.Engine);
  EngineReadHostName(&g_AerDriver.Engine);

  char parameters[256];
  // The suffix "\Parameters" is 11 characters, so a 244-character service key fits the 256-byte
  // buffer, while a 245-character key leaves both copies null.
  int n = std::snprintf(parameters, sizeof parameters, "%s\\Parameters", registryPath);
  if (n > 0 && static_cast<size_t>(n) < sizeof parameters) {
    g_AerDriver.ParametersPath = CopyToPool(parameters);
    g_AerDriver.RegistryPath = CopyToPool(registryPath);
  }
  // This one test covers an over-long path and a failed allocation of either copy; the engine is
  // released again before the load fails.
  if (g_AerDriver.ParametersPath == nullptr || g_AerDriver.RegistryPath == nullptr) {
    LibErrorLog(driverObject, AERDRV_MSG_NO_RESOURCES, nullptr, nullptr);
    AsppRelease(&g_AerDriver.Engine);
    FreeNames();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Runs only once ParametersPath exists, since it opens the key through that path.
  ConfigReadLocalPorts();

  // Requests go straight to the engine's routines, which call the gate in g_AerFrame themselves;
  // power, WMI and Plug and Play requests have their own handlers.
  driverObject->MajorFunction[IRP_MJ_CREATE] = MainOpen;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = MainClose;
  driverObject->MajorFunction[IRP_MJ_READ] = MainRead;
  driverObject->MajorFunction[IRP_MJ_WRITE] = MainWrite;
  driverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = MainQueryInfo;
  driverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = MainSetInfo;
  driverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = MainFlush;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = MainIoctl;
  driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = MainInternalIoctl;
  driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = MainShutdown;
  driverObject->MajorFunction[IRP_MJ_CLEANUP] = MainCleanup;
  driverObject->MajorFunction[IRP_MJ_POWER] = PowerDispatch;
  driverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = WmiDispatch;
  driverObject->MajorFunction[IRP_MJ_PNP] = PnpDispatch;
  // Ports are created later, one per Plug and Play device, through ConfigAddDevice.
  driverObject->AddDevice = ConfigAddDevice;
  driverObject->DriverUnload = MainUnload;
  return STATUS_SUCCESS;
}
