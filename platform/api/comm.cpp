// The comm helpers: each is one or a few serial control requests, as docs/api.md lists them.
#include <cstring>

#include "platform/api/api.h"
#include "platform/base/serial.h"
#include "platform/kernel/kernel.h"

namespace {

// Stores the Win32 error as the thread's last error and returns FALSE, so each helper can fail in
// a single return statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// One control request whose whole result is wanted: a short answer is a failure.
BOOL Control(HANDLE file, ULONG code, const void* input, ULONG inputLength, void* output,
             ULONG outputLength) {
  ULONG_PTR information = 0;
  // Every helper reaches the port through ApiRequest as a device-control request. A failed status
  // is turned into its Win32 error by NtStatusToWin32.
  NTSTATUS status = aer::ApiRequest(file, IRP_MJ_DEVICE_CONTROL, code, input, inputLength, output,
                                    outputLength, &information);
  if (!NT_SUCCESS(status)) return Fail(aer::NtStatusToWin32(status));
  // This check only matters for queries. With outputLength 0 it can never fire. A query that
  // answers fewer bytes than its structure's size fails here, so the caller never reads a partly
  // filled struct.
  if (information < outputLength) return Fail(ERROR_INVALID_DATA);
  return TRUE;
}

// These four setting groups together back one DCB. The state calls read them, merge them and write
// them back as a unit.
struct CommSettings {
  SERIAL_BAUD_RATE baud;
  SERIAL_LINE_CONTROL line;
  SERIAL_CHARS chars;
  SERIAL_HANDFLOW handflow;
};

BOOL ReadSettings(HANDLE file, CommSettings* s) {
  // The && stops at the first failed query. The later members stay unread, and the last error is
  // the one that query set.
  return Control(file, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &s->baud, sizeof s->baud) &&
         Control(file, IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &s->line, sizeof s->line) &&
         Control(file, IOCTL_SERIAL_GET_CHARS, nullptr, 0, &s->chars, sizeof s->chars) &&
         Control(file, IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &s->handflow, sizeof s->handflow);
}

// The settings of a DCB, on top of the current ones: the handflow bits and the break character
// that a DCB cannot express keep their current values.
CommSettings SettingsOf(const DCB& dcb, const CommSettings& current) {
  CommSettings s = current;
  s.baud.BaudRate = dcb.BaudRate;
  s.line.StopBits = dcb.StopBits;
  s.line.Parity = dcb.Parity;
  s.line.WordLength = dcb.ByteSize;
  // The DCB's characters are plain char, so a negative value such as -1 becomes the byte 0xFF
  // here.
  s.chars.EofChar = static_cast<UCHAR>(dcb.EofChar);
  s.chars.ErrorChar = static_cast<UCHAR>(dcb.ErrorChar);
  s.chars.EventChar = static_cast<UCHAR>(dcb.EvtChar);
  s.chars.XonChar = static_cast<UCHAR>(dcb.XonChar);
  s.chars.XoffChar = static_cast<UCHAR>(dcb.XoffChar);

  // Every bit the DCB owns is cleared first and then set again from its fields, so a flag turned
  // off in the DCB is dropped too. DTR_CONTROL_DISABLE leaves both DTR bits clear.
  ULONG control = current.handflow.ControlHandShake &
                  ~(SERIAL_DTR_MASK | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE |
                    SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT);
  if (dcb.fDtrControl == DTR_CONTROL_ENABLE) control |= SERIAL_DTR_CONTROL;
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) control |= SERIAL_DTR_HANDSHAKE;
  if (dcb.fOutxCtsFlow) control |= SERIAL_CTS_HANDSHAKE;
  if (dcb.fOutxDsrFlow) control |= SERIAL_DSR_HANDSHAKE;
  if (dcb.fDsrSensitivity) control |= SERIAL_DSR_SENSITIVITY;
  if (dcb.fAbortOnError) control |= SERIAL_ERROR_ABORT;

  // The flow bits work the same way. For example, fRtsControl = RTS_CONTROL_TOGGLE clears the
  // whole RTS mask and then sets only SERIAL_TRANSMIT_TOGGLE.
  ULONG flow = current.handflow.FlowReplace &
               ~(SERIAL_RTS_MASK | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR |
                 SERIAL_NULL_STRIPPING | SERIAL_XOFF_CONTINUE);
  if (dcb.fRtsControl == RTS_CONTROL_ENABLE) flow |= SERIAL_RTS_CONTROL;
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) flow |= SERIAL_RTS_HANDSHAKE;
  if (dcb.fRtsControl == RTS_CONTROL_TOGGLE) flow |= SERIAL_TRANSMIT_TOGGLE;
  if (dcb.fOutX) flow |= SERIAL_AUTO_TRANSMIT;
  if (dcb.fInX) flow |= SERIAL_AUTO_RECEIVE;
  if (dcb.fErrorChar) flow |= SERIAL_ERROR_CHAR;
  if (dcb.fNull) flow |= SERIAL_NULL_STRIPPING;
  if (dcb.fTXContinueOnXoff) flow |= SERIAL_XOFF_CONTINUE;

  s.handflow.ControlHandShake = control;
  s.handflow.FlowReplace = flow;
  // The DCB limits are WORDs, so the limits written here never go above 65535.
  s.handflow.XonLimit = dcb.XonLim;
  s.handflow.XoffLimit = dcb.XoffLim;
  return s;
}

// Writes settings in the order the port expects them. `done` counts the requests that
// succeeded, so that a failure can be undone.
BOOL WriteSettings(HANDLE file, const CommSettings& s, int* done) {
  *done = 0;
  // Setters send input only and ask for no output, so Control's short-answer check cannot fail
  // them; only the request status can.
  if (!Control(file, IOCTL_SERIAL_SET_BAUD_RATE, &s.baud, sizeof s.baud, nullptr, 0)) return FALSE;
  ++*done;
  if (!Control(file, IOCTL_SERIAL_SET_LINE_CONTROL, &s.line, sizeof s.line, nullptr, 0)) return FALSE;
  ++*done;
  if (!Control(file, IOCTL_SERIAL_SET_CHARS, &s.chars, sizeof s.chars, nullptr, 0)) return FALSE;
  ++*done;
  if (!Control(file, IOCTL_SERIAL_SET_HANDFLOW, &s.handflow, sizeof s.handflow, nullptr, 0))
    return FALSE;
  // done reaches 4 only on full success. When the handflow write fails it stays at 3, which is why
  // RestoreSettings handles at most the first three groups.
  ++*done;
  return TRUE;
}

void RestoreSettings(HANDLE file, const CommSettings& s, int count) {
  // The results of the restore writes are ignored. A count of 2, for example, puts back only the
  // baud rate and line control.
  if (count > 0) Control(file, IOCTL_SERIAL_SET_BAUD_RATE, &s.baud, sizeof s.baud, nullptr, 0);
  if (count > 1) Control(file, IOCTL_SERIAL_SET_LINE_CONTROL, &s.line, sizeof s.line, nullptr, 0);
  if (count > 2) Control(file, IOCTL_SERIAL_SET_CHARS, &s.chars, sizeof s.chars, nullptr, 0);
}

}  // namespace

BOOL GetCommState(HANDLE file, LPDCB dcb) {
  // A null DCB fails before any request is sent.
  if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  CommSettings s;
  if (!ReadSettings(file, &s)) return FALSE;
  // Zeroing first leaves every field that is not set below at 0. This includes fDtrControl when
  // neither DTR bit is set, which reads back as DTR_CONTROL_DISABLE.
  std::memset(dcb, 0, sizeof *dcb);
  dcb->DCBlength = sizeof *dcb;
  dcb->BaudRate = s.baud.BaudRate;
  // fBinary is always reported as 1. fParity is derived from the parity mode rather than read from
  // the port.
  dcb->fBinary = 1;
  dcb->fParity = s.line.Parity != NO_PARITY;
  dcb->ByteSize = s.line.WordLength;
  dcb->Parity = s.line.Parity;
  dcb->StopBits = s.line.StopBits;

  ULONG control = s.handflow.ControlHandShake;
  ULONG flow = s.handflow.FlowReplace;
  dcb->fOutxCtsFlow = (control & SERIAL_CTS_HANDSHAKE) != 0;
  dcb->fOutxDsrFlow = (control & SERIAL_DSR_HANDSHAKE) != 0;
  // If both DTR bits are set, the handshake bit wins.
  if (control & SERIAL_DTR_HANDSHAKE)
    dcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
  else if (control & SERIAL_DTR_CONTROL)
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
  dcb->fDsrSensitivity = (control & SERIAL_DSR_SENSITIVITY) != 0;
  dcb->fAbortOnError = (control & SERIAL_ERROR_ABORT) != 0;
  // The RTS bits are compared as a whole, so a mix that matches none of the three cases reads back
  // as RTS_CONTROL_DISABLE.
  switch (flow & SERIAL_RTS_MASK) {
    case SERIAL_RTS_CONTROL: dcb->fRtsControl = RTS_CONTROL_ENABLE; break;
    case SERIAL_RTS_HANDSHAKE: dcb->fRtsControl = RTS_CONTROL_HANDSHAKE; break;
    case SERIAL_TRANSMIT_TOGGLE: dcb->fRtsControl = RTS_CONTROL_TOGGLE; break;
    default: dcb->fRtsControl = RTS_CONTROL_DISABLE; break;
  }
  dcb->fOutX = (flow & SERIAL_AUTO_TRANSMIT) != 0;
  dcb->fInX = (flow & SERIAL_AUTO_RECEIVE) != 0;
  dcb->fErrorChar = (flow & SERIAL_ERROR_CHAR) != 0;
  dcb->fNull = (flow & SERIAL_NULL_STRIPPING) != 0;
  dcb->fTXContinueOnXoff = (flow & SERIAL_XOFF_CONTINUE) != 0;
  // The port's limits are narrowed to WORD, so values above 65535 lose their high bits.
  dcb->XonLim = static_cast<WORD>(s.handflow.XonLimit);
  dcb->XoffLim = static_cast<WORD>(s.handflow.XoffLimit);

  dcb->XonChar = static_cast<char>(s.chars.XonChar);
  dcb->XoffChar = static_cast<char>(s.chars.XoffChar);
  dcb->ErrorChar = static_cast<char>(s.chars.ErrorChar);
  dcb->EofChar = static_cast<char>(s.chars.EofChar);
  dcb->EvtChar = static_cast<char>(s.chars.EventChar);
  return TRUE;
}

BOOL SetCommState(HANDLE file, LPDCB dcb) {
  if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  CommSettings current;
  // The current settings serve twice: as the base that SettingsOf merges the DCB into, and as the
  // copy used to undo a partial write.
  if (!ReadSettings(file, &current)) return FALSE;
  int done = 0;
  // done tells RestoreSettings how many groups were already written when a write failed.
  if (WriteSettings(file, SettingsOf(*dcb, current), &done)) return TRUE;
  // All or nothing: what was already set goes back, and the caller sees the first failure.
  DWORD error = GetLastError();
  // The error was saved before this call because the restore's own Control calls may overwrite the
  // thread's last error.
  RestoreSettings(file, current, done);
  return Fail(error);
}

BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
  if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  SERIAL_TIMEOUTS t;
  // If fewer than sizeof t bytes come back, Control fails the call, so the caller's struct is left
  // untouched.
  if (!Control(file, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &t, sizeof t)) return FALSE;
  timeouts->ReadIntervalTimeout = t.ReadIntervalTimeout;
  timeouts->ReadTotalTimeoutMultiplier = t.ReadTotalTimeoutMultiplier;
  timeouts->ReadTotalTimeoutConstant = t.ReadTotalTimeoutConstant;
  timeouts->WriteTotalTimeoutMultiplier = t.WriteTotalTimeoutMultiplier;
  timeouts->WriteTotalTimeoutConstant = t.WriteTotalTimeoutConstant;
  return TRUE;
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
  if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // All five fields are copied from the caller, so the driver always gets a complete timeout set.
  SERIAL_TIMEOUTS t;
  t.ReadIntervalTimeout = timeouts->ReadIntervalTimeout;
  t.ReadTotalTimeoutMultiplier = timeouts->ReadTotalTimeoutMultiplier;
  t.ReadTotalTimeoutConstant = timeouts->ReadTotalTimeoutConstant;
  t.WriteTotalTimeoutMultiplier = timeouts->WriteTotalTimeoutMultiplier;
  t.WriteTotalTimeoutConstant = timeouts->WriteTotalTimeoutConstant;
  return Control(file, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0);
}

BOOL SetCommMask(HANDLE file, DWORD eventMask) {
  // The mask goes to the driver unchanged; this code does not check which EV_ bits are meaningful.
  ULONG mask = eventMask;
  return Control(file, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0);
}

BOOL GetCommMask(HANDLE file, LPDWORD eventMask) {
  if (eventMask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ULONG mask = 0;
  if (!Control(file, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, sizeof mask)) return FALSE;
  *eventMask = mask;
  return TRUE;
}

// Blocks until the driver completes the wait, and then eventMask gets the events that fired.
// CancelIo or CloseHandle from another thread ends a pending wait.
BOOL WaitCommEvent(HANDLE file, LPDWORD eventMask, LPOVERLAPPED overlapped) {
  if (eventMask == nullptr || overlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ULONG events = 0;
  if (!Control(file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events)) return FALSE;
  *eventMask = events;
  return TRUE;
}

BOOL GetCommModemStatus(HANDLE file, LPDWORD modemStatus) {
  if (modemStatus == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ULONG status = 0;
  // Only the four MS_ bits are passed on; any other bits in the driver's status are dropped.
  if (!Control(file, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status))
    return FALSE;
  *modemStatus = status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
  return TRUE;
}

BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat) {
  SERIAL_STATUS s;
  // Both output pointers are optional. The status query is still sent when both are null.
  if (!Control(file, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &s, sizeof s)) return FALSE;
  if (errors != nullptr) {
    DWORD e = 0;
    // Each serial error bit maps to one CE flag. For example, a parity error plus a framing error
    // gives CE_RXPARITY | CE_FRAME, and any unmapped bits are dropped.
    if (s.Errors & SERIAL_ERROR_QUEUEOVERRUN) e |= CE_RXOVER;
    if (s.Errors & SERIAL_ERROR_OVERRUN) e |= CE_OVERRUN;
    if (s.Errors & SERIAL_ERROR_PARITY) e |= CE_RXPARITY;
    if (s.Errors & SERIAL_ERROR_FRAMING) e |= CE_FRAME;
    if (s.Errors & SERIAL_ERROR_BREAK) e |= CE_BREAK;
    *errors = e;
  }
  if (stat != nullptr) {
    // Zeroing first keeps fReserved at 0, since only the named flags are set below.
    std::memset(stat, 0, sizeof *stat);
    stat->fCtsHold = (s.HoldReasons & SERIAL_TX_WAITING_FOR_CTS) != 0;
    stat->fDsrHold = (s.HoldReasons & SERIAL_TX_WAITING_FOR_DSR) != 0;
    stat->fRlsdHold = (s.HoldReasons & SERIAL_TX_WAITING_FOR_DCD) != 0;
    stat->fXoffHold = (s.HoldReasons & SERIAL_TX_WAITING_FOR_XON) != 0;
    stat->fXoffSent = (s.HoldReasons & SERIAL_TX_WAITING_XOFF_SENT) != 0;
    stat->fEof = s.EofReceived != 0;
    stat->fTxim = s.WaitForImmediate != 0;
    stat->cbInQue = s.AmountInInQueue;
    stat->cbOutQue = s.AmountInOutQueue;
  }
  return TRUE;
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
  // The PURGE_ flags are passed as given, with no translation or check here.
  ULONG mask = flags;
  return Control(file, IOCTL_SERIAL_PURGE, &mask, sizeof mask, nullptr, 0);
}

BOOL EscapeCommFunction(HANDLE file, DWORD function) {
  ULONG code;
  switch (function) {
    case SETXOFF: code = IOCTL_SERIAL_SET_XOFF; break;
    case SETXON: code = IOCTL_SERIAL_SET_XON; break;
    case SETRTS: code = IOCTL_SERIAL_SET_RTS; break;
    case CLRRTS: code = IOCTL_SERIAL_CLR_RTS; break;
    case SETDTR: code = IOCTL_SERIAL_SET_DTR; break;
    case CLRDTR: code = IOCTL_SERIAL_CLR_DTR; break;
    case RESETDEV: code = IOCTL_SERIAL_RESET_DEVICE; break;
    case SETBREAK: code = IOCTL_SERIAL_SET_BREAK_ON; break;
    case CLRBREAK: code = IOCTL_SERIAL_SET_BREAK_OFF; break;
    // An unknown function code fails before any request is sent.
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  // Escape requests carry no input and expect no output.
  return Control(file, code, nullptr, 0, nullptr, 0);
}

// Both break calls are thin wrappers over EscapeCommFunction.
BOOL SetCommBreak(HANDLE file) { return EscapeCommFunction(file, SETBREAK); }
BOOL ClearCommBreak(HANDLE file) { return EscapeCommFunction(file, CLRBREAK); }

BOOL TransmitCommChar(HANDLE file, char c) {
  // The character is sent as a single unsigned byte, so a char of -1 goes out as 0xFF.
  UCHAR byte = static_cast<UCHAR>(c);
  return Control(file, IOCTL_SERIAL_IMMEDIATE_CHAR, &byte, 1, nullptr, 0);
}

BOOL GetCommProperties(HANDLE file, LPCOMMPROP commProp) {
  if (commProp == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  SERIAL_COMMPROP p;
  if (!Control(file, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &p, sizeof p)) return FALSE;
  commProp->wPacketLength = p.PacketLength;
  commProp->wPacketVersion = p.PacketVersion;
  commProp->dwServiceMask = p.ServiceMask;
  commProp->dwReserved1 = p.Reserved1;
  commProp->dwMaxTxQueue = p.MaxTxQueue;
  commProp->dwMaxRxQueue = p.MaxRxQueue;
  commProp->dwMaxBaud = p.MaxBaud;
  commProp->dwProvSubType = p.ProvSubType;
  commProp->dwProvCapabilities = p.ProvCapabilities;
  commProp->dwSettableParams = p.SettableParams;
  commProp->dwSettableBaud = p.SettableBaud;
  commProp->wSettableData = p.SettableData;
  commProp->wSettableStopParity = p.SettableStopParity;
  commProp->dwCurrentTxQueue = p.CurrentTxQueue;
  commProp->dwCurrentRxQueue = p.CurrentRxQueue;
  commProp->dwProvSpec1 = p.ProvSpec1;
  commProp->dwProvSpec2 = p.ProvSpec2;
  // wcProvChar has one element, so only the first provider character is copied.
  commProp->wcProvChar[0] = p.ProvChar[0];
  return TRUE;
}

BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
  SERIAL_QUEUE_SIZE q;
  q.InSize = inQueue;
  q.OutSize = outQueue;
  // The requested queue sizes go to the driver as given; this code does not check them.
  return Control(file, IOCTL_SERIAL_SET_QUEUE_SIZE, &q, sizeof q, nullptr, 0);
}
