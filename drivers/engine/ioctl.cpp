// Serial control requests (IRP_MJ_DEVICE_CONTROL), internal control requests and file
// information requests. They run in the caller's thread; requests that talk to the device wait
// for the command slot and the answer (bounded by NetTimeOut).
#include "drivers/engine/engine.h"

namespace {

struct IoctlArgs {
  PortExtension* ext;
  IRP* irp;
  ULONG code;
  ULONG inLength;
  ULONG outLength;
  void* buffer;
};

NTSTATUS SetLineControl(PortExtension* ext, const SERIAL_LINE_CONTROL& line) {
  if (!SioLineValid(line)) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  SERIAL_LINE_CONTROL old = ext->LineControl;
  ext->LineControl = line;
  IoReleaseCancelSpinLock(irql);
  if (SioIoctl(ext) >= 0) return STATUS_SUCCESS;
  IoAcquireCancelSpinLock(&irql);
  ext->LineControl = old;
  IoReleaseCancelSpinLock(irql);
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS SetChars(PortExtension* ext, const SERIAL_CHARS& chars) {
  SERIAL_HANDFLOW flow = SioCurrentFlow(ext);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  NTSTATUS status = STATUS_SUCCESS;
  if ((flow.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE)) && chars.XonChar == chars.XoffChar)
    status = STATUS_INVALID_PARAMETER;
  else if (ext->EscapeChar != 0 && (ext->EscapeChar == chars.XonChar || ext->EscapeChar == chars.XoffChar))
    status = STATUS_INVALID_PARAMETER;
  else
    ext->Chars = chars;
  IoReleaseCancelSpinLock(irql);
  return status;
}

NTSTATUS SetHandflow(PortExtension* ext, const SERIAL_HANDFLOW& flow) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  UCHAR escape = ext->EscapeChar;
  IoReleaseCancelSpinLock(irql);
  if ((flow.ControlHandShake & (SERIAL_CONTROL_INVALID | SERIAL_DCD_HANDSHAKE)) ||
      (flow.FlowReplace & SERIAL_FLOW_INVALID) ||
      (flow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK ||
      (escape != 0 && (flow.FlowReplace & SERIAL_ERROR_CHAR)))
    return STATUS_INVALID_PARAMETER;
  KeAcquireSpinLock(&ext->SettingsLock, &irql);
  ext->HandFlow = flow;
  KeReleaseSpinLock(&ext->SettingsLock, irql);
  SioFlowControl(ext);
  SioXonXoff(ext);
  if (SioExtended(ext)) SioSetDsrSensitivity(ext);
  IoAcquireCancelSpinLock(&irql);
  ULONG state = 0;
  if (flow.ControlHandShake & SERIAL_DTR_CONTROL) state |= SERIAL_DTR_STATE;
  if (flow.FlowReplace & (SERIAL_RTS_CONTROL | SERIAL_RTS_HANDSHAKE)) state |= SERIAL_RTS_STATE;
  ext->DtrRts = state;
  IoReleaseCancelSpinLock(irql);
  SioModemControl(ext);
  return STATUS_SUCCESS;  // whatever the device answered
}

NTSTATUS SetDtrRts(PortExtension* ext, ULONG bit, bool on) {
  if (bit == SERIAL_RTS_STATE) {
    ULONG rts = SioCurrentFlow(ext).FlowReplace & SERIAL_RTS_MASK;
    if (rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE) return STATUS_INVALID_PARAMETER;
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ext->DtrRts = on ? (ext->DtrRts | bit) : (ext->DtrRts & ~bit);
  IoReleaseCancelSpinLock(irql);
  SioModemControl(ext);
  return STATUS_SUCCESS;
}

void GetCommStatus(PortExtension* ext, SERIAL_STATUS* status) {
  RtlZeroMemory(status, sizeof(*status));
  KIRQL irql;
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  status->Errors = ext->ErrorFlags;
  ext->ErrorFlags = 0;
  status->HoldReasons = ext->HoldReasons;
  ULONG deviceCount = ext->DeviceOutputCount;
  KeReleaseSpinLock(&ext->ControlLock, irql);
  IoAcquireCancelSpinLock(&irql);
  status->AmountInInQueue = LibRingCount(&ext->Rx);
  status->AmountInOutQueue = LibRingCount(&ext->Tx) + ext->TxHeld + ext->RemainingBytes +
                             (TavoClassical(ext) ? deviceCount : 0);
  status->EofReceived = FALSE;
  status->WaitForImmediate = ext->ImmediateCount != 0;
  IoReleaseCancelSpinLock(irql);
}

}  // namespace

void IoctlGetProperties(PortExtension* ext, SERIAL_COMMPROP* p) {
  RtlZeroMemory(p, sizeof(*p));
  p->PacketLength = sizeof(SERIAL_COMMPROP);
  p->PacketVersion = 2;
  p->ServiceMask = SERIAL_SP_SERIALCOMM;
  p->MaxTxQueue = LIB_RING_SIZE;
  p->MaxRxQueue = LIB_RING_SIZE;
  p->MaxBaud = SERIAL_BAUD_USER;
  p->ProvSubType = SERIAL_SP_RS232;
  p->ProvCapabilities = 0xFF;
  p->SettableParams = 0x7F;
  p->SettableBaud = ext->SettableBaud;
  p->SettableData = 0x000F;
  p->SettableStopParity = 0x1F07;
  p->CurrentTxQueue = LIB_RING_SIZE;
  p->CurrentRxQueue = LIB_RING_SIZE;
}

namespace {

// Waiting until sent: the local queues, then the device's output queue, until the deadline.
NTSTATUS WaitUntilSent(PortExtension* ext, ULONG limitMs, ULONG* result) {
  ULONGLONG deadline = KeQueryInterruptTime() + static_cast<ULONGLONG>(limitMs) * 10000;
  LONG value = 0;
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ULONG local = LibRingCount(&ext->Tx) + ext->TxHeld + ext->QueuedBytes + ext->RemainingBytes;
    IoReleaseCancelSpinLock(irql);
    if (local == 0) {
      ULONGLONG now = KeQueryInterruptTime();
      ULONG left = now >= deadline ? 0 : static_cast<ULONG>((deadline - now) / 10000);
      value = SioWaitOQueue(ext, left, true, false);
      if (value <= 0) break;
    } else {
      value = static_cast<LONG>(local);
      if (limitMs != 0) LibSleepMs(10);
    }
    if (KeQueryInterruptTime() >= deadline) break;
  }
  *result = value == 0 ? 1 : 0;
  return value < 0 ? STATUS_TIMEOUT : STATUS_SUCCESS;
}

#define NEED_IN(n) \
  if (a.inLength < (n)) return Finish(a, STATUS_BUFFER_TOO_SMALL, 0)
#define NEED_OUT(n) \
  if (a.outLength < (n)) return Finish(a, STATUS_BUFFER_TOO_SMALL, 0)

NTSTATUS Finish(const IoctlArgs& a, NTSTATUS status, ULONG_PTR information) {
  LibCompleteRequest(a.ext, a.irp, status, information);
  return status;
}

NTSTATUS DeviceControl(const IoctlArgs& a) {
  PortExtension* ext = a.ext;
  KIRQL irql;
  switch (a.code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
      NEED_IN(sizeof(ULONG));
      return Finish(a, IoctlSetBaudRate(ext, *static_cast<ULONG*>(a.buffer)), 0);
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
    case IOCTL_SERIAL_RESET_DEVICE:
    case IOCTL_AER_NO_OPERATION:
      return Finish(a, STATUS_SUCCESS, 0);
    case IOCTL_SERIAL_SET_LINE_CONTROL:
      NEED_IN(sizeof(SERIAL_LINE_CONTROL));
      return Finish(a, SetLineControl(ext, *static_cast<SERIAL_LINE_CONTROL*>(a.buffer)), 0);
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
      SioBreak(ext, a.code == IOCTL_SERIAL_SET_BREAK_ON);
      return Finish(a, STATUS_SUCCESS, 0);
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
      NEED_IN(1);
      return TavoQueueWrite(ext, a.irp, 1, true);
    case IOCTL_SERIAL_SET_TIMEOUTS: {
      NEED_IN(sizeof(SERIAL_TIMEOUTS));
      SERIAL_TIMEOUTS t = *static_cast<SERIAL_TIMEOUTS*>(a.buffer);
      if (t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == MAXULONG &&
          t.ReadTotalTimeoutConstant == MAXULONG)
        return Finish(a, STATUS_INVALID_PARAMETER, 0);
      KeAcquireSpinLock(&ext->SettingsLock, &irql);
      ext->Timeouts = t;
      KeReleaseSpinLock(&ext->SettingsLock, irql);
      return Finish(a, STATUS_SUCCESS, 0);
    }
    case IOCTL_SERIAL_GET_TIMEOUTS:
      NEED_OUT(sizeof(SERIAL_TIMEOUTS));
      KeAcquireSpinLock(&ext->SettingsLock, &irql);
      *static_cast<SERIAL_TIMEOUTS*>(a.buffer) = ext->Timeouts;
      KeReleaseSpinLock(&ext->SettingsLock, irql);
      return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_TIMEOUTS));
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
      return Finish(a, SetDtrRts(ext, SERIAL_DTR_STATE, a.code == IOCTL_SERIAL_SET_DTR), 0);
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
      return Finish(a, SetDtrRts(ext, SERIAL_RTS_STATE, a.code == IOCTL_SERIAL_SET_RTS), 0);
    case IOCTL_SERIAL_SET_XOFF:
      if (SioExtended(ext)) SioPretendXoff(ext);
      return Finish(a, STATUS_SUCCESS, 0);
    case IOCTL_SERIAL_SET_XON:
      if (SioExtended(ext)) SioPretendXon(ext);
      return Finish(a, STATUS_SUCCESS, 0);
    case IOCTL_SERIAL_GET_WAIT_MASK:
      NEED_OUT(sizeof(ULONG));
      IoAcquireCancelSpinLock(&irql);
      *static_cast<ULONG*>(a.buffer) = ext->WaitMask;
      IoReleaseCancelSpinLock(irql);
      return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_SERIAL_SET_WAIT_MASK:
      NEED_IN(sizeof(ULONG));
      if (*static_cast<ULONG*>(a.buffer) >= 0x2000) return Finish(a, STATUS_INVALID_PARAMETER, 0);
      return IoctlStartWaitMask(ext, a.irp);
    case IOCTL_SERIAL_WAIT_ON_MASK:
      NEED_OUT(sizeof(ULONG));
      return IoctlStartWaitMask(ext, a.irp);
    case IOCTL_SERIAL_PURGE: {
      NEED_IN(sizeof(ULONG));
      ULONG mask = *static_cast<ULONG*>(a.buffer);
      if (mask == 0 || mask > 15) return Finish(a, STATUS_INVALID_PARAMETER, 0);
      return IoctlStartPurge(ext, a.irp);
    }
    case IOCTL_SERIAL_GET_BAUD_RATE:
      NEED_OUT(sizeof(ULONG));
      IoAcquireCancelSpinLock(&irql);
      *static_cast<ULONG*>(a.buffer) = ext->BaudRate;
      IoReleaseCancelSpinLock(irql);
      return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_SERIAL_GET_LINE_CONTROL:
      NEED_OUT(sizeof(SERIAL_LINE_CONTROL));
      IoAcquireCancelSpinLock(&irql);
      *static_cast<SERIAL_LINE_CONTROL*>(a.buffer) = ext->LineControl;
      IoReleaseCancelSpinLock(irql);
      return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_LINE_CONTROL));
    case IOCTL_SERIAL_GET_CHARS:
      NEED_OUT(sizeof(SERIAL_CHARS));
      IoAcquireCancelSpinLock(&irql);
      *static_cast<SERIAL_CHARS*>(a.buffer) = ext->Chars;
      IoReleaseCancelSpinLock(irql);
      return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_CHARS));
    case IOCTL_SERIAL_SET_CHARS:
      NEED_IN(sizeof(SERIAL_CHARS));
      return Finish(a, SetChars(ext, *static_cast<SERIAL_CHARS*>(a.buffer)), 0);
    case IOCTL_SERIAL_GET_HANDFLOW:
      NEED_OUT(sizeof(SERIAL_HANDFLOW));
      *static_cast<SERIAL_HANDFLOW*>(a.buffer) = SioCurrentFlow(ext);
      return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_HANDFLOW));
    case IOCTL_SERIAL_SET_HANDFLOW:
      NEED_IN(sizeof(SERIAL_HANDFLOW));
      return Finish(a, SetHandflow(ext, *static_cast<SERIAL_HANDFLOW*>(a.buffer)), 0);
    case IOCTL_SERIAL_GET_MODEMSTATUS:
      NEED_OUT(sizeof(ULONG));
      KeAcquireSpinLock(&ext->ControlLock, &irql);
      *static_cast<ULONG*>(a.buffer) = ext->ModemStatus;
      KeReleaseSpinLock(&ext->ControlLock, irql);
      return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_SERIAL_GET_COMMSTATUS:
      NEED_OUT(sizeof(SERIAL_STATUS));
      GetCommStatus(ext, static_cast<SERIAL_STATUS*>(a.buffer));
      return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_STATUS));
    case IOCTL_SERIAL_GET_PROPERTIES:
      NEED_OUT(sizeof(SERIAL_COMMPROP));
      IoctlGetProperties(ext, static_cast<SERIAL_COMMPROP*>(a.buffer));
      return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_COMMPROP));
    case IOCTL_SERIAL_GET_DTRRTS:
      NEED_OUT(sizeof(ULONG));
      IoAcquireCancelSpinLock(&irql);
      *static_cast<ULONG*>(a.buffer) = ext->DtrRts;
      IoReleaseCancelSpinLock(irql);
      return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_SERIAL_LSRMST_INSERT: {
      NEED_IN(1);
      UCHAR escape = *static_cast<UCHAR*>(a.buffer);
      bool errorChar = (SioCurrentFlow(ext).FlowReplace & SERIAL_ERROR_CHAR) != 0;
      IoAcquireCancelSpinLock(&irql);
      bool invalid = escape != 0 && (escape == ext->Chars.XonChar || escape == ext->Chars.XoffChar || errorChar);
      if (!invalid) ext->EscapeChar = escape;
      IoReleaseCancelSpinLock(irql);
      return Finish(a, invalid ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS, 0);
    }
    case IOCTL_SERIAL_CONFIG_SIZE:
      NEED_OUT(sizeof(ULONG));
      *static_cast<ULONG*>(a.buffer) = 0;
      return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_SERIAL_GET_STATS: {
      NEED_OUT(sizeof(SERIALPERF_STATS));
      SERIALPERF_STATS stats{};
      IoAcquireCancelSpinLock(&irql);
      stats.ReceivedCount = ext->ReceivedCount;
      stats.TransmittedCount = ext->TransmittedCount;
      IoReleaseCancelSpinLock(irql);
      *static_cast<SERIALPERF_STATS*>(a.buffer) = stats;
      return Finish(a, STATUS_SUCCESS, sizeof(SERIALPERF_STATS));
    }
    case IOCTL_SERIAL_CLEAR_STATS:
      IoAcquireCancelSpinLock(&irql);
      ext->ReceivedCount = 0;
      ext->TransmittedCount = 0;
      IoReleaseCancelSpinLock(irql);
      return Finish(a, STATUS_SUCCESS, 0);
    case IOCTL_AER_INTERFACE_VERSION:
      NEED_OUT(sizeof(ULONG));
      *static_cast<ULONG*>(a.buffer) = AER_INTERFACE_VERSION;
      return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_AER_LINE_INPUT:
      if (a.inLength != 1) return Finish(a, STATUS_INVALID_PARAMETER, 0);
      return LibQueueRead(ext, a.irp);
    case IOCTL_AER_VIEW_INPUT:
      return LibQueueRead(ext, a.irp);
    case IOCTL_AER_OUTPUT_PENDING:
      NEED_OUT(sizeof(ULONG));
      IoAcquireCancelSpinLock(&irql);
      *static_cast<ULONG*>(a.buffer) = ext->QueuedBytes + ext->RemainingBytes;
      IoReleaseCancelSpinLock(irql);
      return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_AER_INPUT_PENDING:
      NEED_OUT(sizeof(ULONG));
      IoAcquireCancelSpinLock(&irql);
      *static_cast<ULONG*>(a.buffer) = LibRingCount(&ext->Rx);
      IoReleaseCancelSpinLock(irql);
      return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_AER_WAIT_UNTIL_SENT: {
      NEED_IN(sizeof(ULONG));
      NEED_OUT(sizeof(ULONG));
      ULONG result = 0;
      NTSTATUS status = WaitUntilSent(ext, *static_cast<ULONG*>(a.buffer), &result);
      *static_cast<ULONG*>(a.buffer) = result;
      return Finish(a, status, sizeof(ULONG));
    }
    default:
      return Finish(a, STATUS_INVALID_PARAMETER, 0);
  }
}

IoctlArgs ArgsOf(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  return IoctlArgs{EngineExt(device), irp, stack->Parameters.DeviceIoControl.IoControlCode,
                   stack->Parameters.DeviceIoControl.InputBufferLength,
                   stack->Parameters.DeviceIoControl.OutputBufferLength, irp->AssociatedIrp.SystemBuffer};
}

}  // namespace

NTSTATUS IoctlSetBaudRate(PortExtension* ext, ULONG rate) {
  KIRQL irql;
  if (SioBaudIndex(rate) != SIO_BAUD_OTHER) {
    IoAcquireCancelSpinLock(&irql);
    ULONG old = ext->BaudRate;
    ext->BaudRate = rate;
    IoReleaseCancelSpinLock(irql);
    if (SioIoctl(ext) >= 0) return STATUS_SUCCESS;
    IoAcquireCancelSpinLock(&irql);
    ext->BaudRate = old;
    IoReleaseCancelSpinLock(irql);
    return STATUS_INVALID_PARAMETER;
  }
  if (rate == 0 || SioSetBaud(ext, rate) < 0) return STATUS_INVALID_PARAMETER;
  IoAcquireCancelSpinLock(&irql);
  ext->BaudRate = rate;
  IoReleaseCancelSpinLock(irql);
  return STATUS_SUCCESS;
}

NTSTATUS MainIoctl(DEVICE_OBJECT* device, IRP* irp) {
  NTSTATUS status = LibSerialChecks(EngineExt(device), irp);
  if (status != STATUS_SUCCESS) return status;
  return DeviceControl(ArgsOf(device, irp));
}

NTSTATUS MainInternalIoctl(DEVICE_OBJECT* device, IRP* irp) {
  NTSTATUS status = LibSerialChecks(EngineExt(device), irp);
  if (status != STATUS_SUCCESS) return status;
  IoctlArgs a = ArgsOf(device, irp);
  PortExtension* ext = a.ext;
  KIRQL irql;
  switch (a.code) {
    case IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE:
    case IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE:
      // The frame's power handling owns the wait-wake request itself and reads this mark.
      __atomic_store_n(&ext->WaitWakeEnabled, a.code == IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, __ATOMIC_SEQ_CST);
      return Finish(a, STATUS_SUCCESS, 0);
    case IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS: {
      NEED_OUT(sizeof(SERIAL_BASIC_SETTINGS));
      SERIAL_BASIC_SETTINGS basic{};
      KeAcquireSpinLock(&ext->SettingsLock, &irql);
      basic.Timeouts = ext->Timeouts;
      basic.HandFlow = ext->HandFlow;
      basic.RxFifo = basic.TxFifo = ext->Fifo;
      RtlZeroMemory(&ext->Timeouts, sizeof(ext->Timeouts));
      RtlZeroMemory(&ext->HandFlow, sizeof(ext->HandFlow));
      ext->Fifo = 1;
      KeReleaseSpinLock(&ext->SettingsLock, irql);
      *static_cast<SERIAL_BASIC_SETTINGS*>(a.buffer) = basic;
      SioFlowControl(ext);
      return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_BASIC_SETTINGS));
    }
    case IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS: {
      NEED_IN(sizeof(SERIAL_BASIC_SETTINGS));
      SERIAL_BASIC_SETTINGS basic = *static_cast<SERIAL_BASIC_SETTINGS*>(a.buffer);
      KeAcquireSpinLock(&ext->SettingsLock, &irql);
      ext->Timeouts = basic.Timeouts;
      ext->HandFlow = basic.HandFlow;
      ext->Fifo = basic.TxFifo & 0xFF;
      KeReleaseSpinLock(&ext->SettingsLock, irql);
      SioFlowControl(ext);
      return Finish(a, STATUS_SUCCESS, 0);
    }
    default:
      return Finish(a, STATUS_INVALID_PARAMETER, 0);
  }
}

NTSTATUS MainQueryInfo(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  NTSTATUS status = LibSerialChecks(ext, irp);
  if (status != STATUS_SUCCESS) return status;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG size = 0;
  switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation: size = 24; break;
    case FilePositionInformation: size = 8; break;
    default:
      LibCompleteRequest(ext, irp, STATUS_INVALID_PARAMETER, 0);
      return STATUS_INVALID_PARAMETER;
  }
  if (stack->Parameters.QueryFile.Length < size) {
    LibCompleteRequest(ext, irp, STATUS_BUFFER_TOO_SMALL, 0);
    return STATUS_BUFFER_TOO_SMALL;
  }
  RtlZeroMemory(irp->AssociatedIrp.SystemBuffer, size);
  LibCompleteRequest(ext, irp, STATUS_SUCCESS, size);
  return STATUS_SUCCESS;
}

NTSTATUS MainSetInfo(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  NTSTATUS status = LibSerialChecks(ext, irp);
  if (status != STATUS_SUCCESS) return status;
  FILE_INFORMATION_CLASS c = IoGetCurrentIrpStackLocation(irp)->Parameters.SetFile.FileInformationClass;
  status = (c == FileEndOfFileInformation || c == FileAllocationInformation) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  LibCompleteRequest(ext, irp, status, 0);
  return status;
}

NTSTATUS MainShutdown(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  if (__atomic_exchange_n(&ext->PortOpen, 0, __ATOMIC_SEQ_CST) == 1) AsppDisconnect(ext);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}
