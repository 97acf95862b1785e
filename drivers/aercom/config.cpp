// Registry reading, port creation and deletion, and the engine's hooks of a legacy port.

#include <cstdio>
#include <cstring>

#include "drivers/aercom/aercom.h"

namespace {

// Port%04d names beyond this are not looked for, whatever `Ports` says: a wild count would
// otherwise log one registry error per missing key.
constexpr ULONG kMaxPortKeys = 9999;

// Up to four decimal groups separated by dots, the first in the highest byte; any character
// above '9' makes the address 0. A missing value is the empty address 0.
ULONG ReadDottedAddress(HANDLE key, const char* name) {
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 64];
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  ULONG length;
  NTSTATUS status = ZwQueryValueKey(key, name, KeyValuePartialInformation, info, sizeof buffer, &length);
  if (!NT_SUCCESS(status) || info->Type != REG_SZ) return 0;
  ULONG n = info->DataLength < 64 ? info->DataLength : 64;  // written without a NUL, or with one
  ULONG groups[4] = {};
  ULONG group = 0;
  for (ULONG i = 0; i < n && info->Data[i] != '\0'; ++i) {
    UCHAR c = info->Data[i];
    if (c > '9') return 0;
    if (c == '.') {
      if (++group == 4) break;
    } else if (c >= '0') {
      groups[group] = groups[group] * 10 + (c - '0');
    }
  }
  return (groups[0] & 0xFF) << 24 | (groups[1] & 0xFF) << 16 | (groups[2] & 0xFF) << 8 | (groups[3] & 0xFF);
}

struct ValueRule {
  const char* name;
  ULONG PortConfig::*field;
};
// The values of a port key without a default: a key missing one of them is skipped.
const ValueRule kRequired[] = {
    {"COMNO", &PortConfig::ComNo},
    {"DataPort", &PortConfig::DataPort},
    {"CmdPort", &PortConfig::CmdPort},
    {"TransmissionMode", &PortConfig::TransmissionMode},
    {"FIFO", &PortConfig::Fifo},
    {"FastFlush", &PortConfig::FastFlush},
    {"SessionRecovery", &PortConfig::SessionRecovery},
    {"ReturnError", &PortConfig::ReturnError},
    {"NetTimeOut", &PortConfig::NetTimeOut},
};

// One Port%04d key into `record`. False when the key or a required value is missing or the COM
// number is above 256 (a COM number 0 is COM256, as in an add request).
bool ReadPortKey(const char* path, PortRecord* record) {
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, path))) return false;
  *record = PortRecord{};
  PortConfig* c = &record->Config;
  bool ok = true;
  for (const ValueRule& rule : kRequired)
    if (!EngineReadNumber(key, rule.name, &(c->*rule.field))) ok = false;
  ULONG address = 0;
  EngineReadNumber(key, "IPAddress", &address);
  ULONG redundant = 1;
  EngineReadNumber(key, "EnableRedundant", &redundant);
  c->IPAddress = redundant == 1 ? address : ReadDottedAddress(key, "IPAddress2");
  ZwClose(key);
  if (c->ComNo == 0) c->ComNo = AERCOM_MAX_COMNO;
  return ok && c->ComNo <= AERCOM_MAX_COMNO && ConfigBuildNames(record);
}


ULONG CreatedMessage(const PortConfig& c) {
  static const ULONG kMessages[8] = {
      AERCOM_MSG_HIGH_PERFORMANCE,      AERCOM_MSG_HIGH_PERFORMANCE_RECONNECT,
      AERCOM_MSG_HIGH_PERFORMANCE_FIFO, AERCOM_MSG_HIGH_PERFORMANCE_RECONNECT_FIFO,
      AERCOM_MSG_CLASSICAL,             AERCOM_MSG_CLASSICAL_RECONNECT,
      AERCOM_MSG_CLASSICAL_FIFO,        AERCOM_MSG_CLASSICAL_RECONNECT_FIFO,
  };
  return kMessages[(c.TransmissionMode & 1) << 2 | (c.Fifo & 1) << 1 | (c.SessionRecovery != 0 ? 1 : 0)];
}

// The engine's hooks (see EngineFrame). A legacy port is started and in full power from its
// creation; its configuration is the record it was created from.
NTSTATUS FrameGateCheck(PortExtension*, IRP*) { return STATUS_SUCCESS; }
BOOLEAN FrameAlways(PortExtension*) { return TRUE; }
void FrameReadConfig(PortExtension* ext, PortConfig* config) { *config = AercomDev(ext)->Record.Config; }
// The slot's open mark is kept by the entry points (main.cpp), around the whole open and close.
void FrameSetBusy(PortExtension*, BOOLEAN) {}

}  // namespace

const EngineFrame g_AercomFrame = {FrameGateCheck, FrameAlways, FrameAlways, FrameReadConfig, FrameSetBusy};

bool ConfigBuildNames(PortRecord* record) {
  ULONG n = record->Config.ComNo;
  int a = std::snprintf(record->DeviceName, sizeof record->DeviceName, "\\Device\\Aercom%u", n);
  int b = std::snprintf(record->LinkName, sizeof record->LinkName, "\\DosDevices\\COM%u", n);
  int c = std::snprintf(record->MapName, sizeof record->MapName, "Aercom%u", n);
  return a > 0 && b > 0 && c > 0 && static_cast<size_t>(a) < sizeof record->DeviceName &&
         static_cast<size_t>(b) < sizeof record->LinkName && static_cast<size_t>(c) < sizeof record->MapName;
}

ULONG ConfigReadRegistry(PortRecord* records) {
  EngineReadHostName(&g_Aercom.Engine);
  char path[320];
  std::snprintf(path, sizeof path, "%s\\Parameters", g_Aercom.RegistryPath);
  HANDLE key;
  ULONG ports = 0;
  bool read = NT_SUCCESS(ZwOpenKey(&key, KEY_READ, path));
  if (read) {
    read = EngineReadNumber(key, "Ports", &ports);
    ZwClose(key);
  }
  if (!read) {
    LibErrorLog(g_Aercom.Driver, AERCOM_MSG_REGISTRY_ERROR, nullptr, nullptr);
    return 0;
  }
  bool claimed[AERCOM_SLOTS] = {};
  ULONG count = 0;
  for (ULONG i = 1; i <= ports && i <= kMaxPortKeys; ++i) {
    char portPath[340];
    std::snprintf(portPath, sizeof portPath, "%s\\Port%04u", path, i);
    PortRecord* record = &records[count];
    if (!ReadPortKey(portPath, record)) {
      LibErrorLog(g_Aercom.Driver, AERCOM_MSG_REGISTRY_ERROR, nullptr, nullptr);
      continue;
    }
    ULONG slot = AdmSlotOf(record->Config.ComNo);
    if (claimed[slot]) {
      char portName[16];
      std::snprintf(portName, sizeof portName, "COM%u", record->Config.ComNo);
      LibErrorLog(g_Aercom.Driver, AERCOM_MSG_REDEFINED, portName, nullptr);
      continue;
    }
    claimed[slot] = true;
    ++count;
  }
  return count;
}

NTSTATUS AdmAddOneDevice(const PortRecord* record) {
  const PortConfig& config = record->Config;
  char portName[16];
  std::snprintf(portName, sizeof portName, "COM%u", config.ComNo);
  DEVICE_OBJECT* device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(g_Aercom.Driver, sizeof(AercomDevice), record->DeviceName, FILE_DEVICE_SERIAL_PORT,
                                 0, TRUE, &device))) {
    LibErrorLog(g_Aercom.Driver, AERCOM_MSG_CREATE_FAILED, portName, nullptr);
    return STATUS_UNSUCCESSFUL;
  }
  AercomDevice* dev = AercomDev(device);
  dev->Self = device;
  dev->Slot = AdmSlotOf(config.ComNo);
  dev->Record = *record;
  EngineInitPort(&dev->Port, device, &g_Aercom.Engine, &g_AercomFrame, config.ComNo);
  dev->Port.Legacy = TRUE;
  dev->Port.Config = config;
  dev->Port.AnswerWaitCount = config.NetTimeOut / 10;
  bool linked = NT_SUCCESS(IoCreateSymbolicLink(record->LinkName, record->DeviceName));
  bool mapped = linked && NT_SUCCESS(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, "SERIALCOMM", record->MapName,
                                                          REG_SZ, portName,
                                                          static_cast<ULONG>(std::strlen(portName))));
  bool started = mapped && NT_SUCCESS(EngineStartThreads(&dev->Port));
  if (!started) {
    if (mapped) RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, "SERIALCOMM", record->MapName);
    if (linked) IoDeleteSymbolicLink(record->LinkName);
    IoDeleteDevice(device);
    LibErrorLog(g_Aercom.Driver, AERCOM_MSG_CREATE_FAILED, portName, nullptr);
    return STATUS_UNSUCCESSFUL;
  }
  dev->ShutdownRegistered = NT_SUCCESS(IoRegisterShutdownNotification(device));
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  AdmExtension* adm = g_Aercom.Adm;
  KIRQL irql;
  KeAcquireSpinLock(&adm->SlotLock, &irql);
  adm->Slots[dev->Slot].Flags = SLOT_IN_USE;
  adm->Slots[dev->Slot].Device = device;
  KeReleaseSpinLock(&adm->SlotLock, irql);
  LibErrorLog(device, CreatedMessage(config), portName, nullptr);
  return STATUS_SUCCESS;
}

void ConfigCloseDevice(DEVICE_OBJECT* device) {
  AercomDevice* dev = AercomDev(device);
  RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, "SERIALCOMM", dev->Record.MapName);
  EngineStopThreads(&dev->Port);
  IoDeleteSymbolicLink(dev->Record.LinkName);
  if (dev->ShutdownRegistered) IoUnregisterShutdownNotification(device);
  IoDeleteDevice(device);
}
