// Registry reading, port creation and the naming of a port.

#include <cstdio>
#include <cstring>

#include "drivers/aerdrv/aerdrv.h"

namespace {

// Interface class that ConfigPublish registers for the port's PDO and turns on, and that
// ConfigWithdraw turns off.
constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// One value of the device parameters key; the member pointer in field lets a single loop write
// every rule into its own PortConfig member.
struct ValueRule {
  const char* name;
  bool required;
  ULONG fallback;
  ULONG PortConfig::*field;
};

// In the order they are read; reading stops at the first required value that is missing.
const ValueRule kValues[] = {
    {"IPAddress", true, 0, &PortConfig::IPAddress},
    {"COMNO", true, 0, &PortConfig::ComNo},
    {"DataPort", true, 0, &PortConfig::DataPort},
    {"CmdPort", true, 0, &PortConfig::CmdPort},
    {"TransmissionMode", false, 0, &PortConfig::TransmissionMode},
    {"FIFO", false, 0, &PortConfig::Fifo},
    {"FastFlush", false, 1, &PortConfig::FastFlush},
    {"SessionRecovery", false, 1, &PortConfig::SessionRecovery},
    {"ReturnError", false, 0, &PortConfig::ReturnError},
    {"NetTimeOut", false, 20000, &PortConfig::NetTimeOut},
    {"EnableSecure", false, 0, &PortConfig::EnableSecure},
    {"EnableRedundant", false, 0, &PortConfig::EnableRedundant},
    {"KeepSecureConn", false, 1, &PortConfig::KeepSecureConn},
};

// The engine's hooks (see EngineFrame). A device that was started once counts as started: its
// requests then meet the dispatch gate, which holds them during a stop and refuses them during
// removal.
BOOLEAN FrameIsStarted(PortExtension* ext) {
  // Every state past PNP_NOT_STARTED counts, the stopped and removal states included.
  return __atomic_load_n(&AerDev(ext)->PnpState, __ATOMIC_SEQ_CST) != PNP_NOT_STARTED;
}

BOOLEAN FrameIsFullPower(PortExtension* ext) {
  return __atomic_load_n(&AerDev(ext)->DevicePower, __ATOMIC_SEQ_CST) == PowerDeviceD0;
}

void FrameReadConfig(PortExtension* ext, PortConfig* config) {
  AerDevice* dev = AerDev(ext);
  *config = PortConfig{};
  ConfigReadRegistry(dev->Self, dev->Pdo, config);
  ConfigReadLocalPorts();
}

void FrameSetBusy(PortExtension* ext, BOOLEAN busy) {
  __atomic_store_n(&AerDev(ext)->Busy, busy ? 1 : 0, __ATOMIC_SEQ_CST);
}

}  // namespace

const EngineFrame g_AerFrame = {PnpGateCheck, FrameIsStarted, FrameIsFullPower, FrameReadConfig, FrameSetBusy};


void ConfigReadLocalPorts() {
  HANDLE key;
  // Without a parameters path or a key that opens, the shared ports keep their current values.
  if (g_AerDriver.ParametersPath == nullptr || !NT_SUCCESS(ZwOpenKey(&key, KEY_READ, g_AerDriver.ParametersPath)))
    return;
  EngineDriver* d = &g_AerDriver.Engine;
  ULONG value;
  // Each port is replaced only when its value reads; the stores are atomic because all ports share
  // this record.
  if (EngineReadNumber(key, "RedundantPort", &value)) __atomic_store_n(&d->RedundantPort, value, __ATOMIC_SEQ_CST);
  if (EngineReadNumber(key, "SecureTCPPort", &value)) __atomic_store_n(&d->SecureTCPPort, value, __ATOMIC_SEQ_CST);
  if (EngineReadNumber(key, "RawPort", &value)) __atomic_store_n(&d->RawPort, value, __ATOMIC_SEQ_CST);
  ZwClose(key);
}

bool ConfigReadRegistry(void* logObject, DEVICE_OBJECT* pdo, PortConfig* config) {
  HANDLE key;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) return false;
  bool ok = true;
  for (const ValueRule& rule : kValues) {
    // The value starts at the rule's fallback, for example 20000 for NetTimeOut.
    ULONG value = rule.fallback;
    // A missing required value stops the loop with false and leaves later fields as the caller had
    // them: without DataPort, IPAddress and ComNo are written but nothing after them.
    if (!EngineReadNumber(key, rule.name, &value) && rule.required) {
      ok = false;
      break;
    }
    config->*rule.field = value;
    // ComNo must lie in 1..AERDRV_MAX_COMNO; a value of 0 or 4097 is logged, put back to 0 and
    // ends the read with false.
    if (rule.field == &PortConfig::ComNo && (value == 0 || value > AERDRV_MAX_COMNO)) {
      LibErrorLog(logObject, AERDRV_MSG_REGISTRY_ERROR, nullptr, nullptr);
      config->ComNo = 0;
      ok = false;
      break;
    }
  }
  ZwClose(key);
  return ok;
}

NTSTATUS ConfigAddDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* pdo) {
  PortConfig config{};
  if (!ConfigReadRegistry(driverObject, pdo, &config)) return STATUS_UNSUCCESSFUL;
  ConfigReadLocalPorts();
  char deviceName[32];
  // ComNo 7 gives "\Device\aerdrv7"; at the largest ComNo, 4096, the name is 18 characters, and
  // the check below refuses any name that would not fit.
  int n = std::snprintf(deviceName, sizeof deviceName, "\\Device\\aerdrv%u", config.ComNo);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof deviceName) {
    LibErrorLog(driverObject, AERDRV_MSG_NO_RESOURCES, nullptr, nullptr);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  DEVICE_OBJECT* device;
  NTSTATUS status =
      IoCreateDevice(driverObject, sizeof(AerDevice), deviceName, FILE_DEVICE_SERIAL_PORT, 0, TRUE, &device);
  if (!NT_SUCCESS(status)) {
    if (status == STATUS_INSUFFICIENT_RESOURCES) LibErrorLog(driverObject, AERDRV_MSG_NO_RESOURCES, nullptr, nullptr);
    return status;
  }
  AerDevice* dev = AerDev(device);
  EngineInitPort(&dev->Port, device, &g_AerDriver.Engine, &g_AerFrame, config.ComNo);
  dev->Self = device;
  dev->Pdo = pdo;
  std::memcpy(dev->DeviceName, deviceName, sizeof deviceName);
  std::snprintf(dev->LinkName, sizeof dev->LinkName, "\\DosDevices\\COM%u", config.ComNo);
  dev->PnpState = PNP_NOT_STARTED;
  dev->Stopped = TRUE;
  dev->DevicePower = PowerDeviceD0;
  InitializeListHead(&dev->StallQueue);
  WmiInitContext(dev);
  dev->Lower = IoAttachDeviceToDeviceStack(device, pdo);
  // Without a lower device the new device object is deleted again and AddDevice fails.
  if (dev->Lower == nullptr) {
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  dev->Port.Config = config;
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  // DO_DEVICE_INITIALIZING is cleared last, once every field of the extension is set.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Publishes in order the symbolic link, the SERIALCOMM device-map value and the device interface;
// any failure undoes the earlier steps and leaves Published FALSE.
void ConfigPublish(AerDevice* dev) {
  const char* portName = dev->Port.PortName;
  bool linked = NT_SUCCESS(IoCreateSymbolicLink(dev->LinkName, dev->DeviceName));
  bool mapped = linked && NT_SUCCESS(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, "SERIALCOMM", dev->DeviceName,
                                                          REG_SZ, portName,
                                                          static_cast<ULONG>(std::strlen(portName))));
  // Only link and map failures are logged; an interface failure below is undone without a log
  // entry.
  if (!linked || !mapped) {
    LibErrorLog(dev->Self, AERDRV_MSG_LINK_FAILED, dev->DeviceName, nullptr);
    if (linked) IoDeleteSymbolicLink(dev->LinkName);
    return;
  }
  if (!NT_SUCCESS(IoRegisterDeviceInterface(dev->Pdo, &kComPortInterface, nullptr, &dev->InterfaceName)) ||
      !NT_SUCCESS(IoSetDeviceInterfaceState(&dev->InterfaceName, TRUE))) {
    IoDeleteSymbolicLink(dev->LinkName);
    RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, "SERIALCOMM", dev->DeviceName);
    if (dev->InterfaceName.Buffer != nullptr) {
      IoSetDeviceInterfaceState(&dev->InterfaceName, FALSE);
      RtlFreeAnsiString(&dev->InterfaceName);
    }
    return;
  }
  dev->Published = TRUE;
}

void ConfigWithdraw(AerDevice* dev) {
  // A failed publish or a second call finds Published FALSE and does nothing.
  if (!dev->Published) return;
  if (dev->InterfaceName.Buffer != nullptr) {
    IoSetDeviceInterfaceState(&dev->InterfaceName, FALSE);
    RtlFreeAnsiString(&dev->InterfaceName);
  }
  IoDeleteSymbolicLink(dev->LinkName);
  // A failed map removal is only logged; Published is cleared either way.
  if (!NT_SUCCESS(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, "SERIALCOMM", dev->DeviceName)))
    LibErrorLog(dev->Self, AERDRV_MSG_MAP_DELETE_FAILED, dev->DeviceName, nullptr);
  dev->Published = FALSE;
}
