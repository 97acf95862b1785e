// The command channel: one request at a time per port through the command slot, answers and
// reports parsed by AsppCmdReceive on the transport's event thread. Senders run at passive level
// and wait on the port's answer event, which every answer, a freed slot and the channel's loss
// set, so that a request costs the device's round trip and not a sleep.
#include "drivers/engine/engine.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

// The registry value under this key is read first by EngineReadHostName; gethostname is asked only
// when it yields no name.
constexpr char kComputerNameKey[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
// The host name is kept as a Unicode string of at most 64 bytes.
constexpr ULONG kHostNameChars = 32;

// Slot and answer waits: NetTimeOut, counted in 10 ms steps.
ULONG SioWaitCount(PortExtension* ext) { return ext->AnswerWaitCount; }

constexpr ULONGLONG kStep = 10 * 10000ULL;  // 10 ms in interrupt-time units

// Steps times 100000 units from now; for example, a wait count of 50 puts the deadline 5,000,000
// units (500 ms) ahead. The product is computed in 64 bits because kStep is ULONGLONG.
ULONGLONG SioDeadline(ULONG steps) { return KeQueryInterruptTime() + steps * kStep; }

// Waits for the answer event until `deadline`, at most one step: false once the deadline has passed.
bool SioAwait(PortExtension* ext, ULONGLONG deadline) {
  ULONGLONG now = KeQueryInterruptTime();
  if (now >= deadline) return false;
  LARGE_INTEGER wait;
  // The relative wait is the remaining time capped at one step, so callers re-check their own
  // condition at least every 10 ms even if nobody sets the event. For example, 30000 units left
  // gives a 3 ms wait. A timed-out wait still returns true, and the caller's next pass finds the
  // deadline gone.
  wait.QuadPart = -static_cast<LONGLONG>(deadline - now < kStep ? deadline - now : kStep);
  // AnswerEvent is a synchronization event, so each KeSetEvent releases one waiter and resets. The
  // one-step cap lets any other waiter notice its condition by polling.
  KeWaitForSingleObject(&ext->AnswerEvent, Executive, KernelMode, FALSE, &wait);
  return true;
}

// Request[0] holds the code of the request that owns the command slot, and zero means free. The
// event is set after the lock is released so that a sender blocked in SioWaitAndSetCommand retries
// at once.
void SioFreeSlot(PortExtension* ext) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  ext->Request[0] = 0;
  KeReleaseSpinLock(&ext->ControlLock, irql);
  KeSetEvent(&ext->AnswerEvent, 0, FALSE);
}

// Fills the taken slot's request, clears the answer and sends it. Frees the slot on failure.
bool SioSendTaken(PortExtension* ext, const UCHAR* params, UCHAR n, bool sendTimeout) {
  UCHAR message[2 + SIO_BUFFER_SIZE];
  KIRQL irql;
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  ext->Request[1] = n;
  if (n != 0) RtlCopyMemory(ext->Request + 2, params, n);
  // Clearing AnswerLength before the send means only an answer that arrives after this request is
  // taken by SioTransact.
  ext->AnswerLength = 0;
  // The request is copied out under the lock so that the send, which may block, runs without
  // ControlLock. On the wire it is the code byte, the count byte, then n bytes; two parameters
  // make a four-byte message.
  RtlCopyMemory(message, ext->Request, 2u + n);
  KeReleaseSpinLock(&ext->ControlLock, irql);
  bool ok = sendTimeout ? AsppWriteCmdTcpWithTimeout(ext, message, 2u + n, ext->Config.NetTimeOut)
                        : AsppWriteCmdTcp(ext, message, 2u + n);
  // No answer will come for a request that was not sent, so the slot is released here and callers
  // just return -1.
  if (!ok) SioFreeSlot(ext);
  return ok;
}

// Sends a request and waits for its answer; `answer` receives it. The answer's length, or -1.
LONG SioTransact(PortExtension* ext, UCHAR code, const UCHAR* params, UCHAR n, UCHAR answer[SIO_BUFFER_SIZE]) {
  // SioWaitAndSetCommand claims the slot by writing the code into Request[0]; SioSendTaken fills
  // in the rest.
  if (!SioWaitAndSetCommand(ext, code)) return -1;
  if (!SioSendTaken(ext, params, n, true)) return -1;
  // SioWaitOk: the answer, the channel's loss or the bound, whichever comes first.
  const ULONGLONG deadline = SioDeadline(SioWaitCount(ext));
  while (AsppIsConnected(&ext->CmdChannel)) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->ControlLock, &irql);
    bool answered = ext->AnswerLength != 0;
    KeReleaseSpinLock(&ext->ControlLock, irql);
    if (answered || !SioAwait(ext, deadline)) break;
  }
  KIRQL irql;
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  // A zero length means timeout or loss of the command channel. The slot is freed in every case,
  // and whatever answer came in is copied under the same lock hold.
  ULONG length = ext->AnswerLength;
  RtlCopyMemory(answer, ext->Answer, length);
  ext->Request[0] = 0;
  KeReleaseSpinLock(&ext->ControlLock, irql);
  KeSetEvent(&ext->AnswerEvent, 0, FALSE);  // a sender may be waiting for the slot
  return length == 0 ? -1 : static_cast<LONG>(length);
}

LONG SioOkRequest(PortExtension* ext, UCHAR code, const UCHAR* params, UCHAR n) {
  UCHAR answer[SIO_BUFFER_SIZE];
  LONG length = SioTransact(ext, code, params, n, answer);
  // An acknowledgement is exactly three bytes: the echoed code, then 'O' and 'K'. A -1 from
  // SioTransact, or any other length or content, gives -1.
  if (length != 3 || answer[0] != code || answer[1] != 'O' || answer[2] != 'K') return -1;
  return 0;
}

// 0x13 and 0x2C: five-byte status answers. `status` receives DSR, CTS, DCD.
LONG SioStatusRequest(PortExtension* ext, UCHAR code, const UCHAR* params, UCHAR n, UCHAR status[3]) {
  UCHAR answer[SIO_BUFFER_SIZE];
  LONG length = SioTransact(ext, code, params, n, answer);
  // answer[1] counts the bytes that follow, so a valid answer is the code, 3, and three status
  // bytes, five in all.
  if (length != 5 || answer[0] != code || answer[1] != 3) return -1;
  RtlCopyMemory(status, answer + 2, 3);
  return 0;
}

// BaudRate, LineControl and DtrRts are read in one hold of the cancel spin lock, giving the
// callers one consistent snapshot.
void SioCurrentLine(PortExtension* ext, ULONG* baud, SERIAL_LINE_CONTROL* line, ULONG* dtrRts) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  *baud = ext->BaudRate;
  *line = ext->LineControl;
  *dtrRts = ext->DtrRts;
  IoReleaseCancelSpinLock(irql);
}

// The result may be stale as soon as the lock is released; SioWaitOQueue only uses it to stop
// waiting early.
bool SioWriteInProgress(PortExtension* ext) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool busy = ext->CurrentWrite != nullptr;
  IoReleaseCancelSpinLock(irql);
  return busy;
}

}  // namespace

void EngineReadHostName(EngineDriver* driver) {
  // The name is cleared first, so every failure below leaves it empty rather than stale.
  driver->HostNameLength = 0;
  std::memset(driver->HostName, 0, sizeof driver->HostName);
  HANDLE key;
  if (NT_SUCCESS(ZwOpenKey(&key, KEY_READ, kComputerNameKey))) {
    // There is room for the header plus 2 × 32 = 64 data bytes.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 2 * kHostNameChars];
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    ULONG length;
    NTSTATUS status = ZwQueryValueKey(key, "ComputerName", KeyValuePartialInformation, info, sizeof buffer, &length);
    ZwClose(key);
    // A REG_SZ value is taken both when it fit and on STATUS_BUFFER_OVERFLOW. Any other type or
    // status leaves the name empty, so gethostname is tried next.
    if ((status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW) && info->Type == REG_SZ) {
      // available is the data size the query reported, bounded by the value's own DataLength. The
      // scan below also stops at 32 bytes.
      ULONG available = length - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      if (available > info->DataLength) available = info->DataLength;
      ULONG n = 0;
      while (n < available && n < kHostNameChars && info->Data[n] != '\0') ++n;
      std::memcpy(driver->HostName, info->Data, n);
      driver->HostNameLength = n;
    }
  }
  // The registry name wins, and gethostname runs only when it gave nothing.
  if (driver->HostNameLength != 0) return;
  char name[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so the scan below always ends.
  // At most 32 bytes are kept, and longer names are cut.
  if (gethostname(name, sizeof name - 1) != 0) return;  // the name stays empty
  ULONG n = 0;
  while (n < kHostNameChars && name[n] != '\0') ++n;
  std::memcpy(driver->HostName, name, n);
  driver->HostNameLength = n;
}

// Any value of one to four bytes is accepted whatever its type, copied into the start of a zeroed
// ULONG. A missing, empty or longer value returns false and leaves *value untouched.
bool EngineReadNumber(HANDLE key, const char* name, ULONG* value) {
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 4];
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  ULONG length;
  if (!NT_SUCCESS(ZwQueryValueKey(key, name, KeyValuePartialInformation, info, sizeof buffer, &length)) ||
      info->DataLength == 0 || info->DataLength > 4)
    return false;
  ULONG number = 0;
  std::memcpy(&number, info->Data, info->DataLength);
  *value = number;
  return true;
}

// HandFlow is guarded by SettingsLock and is returned by value as a snapshot.
SERIAL_HANDFLOW SioCurrentFlow(PortExtension* ext) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->SettingsLock, &irql);
  SERIAL_HANDFLOW flow = ext->HandFlow;
  KeReleaseSpinLock(&ext->SettingsLock, irql);
  return flow;
}

// Extended is written by AsppCmdReceive from device reports under ControlLock.
bool SioExtended(PortExtension* ext) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  bool extended = ext->Extended != 0;
  KeReleaseSpinLock(&ext->ControlLock, irql);
  return extended;
}

// A reading equal to the recorded one counts a repeat, and any change records it and restarts the
// count. Once 0 is recorded, three more zeros settle; once 7 is recorded, it takes five more 7s.
bool SioDrainSettled(SioDrain* drain, LONG value) {
  if (value != drain->previous) {
    drain->previous = value;
    drain->repeats = 0;
    return false;
  }
  ++drain->repeats;
  return (value == 0 && drain->repeats >= 3) || drain->repeats > 4;
}

bool SioWaitAndSetCommand(PortExtension* ext, UCHAR code) {
  // Legacy ports wait ENGINE_SLOT_WAIT_LEGACY steps for the slot, others the answer wait count.
  const ULONGLONG deadline = SioDeadline(ext->Legacy ? ENGINE_SLOT_WAIT_LEGACY : SioWaitCount(ext));
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->ControlLock, &irql);
    // The test and the claim happen in one hold of ControlLock, so two senders can never both take
    // a free slot.
    bool taken = ext->Request[0] == 0;
    if (taken) ext->Request[0] = code;
    KeReleaseSpinLock(&ext->ControlLock, irql);
    if (taken) return true;
    // The attempt fails once the command channel is down or the deadline has passed. Otherwise it
    // retries after each wake of AnswerEvent or 10 ms step.
    if (!AsppIsConnected(&ext->CmdChannel) || !SioAwait(ext, deadline)) return false;
  }
}

LONG SioIoctl(PortExtension* ext) {
  ULONG baud, dtrRts;
  SERIAL_LINE_CONTROL line;
  SioCurrentLine(ext, &baud, &line, &dtrRts);
  UCHAR params[2];
  params[0] = SioBaudIndex(baud);
  // An unusable line format fails before anything is sent.
  if (!SioLineFormat(line, &params[1])) return -1;
  if (SioOkRequest(ext, SIO_CMD_IOCTL, params, 2) < 0) return -1;
  // SIO_BAUD_OTHER means the rate has no index, so once the IOCTL is acknowledged the exact rate
  // follows in a separate SETBAUD request.
  if (params[0] == SIO_BAUD_OTHER) return SioSetBaud(ext, baud);
  return 0;
}

LONG SioSetBaud(PortExtension* ext, ULONG rate) {
  UCHAR params[4];
  // The rate travels as four bytes written by LibPutU32.
  LibPutU32(params, rate);
  return SioOkRequest(ext, SIO_CMD_SETBAUD, params, 4);
}

LONG SioFlowControl(PortExtension* ext) {
  UCHAR params[4];
  // The four flow bytes come from the HandFlow snapshot, and SioFlowBytes also receives the legacy
  // flag.
  SioFlowBytes(SioCurrentFlow(ext), params, ext->Legacy);
  return SioOkRequest(ext, SIO_CMD_FLOWCONTROL, params, 4);
}

LONG SioModemControl(PortExtension* ext) {
  ULONG baud, dtrRts;
  SERIAL_LINE_CONTROL line;
  SioCurrentLine(ext, &baud, &line, &dtrRts);
  // DTR then RTS go as 0/1 bytes taken from the DtrRts snapshot.
  UCHAR params[2] = {static_cast<UCHAR>((dtrRts & SERIAL_DTR_STATE) ? 1 : 0),
                     static_cast<UCHAR>((dtrRts & SERIAL_RTS_STATE) ? 1 : 0)};
  return SioOkRequest(ext, SIO_CMD_MODEMCONTROL, params, 2);
}

LONG SioLstatus(PortExtension* ext, ULONG* modemStatus) {
  UCHAR status[3];
  if (SioStatusRequest(ext, SIO_CMD_LSTATUS, nullptr, 0, status) < 0) return -1;
  *modemStatus = SioModemFromAnswer(status[0], status[1], status[2]);
  return 0;
}

LONG SioFlush(PortExtension* ext, UCHAR mode) { return SioOkRequest(ext, SIO_CMD_FLUSH, &mode, 1); }

LONG SioXonXoff(PortExtension* ext) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // The XON and XOFF characters are read under the cancel spin lock, as the other serial settings
  // are.
  UCHAR params[2] = {ext->Chars.XonChar, ext->Chars.XoffChar};
  IoReleaseCancelSpinLock(irql);
  return SioOkRequest(ext, SIO_CMD_XONXOFF, params, 2);
}

LONG SioBreak(PortExtension* ext, bool on) {
  return SioOkRequest(ext, on ? SIO_CMD_BREAK_ON : SIO_CMD_BREAK_OFF, nullptr, 0);
}

LONG SioPortInit(PortExtension* ext, ULONG* modemStatus) {
  ULONG baud, dtrRts;
  SERIAL_LINE_CONTROL line;
  SioCurrentLine(ext, &baud, &line, &dtrRts);
  SERIAL_HANDFLOW flow = SioCurrentFlow(ext);
  // The parameters are: 0 the baud index, 1 the line format, 2 DTR, 3 RTS, 4 CTS handshake, 5 RTS
  // flow, 6 and 7 automatic transmit and receive XON/XOFF, and from 8 at most 32 host-name bytes.
  // A ten-byte name makes 18 parameters.
  UCHAR params[8 + 32];
  params[0] = SioBaudIndex(baud);
  if (!SioLineFormat(line, &params[1])) return -1;
  params[2] = (dtrRts & SERIAL_DTR_STATE) ? 1 : 0;
  params[3] = (dtrRts & SERIAL_RTS_STATE) ? 1 : 0;
  params[4] = (flow.ControlHandShake & SERIAL_CTS_HANDSHAKE) ? 1 : 0;
  params[5] = SioRtsFlowBit(flow, ext->Legacy);
  params[6] = (flow.FlowReplace & SERIAL_AUTO_TRANSMIT) ? 1 : 0;
  params[7] = (flow.FlowReplace & SERIAL_AUTO_RECEIVE) ? 1 : 0;
  ULONG k = ext->Driver->HostNameLength > 32 ? 32 : ext->Driver->HostNameLength;
  RtlCopyMemory(params + 8, ext->Driver->HostName, k);
  UCHAR status[3];
  if (SioStatusRequest(ext, SIO_CMD_PORTINIT, params, static_cast<UCHAR>(8 + k), status) < 0) return -1;
  // The all-0xFF refusal is checked only for an indexed rate. With SIO_BAUD_OTHER the SETBAUD that
  // follows reports its own failure.
  if (params[0] != SIO_BAUD_OTHER && status[0] == 0xFF && status[1] == 0xFF && status[2] == 0xFF)
    return -1;  // the device refused the settings
  if (params[0] == SIO_BAUD_OTHER && SioSetBaud(ext, baud) < 0) return -1;
  *modemStatus = SioModemFromAnswer(status[0], status[1], status[2]);
  return 0;
}

LONG SioTxFifo(PortExtension* ext) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->SettingsLock, &irql);
  // A non-zero Fifo setting sends depth 1, and zero sends 16.
  UCHAR depth = ext->Fifo != 0 ? 1 : 16;
  KeReleaseSpinLock(&ext->SettingsLock, irql);
  return SioOkRequest(ext, SIO_CMD_TXFIFO, &depth, 1);
}

LONG SioSetDsrSensitivity(PortExtension* ext) {
  UCHAR on = (SioCurrentFlow(ext).ControlHandShake & SERIAL_DSR_SENSITIVITY) ? 1 : 0;
  return SioOkRequest(ext, SIO_CMD_DSR_SENSITIVITY, &on, 1);
}

LONG SioPretendXon(PortExtension* ext) { return SioOkRequest(ext, SIO_CMD_PRETEND_XON, nullptr, 0); }
LONG SioPretendXoff(PortExtension* ext) { return SioOkRequest(ext, SIO_CMD_PRETEND_XOFF, nullptr, 0); }

LONG SioCleanBufferStop(PortExtension* ext) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  // The counters set by a CLEAN_START answer are zeroed before the stop is sent.
  ext->CleanCountA = 0;
  ext->CleanCountB = 0;
  KeReleaseSpinLock(&ext->ControlLock, irql);
  return SioOkRequest(ext, SIO_CMD_CLEAN_STOP, nullptr, 0);
}

LONG SioWaitOQueue(PortExtension* ext, ULONG waitMs, bool sendTimeout, bool forWrite) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  // AsppCmdReceive sets QueueCountFlag, together with QueueCountValue, when a WAIT_OQUEUE answer
  // arrives.
  ext->QueueCountFlag = 0;
  KeReleaseSpinLock(&ext->ControlLock, irql);
  if (!SioWaitAndSetCommand(ext, SIO_CMD_WAIT_OQUEUE)) return -1;
  UCHAR params[4];
  LibPutU32(params, waitMs);
  if (!SioSendTaken(ext, params, 4, sendTimeout)) return -1;
  // The answer may take the whole wait time; the slot is not held for it.
  LibSleepMs(20);
  // The answer comes through its own case in AsppCmdReceive, not through Answer, so the slot is
  // freed for other requests while this one waits.
  SioFreeSlot(ext);
  // The deadline allows two steps beyond the device's wait; 1000 ms gives 102 steps, 1.02 s.
  const ULONGLONG deadline = SioDeadline(waitMs / 10 + 2);
  do {
    KeAcquireSpinLock(&ext->ControlLock, &irql);
    bool answered = ext->QueueCountFlag != 0;
    LONG value = ext->QueueCountValue;
    KeReleaseSpinLock(&ext->ControlLock, irql);
    if (answered) return value;
    // With forWrite, a closing port keeps waiting, but otherwise the wait ends early once no write
    // is current.
    if (forWrite && (__atomic_load_n(&ext->PortFlags, __ATOMIC_SEQ_CST) & PORT_FLAG_CLOSING) == 0 &&
        !SioWriteInProgress(ext))
      return -2;  // no write is waiting for the answer any more
    if (!AsppIsConnected(&ext->CmdChannel)) return -1;
  } while (SioAwait(ext, deadline));
  // Reaching the deadline without an answer returns 1.
  return 1;
}

bool SioCleanBufferStart(PortExtension* ext, UCHAR direction, USHORT* countA, USHORT* countB) {
  const ULONG waitMs = 1000;
  KIRQL irql;
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  ext->CleanBufferFlag = 0;
  ext->CleanCountA = 0;
  ext->CleanCountB = 0;
  KeReleaseSpinLock(&ext->ControlLock, irql);
  if (!SioWaitAndSetCommand(ext, SIO_CMD_CLEAN_START)) return false;
  UCHAR params[5];
  params[0] = direction;
  // The direction byte is followed by the 1000 ms wait as four bytes. The deadline below allows
  // ten extra steps, 110 in all.
  LibPutU32(params + 1, waitMs);
  if (!SioSendTaken(ext, params, 5, true)) return false;
  LibSleepMs(20);
  SioFreeSlot(ext);
  const ULONGLONG deadline = SioDeadline(waitMs / 10 + 10);
  do {
    KeAcquireSpinLock(&ext->ControlLock, &irql);
    bool answered = ext->CleanBufferFlag != 0;
    *countA = ext->CleanCountA;
    *countB = ext->CleanCountB;
    KeReleaseSpinLock(&ext->ControlLock, irql);
    if (answered) return true;
    if (!AsppIsConnected(&ext->CmdChannel)) return false;
  } while (SioAwait(ext, deadline));
  return false;
}

LONG SioAliveAnswer(PortExtension* ext, UCHAR value) {
  // The alive answer is sent outside the command slot and does not wait for any reply.
  UCHAR message[3] = {SIO_CMD_ALIVE_ANSWER, 1, value};
  return AsppWriteCmdTcpWithTimeout(ext, message, 3, ext->Config.NetTimeOut) ? 0 : -1;
}

LONG SioDrainOQueue(PortExtension* ext) {
  SioDrain drain{};
  LONG value = 0;
  // Each round asks the device to wait up to 1000 ms, stopping at an error or once SioDrainSettled
  // reports the count stable. With the data channel already down, 0 is returned at once.
  while (AsppIsConnected(&ext->DataChannel)) {
    value = SioWaitOQueue(ext, 1000, true, false);
    if (value < 0 || SioDrainSettled(&drain, value)) break;
  }
  return value;
}

void AsppCmdReceive(void* context, const uint8_t* bytes, size_t length) {
  auto* ext = static_cast<PortExtension*>(context);
  // Activity is marked for any bytes received, even ones that are later dropped.
  InterlockedExchange(&ext->Activity, 1);
  UCHAR block[sizeof(ext->CmdCarry) + 4096];
  ULONG total = 0;
  // Leftover bytes are prepended only if they and the new bytes fit together; otherwise they are
  // dropped.
  if (ext->CmdCarryLength + length <= sizeof(block)) {
    RtlCopyMemory(block, ext->CmdCarry, ext->CmdCarryLength);
    total = ext->CmdCarryLength;
  }
  // New bytes beyond the block's size are dropped.
  if (length > sizeof(block) - total) length = sizeof(block) - total;
  RtlCopyMemory(block + total, bytes, length);
  total += static_cast<ULONG>(length);
  ext->CmdCarryLength = 0;

  ULONG events = 0;
  bool wakePoll = false;
  bool answered = false;
  KIRQL irql;
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  ULONG pos = 0;
  while (pos < total) {
    const UCHAR* m = block + pos;
    // A message's length comes from SioMessageLength of its code. Zero means the code has none.
    ULONG need = SioMessageLength(m[0]);
    if (need == 0) need = total - pos;  // unknown code: an answer to the end of the block
    if (pos + need > total) break;      // the rest comes with the next block
    switch (m[0]) {
      case SIO_MSG_ALIVE:
        ext->AliveValue = m[2];
        wakePoll = true;
        break;
      case SIO_CMD_WAIT_OQUEUE:
        // The 16-bit count at offset 2 is also kept as DeviceOutputCount.
        ext->QueueCountValue = LibGetU16(m + 2);
        ext->DeviceOutputCount = ext->QueueCountValue;
        ext->QueueCountFlag = 1;
        answered = true;
        break;
      case SIO_CMD_CLEAN_START:
        ext->CleanCountA = LibGetU16(m + 2);
        ext->CleanCountB = LibGetU16(m + 4);
        ext->CleanBufferFlag = 1;
        answered = true;
        break;
      case SIO_MSG_REPORT: {
        SioReport r = SioDecodeReport(m[1], m[2], m[3]);
        ext->Extended = r.extended ? 1 : 0;
        if (r.modemValid) ext->ModemStatus = r.modemStatus;
        ext->ErrorFlags |= r.errors;
        ext->HoldReasons = r.holdReasons;
        events |= r.events;
        break;
      }
      default:
        // An answer longer than SIO_BUFFER_SIZE is discarded and wakes no sender.
        if (need <= SIO_BUFFER_SIZE) {
          RtlCopyMemory(ext->Answer, m, need);
          ext->AnswerLength = need;
          answered = true;
        }
        break;
    }
    pos += need;
  }
  KeReleaseSpinLock(&ext->ControlLock, irql);
  // A message that is not yet complete is kept in CmdCarry and parsed ahead of the next block.
  if (pos < total) {
    ext->CmdCarryLength = total - pos;
    RtlCopyMemory(ext->CmdCarry, block + pos, ext->CmdCarryLength);
  }
  if (events != 0) {
    LIST_ENTRY done;
    InitializeListHead(&done);
    IoAcquireCancelSpinLock(&irql);
    // Events are raised under the cancel spin lock, but the requests this finishes are completed
    // only after the lock is released.
    SerialRaiseEventsLocked(ext, events, &done);
    IoReleaseCancelSpinLock(irql);
    LibCompleteList(ext, &done);
  }
  // The event is set after ControlLock is released so that the woken sender can take it at once.
  if (answered) KeSetEvent(&ext->AnswerEvent, 0, FALSE);
  if (wakePoll) ThreadWakeupPoll(ext);
}
