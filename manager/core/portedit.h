// The rules of adding a port by hand and of editing the settings of ports, shared by the
// add-device and COM port settings dialogs and by the command line. Nothing here reports to the
// user: a rule that refuses returns the number of the message the caller shows.
#pragma once

#include <cstdint>
#include <string>

#include "manager/core/dslist.h"

// A MAC typed as 12 hexadecimal digits, with or without colons between the pairs: the 12 digits
// as typed, or "" when the text is not one.
std::string MacDigits(const std::string& text);

// The address typed for a Pipelink port. An address is what inet_addr takes with a last octet
// other than 0 and 255; it is rewritten in dotted form and `number` gets its value (network
// order). Any other text is a host name with number 0. 0, or 233 for a blank text, 234 for a
// host name on Win9x and WinNT4, which take addresses only.
int ParseManualAddress(OsClass cls, std::string* text, uint32_t* number);

// A device has one or two serial ports when entered by hand (else message 242).
inline bool ValidManualPortCount(int64_t ports) { return ports == 1 || ports == 2; }

struct ManualPipelink {
  bool wan;            // the address is the WAN address (mode 2), else the LAN one (mode 1)
  uint32_t number;     // from ParseManualAddress
  std::string text;    // from ParseManualAddress
  std::string mac;     // 12 lower-case hex digits for the Auto IP report, or empty
  uint16_t dataPort;   // of the first serial port; the next ones follow
  uint16_t cmdPort;
  uint32_t ports;      // 1 or 2
};

// One new port per serial port of a Pipelink device entered by hand, unless the port list
// already has it: 0 when a port was added, 202 when every one was there.
int AddManualPipelink(TDsList& model, const ManualPipelink& device);

// The same for a Reverse Pipelink device by its MAC (12 hex digits), port indexes from 0. The
// registry keeps that MAC in upper case and the duplicate rule compares texts exactly, so the MAC
// is taken in upper case: typed in lower case it would add the same device port twice.
int AddManualReverse(TDsList& model, const std::string& mac, uint32_t ports);

// With 6 to 8 data bits "1.5" stop bits become 2; with 5 data bits 2 become 1.5 (indexes of
// kDataBitsTable and of 1, 1.5, 2).
void StopBitRule(uint32_t dataBits, uint32_t* stopBits);

inline constexpr int64_t kMinNetTimeout = 500;
inline constexpr int64_t kMaxNetTimeout = 20000;  // message 227 outside
// The timeout a port with encryption gets at least from the settings (message 229), and the one
// a port keeps at least when encryption is turned on for several ports at once.
inline constexpr uint32_t kSecureTimeout = 20000;
inline constexpr uint32_t kSecureMinTimeout = 5000;

// Consecutive COM numbers from `comIndex` for `count` ports stay below the port limit (else
// message 203).
bool ComNumbersFit(const TDsList& model, uint32_t comIndex, uint32_t count);

// Turns encryption on or off in a port's settings; a port with encryption waits at least
// kSecureMinTimeout for the network.
void SetSecurity(COMINFO* record, bool secure);

// Puts the edited settings of a row's port in place; a port that differs is marked modified
// first. The edit state of the record is the model's, whatever `edited` holds.
void CommitPortEdit(TDsList& model, uint32_t row, const COMINFO& edited);
