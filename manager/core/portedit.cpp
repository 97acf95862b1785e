// Adding a port by hand and editing port settings (portedit.h).
#include "manager/core/portedit.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <string.h>

#include "manager/core/regstore.h"

// A 17-character text must have a colon at indexes 2, 5, 8, 11 and 14, and the other twelve
// characters are kept. Text of any other length is taken whole. Either way the result must be
// exactly 12 hex digits: "00:1a:2b:3c:4d:5e" gives "001a2b3c4d5e", and a 13-character text gives
// "".
std::string MacDigits(const std::string& text) {
  std::string digits;
  if (text.size() == 17) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (i % 3 == 2) {
        if (text[i] != ':') return "";
      } else {
        digits += text[i];
      }
    }
  } else {
    digits = text;
  }
  if (digits.size() != 12) return "";
  for (char c : digits)
    if (!isxdigit(static_cast<unsigned char>(c))) return "";
  return digits;
}

int ParseManualAddress(OsClass cls, std::string* text, uint32_t* number) {
  // Empty text, or text of only spaces and tabs, is refused before inet_addr sees it.
  if (text->find_first_not_of(" \t") == std::string::npos) return 233;
  uint32_t value = inet_addr(text->c_str());
  uint8_t last = static_cast<uint8_t>(ntohl(value));
  if (value != INADDR_NONE && last != 0 && last != 255) {
    *text = DottedAddress(value, false);
    *number = value;
    return 0;
  }
  // On the other classes the text stays as typed, with number 0 marking a host name.
  if (cls == kOsWin9x || cls == kOsWinNT4) return 234;
  *number = 0;
  return 0;
}

int AddManualPipelink(TDsList& model, const ManualPipelink& device) {
  // The one typed address fills either the LAN or the WAN slot, and the other slot stays 0 and "".
  uint32_t lanNumber = device.wan ? 0 : device.number;
  uint32_t wanNumber = device.wan ? device.number : 0;
  std::string lanText = device.wan ? "" : device.text;
  std::string wanText = device.wan ? device.text : "";
  uint32_t mode = device.wan ? 2 : 1;
  bool added = false;
  for (uint32_t i = 0; i < device.ports; ++i) {
    // Serial port i uses dataPort + i and cmdPort + i, for example 4001 and 4002 for two ports.
    // The 16-bit cast wraps 65535 + 1 to 0.
    uint16_t dataPort = static_cast<uint16_t>(device.dataPort + i);
    uint16_t cmdPort = static_cast<uint16_t>(device.cmdPort + i);
    // The duplicate test takes the ports in network order, while AddNewPort below is given them in
    // host order.
    if (model.IsDuplicatePort(lanNumber, wanNumber, lanText.c_str(), wanText.c_str(), mode, htons(dataPort),
                              htons(cmdPort)))
      continue;
    model.AddNewPort(lanNumber, lanText.c_str(), wanText.c_str(), device.mac.c_str(), dataPort, cmdPort, mode, 0);
    added = true;
  }
  // 202 means no port was added: every one was a duplicate, or ports was 0.
  return added ? 0 : 202;
}

int AddManualReverse(TDsList& model, const std::string& mac, uint32_t ports) {
  std::string upper = mac;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  bool added = false;
  for (uint32_t k = 0; k < ports; ++k) {
    if (model.IsDuplicateReverse(upper.c_str(), k)) continue;
    // The upper-cased MAC goes in the LAN text slot, and the index k goes in the data port slot.
    model.AddNewPort(0, upper.c_str(), "", "", static_cast<uint16_t>(k), 0, 1, 1);
    added = true;
  }
  return added ? 0 : 202;
}

void StopBitRule(uint32_t dataBits, uint32_t* stopBits) {
  // Example: index 3 (8 data bits) with stop index 1 (1.5) becomes 2. Other pairs are left as they
  // are.
  if (dataBits >= 1 && *stopBits == 1) *stopBits = 2;
  if (dataBits == 0 && *stopBits == 2) *stopBits = 1;
}

bool ComNumbersFit(const TDsList& model, uint32_t comIndex, uint32_t count) {
  // The sum is done in 64 bits, so a comIndex near the top of uint32_t cannot wrap. With comIndex
  // 254, count 2 and a limit of 256, the last number is 255 and fits.
  return static_cast<uint64_t>(comIndex) + count - 1 < model.portLimit();
}

void SetSecurity(COMINFO* record, bool secure) {
  record->enableSecure = secure ? 1 : 0;
  // Turning encryption on only raises a short timeout. Turning it off leaves the timeout as it
  // was.
  if (secure && record->netTimeout < kSecureMinTimeout) record->netTimeout = kSecureMinTimeout;
}

void CommitPortEdit(TDsList& model, uint32_t row, const COMINFO& edited) {
  COMINFO* record = model.RecordOfRow(row);
  COMINFO next = edited;
  // The four edit flags are copied from the stored record, so the memcmp below compares only the
  // settings.
  next.removed = record->removed;
  next.unchanged = record->unchanged;
  next.modified = record->modified;
  next.added = record->added;
  // The whole struct is compared byte for byte, and an identical edit leaves the flags untouched.
  if (memcmp(&next, record, sizeof next) == 0) return;
  // MarkModified may change the record's flags, so they are read again after it. Otherwise the
  // assignment would overwrite them with their earlier values.
  model.MarkModified(record, row);
  next.unchanged = record->unchanged;
  next.modified = record->modified;
  *record = next;
}
