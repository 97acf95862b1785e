/*
 * Converts a port's serial settings between the comma-separated text kept under [Ports] in the
 * profile and a PortsEntry, and reads or writes that text through the profile calls. Parsing
 * starts from the defaults and overrides only the fields it recognises. Formatting maps each field
 * through a suffix table, replacing out-of-range values with defaults so every index stays inside
 * its table. The read and write calls build the key from the port number and pass the text to
 * GetProfileStringA and WriteProfileStringA.
 */
#include "platform/profile/portsentry.h"

#include <vector>

#include "platform/base/serial.h"
#include "platform/profile/profile.h"

namespace aer {
namespace {

// Suffixes indexed by the field's value, as the manager writes them; flow control "none" is a
// single blank, stop bits 2 carry a blank of their own.
const char* const kParitySuffix[] = {",n", ",o", ",e", ",m", ",s"};
const char* const kDataBitsSuffix[] = {",5", ",6", ",7", ",8"};
const char* const kStopBitsSuffix[] = {",1", ",1.5", ",2 "};
const char* const kFlowSuffix[] = {" ", ",p", ",x"};

// Strips spaces and tabs from both ends; an empty or all-blank string gives "" instead of a
// substring computed from npos.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Every comma starts a new field, so "9600,,8" gives three fields with an empty middle one, and ""
// gives one empty field; each field is trimmed.
std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    fields.push_back(Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// Port 5 gives the key "COM5:".
std::string EntryKey(ULONG comNumber) { return "COM" + std::to_string(comNumber) + ":"; }

}  // namespace

PortsEntry ParsePortsEntry(const std::string& text) {
  PortsEntry entry = kDefaultPortsEntry;
  std::vector<std::string> fields = SplitFields(Trim(text));
  // Padding to five fields lets a short entry such as "9600" be read without index checks: the
  // missing fields are empty and fall to the defaults below. Fields past the fifth are dropped.
  fields.resize(5);
  unsigned long long rate = 0;
  // Only leading digits count, so "9600baud" gives 9600. The loop stops once the value passes 32
  // bits, so a long digit string cannot overflow the accumulator.
  for (char c : fields[0]) {
    if (c < '0' || c > '9') break;
    rate = rate * 10 + static_cast<unsigned>(c - '0');
    if (rate > 0xFFFFFFFFull) break;
  }
  // A zero rate or one too large for ULONG keeps the default 9600.
  if (rate != 0 && rate <= 0xFFFFFFFFull) entry.baudRate = static_cast<ULONG>(rate);

  // Only the first letter counts, so "even" reads as 'e'; any other letter, or an empty field, is
  // no parity.
  switch (fields[1].empty() ? '\0' : fields[1][0]) {
    case 'o': entry.parity = ODD_PARITY; break;
    case 'e': entry.parity = EVEN_PARITY; break;
    case 'm': entry.parity = MARK_PARITY; break;
    case 's': entry.parity = SPACE_PARITY; break;
    default: entry.parity = NO_PARITY; break;
  }
  char bits = fields[2].empty() ? '\0' : fields[2][0];
  // '7' gives 7; '9', a letter or an empty field gives 8.
  entry.dataBits = bits >= '5' && bits <= '8' ? static_cast<UCHAR>(bits - '0') : 8;
  if (fields[3] == "1.5") entry.stopBits = STOP_BITS_1_5;
  else if (fields[3] == "2") entry.stopBits = STOP_BITS_2;
  else entry.stopBits = STOP_BIT_1;
  char flow = fields[4].empty() ? '\0' : fields[4][0];
  entry.flowControl = flow == 'p' ? kFlowRtsCts : flow == 'x' ? kFlowXonXoff : kFlowNone;
  return entry;
}

std::string FormatPortsEntry(const PortsEntry& entry) {
  std::string text = std::to_string(entry.baudRate != 0 ? entry.baudRate : kDefaultPortsEntry.baudRate);
  text += kParitySuffix[entry.parity <= SPACE_PARITY ? entry.parity : NO_PARITY];
  // Data bits 5 to 8 map to indices 0 to 3; any other value uses index 3, the ",8" suffix.
  text += kDataBitsSuffix[entry.dataBits >= 5 && entry.dataBits <= 8 ? entry.dataBits - 5 : 3];
  text += kStopBitsSuffix[entry.stopBits <= STOP_BITS_2 ? entry.stopBits : STOP_BIT_1];
  text += kFlowSuffix[entry.flowControl <= kFlowXonXoff ? entry.flowControl : kFlowNone];
  return text;
}

bool ReadPortsEntry(ULONG comNumber, PortsEntry* entry) {
  char text[81];
  // The empty fallback makes a missing entry come back with length 0, which ParsePortsEntry turns
  // into the defaults and which makes this call return false.
  DWORD length = GetProfileStringA("Ports", EntryKey(comNumber).c_str(), "", text, sizeof text);
  *entry = ParsePortsEntry(std::string(text, length));
  return length != 0;
}

bool WritePortsEntry(ULONG comNumber, const PortsEntry& entry) {
  return WriteProfileStringA("Ports", EntryKey(comNumber).c_str(), FormatPortsEntry(entry).c_str()) != FALSE;
}

}  // namespace aer
