// The frame of the test driver (see testdrv.h and ktest_device.h): entry points, Plug and Play,
// power, WMI, the error log and load. Plain driver code: it uses nothing but kernel.h.
//
// Every device reads its number N from the "PortNumber" value of its device parameters key and
// is named \Device\Ktest<N>, published as \DosDevices\KTEST<N> (or the name in "PortName"), in
// SERIALCOMM and as a COM port interface.
#include <cstdio>
#include <cstring>

#include "tests/kernel/ktest_device.h"
#include "tests/kernel/testdrv.h"

// Null when the driver has no serial side. Each use in this file checks it first.
const KtestSerialModel* g_ktestSerial = nullptr;

// Returns the status it was given rather than reading it from the IRP, because the IRP must not be
// touched once IoCompleteRequest has been called.
NTSTATUS KtestComplete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

namespace {

// The interface class under which Publish registers each port.
constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// Order matters: QueryDataBlock treats index 0 as the port name block and any other index as the
// read count. Each GUID has one instance.
WMIGUIDREGINFO g_wmiGuids[] = {{&kKtestPortNameGuid, 1, 0}, {&kKtestReadsGuid, 1, 0}};
// Filled once by KtestDriverEntry and handed to WMI by QueryRegInfo. Copying at most 199 bytes
// into this zeroed global keeps it terminated even if a longer path is cut.
char g_registryPath[200];

// Writes an error log entry with one string, the ASCII text widened to UTF-16 with its terminator,
// placed right after the packet header. For example, ten characters need the header plus 22 bytes.
// Text too long for ERROR_LOG_MAXIMUM_SIZE, or a failed allocation, drops the entry silently.
void Log(void* ioObject, ULONG code, const char* text) {
  size_t length = std::strlen(text);
  size_t size = sizeof(IO_ERROR_LOG_PACKET) + (length + 1) * sizeof(WCHAR);
  if (size > ERROR_LOG_MAXIMUM_SIZE) return;
  auto* entry = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(ioObject, static_cast<UCHAR>(size)));
  if (entry == nullptr) return;
  entry->ErrorCode = static_cast<NTSTATUS>(code);
  entry->NumberOfStrings = 1;
  entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
  auto* out = reinterpret_cast<UCHAR*>(entry) + entry->StringOffset;
  for (size_t i = 0; i <= length; ++i) {
    // Widening through unsigned char maps bytes 0x80 to 0xFF to U+0080 to U+00FF instead of
    // sign-extending them. memcpy is used because out may not be aligned for WCHAR.
    WCHAR c = static_cast<unsigned char>(text[i]);
    std::memcpy(out + i * 2, &c, 2);
  }
  IoWriteErrorLogEntry(entry);
}

// The buffer holds the header plus exactly 4 data bytes. A failed query (a missing value or one
// with more data) or data of any other length returns missing; the value's type is not checked.
ULONG ReadDword(HANDLE key, const char* name, ULONG missing) {
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 4];
  ULONG length;
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  if (!NT_SUCCESS(ZwQueryValueKey(key, name, KeyValuePartialInformation, info, sizeof buffer, &length)) ||
      info->DataLength != 4)
    return missing;
  ULONG value;
  std::memcpy(&value, info->Data, 4);
  return value;
}

// Holds up to 32 data bytes. On a failed query, a type other than REG_SZ, or data not shorter than
// size, text is left as the caller filled it. Because DataLength is under size, zeroing first
// leaves at least one terminating zero even when the stored string has none.
void ReadText(HANDLE key, const char* name, char* text, ULONG size) {
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 32];
  ULONG length;
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  if (!NT_SUCCESS(ZwQueryValueKey(key, name, KeyValuePartialInformation, info, sizeof buffer, &length)) ||
      info->Type != REG_SZ || info->DataLength >= size)
    return;
  std::memset(text, 0, size);
  std::memcpy(text, info->Data, info->DataLength);
}

// ---------------------------------------------------------------------------------------------
// Entry points

NTSTATUS DispatchCreate(DEVICE_OBJECT* deviceObject, IRP* irp) {
  // The cancel spin lock guards state and openCount, and SetState and QueryLeave use the same
  // lock. A device that is surprise-removed, remove-pending or removed refuses new opens with
  // STATUS_DELETE_PENDING. The serial Open runs after the lock is dropped.
  KtestDevice* device = KtestDeviceOf(deviceObject);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool gone = device->state == KtestState::SurpriseRemoved || device->state == KtestState::RemovePending ||
              device->state == KtestState::Removed;
  if (!gone) {
    // As a port's buffers, the loop-back data lives for one open.
    device->openCount++;
    device->dataLength = 0;
  }
  IoReleaseCancelSpinLock(irql);
  if (!gone && g_ktestSerial != nullptr) g_ktestSerial->Open(device);
  return KtestComplete(irp, gone ? STATUS_DELETE_PENDING : STATUS_SUCCESS, 0);
}

NTSTATUS DispatchClose(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = KtestDeviceOf(deviceObject);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Decremented under the same lock under which QueryLeave reads openCount.
  device->openCount--;
  IoReleaseCancelSpinLock(irql);
  return KtestComplete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchCleanup(DEVICE_OBJECT* deviceObject, IRP* irp) {
  // Passes the closing handle's file object, whereas the removal paths pass null.
  KtestCancelRequests(KtestDeviceOf(deviceObject), IoGetCurrentIrpStackLocation(irp)->FileObject, kKtestAll);
  return KtestComplete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchReadWrite(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = KtestDeviceOf(deviceObject);
  // Only surprise-removed and removed devices refuse I/O, so reads and writes still run while a
  // stop or remove is pending.
  if (device->state == KtestState::SurpriseRemoved || device->state == KtestState::Removed)
    return KtestComplete(irp, STATUS_DELETE_PENDING, 0);
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE) return KtestWrite(device, irp);
  return KtestRead(device, irp);
}

NTSTATUS DispatchControl(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = KtestDeviceOf(deviceObject);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  switch (code) {
    case KTEST_IOCTL_TIMER:
      return KtestStartTimer(device, irp);
    case KTEST_IOCTL_PENDING_READS:
      return KtestPendingReads(device, irp);
    case KTEST_IOCTL_LOG: {
      ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
      auto* input = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
      // The input is a 4-byte message code followed by text. At least 5 bytes and a zero last byte
      // keep Log's strlen inside the buffer; for example, a code plus "hi" and its terminator is 7
      // bytes.
      if (length < 5 || input[length - 1] != '\0') return KtestComplete(irp, STATUS_INVALID_PARAMETER, 0);
      ULONG message;
      std::memcpy(&message, input, 4);
      Log(deviceObject, message, input + 4);
      return KtestComplete(irp, STATUS_SUCCESS, 0);
    }
    default:
      // Standard serial codes, when the driver has a serial side; the vendor codes (function
      // 0x800 and up) stay unknown.
      if (g_ktestSerial != nullptr && (code >> 16) == FILE_DEVICE_SERIAL_PORT && ((code >> 2) & 0xFFF) < 0x800)
        return g_ktestSerial->Control(device, irp);
      return KtestComplete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS DispatchShutdown(DEVICE_OBJECT* deviceObject, IRP* irp) {
  // In this file, IoRegisterShutdownNotification is called only for the legacy device.
  Log(deviceObject, KTEST_MSG_SHUTDOWN, KtestDeviceOf(deviceObject)->deviceName);
  return KtestComplete(irp, STATUS_SUCCESS, 0);
}

// ---------------------------------------------------------------------------------------------
// Plug and Play

NTSTATUS SignalEvent(DEVICE_OBJECT*, IRP*, void* event) {
  // Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so ForwardAndWait owns the IRP
  // again and its caller must complete it.
  KeSetEvent(static_cast<KEVENT*>(event), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The copied stack location gives the lower driver the same request. The completion routine fires
// on success, error and cancel. The wait happens only on STATUS_PENDING, because otherwise the
// routine has already run. The result is the lower driver's final status.
NTSTATUS ForwardAndWait(KtestDevice* device, IRP* irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  if (IoCallDriver(device->lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// No completion routine is set, so the IRP belongs to the lower driver after the call and its
// status is returned as is.
NTSTATUS PassDown(KtestDevice* device, IRP* irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->lower, irp);
}

// The published flag makes a repeated start a no-op. SERIALCOMM maps the device name to the port
// name, given without its terminator in the length. The interface is enabled only if its
// registration succeeded, and Withdraw relies on interfaceName.Buffer to tell. SerialCount counts
// published ports.
void Publish(KtestDevice* device) {
  if (device->published) return;
  IoCreateSymbolicLink(device->linkName, device->deviceName);
  RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, "SERIALCOMM", device->deviceName, REG_SZ, device->portName,
                        static_cast<ULONG>(std::strlen(device->portName)));
  if (NT_SUCCESS(IoRegisterDeviceInterface(device->pdo, &kComPortInterface, nullptr, &device->interfaceName)))
    IoSetDeviceInterfaceState(&device->interfaceName, TRUE);
  IoWMIRegistrationControl(device->self, WMIREG_ACTION_REGISTER);
  IoGetConfigurationInformation()->SerialCount++;
  device->published = true;
}

void Withdraw(KtestDevice* device) {
  // Returns at once when nothing is published, so a surprise removal followed by a remove undoes
  // publication only once.
  if (!device->published) return;
  if (device->interfaceName.Buffer != nullptr) {
    IoSetDeviceInterfaceState(&device->interfaceName, FALSE);
    RtlFreeAnsiString(&device->interfaceName);
  }
  IoDeleteSymbolicLink(device->linkName);
  RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, "SERIALCOMM", device->deviceName);
  IoWMIRegistrationControl(device->self, WMIREG_ACTION_DEREGISTER);
  IoGetConfigurationInformation()->SerialCount--;
  device->published = false;
}

// Uses the cancel spin lock, so DispatchCreate sees either the old state or the new one, never a
// torn change.
void SetState(KtestDevice* device, KtestState state) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  device->state = state;
  IoReleaseCancelSpinLock(irql);
}

// Query stop and query remove are refused while the port is open.
NTSTATUS QueryLeave(KtestDevice* device, IRP* irp, KtestState pending) {
  // The open check and the state change happen in one lock hold. After a successful query remove,
  // a later create finds RemovePending and is refused; StopPending does not block creates.
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool open = device->openCount > 0;
  if (!open) device->state = pending;
  IoReleaseCancelSpinLock(irql);
  if (open) return KtestComplete(irp, STATUS_DEVICE_BUSY, 0);
  // Success is set before passing down, so the lower driver receives the query already approved
  // here.
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(device, irp);
}

NTSTATUS DispatchPnp(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = KtestDeviceOf(deviceObject);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // Lower drivers start first; the device is published only if they succeed. The IRP is
      // completed here because SignalEvent halted its completion.
      NTSTATUS status = ForwardAndWait(device, irp);
      if (NT_SUCCESS(status)) {
        Publish(device);
        SetState(device, KtestState::Started);
      }
      return KtestComplete(irp, status, 0);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
      return QueryLeave(device, irp, KtestState::StopPending);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return QueryLeave(device, irp, KtestState::RemovePending);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      SetState(device, KtestState::Started);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    case IRP_MN_STOP_DEVICE:
      SetState(device, KtestState::Stopped);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      SetState(device, KtestState::SurpriseRemoved);
      KtestCancelRequests(device, nullptr, kKtestAll);
      Withdraw(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    case IRP_MN_REMOVE_DEVICE: {
      // The order matters. First, the removed state refuses new opens and I/O. Then pending
      // requests are cancelled, the loopback is stopped, and queued DPCs are flushed so none still
      // touches the extension. Last, publication is withdrawn and the IRP passed down before
      // detaching and deleting, so the extension is not used after IoDeleteDevice.
      SetState(device, KtestState::Removed);
      KtestCancelRequests(device, nullptr, kKtestAll);
      KtestLoopbackStop(device);
      KeFlushQueuedDpcs();
      Withdraw(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      NTSTATUS status = PassDown(device, irp);
      IoDetachDevice(device->lower);
      IoDeleteDevice(deviceObject);
      return status;
    }
    default:
      return PassDown(device, irp);
  }
}

// ---------------------------------------------------------------------------------------------
// Power: the device follows the system (D0 when working, D3 when sleeping).

void DevicePowerDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, void*, IO_STATUS_BLOCK*) {}

// A device with no lower device (the legacy one) completes power IRPs itself. A system set-power
// asks for D0 when working and D3 otherwise, only if that differs from the recorded state. The
// requested device IRP comes back down the stack here, where its state is recorded.
// PoStartNextPowerIrp is called before each IRP is passed on or completed.
NTSTATUS DispatchPower(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = KtestDeviceOf(deviceObject);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (device->lower == nullptr) {
    PoStartNextPowerIrp(irp);
    return KtestComplete(irp, STATUS_SUCCESS, 0);
  }
  if (stack->MinorFunction == IRP_MN_SET_POWER) {
    if (stack->Parameters.Power.Type == SystemPowerState) {
      POWER_STATE wanted;
      wanted.DeviceState =
          stack->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
      if (wanted.DeviceState != device->power)
        PoRequestPowerIrp(device->pdo, IRP_MN_SET_POWER, wanted, DevicePowerDone, nullptr, nullptr);
    } else {
      device->power = stack->Parameters.Power.State.DeviceState;
      PoSetPowerState(deviceObject, DevicePowerState, stack->Parameters.Power.State);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
  } else if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
    irp->IoStatus.Status = STATUS_SUCCESS;
  }
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(device->lower, irp);
}

// ---------------------------------------------------------------------------------------------
// WMI

NTSTATUS QueryRegInfo(DEVICE_OBJECT* deviceObject, ULONG* regFlags, UNICODE_STRING*, const char** registryPath,
                      const char** mofResourceName, DEVICE_OBJECT** pdo) {
  *regFlags = WMIREG_FLAG_INSTANCE_PDO;
  *registryPath = g_registryPath;
  *mofResourceName = "MofResource";
  *pdo = KtestDeviceOf(deviceObject)->pdo;
  return STATUS_SUCCESS;
}

// Index 0 returns the port name as a WMI string, a 2-byte byte count followed by UTF-16 characters
// without a terminator; "KTEST3" gives a count of 12 and a size of 14. Any other index returns the
// 4-byte readsCompleted. A small buffer gets STATUS_BUFFER_TOO_SMALL with the size needed.
NTSTATUS QueryDataBlock(DEVICE_OBJECT* deviceObject, IRP* irp, ULONG guidIndex, ULONG, ULONG,
                        ULONG* instanceLengthArray, ULONG bufferAvail, UCHAR* buffer) {
  KtestDevice* device = KtestDeviceOf(deviceObject);
  if (guidIndex == 0) {
    USHORT length = static_cast<USHORT>(std::strlen(device->portName) * 2);
    ULONG size = 2u + length;
    if (bufferAvail < size) return WmiCompleteRequest(deviceObject, irp, STATUS_BUFFER_TOO_SMALL, size, IO_NO_INCREMENT);
    std::memcpy(buffer, &length, 2);
    for (USHORT i = 0; i < length / 2; ++i) {
      WCHAR c = static_cast<unsigned char>(device->portName[i]);
      std::memcpy(buffer + 2 + i * 2, &c, 2);
    }
    *instanceLengthArray = size;
    return WmiCompleteRequest(deviceObject, irp, STATUS_SUCCESS, size, IO_NO_INCREMENT);
  }
  if (bufferAvail < 4) return WmiCompleteRequest(deviceObject, irp, STATUS_BUFFER_TOO_SMALL, 4, IO_NO_INCREMENT);
  std::memcpy(buffer, &device->readsCompleted, 4);
  *instanceLengthArray = 4;
  return WmiCompleteRequest(deviceObject, irp, STATUS_SUCCESS, 4, IO_NO_INCREMENT);
}

// Both blocks are read-only, so every set is refused.
NTSTATUS SetDataBlock(DEVICE_OBJECT* deviceObject, IRP* irp, ULONG, ULONG, ULONG, UCHAR*) {
  return WmiCompleteRequest(deviceObject, irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}

NTSTATUS DispatchSystemControl(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = KtestDeviceOf(deviceObject);
  SYSCTL_IRP_DISPOSITION disposition;
  NTSTATUS status = WmiSystemControl(&device->wmi, deviceObject, irp, &disposition);
  // IrpProcessed means the WMI library already completed the IRP, and IrpNotCompleted means this
  // routine must complete it. Any other disposition is forwarded, or completed with its current
  // status when there is no lower device.
  switch (disposition) {
    case IrpProcessed:
      return status;
    case IrpNotCompleted:
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    default:
      if (device->lower == nullptr) return KtestComplete(irp, irp->IoStatus.Status, 0);
      return PassDown(device, irp);
  }
}

// ---------------------------------------------------------------------------------------------
// Devices, load and unload

NTSTATUS CreatePort(DRIVER_OBJECT* driverObject, ULONG number, const char* deviceName, const char* linkName,
                    BOOLEAN exclusive, DEVICE_OBJECT** deviceObject) {
  // Assuming IoCreateDevice returns a zeroed extension, copying at most size - 1 bytes leaves each
  // name terminated. The port name is the text after the last backslash of the link, for example
  // "KTEST3" from "\DosDevices\KTEST3". Buffered I/O makes reads and writes use a system buffer.
  NTSTATUS status = IoCreateDevice(driverObject, sizeof(KtestDevice), deviceName, FILE_DEVICE_SERIAL_PORT, 0,
                                   exclusive, deviceObject);
  if (!NT_SUCCESS(status)) return status;
  KtestDevice* device = KtestDeviceOf(*deviceObject);
  device->self = *deviceObject;
  device->number = number;
  std::strncpy(device->deviceName, deviceName, sizeof device->deviceName - 1);
  std::strncpy(device->linkName, linkName, sizeof device->linkName - 1);
  const char* slash = std::strrchr(linkName, '\\');
  std::strncpy(device->portName, slash != nullptr ? slash + 1 : linkName, sizeof device->portName - 1);
  device->power = PowerDeviceD0;
  KtestLoopbackInit(device);
  if (g_ktestSerial != nullptr) g_ktestSerial->Init(device);
  device->wmi.GuidCount = 2;
  device->wmi.GuidList = g_wmiGuids;
  device->wmi.QueryWmiRegInfo = QueryRegInfo;
  device->wmi.QueryWmiDataBlock = QueryDataBlock;
  device->wmi.SetWmiDataBlock = SetDataBlock;
  (*deviceObject)->Flags |= DO_BUFFERED_IO;
  return STATUS_SUCCESS;
}

NTSTATUS AddDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* pdo) {
  HANDLE key;
  NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
  if (!NT_SUCCESS(status)) return status;
  // A missing PortNumber reads as 0, which is refused below after the key is closed. The default
  // name "KTEST<N>" stands unless PortName holds a string short enough to fit 16 bytes. For
  // example, number 3 with no PortName gives \Device\Ktest3 and \DosDevices\KTEST3.
  ULONG number = ReadDword(key, "PortNumber", 0);
  char portName[16];
  std::snprintf(portName, sizeof portName, "KTEST%u", number);
  ReadText(key, "PortName", portName, sizeof portName);
  ZwClose(key);
  if (number == 0) return STATUS_UNSUCCESSFUL;
  char deviceName[48], linkName[48];
  std::snprintf(deviceName, sizeof deviceName, "\\Device\\Ktest%u", number);
  std::snprintf(linkName, sizeof linkName, "\\DosDevices\\%s", portName);
  DEVICE_OBJECT* deviceObject;
  status = CreatePort(driverObject, number, deviceName, linkName, TRUE, &deviceObject);
  if (!NT_SUCCESS(status)) return status;
  KtestDevice* device = KtestDeviceOf(deviceObject);
  device->pdo = pdo;
  device->lower = IoAttachDeviceToDeviceStack(deviceObject, pdo);
  // If the attach fails, the new device is deleted so no unattached device is left behind.
  if (device->lower == nullptr) {
    IoDeleteDevice(deviceObject);
    return STATUS_NO_SUCH_DEVICE;
  }
  deviceObject->Flags |= DO_POWER_PAGABLE;
  // The flag is cleared last, once the extension and attachment are complete, so requests are not
  // sent to a half-made device.
  deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void Unload(DRIVER_OBJECT* driverObject) {
  // Each IoDeleteDevice removes the device from the driver's device list, so the loop ends when
  // the list is empty. Only the legacy device is expected here, because PnP devices delete
  // themselves on remove.
  while (DEVICE_OBJECT* deviceObject = driverObject->DeviceObject) {
    KtestDevice* device = KtestDeviceOf(deviceObject);
    KtestLoopbackStop(device);
    IoDeleteSymbolicLink(device->linkName);
    IoDeleteDevice(deviceObject);
  }
  KeFlushQueuedDpcs();
}

}  // namespace

// The table ends with the zero entry, and Log supplies the single string each text inserts.
extern "C" const aer::MessageTableEntry KtestMessages[] = {
    {KTEST_MSG_LOADED, "Test driver loaded from %2.\r\n"},
    {KTEST_MSG_TEXT, "Test message: %2.\r\n"},
    {KTEST_MSG_SHUTDOWN, "Shutdown of %2.\r\n"},
    {0, nullptr},
};

extern "C" NTSTATUS KtestDriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath) {
  // Saves the path for WMI's QueryRegInfo before any device can register with WMI.
  std::strncpy(g_registryPath, registryPath, sizeof g_registryPath - 1);
  driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driverObject->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
  driverObject->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
  driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
  driverObject->AddDevice = AddDevice;
  driverObject->DriverUnload = Unload;

  // A legacy device, made at load, when the Parameters key asks for it.
  char parameters[240];
  std::snprintf(parameters, sizeof parameters, "%s\\Parameters", registryPath);
  HANDLE key;
  ULONG legacy = 0;
  // Legacy stays 0 if the Parameters key or its value is missing, so no legacy device is made.
  if (NT_SUCCESS(ZwOpenKey(&key, KEY_READ, parameters))) {
    legacy = ReadDword(key, "Legacy", 0);
    ZwClose(key);
  }
  if (legacy != 0) {
    DEVICE_OBJECT* deviceObject;
    // The legacy device has number 0, no PDO and no lower device, so the power and WMI paths
    // complete its IRPs themselves. A failure here fails the load.
    NTSTATUS status = CreatePort(driverObject, 0, "\\Device\\KtestLegacy", "\\DosDevices\\KTESTADM", TRUE, &deviceObject);
    if (!NT_SUCCESS(status)) return status;
    // Publish runs only on a PnP start, so the link is made directly here, and Unload deletes it
    // by the device's linkName.
    IoCreateSymbolicLink("\\DosDevices\\KTESTADM", "\\Device\\KtestLegacy");
    IoRegisterShutdownNotification(deviceObject);
  }
  Log(driverObject, KTEST_MSG_LOADED, registryPath);
  return STATUS_SUCCESS;
}
