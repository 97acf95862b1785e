// The serial defaults of a port from its [Ports] profile entry.
#include <strings.h>

#include <cctype>
#include <cstdlib>

#include "platform/profile/portsentry.h"
#include "platform/tty/ttyport.h"

namespace aer::tty {

PortSettings ProfileDefaults(const std::string& portName) {
  PortSettings settings;
  ULONG number = 0;
  // Only a name of four to seven characters, "COM" in any case and then a digit, gives a number;
  // strtoul stops at the first non-digit, so "com12" gives 12 and "COM3x" gives 3.
  if (portName.size() > 3 && portName.size() < 8 && strncasecmp(portName.c_str(), "COM", 3) == 0 &&
      std::isdigit(static_cast<unsigned char>(portName[3])))
    number = static_cast<ULONG>(std::strtoul(portName.c_str() + 3, nullptr, 10));
  PortsEntry entry = kDefaultPortsEntry;
  // Number 0, from no match or from "COM0", keeps the built-in entry without reading the profile.
  if (number != 0) ReadPortsEntry(number, &entry);
  settings.baudRate = entry.baudRate;
  settings.parity = entry.parity;
  settings.dataBits = entry.dataBits;
  settings.stopBits = entry.stopBits;
  settings.rtsCts = entry.flowControl == kFlowRtsCts;
  settings.xonOutput = settings.xonInput = entry.flowControl == kFlowXonXoff;
  return settings;
}

// Keeps the caller's settings except parity and data bits, which always come from the defaults.
PortSettings WithProfile(const PortSettings& settings, const PortSettings& defaults) {
  PortSettings result = settings;
  result.parity = defaults.parity;
  result.dataBits = defaults.dataBits;
  // A stop-bit setting other than one becomes 1.5 with five default data bits, otherwise 2.
  if (result.stopBits != STOP_BIT_1) result.stopBits = defaults.dataBits == 5 ? STOP_BITS_1_5 : STOP_BITS_2;
  return result;
}

}  // namespace aer::tty
