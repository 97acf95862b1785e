// Serial control requests (IRP_MJ_DEVICE_CONTROL), internal control requests and file
// information requests. They run in the caller's thread; requests that talk to the device wait
// for the command slot and the answer (bounded by NetTimeOut).
//
// Legacy ports: a setting equal to the current one is neither stored nor sent and succeeds;
// rates above 921600 are refused; GET_PROPERTIES offers no settable XON/XOFF characters, no
// user-defined rates and no mark or space parity; the output-queue figures count the queued
// writes too; IOCTL_SERIAL_XOFF_COUNTER is served.
#include <cstring>

#include "drivers/engine/engine.h"

namespace {

// Serial control requests go through a table that checks buffer sizes and calls one handler per
// code; each handler completes its request through Finish or hands it to a queue (write, wait,
// purge or read). Setters store the new value under its lock, let go of the lock, then send the
// device command; when the device refuses, the old value is stored back, so the record matches
// what the device was last told. Readers copy each field under the lock that guards it: the cancel
// lock for line settings and counters, SettingsLock for time-outs and handflow, and ControlLock
// for command-channel state. Internal control and file information requests are handled outside
// the table.
struct IoctlArgs {
  PortExtension* ext;
  IRP* irp;
  ULONG code;
  ULONG inLength;
  ULONG outLength;
  // The system buffer, used as both input and output, so a handler must read its input before it
  // writes its answer.
  void* buffer;
};

// IoctlSetBaudRate refuses any rate above this on a legacy port, before it checks for the current
// rate.
constexpr ULONG kLegacyMaxBaud = 921600;

// Validates the line control, stores it under the cancel lock, then sends it with the lock
// released, because the sender waits at passive level for the command slot and the answer. A
// refused send stores the old value back and fails with STATUS_INVALID_PARAMETER.
NTSTATUS SetLineControl(PortExtension* ext, const SERIAL_LINE_CONTROL& line) {
  if (!SioLineValid(line)) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  SERIAL_LINE_CONTROL old = ext->LineControl;
  if (ext->Legacy && old.StopBits == line.StopBits && old.Parity == line.Parity && old.WordLength == line.WordLength) {
    IoReleaseCancelSpinLock(irql);
    return STATUS_SUCCESS;
  }
  ext->LineControl = line;
  IoReleaseCancelSpinLock(irql);
  // SioIoctl takes no settings argument and sends what the record holds, so the new value is
  // stored before the call.
  if (SioIoctl(ext) >= 0) return STATUS_SUCCESS;
  IoAcquireCancelSpinLock(&irql);
  ext->LineControl = old;
  IoReleaseCancelSpinLock(irql);
  return STATUS_INVALID_PARAMETER;
}

// Checks the new characters against the current handflow and escape character and stores them on
// success; nothing is sent to the device here.
NTSTATUS SetChars(PortExtension* ext, const SERIAL_CHARS& chars) {
  // The handflow is copied before the cancel lock is taken, so the two locks are not held together
  // here.
  SERIAL_HANDFLOW flow = SioCurrentFlow(ext);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  NTSTATUS status = STATUS_SUCCESS;
  // With automatic XON/XOFF in either direction, equal XON and XOFF characters are refused. An
  // escape character equal to either one is also refused; DoLsrMstInsert checks the same pair from
  // the other side.
  if (ext->Legacy && std::memcmp(&ext->Chars, &chars, sizeof chars) == 0)
    status = STATUS_SUCCESS;
  else if ((flow.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE)) && chars.XonChar == chars.XoffChar)
    status = STATUS_INVALID_PARAMETER;
  else if (ext->EscapeChar != 0 && (ext->EscapeChar == chars.XonChar || ext->EscapeChar == chars.XoffChar))
    status = STATUS_INVALID_PARAMETER;
  else
    ext->Chars = chars;
  IoReleaseCancelSpinLock(irql);
  return status;
}

// Sends the stored handflow and the lines it implies, in order, until the device refuses one or
// does not answer. The number of requests the device took; kHandflowRequests when it took all.
constexpr int kHandflowRequests = 4;
// Each step sends values the preceding stores put in the record, so a caller stores the handflow
// and lines before calling this.
int SendHandflow(PortExtension* ext) {
  if (SioFlowControl(ext) < 0) return 0;
  if (SioXonXoff(ext) < 0) return 1;
  // DSR sensitivity is sent only when the device has the extended requests. Without them the step
  // counts as taken, so a refused modem control still returns 3.
  if (SioExtended(ext) && SioSetDsrSensitivity(ext) < 0) return 2;
  if (SioModemControl(ext) < 0) return 3;
  return kHandflowRequests;
}

// Handflow goes under SettingsLock and the lines under the cancel lock; the two are taken one
// after the other, never nested.
void StoreHandflow(PortExtension* ext, const SERIAL_HANDFLOW& flow, ULONG dtrRts) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->SettingsLock, &irql);
  ext->HandFlow = flow;
  KeReleaseSpinLock(&ext->SettingsLock, irql);
  IoAcquireCancelSpinLock(&irql);
  ext->DtrRts = dtrRts;
  IoReleaseCancelSpinLock(irql);
}

// A handflow the device refuses (or does not answer) fails, as a refused rate does: the port keeps
// the handflow and lines it had, and the device gets them back if it took part of the new ones.
NTSTATUS SetHandflow(PortExtension* ext, const SERIAL_HANDFLOW& flow) {
  // The escape character and the current lines are copied first: the lines are needed to restore
  // them if the device refuses.
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  UCHAR escape = ext->EscapeChar;
  ULONG oldLines = ext->DtrRts;
  IoReleaseCancelSpinLock(irql);
  // Refused before anything is stored: invalid control or flow bits, DCD handshake, both
  // DTR-control bits at once, and an error character while an escape character is in use.
  if ((flow.ControlHandShake & (SERIAL_CONTROL_INVALID | SERIAL_DCD_HANDSHAKE)) ||
      (flow.FlowReplace & SERIAL_FLOW_INVALID) ||
      (flow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK ||
      (escape != 0 && (flow.FlowReplace & SERIAL_ERROR_CHAR)))
    return STATUS_INVALID_PARAMETER;
  SERIAL_HANDFLOW oldFlow = SioCurrentFlow(ext);
  if (ext->Legacy && oldFlow.ControlHandShake == flow.ControlHandShake && oldFlow.FlowReplace == flow.FlowReplace &&
      oldFlow.XonLimit == flow.XonLimit && oldFlow.XoffLimit == flow.XoffLimit)
    return STATUS_SUCCESS;
  // The lines follow the handflow. Example: ControlHandShake = SERIAL_DTR_CONTROL and FlowReplace
  // = SERIAL_RTS_HANDSHAKE give SERIAL_DTR_STATE | SERIAL_RTS_STATE; with neither control bit set,
  // both lines are stored off.
  ULONG lines = 0;
  if (flow.ControlHandShake & SERIAL_DTR_CONTROL) lines |= SERIAL_DTR_STATE;
  if (flow.FlowReplace & (SERIAL_RTS_CONTROL | SERIAL_RTS_HANDSHAKE)) lines |= SERIAL_RTS_STATE;
  StoreHandflow(ext, flow, lines);
  int taken = SendHandflow(ext);
  if (taken == kHandflowRequests) return STATUS_SUCCESS;
  // Example: taken = 2 (flow control and XON/XOFF accepted, DSR sensitivity refused) stores the
  // old values and sends them again so the device matches. With taken = 0 the device saw no change
  // and nothing is resent.
  StoreHandflow(ext, oldFlow, oldLines);
  if (taken > 0) SendHandflow(ext);
  return STATUS_INVALID_PARAMETER;
}

// A line change the device refuses fails and leaves the stored lines as they were.
NTSTATUS SetDtrRts(PortExtension* ext, ULONG bit, bool on) {
  // RTS cannot be changed by hand while the handflow drives it (handshake or transmit toggle); DTR
  // has no such check.
  if (bit == SERIAL_RTS_STATE) {
    ULONG rts = SioCurrentFlow(ext).FlowReplace & SERIAL_RTS_MASK;
    if (rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE) return STATUS_INVALID_PARAMETER;
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ULONG old = ext->DtrRts;
  if (ext->Legacy && ((old & bit) != 0) == on) {
    IoReleaseCancelSpinLock(irql);
    return STATUS_SUCCESS;
  }
  // Example: old = DTR | RTS and clearing RTS stores DTR alone; SioModemControl then sends both
  // lines from the record.
  ext->DtrRts = on ? (old | bit) : (old & ~bit);
  IoReleaseCancelSpinLock(irql);
  if (SioModemControl(ext) >= 0) return STATUS_SUCCESS;
  IoAcquireCancelSpinLock(&irql);
  ext->DtrRts = old;
  IoReleaseCancelSpinLock(irql);
  return STATUS_INVALID_PARAMETER;
}

// Bytes on their way out: the transmit ring, the held chunk, the rest of the current write (and
// on a legacy port the queued writes), and in Classical mode the device's output queue.
ULONG OutQueueLocked(PortExtension* ext, ULONG deviceCount) {
  // The caller holds the cancel lock; deviceCount is passed in because DeviceOutputCount is under
  // ControlLock, which callers read and release first.
  return LibRingCount(&ext->Tx) + ext->TxHeld + ext->RemainingBytes + (ext->Legacy ? ext->QueuedBytes : 0) +
         (TavoClassical(ext) ? deviceCount : 0);
}

// ControlLock is taken first for the error flags, hold reasons and device count, then released
// before the cancel lock is taken for the ring and queue figures, so the two locks are never
// nested.
void GetCommStatus(PortExtension* ext, SERIAL_STATUS* status) {
  RtlZeroMemory(status, sizeof(*status));
  KIRQL irql;
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  status->Errors = ext->ErrorFlags;
  // Read and cleared in one ControlLock section, so each accumulated error is reported once and
  // one raised afterwards shows in the next call.
  ext->ErrorFlags = 0;
  status->HoldReasons = ext->HoldReasons;
  ULONG deviceCount = ext->DeviceOutputCount;
  KeReleaseSpinLock(&ext->ControlLock, irql);
  IoAcquireCancelSpinLock(&irql);
  status->AmountInInQueue = LibRingCount(&ext->Rx);
  status->AmountInOutQueue = OutQueueLocked(ext, deviceCount);
  status->EofReceived = FALSE;
  status->WaitForImmediate = ext->ImmediateCount != 0;
  IoReleaseCancelSpinLock(irql);
}

}  // namespace

// Legacy ports get fixed masks in place of the port's SettableBaud and the extended stop/parity
// mask; everything else is the same for both kinds.
void IoctlGetProperties(PortExtension* ext, SERIAL_COMMPROP* p) {
  RtlZeroMemory(p, sizeof(*p));
  p->PacketLength = sizeof(SERIAL_COMMPROP);
  p->PacketVersion = 2;
  p->ServiceMask = SERIAL_SP_SERIALCOMM;
  // Both queues report the fixed ring size as their greatest and current size, since the rings are
  // never resized.
  p->MaxTxQueue = LIB_RING_SIZE;
  p->MaxRxQueue = LIB_RING_SIZE;
  p->MaxBaud = SERIAL_BAUD_USER;
  p->ProvSubType = SERIAL_SP_RS232;
  p->ProvCapabilities = ext->Legacy ? 0xDF : 0xFF;
  p->SettableParams = 0x7F;
  p->SettableBaud = ext->Legacy ? 0x00066F7F : ext->SettableBaud;
  p->SettableData = 0x000F;
  p->SettableStopParity = ext->Legacy ? 0x0707 : 0x1F07;
  p->CurrentTxQueue = LIB_RING_SIZE;
  p->CurrentRxQueue = LIB_RING_SIZE;
}

namespace {

// Waiting until sent: the local queues, then the device's output queue, until the deadline.
NTSTATUS WaitUntilSent(PortExtension* ext, ULONG limitMs, ULONG* result) {
  // Interrupt time counts 100 ns units, so limitMs * 10000 gives the deadline. Example: limitMs =
  // 2000 puts it 20,000,000 units ahead.
  ULONGLONG deadline = KeQueryInterruptTime() + static_cast<ULONGLONG>(limitMs) * 10000;
  LONG value = 0;
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The device's queue is asked about only once nothing is left locally: ring, held chunk,
    // queued writes and the rest of the current write.
    ULONG local = LibRingCount(&ext->Tx) + ext->TxHeld + ext->QueuedBytes + ext->RemainingBytes;
    IoReleaseCancelSpinLock(irql);
    if (local == 0) {
      ULONGLONG now = KeQueryInterruptTime();
      // The device query gets only the time still left, 0 once the deadline has passed.
      ULONG left = now >= deadline ? 0 : static_cast<ULONG>((deadline - now) / 10000);
      value = SioWaitOQueue(ext, left, true, false);
      // A result of 0 or below ends the loop. A positive value means the device still holds bytes,
      // and the loop asks again until the deadline.
      if (value <= 0) break;
    } else {
      value = static_cast<LONG>(local);
      // With a limit of 0 no sleep is taken, and the deadline, already reached, ends the loop
      // after one look.
      if (limitMs != 0) LibSleepMs(10);
    }
    if (KeQueryInterruptTime() >= deadline) break;
  }
  *result = value == 0 ? 1 : 0;
  return value < 0 ? STATUS_TIMEOUT : STATUS_SUCCESS;
}

// LibCompleteRequest lowers the outstanding count the prologue raised; the status is returned
// again as the dispatch result.
NTSTATUS Finish(const IoctlArgs& a, NTSTATUS status, ULONG_PTR information) {
  LibCompleteRequest(a.ext, a.irp, status, information);
  return status;
}

// Used only by codes whose table entry requires sizeof(ULONG) of input, so the read stays within
// the buffer.
ULONG InputUlong(const IoctlArgs& a) { return *static_cast<ULONG*>(a.buffer); }

// Answers a ULONG read under the cancel lock.
NTSTATUS ReturnUlongLocked(const IoctlArgs& a, const ULONG* value) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  *static_cast<ULONG*>(a.buffer) = *value;
  IoReleaseCancelSpinLock(irql);
  return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
}

// Handlers of the control codes. Each completes its request, or starts it through its queue, and
// returns what the dispatch returns; the buffer sizes of the table are checked before.

// Settings.
NTSTATUS DoNothing(const IoctlArgs& a) { return Finish(a, STATUS_SUCCESS, 0); }
// The handler gives no output; IoctlSetBaudRate decides the status.
NTSTATUS DoSetBaudRate(const IoctlArgs& a) { return Finish(a, IoctlSetBaudRate(a.ext, InputUlong(a)), 0); }
NTSTATUS DoGetBaudRate(const IoctlArgs& a) { return ReturnUlongLocked(a, &a.ext->BaudRate); }
NTSTATUS DoSetLineControl(const IoctlArgs& a) {
  return Finish(a, SetLineControl(a.ext, *static_cast<SERIAL_LINE_CONTROL*>(a.buffer)), 0);
}
NTSTATUS DoGetLineControl(const IoctlArgs& a) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  *static_cast<SERIAL_LINE_CONTROL*>(a.buffer) = a.ext->LineControl;
  IoReleaseCancelSpinLock(irql);
  return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_LINE_CONTROL));
}
NTSTATUS DoSetChars(const IoctlArgs& a) { return Finish(a, SetChars(a.ext, *static_cast<SERIAL_CHARS*>(a.buffer)), 0); }
NTSTATUS DoGetChars(const IoctlArgs& a) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  *static_cast<SERIAL_CHARS*>(a.buffer) = a.ext->Chars;
  IoReleaseCancelSpinLock(irql);
  return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_CHARS));
}
NTSTATUS DoSetHandflow(const IoctlArgs& a) {
  return Finish(a, SetHandflow(a.ext, *static_cast<SERIAL_HANDFLOW*>(a.buffer)), 0);
}
// SioCurrentFlow copies under SettingsLock, so the output buffer is written outside any lock.
NTSTATUS DoGetHandflow(const IoctlArgs& a) {
  *static_cast<SERIAL_HANDFLOW*>(a.buffer) = SioCurrentFlow(a.ext);
  return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_HANDFLOW));
}
NTSTATUS DoSetTimeouts(const IoctlArgs& a) {
  SERIAL_TIMEOUTS t = *static_cast<SERIAL_TIMEOUTS*>(a.buffer);
  // All three read time-outs at MAXULONG together are refused; any other combination is stored as
  // given, without telling the device.
  if (t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == MAXULONG &&
      t.ReadTotalTimeoutConstant == MAXULONG)
    return Finish(a, STATUS_INVALID_PARAMETER, 0);
  KIRQL irql;
  KeAcquireSpinLock(&a.ext->SettingsLock, &irql);
  a.ext->Timeouts = t;
  KeReleaseSpinLock(&a.ext->SettingsLock, irql);
  return Finish(a, STATUS_SUCCESS, 0);
}
NTSTATUS DoGetTimeouts(const IoctlArgs& a) {
  KIRQL irql;
  KeAcquireSpinLock(&a.ext->SettingsLock, &irql);
  *static_cast<SERIAL_TIMEOUTS*>(a.buffer) = a.ext->Timeouts;
  KeReleaseSpinLock(&a.ext->SettingsLock, irql);
  return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_TIMEOUTS));
}
// The error-character bit is read before the cancel lock is taken. An escape of 0 turns insertion
// off and is always accepted.
NTSTATUS DoLsrMstInsert(const IoctlArgs& a) {
  UCHAR escape = *static_cast<UCHAR*>(a.buffer);
  bool errorChar = (SioCurrentFlow(a.ext).FlowReplace & SERIAL_ERROR_CHAR) != 0;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool invalid = escape != 0 && (escape == a.ext->Chars.XonChar || escape == a.ext->Chars.XoffChar || errorChar);
  if (!invalid) a.ext->EscapeChar = escape;
  IoReleaseCancelSpinLock(irql);
  return Finish(a, invalid ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS, 0);
}

// Lines and flow.
NTSTATUS DoDtrRts(const IoctlArgs& a) {
  // The code picks the line and the direction. Example: SET_DTR turns DTR on, and CLR_RTS turns
  // RTS off.
  bool dtr = a.code == IOCTL_SERIAL_SET_DTR || a.code == IOCTL_SERIAL_CLR_DTR;
  bool on = a.code == IOCTL_SERIAL_SET_DTR || a.code == IOCTL_SERIAL_SET_RTS;
  return Finish(a, SetDtrRts(a.ext, dtr ? SERIAL_DTR_STATE : SERIAL_RTS_STATE, on), 0);
}
NTSTATUS DoGetDtrRts(const IoctlArgs& a) { return ReturnUlongLocked(a, &a.ext->DtrRts); }
// A break the device refuses fails, so the application knows the line did not change.
NTSTATUS DoBreak(const IoctlArgs& a) {
  LONG sent = SioBreak(a.ext, a.code == IOCTL_SERIAL_SET_BREAK_ON);
  return Finish(a, sent >= 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, 0);
}
// Sent only to a device with the extended requests, and the answer is not checked: the request
// succeeds either way.
NTSTATUS DoXonXoff(const IoctlArgs& a) {
  if (SioExtended(a.ext)) {
    if (a.code == IOCTL_SERIAL_SET_XOFF)
      SioPretendXoff(a.ext);
    else
      SioPretendXon(a.ext);
  }
  return Finish(a, STATUS_SUCCESS, 0);
}

// Status.
NTSTATUS DoGetModemStatus(const IoctlArgs& a) {
  KIRQL irql;
  KeAcquireSpinLock(&a.ext->ControlLock, &irql);
  *static_cast<ULONG*>(a.buffer) = a.ext->ModemStatus;
  KeReleaseSpinLock(&a.ext->ControlLock, irql);
  return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
}
NTSTATUS DoGetCommStatus(const IoctlArgs& a) {
  GetCommStatus(a.ext, static_cast<SERIAL_STATUS*>(a.buffer));
  return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_STATUS));
}
NTSTATUS DoGetProperties(const IoctlArgs& a) {
  IoctlGetProperties(a.ext, static_cast<SERIAL_COMMPROP*>(a.buffer));
  return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_COMMPROP));
}
NTSTATUS DoConfigSize(const IoctlArgs& a) {
  *static_cast<ULONG*>(a.buffer) = 0;
  return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
}
NTSTATUS DoGetStats(const IoctlArgs& a) {
  SERIALPERF_STATS stats{};
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  stats.ReceivedCount = a.ext->ReceivedCount;
  stats.TransmittedCount = a.ext->TransmittedCount;
  IoReleaseCancelSpinLock(irql);
  *static_cast<SERIALPERF_STATS*>(a.buffer) = stats;
  return Finish(a, STATUS_SUCCESS, sizeof(SERIALPERF_STATS));
}
NTSTATUS DoClearStats(const IoctlArgs& a) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  a.ext->ReceivedCount = 0;
  a.ext->TransmittedCount = 0;
  IoReleaseCancelSpinLock(irql);
  return Finish(a, STATUS_SUCCESS, 0);
}
NTSTATUS DoInterfaceVersion(const IoctlArgs& a) {
  *static_cast<ULONG*>(a.buffer) = AER_INTERFACE_VERSION;
  return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
}
// Non-legacy ports count only the queued writes and the rest of the current one; bytes already in
// the transmit ring or the held chunk are left out.
NTSTATUS DoOutputPending(const IoctlArgs& a) {
  KIRQL irql;
  // DeviceOutputCount is read under ControlLock and released before the cancel lock, as
  // GetCommStatus does.
  KeAcquireSpinLock(&a.ext->ControlLock, &irql);
  ULONG deviceCount = a.ext->DeviceOutputCount;
  KeReleaseSpinLock(&a.ext->ControlLock, irql);
  IoAcquireCancelSpinLock(&irql);
  // A legacy port gives the figure of GET_COMMSTATUS.
  *static_cast<ULONG*>(a.buffer) = a.ext->Legacy ? OutQueueLocked(a.ext, deviceCount)
                                                 : a.ext->QueuedBytes + a.ext->RemainingBytes;
  IoReleaseCancelSpinLock(irql);
  return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
}
NTSTATUS DoInputPending(const IoctlArgs& a) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  *static_cast<ULONG*>(a.buffer) = LibRingCount(&a.ext->Rx);
  IoReleaseCancelSpinLock(irql);
  return Finish(a, STATUS_SUCCESS, sizeof(ULONG));
}

// Requests that go through a queue.
NTSTATUS DoImmediateChar(const IoctlArgs& a) { return TavoQueueWrite(a.ext, a.irp, 1, true); }
// Legacy ports only: the XOFF character goes out through the write queue, then the request
// counts received bytes (txpath.cpp).
NTSTATUS DoXoffCounter(const IoctlArgs& a) {
  // Checked here, not by the table (whose entry asks for no input), so a non-legacy port fails
  // with STATUS_INVALID_PARAMETER before any size check.
  if (!a.ext->Legacy) return Finish(a, STATUS_INVALID_PARAMETER, 0);
  if (a.inLength < sizeof(SERIAL_XOFF_COUNTER)) return Finish(a, STATUS_BUFFER_TOO_SMALL, 0);
  // A counter of 0 or less completes at once with success, and no XOFF character is queued.
  if (static_cast<SERIAL_XOFF_COUNTER*>(a.buffer)->Counter <= 0) return Finish(a, STATUS_SUCCESS, 0);
  return TavoQueueWrite(a.ext, a.irp, 1, false);
}
NTSTATUS DoGetWaitMask(const IoctlArgs& a) { return ReturnUlongLocked(a, &a.ext->WaitMask); }
NTSTATUS DoSetWaitMask(const IoctlArgs& a) {
  // Any value from 0x2000 up is refused; smaller values go on to the wait-mask queue as given.
  if (InputUlong(a) >= 0x2000) return Finish(a, STATUS_INVALID_PARAMETER, 0);
  return IoctlStartWaitMask(a.ext, a.irp);
}
NTSTATUS DoWaitOnMask(const IoctlArgs& a) { return IoctlStartWaitMask(a.ext, a.irp); }
NTSTATUS DoPurge(const IoctlArgs& a) {
  ULONG mask = InputUlong(a);
  // Example: a mask of 0 or 16 fails; 1 to 15, any mix of the four low bits, goes to the purge
  // queue.
  if (mask == 0 || mask > 15) return Finish(a, STATUS_INVALID_PARAMETER, 0);
  return IoctlStartPurge(a.ext, a.irp);
}
NTSTATUS DoLineInput(const IoctlArgs& a) {
  // Exactly one input byte is required; the table entry asks for none, so the size check is made
  // here.
  if (a.inLength != 1) return Finish(a, STATUS_INVALID_PARAMETER, 0);
  return LibQueueRead(a.ext, a.irp);
}
NTSTATUS DoViewInput(const IoctlArgs& a) { return LibQueueRead(a.ext, a.irp); }
NTSTATUS DoWaitUntilSent(const IoctlArgs& a) {
  ULONG result = 0;
  // The limit is read before the same buffer receives the result, and the result is written even
  // when the status is STATUS_TIMEOUT.
  NTSTATUS status = WaitUntilSent(a.ext, InputUlong(a), &result);
  *static_cast<ULONG*>(a.buffer) = result;
  return Finish(a, status, sizeof(ULONG));
}

typedef NTSTATUS IoctlHandler(const IoctlArgs& a);

// One control code: the least input and output it needs (STATUS_BUFFER_TOO_SMALL below that,
// input checked first) and its handler.
struct IoctlEntry {
  ULONG code;
  ULONG inMin;
  ULONG outMin;
  IoctlHandler* handler;
};

// Matched by a linear search in this order; a code not listed fails with STATUS_INVALID_PARAMETER.
const IoctlEntry kIoctls[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, sizeof(ULONG), 0, DoSetBaudRate},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, sizeof(ULONG), DoGetBaudRate},
    {IOCTL_SERIAL_SET_LINE_CONTROL, sizeof(SERIAL_LINE_CONTROL), 0, DoSetLineControl},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, sizeof(SERIAL_LINE_CONTROL), DoGetLineControl},
    {IOCTL_SERIAL_SET_CHARS, sizeof(SERIAL_CHARS), 0, DoSetChars},
    {IOCTL_SERIAL_GET_CHARS, 0, sizeof(SERIAL_CHARS), DoGetChars},
    {IOCTL_SERIAL_SET_HANDFLOW, sizeof(SERIAL_HANDFLOW), 0, DoSetHandflow},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, sizeof(SERIAL_HANDFLOW), DoGetHandflow},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS), 0, DoSetTimeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(SERIAL_TIMEOUTS), DoGetTimeouts},
    {IOCTL_SERIAL_LSRMST_INSERT, 1, 0, DoLsrMstInsert},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, 0, 0, DoNothing},
    {IOCTL_SERIAL_RESET_DEVICE, 0, 0, DoNothing},
    {IOCTL_AER_NO_OPERATION, 0, 0, DoNothing},

    {IOCTL_SERIAL_SET_DTR, 0, 0, DoDtrRts},
    {IOCTL_SERIAL_CLR_DTR, 0, 0, DoDtrRts},
    {IOCTL_SERIAL_SET_RTS, 0, 0, DoDtrRts},
    {IOCTL_SERIAL_CLR_RTS, 0, 0, DoDtrRts},
    {IOCTL_SERIAL_GET_DTRRTS, 0, sizeof(ULONG), DoGetDtrRts},
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0, DoBreak},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, DoBreak},
    {IOCTL_SERIAL_SET_XOFF, 0, 0, DoXonXoff},
    {IOCTL_SERIAL_SET_XON, 0, 0, DoXonXoff},

    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, sizeof(ULONG), DoGetModemStatus},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_STATUS), DoGetCommStatus},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(SERIAL_COMMPROP), DoGetProperties},
    {IOCTL_SERIAL_CONFIG_SIZE, 0, sizeof(ULONG), DoConfigSize},
    {IOCTL_SERIAL_GET_STATS, 0, sizeof(SERIALPERF_STATS), DoGetStats},
    {IOCTL_SERIAL_CLEAR_STATS, 0, 0, DoClearStats},
    {IOCTL_AER_INTERFACE_VERSION, 0, sizeof(ULONG), DoInterfaceVersion},
    {IOCTL_AER_OUTPUT_PENDING, 0, sizeof(ULONG), DoOutputPending},
    {IOCTL_AER_INPUT_PENDING, 0, sizeof(ULONG), DoInputPending},

    {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, DoImmediateChar},
    {IOCTL_SERIAL_XOFF_COUNTER, 0, 0, DoXoffCounter},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(ULONG), DoGetWaitMask},
    {IOCTL_SERIAL_SET_WAIT_MASK, sizeof(ULONG), 0, DoSetWaitMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, sizeof(ULONG), DoWaitOnMask},
    {IOCTL_SERIAL_PURGE, sizeof(ULONG), 0, DoPurge},
    {IOCTL_AER_LINE_INPUT, 0, 0, DoLineInput},
    {IOCTL_AER_VIEW_INPUT, 0, 0, DoViewInput},
    {IOCTL_AER_WAIT_UNTIL_SENT, sizeof(ULONG), sizeof(ULONG), DoWaitUntilSent},
};

NTSTATUS DeviceControl(const IoctlArgs& a) {
  for (const IoctlEntry& e : kIoctls) {
    if (e.code != a.code) continue;
    // Sizes are checked only for the matched code, and a short input or a short output gives the
    // same status.
    if (a.inLength < e.inMin || a.outLength < e.outMin) return Finish(a, STATUS_BUFFER_TOO_SMALL, 0);
    return e.handler(a);
  }
  return Finish(a, STATUS_INVALID_PARAMETER, 0);
}

// Copies the code and both lengths from the current stack location; buffer is the system buffer
// for input and output alike.
IoctlArgs ArgsOf(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  return IoctlArgs{EngineExt(device), irp, stack->Parameters.DeviceIoControl.IoControlCode,
                   stack->Parameters.DeviceIoControl.InputBufferLength,
                   stack->Parameters.DeviceIoControl.OutputBufferLength, irp->AssociatedIrp.SystemBuffer};
}

}  // namespace

// A legacy port refuses rates above 921600 and succeeds at once on its current rate. A rate with
// its own index is stored and sent through SioIoctl, and restored on refusal. Any other nonzero
// rate is sent with SioSetBaud first. Example: on a legacy port at 9600, a request for 9600
// succeeds without sending, and 1000000 is refused.
NTSTATUS IoctlSetBaudRate(PortExtension* ext, ULONG rate) {
  KIRQL irql;
  if (ext->Legacy) {
    if (rate > kLegacyMaxBaud) return STATUS_INVALID_PARAMETER;
    IoAcquireCancelSpinLock(&irql);
    bool same = ext->BaudRate == rate;
    IoReleaseCancelSpinLock(irql);
    if (same) return STATUS_SUCCESS;
  }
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
  // Nothing is stored until SioSetBaud succeeds, so no restore is needed; a rate of 0 is refused
  // without sending.
  if (rate == 0 || SioSetBaud(ext, rate) < 0) return STATUS_INVALID_PARAMETER;
  IoAcquireCancelSpinLock(&irql);
  ext->BaudRate = rate;
  IoReleaseCancelSpinLock(irql);
  return STATUS_SUCCESS;
}

NTSTATUS MainIoctl(DEVICE_OBJECT* device, IRP* irp) {
  // Prologue, error and link checks come first; any other status means the request was already
  // completed or kept by the frame.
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
    // Hands the current time-outs, handflow and FIFO to the caller. In the same SettingsLock
    // section it resets the port to zero time-outs, zero handflow and FIFO 1, then sends the
    // cleared flow control.
    case IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS: {
      if (a.outLength < sizeof(SERIAL_BASIC_SETTINGS)) return Finish(a, STATUS_BUFFER_TOO_SMALL, 0);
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
      // The send's result is not looked at, and the request succeeds either way.
      SioFlowControl(ext);
      return Finish(a, STATUS_SUCCESS, sizeof(SERIAL_BASIC_SETTINGS));
    }
    case IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS: {
      if (a.inLength < sizeof(SERIAL_BASIC_SETTINGS)) return Finish(a, STATUS_BUFFER_TOO_SMALL, 0);
      SERIAL_BASIC_SETTINGS basic = *static_cast<SERIAL_BASIC_SETTINGS*>(a.buffer);
      KeAcquireSpinLock(&ext->SettingsLock, &irql);
      ext->Timeouts = basic.Timeouts;
      ext->HandFlow = basic.HandFlow;
      // Only the low byte of TxFifo is kept; RxFifo is not read.
      ext->Fifo = basic.TxFifo & 0xFF;
      KeReleaseSpinLock(&ext->SettingsLock, irql);
      SioFlowControl(ext);
      return Finish(a, STATUS_SUCCESS, 0);
    }
    default:
      return Finish(a, STATUS_INVALID_PARAMETER, 0);
  }
}

// Answers zero-filled standard information (24 bytes) or position information (8 bytes); any other
// class fails.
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
  // End-of-file and allocation changes succeed and change nothing; any other class fails.
  status = (c == FileEndOfFileInformation || c == FileAllocationInformation) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  LibCompleteRequest(ext, irp, status, 0);
  return status;
}

// Skips the prologue and completes with IoCompleteRequest directly, so the outstanding count is
// not touched.
NTSTATUS MainShutdown(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  // The exchange clears PortOpen; only the caller that saw 1 disconnects, so a second shutdown
  // does nothing.
  if (__atomic_exchange_n(&ext->PortOpen, 0, __ATOMIC_SEQ_CST) == 1) AsppDisconnect(ext);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}
