// The model of a serial port behind a ktest device, in the image ktest.sys only (see
// ktest_device.h): settings that the GET codes return, read time-outs (only "return at once"
// differs from waiting for data), the wait mask with SERIAL_EV_RXCHAR, purge, and a baud rate it
// refuses ("RefuseBaud" in the device parameters key). Every serial control request except the
// queries and WAIT_ON_MASK is recorded, one line "CODE:INPUT" in hex, in the REG_SZ value
// "ControlLog" of the device parameters key; an open starts a new record.
#include <cstdio>
#include <cstring>

#include "tests/kernel/ktest_device.h"
#include "tests/kernel/testdrv.h"

namespace {

// Raises SERIAL_EV_RXCHAR when data waits and completes the pending wait with the events.
void DataArrived(KtestDevice* device) {
  // Events build up in pendingEvents, filtered by the wait mask, until a wait takes them. With no
  // pending wait they stay for the next WAIT_ON_MASK.
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (device->dataLength > 0 && (device->serial.waitMask & SERIAL_EV_RXCHAR))
    device->serial.pendingEvents |= SERIAL_EV_RXCHAR;
  IRP* wait = device->serial.pendingWait;
  // Returns without completing when there is nothing to report, no wait, or a wait whose
  // cancellation has already begun.
  if (device->serial.pendingEvents == 0 || wait == nullptr || IoSetCancelRoutine(wait, nullptr) == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  device->serial.pendingWait = nullptr;
  // The events are copied and cleared under the lock, so a concurrent SET_WAIT_MASK cannot race
  // them.
  std::memcpy(wait->AssociatedIrp.SystemBuffer, &device->serial.pendingEvents, sizeof(ULONG));
  device->serial.pendingEvents = 0;
  IoReleaseCancelSpinLock(irql);
  KtestComplete(wait, STATUS_SUCCESS, sizeof(ULONG));
}

// These codes are left out of the record. WAIT_ON_MASK is among them even though it is not a GET.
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
  // Rewrites the whole record, controlLogLength bytes, on each change. If the device key cannot be
  // opened, the record is simply not stored.
  HANDLE key;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(device->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_WRITE, &key))) return;
  ZwSetValueKey(key, "ControlLog", 0, REG_SZ, device->serial.controlLog, device->serial.controlLogLength);
  ZwClose(key);
}

// Appends "CODE:INPUT\n"; a full record takes no more lines.
void Record(KtestDevice* device, ULONG code, const UCHAR* input, ULONG length) {
  if (device->pdo == nullptr) return;
  // A kernel mutex rather than the cancel spin lock, because the registry calls in StoreLogLocked
  // need a waitable context.
  KeWaitForSingleObject(&device->serial.logMutex, Executive, KernelMode, FALSE, nullptr);
  char line[96];
  // The code is written as six hex digits and a colon.
  int n = std::snprintf(line, sizeof line, "%06X:", code);
  // At most 32 input bytes, two hex digits each. Example: a baud input of 9600 appears as
  // "80250000". The longest line, 7 + 64 + 1 = 72 characters, fits the 96-byte buffer.
  for (ULONG i = 0; i < length && i < 32; ++i) n += std::snprintf(line + n, sizeof line - n, "%02X", input[i]);
  n += std::snprintf(line + n, sizeof line - n, "\n");
  // A line that does not fit is dropped whole; a shorter later line can still fit.
  if (device->serial.controlLogLength + n <= sizeof device->serial.controlLog) {
    std::memcpy(device->serial.controlLog + device->serial.controlLogLength, line, n);
    device->serial.controlLogLength += n;
    StoreLogLocked(device);
  }
  KeReleaseMutex(&device->serial.logMutex, FALSE);
}

// Stored at once, so the registry value reads empty right after an open.
void ClearLog(KtestDevice* device) {
  if (device->pdo == nullptr) return;
  KeWaitForSingleObject(&device->serial.logMutex, Executive, KernelMode, FALSE, nullptr);
  device->serial.controlLogLength = 0;
  StoreLogLocked(device);
  KeReleaseMutex(&device->serial.logMutex, FALSE);
}

// Called with the cancel lock held. It clears pendingWait so a new WAIT_ON_MASK is accepted, and
// completes the IRP after releasing the lock.
void CancelWait(DEVICE_OBJECT* deviceObject, IRP* irp) {
  KtestDeviceOf(deviceObject)->serial.pendingWait = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KtestComplete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS WaitOnMask(KtestDevice* device, IRP* irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // A wait is refused when the mask is empty or another wait is already pending.
  if (device->serial.waitMask == 0 || device->serial.pendingWait != nullptr) {
    IoReleaseCancelSpinLock(irql);
    return KtestComplete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    return KtestComplete(irp, STATUS_CANCELLED, 0);
  }
  // Events collected before the wait are returned at once and cleared.
  if (device->serial.pendingEvents != 0) {
    ULONG events = device->serial.pendingEvents;
    device->serial.pendingEvents = 0;
    IoReleaseCancelSpinLock(irql);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &events, sizeof events);
    return KtestComplete(irp, STATUS_SUCCESS, sizeof events);
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelWait);
  device->serial.pendingWait = irp;
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

// Sets `size` bytes of the setting from the input, or returns it as the output, under the
// cancel lock.
NTSTATUS Setting(IRP* irp, void* setting, ULONG size, bool set) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG available = set ? stack->Parameters.DeviceIoControl.InputBufferLength
                        : stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (available < size) return KtestComplete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (set)
    std::memcpy(setting, irp->AssociatedIrp.SystemBuffer, size);
  else
    std::memcpy(irp->AssociatedIrp.SystemBuffer, setting, size);
  IoReleaseCancelSpinLock(irql);
  return KtestComplete(irp, STATUS_SUCCESS, set ? 0 : size);
}

NTSTATUS Control(KtestDevice* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  auto* input = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  // Recording happens before the request is checked, so refused requests such as a refused baud
  // rate are logged too.
  if (!IsQuery(code)) Record(device, code, input, inLength);
  switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE: {
      if (inLength < 4) return KtestComplete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      ULONG baud;
      std::memcpy(&baud, input, 4);
      // Zero is always refused. A refuseBaud of 0, the value when none is configured, therefore
      // refuses nothing more.
      if (baud == 0 || baud == device->serial.refuseBaud) return KtestComplete(irp, STATUS_INVALID_PARAMETER, 0);
      return Setting(irp, &device->serial.baudRate, 4, true);
    }
    case IOCTL_SERIAL_GET_BAUD_RATE:
      return Setting(irp, &device->serial.baudRate, 4, false);
    case IOCTL_SERIAL_SET_LINE_CONTROL:
    case IOCTL_SERIAL_GET_LINE_CONTROL:
      return Setting(irp, &device->serial.lineControl, sizeof device->serial.lineControl, code == IOCTL_SERIAL_SET_LINE_CONTROL);
    case IOCTL_SERIAL_SET_HANDFLOW:
    case IOCTL_SERIAL_GET_HANDFLOW:
      return Setting(irp, &device->serial.handflow, sizeof device->serial.handflow, code == IOCTL_SERIAL_SET_HANDFLOW);
    case IOCTL_SERIAL_SET_CHARS:
    case IOCTL_SERIAL_GET_CHARS:
      return Setting(irp, &device->serial.chars, sizeof device->serial.chars, code == IOCTL_SERIAL_SET_CHARS);
    case IOCTL_SERIAL_SET_TIMEOUTS:
    case IOCTL_SERIAL_GET_TIMEOUTS:
      return Setting(irp, &device->serial.timeouts, sizeof device->serial.timeouts, code == IOCTL_SERIAL_SET_TIMEOUTS);
    case IOCTL_SERIAL_GET_WAIT_MASK:
      return Setting(irp, &device->serial.waitMask, 4, false);
    case IOCTL_SERIAL_SET_WAIT_MASK: {
      if (inLength < 4) return KtestComplete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      std::memcpy(&device->serial.waitMask, input, 4);
      // Events that are outside the new mask are dropped. Example: a pending RXCHAR is cleared
      // when the new mask does not include SERIAL_EV_RXCHAR.
      device->serial.pendingEvents &= device->serial.waitMask;
      IRP* wait = device->serial.pendingWait;
      // A pending wait ends with zero events when the mask changes, unless cancellation has
      // already claimed it.
      if (wait != nullptr && IoSetCancelRoutine(wait, nullptr) == nullptr) wait = nullptr;
      if (wait != nullptr) device->serial.pendingWait = nullptr;
      IoReleaseCancelSpinLock(irql);
      if (wait != nullptr) {
        ULONG none = 0;
        std::memcpy(wait->AssociatedIrp.SystemBuffer, &none, sizeof none);
        KtestComplete(wait, STATUS_SUCCESS, sizeof none);
      }
      return KtestComplete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_SERIAL_WAIT_ON_MASK:
      if (stack->Parameters.DeviceIoControl.OutputBufferLength < 4) return KtestComplete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return WaitOnMask(device, irp);
    case IOCTL_SERIAL_PURGE: {
      if (inLength < 4) return KtestComplete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      ULONG mask;
      std::memcpy(&mask, input, 4);
      // The four purge flags use the low four bits, so 0 or any higher bit is refused. TXCLEAR
      // passes this check, but nothing below acts on it.
      if (mask == 0 || mask > 15) return KtestComplete(irp, STATUS_INVALID_PARAMETER, 0);
      if (mask & SERIAL_PURGE_RXABORT) KtestCancelRequests(device, nullptr, kKtestReads);
      if (mask & SERIAL_PURGE_TXABORT) KtestCancelRequests(device, nullptr, kKtestWrites);
      if (mask & SERIAL_PURGE_RXCLEAR) KtestDropData(device);
      return KtestComplete(irp, STATUS_SUCCESS, 0);
    }
    default:
      // The other standard codes (DTR, RTS, break ...) change nothing here.
      return KtestComplete(irp, STATUS_SUCCESS, 0);
  }
}

// Power-on settings: 9600 baud, 8 data bits, no parity, 1 stop bit, and the usual XON and XOFF
// characters.
void Init(KtestDevice* device) {
  device->serial.baudRate = 9600;
  device->serial.lineControl = {STOP_BIT_1, NO_PARITY, 8};
  device->serial.handflow = {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
  device->serial.chars = {0, 0, 0, 0, 0x11, 0x13};
  KeInitializeMutex(&device->serial.logMutex, 0);
}

// Returns 0 when the key or value is missing or its data is not exactly 4 bytes.
ULONG ReadRefuseBaud(KtestDevice* device) {
  HANDLE key;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(device->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) return 0;
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 4];
  ULONG length;
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  ULONG value = 0;
  if (NT_SUCCESS(ZwQueryValueKey(key, "RefuseBaud", KeyValuePartialInformation, info, sizeof buffer, &length)) &&
      info->DataLength == 4)
    std::memcpy(&value, info->Data, 4);
  ZwClose(key);
  return value;
}

// As a port's buffers, the wait state lives for one open.
void Open(KtestDevice* device) {
  // The registry is read before the spin lock is taken, because registry calls cannot be made
  // while holding it.
  ULONG refuseBaud = device->pdo != nullptr ? ReadRefuseBaud(device) : 0;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  device->serial.waitMask = device->serial.pendingEvents = 0;
  device->serial.refuseBaud = refuseBaud;
  IoReleaseCancelSpinLock(irql);
  ClearLog(device);
}

// Only an interval of MAXULONG together with both total timeouts at zero means "return at once".
// Any other combination makes a read wait for data.
bool ReadReturnsAtOnce(KtestDevice* device) {
  const SERIAL_TIMEOUTS& t = device->serial.timeouts;
  return t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
}

// Called by KtestCancelRequests with the cancel lock held. It takes the pending wait when it
// belongs to `file`, or whenever `file` is null.
void TakeWaitLocked(KtestDevice* device, FILE_OBJECT* file, LIST_ENTRY* cancelled) {
  IRP* wait = device->serial.pendingWait;
  if (wait == nullptr || (file != nullptr && IoGetCurrentIrpStackLocation(wait)->FileObject != file) ||
      IoSetCancelRoutine(wait, nullptr) == nullptr)
    return;
  device->serial.pendingWait = nullptr;
  InsertTailList(cancelled, &wait->Tail.Overlay.ListEntry);
}

// The frame calls the serial model only through this table, reached via g_ktestSerial.
const KtestSerialModel kSerialPort = {Init, Open, ReadReturnsAtOnce, DataArrived, TakeWaitLocked, Control};

}  // namespace

// The image is the frame with the serial model.
extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath) {
  // Set before the frame's entry runs, so every device it creates sees the serial model from the
  // start.
  g_ktestSerial = &kSerialPort;
  return KtestDriverEntry(driverObject, registryPath);
}
