// A port's serial defaults as the system profile keeps them: key "COM5:" of section [Ports],
// "9600,n,8,1 " (baud rate, parity, data bits, stop bits, flow control). The manager writes
// them ("Serial Parameters"), `aermode --save` too, and the tty front applies them when a
// tty opens its port, since a pty carries neither data bits nor parity.
#pragma once

#include <string>

#include "platform/base/wintypes.h"

namespace aer {

struct PortsEntry {
  ULONG baudRate;     // as written; any rate, not only the manager's table
  UCHAR parity;       // NO_PARITY ... SPACE_PARITY
  UCHAR dataBits;     // 5 ... 8
  UCHAR stopBits;     // STOP_BIT_1, STOP_BITS_1_5, STOP_BITS_2
  UCHAR flowControl;  // kFlowNone, kFlowRtsCts, kFlowXonXoff
};

constexpr UCHAR kFlowNone = 0;
constexpr UCHAR kFlowRtsCts = 1;
constexpr UCHAR kFlowXonXoff = 2;

// 9600,n,8,1 without flow control: what a port without an entry gets.
constexpr PortsEntry kDefaultPortsEntry = {9600, 0, 8, 0, kFlowNone};

// Reads the entry as the manager does: blanks around the fields do not count, an unknown parity
// is none, unknown data bits are 8, unknown stop bits are 1, an unknown flow is none. A missing
// or zero rate is 9600.
PortsEntry ParsePortsEntry(const std::string& text);
// The text the manager writes for these settings, "9600,n,8,1 " for the defaults. Out-of-range
// fields are written as their defaults.
std::string FormatPortsEntry(const PortsEntry& entry);

// False (and the defaults in *entry) when the profile has no entry for the port.
bool ReadPortsEntry(ULONG comNumber, PortsEntry* entry);
bool WritePortsEntry(ULONG comNumber, const PortsEntry& entry);

}  // namespace aer
