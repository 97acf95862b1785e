/*
 * Parses `mode`-style KEY=VALUE arguments into a ModeChanges through a table of keywords, each row
 * pairing a name with the text of its allowed values and a parser. ApplyModeChanges then writes
 * only the fields that were filled into a DCB and COMMTIMEOUTS the caller has already read from
 * the port. FormatPortReport turns a PortReport read back from the port into aligned `Name: value`
 * lines. Keys and values are upper-cased before matching, so their case never matters. Nothing
 * here touches a port: reading, setting and reading back are left to the caller, in that order.
 */
#include "platform/aermode/modeargs.h"

#include <cstdio>
#include <cstdlib>

namespace aer::mode {
namespace {

// Only ASCII a to z are changed, so the result does not depend on the locale.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The value arrives upper-cased; anything but ON or OFF leaves the field as it was and returns
// false.
bool ParseOnOff(const std::string& value, std::optional<bool>* field) {
  if (value == "ON") *field = true;
  else if (value == "OFF") *field = false;
  else return false;
  return true;
}

// `mode` takes the first two digits of the classic rates as well: BAUD=96 is 9600.
DWORD AbbreviatedRate(DWORD rate) {
  // Only these nine two-digit values are mapped; every other number passes through, so 96 gives
  // 9600, 57 stays 57 and a full 9600 stays 9600.
  switch (rate) {
    case 11: return 110;
    case 15: return 150;
    case 30: return 300;
    case 60: return 600;
    case 12: return 1200;
    case 24: return 2400;
    case 48: return 4800;
    case 96: return 9600;
    case 19: return 19200;
    default: return rate;
  }
}

bool ParseBaud(const std::string& value, ModeChanges* changes) {
  // Digits only, no sign or spaces, and at most nine of them, so the value (at most 999,999,999)
  // fits a DWORD.
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return false;
  DWORD rate = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
  // "0" and "000" pass the digit check but are no rate.
  if (rate == 0) return false;
  changes->baudRate = AbbreviatedRate(rate);
  return true;
}

bool ParseParity(const std::string& value, ModeChanges* changes) {
  static const struct {
    const char* letter;
    const char* word;
    BYTE parity;
  } kParities[] = {{"N", "NONE", NOPARITY},  {"O", "ODD", ODDPARITY},      {"E", "EVEN", EVENPARITY},
                   {"M", "MARK", MARKPARITY}, {"S", "SPACE", SPACEPARITY}};
  // Both forms are accepted, so "E" and "EVEN" both give EVENPARITY.
  for (const auto& p : kParities)
    if (value == p.letter || value == p.word) {
      changes->parity = p.parity;
      return true;
    }
  return false;
}

bool ParseDataBits(const std::string& value, ModeChanges* changes) {
  // Exactly one character from 5 to 8; "08" or "9" are refused.
  if (value.size() != 1 || value[0] < '5' || value[0] > '8') return false;
  changes->dataBits = static_cast<BYTE>(value[0] - '0');
  return true;
}

bool ParseStopBits(const std::string& value, ModeChanges* changes) {
  if (value == "1") changes->stopBits = ONESTOPBIT;
  else if (value == "1.5") changes->stopBits = ONE5STOPBITS;
  else if (value == "2") changes->stopBits = TWOSTOPBITS;
  else return false;
  return true;
}

bool ParseDtr(const std::string& value, ModeChanges* changes) {
  if (value == "ON") changes->dtrControl = DTR_CONTROL_ENABLE;
  else if (value == "OFF") changes->dtrControl = DTR_CONTROL_DISABLE;
  else if (value == "HS") changes->dtrControl = DTR_CONTROL_HANDSHAKE;
  else return false;
  return true;
}

bool ParseRts(const std::string& value, ModeChanges* changes) {
  if (value == "ON") changes->rtsControl = RTS_CONTROL_ENABLE;
  else if (value == "OFF") changes->rtsControl = RTS_CONTROL_DISABLE;
  else if (value == "HS") changes->rtsControl = RTS_CONTROL_HANDSHAKE;
  else if (value == "TG") changes->rtsControl = RTS_CONTROL_TOGGLE;
  else return false;
  return true;
}

// One row of the keyword table; `allowed` is quoted in both error messages of ParseModeArgument,
// so it must match what `parse` accepts.
struct Keyword {
  const char* name;
  const char* allowed;
  bool (*parse)(const std::string& value, ModeChanges* changes);
};

// Lambdas without captures convert to the function pointer in Keyword, so the on/off keywords
// share ParseOnOff and differ only in the field they fill.
const Keyword kKeywords[] = {
    {"BAUD", "a rate in bits per second, e.g. 9600 (or 96)", ParseBaud},
    {"PARITY", "N, E, O, M or S", ParseParity},
    {"DATA", "5, 6, 7 or 8", ParseDataBits},
    {"STOP", "1, 1.5 or 2", ParseStopBits},
    {"XON", "ON or OFF", [](const std::string& v, ModeChanges* c) { return ParseOnOff(v, &c->xonXoff); }},
    {"OCTS", "ON or OFF", [](const std::string& v, ModeChanges* c) { return ParseOnOff(v, &c->ctsOut); }},
    {"ODSR", "ON or OFF", [](const std::string& v, ModeChanges* c) { return ParseOnOff(v, &c->dsrOut); }},
    {"IDSR", "ON or OFF", [](const std::string& v, ModeChanges* c) { return ParseOnOff(v, &c->dsrSensitive); }},
    {"DTR", "ON, OFF or HS", ParseDtr},
    {"RTS", "ON, OFF, HS or TG", ParseRts},
    {"TO", "ON or OFF", [](const std::string& v, ModeChanges* c) { return ParseOnOff(v, &c->timeout); }},
};

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

const char* ParityName(BYTE parity) {
  static const char* const kNames[] = {"None", "Odd", "Even", "Mark", "Space"};
  // The table is indexed by the value, so it relies on NOPARITY through SPACEPARITY being 0 to 4
  // in this order; larger values print Unknown.
  return parity <= SPACEPARITY ? kNames[parity] : "Unknown";
}

const char* StopBitsName(BYTE stopBits) {
  static const char* const kNames[] = {"1", "1.5", "2"};
  return stopBits <= TWOSTOPBITS ? kNames[stopBits] : "Unknown";
}

const char* DtrName(DWORD control) {
  static const char* const kNames[] = {"OFF", "ON", "HANDSHAKE", "Unknown"};
  // The DTR control field holds two bits, so masking keeps the index within 0 to 3; 3 has no DTR
  // meaning and prints Unknown.
  return kNames[control & 3];
}

const char* RtsName(DWORD control) {
  static const char* const kNames[] = {"OFF", "ON", "HANDSHAKE", "TOGGLE"};
  // Unlike DTR, all four values of the RTS field have a name.
  return kNames[control & 3];
}

// The name with its colon is left-aligned in 30 columns after four spaces, giving lines like "
// Baud:" padded to 34 characters and then "9600"; output past 127 characters is cut off.
void Line(std::string* out, const char* name, const std::string& value) {
  char text[128];
  std::snprintf(text, sizeof text, "    %-30s%s\n", (std::string(name) + ":").c_str(), value.c_str());
  *out += text;
}

std::string Hex(DWORD value, int digits) {
  char text[16];
  // The width comes from `digits`, so Hex(0x1A, 4) gives "0x001A" and Hex(0x1A, 2) gives "0x1A".
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

}  // namespace

// The key is the text before the first '=', or the whole argument when there is none; the value is
// everything after it, so "BAUD=9=6" has the value "9=6" and fails. A repeated keyword overwrites
// the earlier one.
bool ParseModeArgument(const std::string& argument, ModeChanges* changes, std::string* error) {
  size_t equals = argument.find('=');
  std::string key = Upper(argument.substr(0, equals));
  for (const Keyword& keyword : kKeywords) {
    if (key != keyword.name) continue;
    // A known keyword without '=' gets the needs-a-value message; an unknown one falls through to
    // the unknown-setting message even when it has a value.
    if (equals == std::string::npos) {
      *error = "\"" + argument + "\": " + keyword.name + " needs a value (" + keyword.allowed + ")";
      return false;
    }
    if (!keyword.parse(Upper(argument.substr(equals + 1)), changes)) {
      *error = "\"" + argument + "\": " + keyword.name + " must be " + keyword.allowed;
      return false;
    }
    return true;
  }
  *error = "\"" + argument + "\": unknown setting (known: BAUD PARITY DATA STOP XON OCTS ODSR IDSR DTR RTS TO)";
  return false;
}

void ApplyModeChanges(const ModeChanges& changes, DCB* dcb, COMMTIMEOUTS* timeouts) {
  if (changes.baudRate) dcb->BaudRate = *changes.baudRate;
  if (changes.parity) {
    dcb->Parity = *changes.parity;
    // The parity check flag is turned on only for a parity other than NOPARITY, so PARITY=N also
    // turns checking off.
    dcb->fParity = *changes.parity != NOPARITY;
  }
  if (changes.dataBits) dcb->ByteSize = *changes.dataBits;
  if (changes.stopBits) dcb->StopBits = *changes.stopBits;
  if (changes.xonXoff) {
    // XON= sets both directions together; the report shows XON/XOFF as ON when either one is set.
    dcb->fOutX = *changes.xonXoff;
    dcb->fInX = *changes.xonXoff;
  }
  if (changes.ctsOut) dcb->fOutxCtsFlow = *changes.ctsOut;
  if (changes.dsrOut) dcb->fOutxDsrFlow = *changes.dsrOut;
  if (changes.dsrSensitive) dcb->fDsrSensitivity = *changes.dsrSensitive;
  if (changes.dtrControl) dcb->fDtrControl = *changes.dtrControl;
  if (changes.rtsControl) dcb->fRtsControl = *changes.rtsControl;
  // TO= clears all five time-out fields first, so no earlier value survives; ON then sets only the
  // write total constant, kWriteTimeoutMs.
  if (changes.timeout) {
    *timeouts = COMMTIMEOUTS{};
    if (*changes.timeout) timeouts->WriteTotalTimeoutConstant = kWriteTimeoutMs;
  }
}

std::string FormatPortReport(const std::string& portName, const PortReport& r) {
  std::string heading = "Status for device " + portName + ":";
  // The underline has the heading's length, dashes included, so it ends exactly under the colon.
  std::string out = heading + "\n" + std::string(heading.size(), '-') + "\n";
  const DCB& d = r.dcb;
  const COMMTIMEOUTS& t = r.timeouts;
  // Timeout shows ON when any field is non-zero, so time-outs set by another program also show ON
  // even if they differ from the TO=ON pattern.
  bool timeout = t.ReadIntervalTimeout != 0 || t.ReadTotalTimeoutMultiplier != 0 ||
                 t.ReadTotalTimeoutConstant != 0 || t.WriteTotalTimeoutMultiplier != 0 ||
                 t.WriteTotalTimeoutConstant != 0;
  Line(&out, "Baud", std::to_string(d.BaudRate));
  Line(&out, "Parity", ParityName(d.Parity));
  Line(&out, "Data Bits", std::to_string(d.ByteSize));
  Line(&out, "Stop Bits", StopBitsName(d.StopBits));
  Line(&out, "Timeout", OnOff(timeout));
  Line(&out, "Read interval timeout", std::to_string(t.ReadIntervalTimeout));
  Line(&out, "Read total timeout multiplier", std::to_string(t.ReadTotalTimeoutMultiplier));
  Line(&out, "Read total timeout constant", std::to_string(t.ReadTotalTimeoutConstant));
  Line(&out, "Write total timeout multiplier", std::to_string(t.WriteTotalTimeoutMultiplier));
  Line(&out, "Write total timeout constant", std::to_string(t.WriteTotalTimeoutConstant));
  Line(&out, "XON/XOFF", OnOff(d.fOutX || d.fInX));
  // The cast keeps characters above 0x7F at two digits instead of sign-extending them.
  Line(&out, "XON character", Hex(static_cast<unsigned char>(d.XonChar), 2));
  Line(&out, "XOFF character", Hex(static_cast<unsigned char>(d.XoffChar), 2));
  Line(&out, "CTS handshaking", OnOff(d.fOutxCtsFlow));
  Line(&out, "DSR handshaking", OnOff(d.fOutxDsrFlow));
  Line(&out, "DSR sensitivity", OnOff(d.fDsrSensitivity));
  Line(&out, "DTR circuit", DtrName(d.fDtrControl));
  Line(&out, "RTS circuit", RtsName(d.fRtsControl));
  // Each masked bit converts to bool, so any set bit prints ON.
  Line(&out, "CTS", OnOff(r.modemStatus & MS_CTS_ON));
  Line(&out, "DSR", OnOff(r.modemStatus & MS_DSR_ON));
  Line(&out, "RING", OnOff(r.modemStatus & MS_RING_ON));
  Line(&out, "DCD", OnOff(r.modemStatus & MS_RLSD_ON));
  Line(&out, "Errors", Hex(r.errors, 4));
  Line(&out, "In queue", std::to_string(r.comStat.cbInQue));
  Line(&out, "Out queue", std::to_string(r.comStat.cbOutQue));
  Line(&out, "Received", std::to_string(r.stats.ReceivedCount));
  Line(&out, "Transmitted", std::to_string(r.stats.TransmittedCount));
  Line(&out, "Frame errors", std::to_string(r.stats.FrameErrorCount));
  Line(&out, "Overrun errors", std::to_string(r.stats.SerialOverrunErrorCount));
  Line(&out, "Buffer overruns", std::to_string(r.stats.BufferOverrunErrorCount));
  Line(&out, "Parity errors", std::to_string(r.stats.ParityErrorCount));
  return out;
}

}  // namespace aer::mode
