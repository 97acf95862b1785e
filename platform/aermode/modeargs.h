// The settings language of `aermode`, the keywords of Windows `mode COMn`: parsed into a set of
// changes, applied to a port's DCB and time-outs, and the port's state written out as the
// `Name: value` lines `mode` prints. Kept apart from the program so that it can be tested
// without a port.
#pragma once

#include <optional>
#include <string>

#include "platform/api/api.h"
#include "platform/base/serial.h"

namespace aer::mode {

// What the command line asks to change; an empty field stays as the port has it.
struct ModeChanges {
  std::optional<DWORD> baudRate;
  std::optional<BYTE> parity;    // NOPARITY ... SPACEPARITY
  std::optional<BYTE> dataBits;  // 5 ... 8
  std::optional<BYTE> stopBits;  // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
  std::optional<bool> xonXoff;   // XON=: both directions of XON/XOFF flow control
  std::optional<bool> ctsOut;    // OCTS=
  std::optional<bool> dsrOut;    // ODSR=
  std::optional<bool> dsrSensitive;  // IDSR=
  std::optional<DWORD> dtrControl;   // DTR=ON|OFF|HS
  std::optional<DWORD> rtsControl;   // RTS=ON|OFF|HS|TG
  std::optional<bool> timeout;       // TO=
};

// One KEY=VALUE argument (keywords and values in any case). False with a message naming the
// argument and what is allowed.
bool ParseModeArgument(const std::string& argument, ModeChanges* changes, std::string* error);

// TO=ON: a write gives up after kWriteTimeoutMs; TO=OFF: no time-outs at all (reads and writes
// wait until they are done), which is what a port opened afresh has.
constexpr DWORD kWriteTimeoutMs = 60000;
void ApplyModeChanges(const ModeChanges& changes, DCB* dcb, COMMTIMEOUTS* timeouts);

// Everything `aermode` shows about an open port.
struct PortReport {
  DCB dcb;
  COMMTIMEOUTS timeouts;
  DWORD modemStatus;
  DWORD errors;
  COMSTAT comStat;
  SERIALPERF_STATS stats;
};
std::string FormatPortReport(const std::string& portName, const PortReport& report);

}  // namespace aer::mode
