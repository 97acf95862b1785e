// The test driver (see testdrv.h). Plain driver code: it uses nothing but kernel.h.
//
// Every device reads its number N from the "PortNumber" value of its device parameters key and
// is named \Device\Ktest<N>, published as \DosDevices\KTEST<N> (or the name in "PortName"), in
// SERIALCOMM and as a COM port interface. Pending reads and writes, the pending wait and the timer
// request are kept under the I/O cancel lock with cancel routines, the way serial drivers keep
// their queues.
//
// The serial side is a small model of a port: settings that the GET codes return, read time-outs
// (only "return at once" differs from waiting for data), the wait mask with SERIAL_EV_RXCHAR,
// purge, and a baud rate it refuses ("RefuseBaud"). Every serial control request except the
// queries and WAIT_ON_MASK is recorded, one line "CODE:INPUT" in hex, in the REG_SZ value
// "ControlLog" of the device parameters key; an open starts a new record.
#include <cstdio>
#include <cstring>

#include "tests/kernel/testdrv.h"

namespace {

constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

enum class DeviceState { NotStarted, Started, StopPending, Stopped, RemovePending, SurpriseRemoved, Removed };

struct KtestDevice {
  DEVICE_OBJECT* self;
  DEVICE_OBJECT* lower;  // nullptr for the legacy device
  DEVICE_OBJECT* pdo;
  ULONG number;
  char deviceName[48];
  char linkName[48];
  char portName[16];
  ANSI_STRING interfaceName;
  bool published;
  // Changed under the cancel lock.
  DeviceState state;
  LONG openCount;
  LIST_ENTRY reads;   // pending reads
  LIST_ENTRY writes;  // pending writes: no room for any of their bytes
  UCHAR data[4096];   // written and not yet read
  ULONG dataLength;
  ULONG readsCompleted;
  IRP* timerIrp;
  ULONGLONG timerStart;
  ULONG baudRate;
  SERIAL_LINE_CONTROL lineControl;
  SERIAL_HANDFLOW handflow;
  SERIAL_CHARS chars;
  SERIAL_TIMEOUTS timeouts;
  ULONG waitMask;
  ULONG pendingEvents;
  IRP* pendingWait;
  // Read at AddDevice.
  ULONG refuseBaud;
  // Guarded by logMutex, which orders the record's appends and its writes to the registry.
  KMUTEX logMutex;
  char controlLog[4096];
  ULONG controlLogLength;
  // Written by the power path only.
  DEVICE_POWER_STATE power;
  KDPC writeDpc;
  KTIMER timer;
  KDPC timerDpc;
  WMILIB_CONTEXT wmi;
};

WMIGUIDREGINFO g_wmiGuids[] = {{&kKtestPortNameGuid, 1, 0}, {&kKtestReadsGuid, 1, 0}};
char g_registryPath[200];

NTSTATUS Complete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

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
    WCHAR c = static_cast<unsigned char>(text[i]);
    std::memcpy(out + i * 2, &c, 2);
  }
  IoWriteErrorLogEntry(entry);
}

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
// Reads, writes, cleanup

void CancelRead(DEVICE_OBJECT*, IRP* irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED, 0);
}

// Takes reads that can be served, under the cancel lock, and completes them outside it.
void ServeReads(KtestDevice* device) {
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (IsListEmpty(&device->reads) || device->dataLength == 0) {
      IoReleaseCancelSpinLock(irql);
      return;
    }
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(&device->reads), IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
      // Its cancel routine waits for the lock and will unlink it: leave it an empty entry.
      InitializeListHead(&irp->Tail.Overlay.ListEntry);
      IoReleaseCancelSpinLock(irql);
      continue;
    }
    ULONG wanted = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    ULONG count = wanted < device->dataLength ? wanted : device->dataLength;
    std::memcpy(irp->AssociatedIrp.SystemBuffer, device->data, count);
    std::memmove(device->data, device->data + count, device->dataLength - count);
    device->dataLength -= count;
    device->readsCompleted++;
    IoReleaseCancelSpinLock(irql);
    Complete(irp, STATUS_SUCCESS, count);
  }
}

// Moves bytes of pending writes into the buffer as room appears; each completes with what it got.
void ServeWrites(KtestDevice* device) {
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ULONG room = sizeof device->data - device->dataLength;
    if (IsListEmpty(&device->writes) || room == 0) {
      IoReleaseCancelSpinLock(irql);
      return;
    }
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(&device->writes), IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
      InitializeListHead(&irp->Tail.Overlay.ListEntry);
      IoReleaseCancelSpinLock(irql);
      continue;
    }
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    ULONG count = length < room ? length : room;
    std::memcpy(device->data + device->dataLength, irp->AssociatedIrp.SystemBuffer, count);
    device->dataLength += count;
    IoReleaseCancelSpinLock(irql);
    Complete(irp, STATUS_SUCCESS, count);
  }
}

// Raises SERIAL_EV_RXCHAR when data waits and completes the pending wait with the events.
void ServeWait(KtestDevice* device) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (device->dataLength > 0 && (device->waitMask & SERIAL_EV_RXCHAR)) device->pendingEvents |= SERIAL_EV_RXCHAR;
  IRP* wait = device->pendingWait;
  if (device->pendingEvents == 0 || wait == nullptr || IoSetCancelRoutine(wait, nullptr) == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  device->pendingWait = nullptr;
  std::memcpy(wait->AssociatedIrp.SystemBuffer, &device->pendingEvents, sizeof(ULONG));
  device->pendingEvents = 0;
  IoReleaseCancelSpinLock(irql);
  Complete(wait, STATUS_SUCCESS, sizeof(ULONG));
}

void WriteDpc(KDPC*, void* context, void*, void*) {
  auto* device = static_cast<KtestDevice*>(context);
  ServeReads(device);
  ServeWait(device);
  ServeWrites(device);
  // Room made by the reads may have let more bytes in.
  ServeReads(device);
  ServeWait(device);
}

NTSTATUS Read(KtestDevice* device, IRP* irp) {
  ULONG wanted = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (device->dataLength > 0 && IsListEmpty(&device->reads)) {
    ULONG count = wanted < device->dataLength ? wanted : device->dataLength;
    std::memcpy(irp->AssociatedIrp.SystemBuffer, device->data, count);
    std::memmove(device->data, device->data + count, device->dataLength - count);
    device->dataLength -= count;
    device->readsCompleted++;
    bool writers = !IsListEmpty(&device->writes);
    IoReleaseCancelSpinLock(irql);
    if (writers) KeInsertQueueDpc(&device->writeDpc, nullptr, nullptr);
    return Complete(irp, STATUS_SUCCESS, count);
  }
  const SERIAL_TIMEOUTS& t = device->timeouts;
  bool immediate = t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == 0 &&
                   t.ReadTotalTimeoutConstant == 0;
  if (irp->Cancel || (immediate && IsListEmpty(&device->reads))) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, irp->Cancel ? STATUS_CANCELLED : STATUS_SUCCESS, 0);
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelRead);
  InsertTailList(&device->reads, &irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

void CancelWrite(DEVICE_OBJECT*, IRP* irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED, 0);
}

// Takes what fits; a write that finds no room at all waits for a read to make some.
NTSTATUS Write(KtestDevice* device, IRP* irp) {
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ULONG room = sizeof device->data - device->dataLength;
  if (length > 0 && (room == 0 || !IsListEmpty(&device->writes))) {
    if (irp->Cancel) {
      IoReleaseCancelSpinLock(irql);
      return Complete(irp, STATUS_CANCELLED, 0);
    }
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelWrite);
    InsertTailList(&device->writes, &irp->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
  }
  ULONG count = length < room ? length : room;
  std::memcpy(device->data + device->dataLength, irp->AssociatedIrp.SystemBuffer, count);
  device->dataLength += count;
  IoReleaseCancelSpinLock(irql);
  KeInsertQueueDpc(&device->writeDpc, nullptr, nullptr);
  return Complete(irp, STATUS_SUCCESS, count);
}

// Moves the requests of one file (all when `file` is nullptr) from `queue` to `cancelled`.
// Cancel lock held.
void TakeQueuedLocked(LIST_ENTRY* queue, FILE_OBJECT* file, LIST_ENTRY* cancelled) {
  LIST_ENTRY* entry = queue->Flink;
  while (entry != queue) {
    IRP* irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    entry = entry->Flink;
    if (file != nullptr && IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;  // being cancelled already
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InsertTailList(cancelled, &irp->Tail.Overlay.ListEntry);
  }
}

enum : ULONG { kReads = 1, kWrites = 2, kWait = 4, kAll = 7 };

// Cancels the chosen requests of one file (of every file when `file` is nullptr).
void CancelRequests(KtestDevice* device, FILE_OBJECT* file, ULONG which) {
  LIST_ENTRY cancelled;
  InitializeListHead(&cancelled);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (which & kReads) TakeQueuedLocked(&device->reads, file, &cancelled);
  if (which & kWrites) TakeQueuedLocked(&device->writes, file, &cancelled);
  IRP* wait = device->pendingWait;
  if ((which & kWait) && wait != nullptr &&
      (file == nullptr || IoGetCurrentIrpStackLocation(wait)->FileObject == file) &&
      IoSetCancelRoutine(wait, nullptr) != nullptr) {
    device->pendingWait = nullptr;
    InsertTailList(&cancelled, &wait->Tail.Overlay.ListEntry);
  }
  IoReleaseCancelSpinLock(irql);
  while (!IsListEmpty(&cancelled))
    Complete(CONTAINING_RECORD(RemoveHeadList(&cancelled), IRP, Tail.Overlay.ListEntry), STATUS_CANCELLED, 0);
}

// ---------------------------------------------------------------------------------------------
// Timer request

void CancelTimer(DEVICE_OBJECT* deviceObject, IRP* irp) {
  auto* device = static_cast<KtestDevice*>(deviceObject->DeviceExtension);
  device->timerIrp = nullptr;
  KeCancelTimer(&device->timer);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED, 0);
}

void TimerDpc(KDPC*, void* context, void*, void*) {
  auto* device = static_cast<KtestDevice*>(context);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IRP* irp = device->timerIrp;
  if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  device->timerIrp = nullptr;
  IoReleaseCancelSpinLock(irql);
  ULONG elapsed = static_cast<ULONG>((KeQueryInterruptTime() - device->timerStart) / 10000);
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &elapsed, sizeof elapsed);
  Complete(irp, STATUS_SUCCESS, sizeof elapsed);
}

NTSTATUS StartTimer(KtestDevice* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < 4 ||
      stack->Parameters.DeviceIoControl.OutputBufferLength < 4)
    return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  ULONG milliseconds;
  std::memcpy(&milliseconds, irp->AssociatedIrp.SystemBuffer, 4);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (device->timerIrp != nullptr) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_DEVICE_BUSY, 0);
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelTimer);
  device->timerIrp = irp;
  device->timerStart = KeQueryInterruptTime();
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  KeSetTimer(&device->timer, due, &device->timerDpc);
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

// ---------------------------------------------------------------------------------------------
// Serial control requests

bool IsQuery(ULONG code) {
  switch (code) {
    case IOCTL_SERIAL_GET_TIMEOUTS:
    case IOCTL_SERIAL_GET_WAIT_MASK:
    case IOCTL_SERIAL_WAIT_ON_MASK:
    case IOCTL_SERIAL_GET_BAUD_RATE:
    case IOCTL_SERIAL_GET_LINE_CONTROL:
    case IOCTL_SERIAL_GET_CHARS:
    case IOCTL_SERIAL_GET_HANDFLOW:
    case IOCTL_SERIAL_GET_MODEMSTATUS:
    case IOCTL_SERIAL_GET_COMMSTATUS:
    case IOCTL_SERIAL_GET_PROPERTIES:
    case IOCTL_SERIAL_GET_DTRRTS:
    case IOCTL_SERIAL_GET_STATS:
      return true;
    default:
      return false;
  }
}

// Writes the record to the registry, where tests read it. logMutex held.
void StoreLogLocked(KtestDevice* device) {
  HANDLE key;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(device->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_WRITE, &key))) return;
  ZwSetValueKey(key, "ControlLog", 0, REG_SZ, device->controlLog, device->controlLogLength);
  ZwClose(key);
}

// Appends "CODE:INPUT\n"; a full record takes no more lines.
void Record(KtestDevice* device, ULONG code, const UCHAR* input, ULONG length) {
  if (device->pdo == nullptr) return;
  KeWaitForSingleObject(&device->logMutex, Executive, KernelMode, FALSE, nullptr);
  char line[96];
  int n = std::snprintf(line, sizeof line, "%06X:", code);
  for (ULONG i = 0; i < length && i < 32; ++i) n += std::snprintf(line + n, sizeof line - n, "%02X", input[i]);
  n += std::snprintf(line + n, sizeof line - n, "\n");
  if (device->controlLogLength + n <= sizeof device->controlLog) {
    std::memcpy(device->controlLog + device->controlLogLength, line, n);
    device->controlLogLength += n;
    StoreLogLocked(device);
  }
  KeReleaseMutex(&device->logMutex, FALSE);
}

void ClearLog(KtestDevice* device) {
  if (device->pdo == nullptr) return;
  KeWaitForSingleObject(&device->logMutex, Executive, KernelMode, FALSE, nullptr);
  device->controlLogLength = 0;
  StoreLogLocked(device);
  KeReleaseMutex(&device->logMutex, FALSE);
}

void CancelWait(DEVICE_OBJECT* deviceObject, IRP* irp) {
  static_cast<KtestDevice*>(deviceObject->DeviceExtension)->pendingWait = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS WaitOnMask(KtestDevice* device, IRP* irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (device->waitMask == 0 || device->pendingWait != nullptr) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_CANCELLED, 0);
  }
  if (device->pendingEvents != 0) {
    ULONG events = device->pendingEvents;
    device->pendingEvents = 0;
    IoReleaseCancelSpinLock(irql);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &events, sizeof events);
    return Complete(irp, STATUS_SUCCESS, sizeof events);
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelWait);
  device->pendingWait = irp;
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

// Sets `size` bytes of the setting from the input, or returns it as the output, under the
// cancel lock.
NTSTATUS Setting(IRP* irp, void* setting, ULONG size, bool set) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG available = set ? stack->Parameters.DeviceIoControl.InputBufferLength
                        : stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (available < size) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (set)
    std::memcpy(setting, irp->AssociatedIrp.SystemBuffer, size);
  else
    std::memcpy(irp->AssociatedIrp.SystemBuffer, setting, size);
  IoReleaseCancelSpinLock(irql);
  return Complete(irp, STATUS_SUCCESS, set ? 0 : size);
}

NTSTATUS SerialControl(KtestDevice* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  auto* input = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  if (!IsQuery(code)) Record(device, code, input, inLength);
  switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE: {
      if (inLength < 4) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      ULONG baud;
      std::memcpy(&baud, input, 4);
      if (baud == 0 || baud == device->refuseBaud) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      return Setting(irp, &device->baudRate, 4, true);
    }
    case IOCTL_SERIAL_GET_BAUD_RATE:
      return Setting(irp, &device->baudRate, 4, false);
    case IOCTL_SERIAL_SET_LINE_CONTROL:
    case IOCTL_SERIAL_GET_LINE_CONTROL:
      return Setting(irp, &device->lineControl, sizeof device->lineControl, code == IOCTL_SERIAL_SET_LINE_CONTROL);
    case IOCTL_SERIAL_SET_HANDFLOW:
    case IOCTL_SERIAL_GET_HANDFLOW:
      return Setting(irp, &device->handflow, sizeof device->handflow, code == IOCTL_SERIAL_SET_HANDFLOW);
    case IOCTL_SERIAL_SET_CHARS:
    case IOCTL_SERIAL_GET_CHARS:
      return Setting(irp, &device->chars, sizeof device->chars, code == IOCTL_SERIAL_SET_CHARS);
    case IOCTL_SERIAL_SET_TIMEOUTS:
    case IOCTL_SERIAL_GET_TIMEOUTS:
      return Setting(irp, &device->timeouts, sizeof device->timeouts, code == IOCTL_SERIAL_SET_TIMEOUTS);
    case IOCTL_SERIAL_GET_WAIT_MASK:
      return Setting(irp, &device->waitMask, 4, false);
    case IOCTL_SERIAL_SET_WAIT_MASK: {
      if (inLength < 4) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      std::memcpy(&device->waitMask, input, 4);
      device->pendingEvents &= device->waitMask;
      IRP* wait = device->pendingWait;
      if (wait != nullptr && IoSetCancelRoutine(wait, nullptr) == nullptr) wait = nullptr;
      if (wait != nullptr) device->pendingWait = nullptr;
      IoReleaseCancelSpinLock(irql);
      if (wait != nullptr) {
        ULONG none = 0;
        std::memcpy(wait->AssociatedIrp.SystemBuffer, &none, sizeof none);
        Complete(wait, STATUS_SUCCESS, sizeof none);
      }
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_SERIAL_WAIT_ON_MASK:
      if (stack->Parameters.DeviceIoControl.OutputBufferLength < 4) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return WaitOnMask(device, irp);
    case IOCTL_SERIAL_PURGE: {
      if (inLength < 4) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      ULONG mask;
      std::memcpy(&mask, input, 4);
      if (mask == 0 || mask > 15) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      if (mask & SERIAL_PURGE_RXABORT) CancelRequests(device, nullptr, kReads);
      if (mask & SERIAL_PURGE_TXABORT) CancelRequests(device, nullptr, kWrites);
      if (mask & SERIAL_PURGE_RXCLEAR) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        device->dataLength = 0;
        IoReleaseCancelSpinLock(irql);
        KeInsertQueueDpc(&device->writeDpc, nullptr, nullptr);
      }
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    default:
      // The other standard codes (DTR, RTS, break ...) change nothing here.
      return Complete(irp, STATUS_SUCCESS, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

KtestDevice* DeviceOf(DEVICE_OBJECT* deviceObject) { return static_cast<KtestDevice*>(deviceObject->DeviceExtension); }

NTSTATUS DispatchCreate(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = DeviceOf(deviceObject);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool gone = device->state == DeviceState::SurpriseRemoved || device->state == DeviceState::RemovePending ||
              device->state == DeviceState::Removed;
  if (!gone) {
    // As a port's buffers, the loop-back data and the wait state live for one open.
    device->openCount++;
    device->dataLength = 0;
    device->waitMask = device->pendingEvents = 0;
  }
  IoReleaseCancelSpinLock(irql);
  if (!gone) ClearLog(device);
  return Complete(irp, gone ? STATUS_DELETE_PENDING : STATUS_SUCCESS, 0);
}

NTSTATUS DispatchClose(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = DeviceOf(deviceObject);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  device->openCount--;
  IoReleaseCancelSpinLock(irql);
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchCleanup(DEVICE_OBJECT* deviceObject, IRP* irp) {
  CancelRequests(DeviceOf(deviceObject), IoGetCurrentIrpStackLocation(irp)->FileObject, kAll);
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchReadWrite(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = DeviceOf(deviceObject);
  if (device->state == DeviceState::SurpriseRemoved || device->state == DeviceState::Removed)
    return Complete(irp, STATUS_DELETE_PENDING, 0);
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE) return Write(device, irp);
  return Read(device, irp);
}

NTSTATUS DispatchControl(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = DeviceOf(deviceObject);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case KTEST_IOCTL_TIMER:
      return StartTimer(device, irp);
    case KTEST_IOCTL_LOG: {
      ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
      auto* input = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
      if (length < 5 || input[length - 1] != '\0') return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      ULONG code;
      std::memcpy(&code, input, 4);
      Log(deviceObject, code, input + 4);
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    default:
      // Standard serial codes; the vendor codes (function 0x800 and up) stay unknown.
      if ((stack->Parameters.DeviceIoControl.IoControlCode >> 16) == FILE_DEVICE_SERIAL_PORT &&
          ((stack->Parameters.DeviceIoControl.IoControlCode >> 2) & 0xFFF) < 0x800)
        return SerialControl(device, irp);
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS DispatchShutdown(DEVICE_OBJECT* deviceObject, IRP* irp) {
  Log(deviceObject, KTEST_MSG_SHUTDOWN, DeviceOf(deviceObject)->deviceName);
  return Complete(irp, STATUS_SUCCESS, 0);
}

// ---------------------------------------------------------------------------------------------
// Plug and Play

NTSTATUS SignalEvent(DEVICE_OBJECT*, IRP*, void* event) {
  KeSetEvent(static_cast<KEVENT*>(event), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(KtestDevice* device, IRP* irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  if (IoCallDriver(device->lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS PassDown(KtestDevice* device, IRP* irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->lower, irp);
}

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

void SetState(KtestDevice* device, DeviceState state) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  device->state = state;
  IoReleaseCancelSpinLock(irql);
}

// Query stop and query remove are refused while the port is open.
NTSTATUS QueryLeave(KtestDevice* device, IRP* irp, DeviceState pending) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool open = device->openCount > 0;
  if (!open) device->state = pending;
  IoReleaseCancelSpinLock(irql);
  if (open) return Complete(irp, STATUS_DEVICE_BUSY, 0);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(device, irp);
}

NTSTATUS DispatchPnp(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = DeviceOf(deviceObject);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      NTSTATUS status = ForwardAndWait(device, irp);
      if (NT_SUCCESS(status)) {
        Publish(device);
        SetState(device, DeviceState::Started);
      }
      return Complete(irp, status, 0);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
      return QueryLeave(device, irp, DeviceState::StopPending);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return QueryLeave(device, irp, DeviceState::RemovePending);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      SetState(device, DeviceState::Started);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    case IRP_MN_STOP_DEVICE:
      SetState(device, DeviceState::Stopped);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      SetState(device, DeviceState::SurpriseRemoved);
      CancelRequests(device, nullptr, kAll);
      Withdraw(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    case IRP_MN_REMOVE_DEVICE: {
      SetState(device, DeviceState::Removed);
      CancelRequests(device, nullptr, kAll);
      KeCancelTimer(&device->timer);
      KeRemoveQueueDpc(&device->writeDpc);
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

NTSTATUS DispatchPower(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = DeviceOf(deviceObject);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (device->lower == nullptr) {
    PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_SUCCESS, 0);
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
  *pdo = DeviceOf(deviceObject)->pdo;
  return STATUS_SUCCESS;
}

NTSTATUS QueryDataBlock(DEVICE_OBJECT* deviceObject, IRP* irp, ULONG guidIndex, ULONG, ULONG,
                        ULONG* instanceLengthArray, ULONG bufferAvail, UCHAR* buffer) {
  KtestDevice* device = DeviceOf(deviceObject);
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

NTSTATUS SetDataBlock(DEVICE_OBJECT* deviceObject, IRP* irp, ULONG, ULONG, ULONG, UCHAR*) {
  return WmiCompleteRequest(deviceObject, irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}

NTSTATUS DispatchSystemControl(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDevice* device = DeviceOf(deviceObject);
  SYSCTL_IRP_DISPOSITION disposition;
  NTSTATUS status = WmiSystemControl(&device->wmi, deviceObject, irp, &disposition);
  switch (disposition) {
    case IrpProcessed:
      return status;
    case IrpNotCompleted:
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    default:
      if (device->lower == nullptr) return Complete(irp, irp->IoStatus.Status, 0);
      return PassDown(device, irp);
  }
}

// ---------------------------------------------------------------------------------------------
// Devices, load and unload

NTSTATUS CreatePort(DRIVER_OBJECT* driverObject, ULONG number, const char* deviceName, const char* linkName,
                    BOOLEAN exclusive, DEVICE_OBJECT** deviceObject) {
  NTSTATUS status = IoCreateDevice(driverObject, sizeof(KtestDevice), deviceName, FILE_DEVICE_SERIAL_PORT, 0,
                                   exclusive, deviceObject);
  if (!NT_SUCCESS(status)) return status;
  KtestDevice* device = DeviceOf(*deviceObject);
  device->self = *deviceObject;
  device->number = number;
  std::strncpy(device->deviceName, deviceName, sizeof device->deviceName - 1);
  std::strncpy(device->linkName, linkName, sizeof device->linkName - 1);
  const char* slash = std::strrchr(linkName, '\\');
  std::strncpy(device->portName, slash != nullptr ? slash + 1 : linkName, sizeof device->portName - 1);
  device->power = PowerDeviceD0;
  InitializeListHead(&device->reads);
  InitializeListHead(&device->writes);
  device->baudRate = 9600;
  device->lineControl = {STOP_BIT_1, NO_PARITY, 8};
  device->handflow = {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
  device->chars = {0, 0, 0, 0, 0x11, 0x13};
  KeInitializeMutex(&device->logMutex, 0);
  KeInitializeDpc(&device->writeDpc, WriteDpc, device);
  KeInitializeTimer(&device->timer);
  KeInitializeDpc(&device->timerDpc, TimerDpc, device);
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
  ULONG number = ReadDword(key, "PortNumber", 0);
  ULONG refuseBaud = ReadDword(key, "RefuseBaud", 0);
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
  KtestDevice* device = DeviceOf(deviceObject);
  device->pdo = pdo;
  device->refuseBaud = refuseBaud;
  device->lower = IoAttachDeviceToDeviceStack(deviceObject, pdo);
  if (device->lower == nullptr) {
    IoDeleteDevice(deviceObject);
    return STATUS_NO_SUCH_DEVICE;
  }
  deviceObject->Flags |= DO_POWER_PAGABLE;
  deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void Unload(DRIVER_OBJECT* driverObject) {
  while (DEVICE_OBJECT* deviceObject = driverObject->DeviceObject) {
    KtestDevice* device = DeviceOf(deviceObject);
    KeCancelTimer(&device->timer);
    KeRemoveQueueDpc(&device->writeDpc);
    IoDeleteSymbolicLink(device->linkName);
    IoDeleteDevice(deviceObject);
  }
  KeFlushQueuedDpcs();
}

}  // namespace

extern "C" const aer::MessageTableEntry KtestMessages[] = {
    {KTEST_MSG_LOADED, "Test driver loaded from %2.\r\n"},
    {KTEST_MSG_TEXT, "Test message: %2.\r\n"},
    {KTEST_MSG_SHUTDOWN, "Shutdown of %2.\r\n"},
    {0, nullptr},
};

extern "C" NTSTATUS KtestDriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath) {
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
  if (NT_SUCCESS(ZwOpenKey(&key, KEY_READ, parameters))) {
    legacy = ReadDword(key, "Legacy", 0);
    ZwClose(key);
  }
  if (legacy != 0) {
    DEVICE_OBJECT* deviceObject;
    NTSTATUS status = CreatePort(driverObject, 0, "\\Device\\KtestLegacy", "\\DosDevices\\KTESTADM", TRUE, &deviceObject);
    if (!NT_SUCCESS(status)) return status;
    IoCreateSymbolicLink("\\DosDevices\\KTESTADM", "\\Device\\KtestLegacy");
    IoRegisterShutdownNotification(deviceObject);
  }
  Log(driverObject, KTEST_MSG_LOADED, registryPath);
  return STATUS_SUCCESS;
}
