// The editing commands: the add-device dialog's manual input, the COM port settings dialog and
// the main window's Remove, each with the checks and texts of its dialog.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include "manager/cli/cli.h"
#include "manager/core/portedit.h"
#include "manager/core/regstore.h"
#include "manager/core/texts.h"
#include "manager/discovery/search.h"

namespace mgrcli {

namespace {

// True for empty text as well as for text of only spaces and tabs.
bool OnlyBlanks(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

// An integer field as the dialogs convert it; false when the text is not an integer.
bool ParseInteger(const std::string& text, long* value) {
  // strtol would turn empty text into 0 with end at the terminator, so it is refused here.
  if (text.empty()) return false;
  char* end;
  // errno is cleared so that only an ERANGE from this call fails the check; "12x" fails on the end
  // test, while " 12" passes because strtol skips leading blanks.
  errno = 0;
  *value = strtol(text.c_str(), &end, 10);
  return *end == '\0' && errno == 0;
}

int NotInteger(const std::string& text) { return Usage("'" + text + "' is not a valid integer value"); }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

bool OldWindows(const TDsList& model) {
  return model.osClass() == kOsWin9x || model.osClass() == kOsWinNT4;
}

// The checks run in order MAC, then integer, then port count, so a bad MAC is reported (236)
// before a bad count (242).
int AddReverse(TDsList& model, const AddOptions& options) {
  std::string mac = MacDigits(options.reverse);
  if (mac.empty()) return Refuse(236);
  long ports;
  if (!ParseInteger(options.ports, &ports)) return NotInteger(options.ports);
  if (!ValidManualPortCount(ports)) return Refuse(242);
  int refused = AddManualReverse(model, mac, static_cast<uint32_t>(ports));
  return refused == 0 ? kExitOk : Refuse(refused);
}

int AddPipelink(TDsList& model, const AddOptions& options) {
  ManualPipelink device;
  // WAN is chosen when --wan is given or --lan is absent; with both given, the WAN text wins.
  device.wan = !options.wan.empty() || options.lan.empty();
  device.text = device.wan ? options.wan : options.lan;
  // Blank text skips the length check and goes straight to ParseManualAddress, which may rewrite
  // device.text and fills device.number; a nonzero result is the text id refused.
  if (!OnlyBlanks(device.text) && device.text.size() > 63) return Usage("an address or host name has at most 63 characters");
  int refused = ParseManualAddress(model.osClass(), &device.text, &device.number);
  if (refused != 0) return Refuse(refused);
  long ports;
  if (!ParseInteger(options.ports, &ports)) return NotInteger(options.ports);
  if (!ValidManualPortCount(ports)) return Refuse(242);
  device.ports = static_cast<uint32_t>(ports);
  // The Auto IP MAC is checked only when given, and it is refused on old Windows before its digits
  // are parsed.
  if (!options.autoipMac.empty()) {
    if (OldWindows(model)) return Usage("the Auto IP report is not available on this Windows");
    device.mac = Lower(MacDigits(options.autoipMac));
    if (device.mac.empty()) return Refuse(236);
  }
  long data, cmd;
  if (!ParseInteger(options.dataPort, &data)) return NotInteger(options.dataPort);
  if (!ParseInteger(options.cmdPort, &cmd)) return NotInteger(options.cmdPort);
  device.dataPort = static_cast<uint16_t>(data);
  device.cmdPort = static_cast<uint16_t>(cmd);
  refused = AddManualPipelink(model, device);
  return refused == 0 ? kExitOk : Refuse(refused);
}

// The add dialog in list mode: the found devices listed, the rows chosen by --select ticked
// instead of those the dialog ticks by itself, then its OK.
int AddFromFoundList(TDsList& model, const AddOptions& options) {
  // ListedDevices brings the rows with the ticks the dialog would set by itself.
  std::vector<ListedDevice> rows = ListedDevices(model);
  if (!options.select.empty()) {
    std::vector<uint32_t> numbers;
    ParseRowList(options.select, &numbers);  // checked with the command line
    // --select replaces those ticks entirely; a repeated number just ticks its row again, and
    // "1,3" against two rows ends with "the found list has no row 3".
    for (ListedDevice& row : rows) row.ticked = false;
    for (uint32_t number : numbers) {
      if (number > rows.size()) return Usage("the found list has no row " + std::to_string(number));
      // Row numbers are 1-based (ParseRowList refuses 0), so number - 1 is the index.
      rows[number - 1].ticked = true;
    }
  }
  int refused = AddTickedDevices(model, rows);
  return refused == 0 ? kExitOk : Refuse(refused);
}

// The rows of the given COM numbers, in list order; false (and the reason) for a number that
// no port has.
bool SelectRows(TDsList& model, const std::vector<uint32_t>& comNumbers, std::vector<uint32_t>* rows,
                std::string* missing) {
  // The first pass checks every number before any row is collected, so one missing COM refuses the
  // whole command; comIndex is zero-based, hence the + 1.
  for (uint32_t number : comNumbers) {
    bool found = false;
    for (uint32_t row = 0; row < model.rows().size(); ++row)
      if (model.RecordOfRow(row)->comIndex + 1u == number) found = true;
    if (!found) {
      *missing = "COM" + std::to_string(number) + " is not in the port list";
      return false;
    }
  }
  // The second pass walks the list, so rows come out in list order and each at most once:
  // "COM7,COM5,COM5" with COM5 in row 0 and COM7 in row 2 gives {0, 2}.
  for (uint32_t row = 0; row < model.rows().size(); ++row)
    for (uint32_t number : comNumbers)
      if (model.RecordOfRow(row)->comIndex + 1u == number) {
        rows->push_back(row);
        break;
      }
  return true;
}

// Any text but "on" gives 0.
uint8_t OnOff(const std::string& text) { return text == "on" ? 1 : 0; }

struct Serial {
  uint32_t baud, parity, dataBits, stopBits;
};

// Splits on commas keeping empty fields, then maps each field to an index. kBaudCount serves as
// "not in the table". Parity is the position in "noems", data bits 5..8 become 0..3, and stop bits
// 1, 1.5 and 2 become 0, 1 and 2. "9600,E,8,1" gives parity 2, dataBits 3 and stopBits 0.
bool ParseSerial(const std::string& text, Serial* serial) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 4) return false;
  long baud;
  if (!ParseInteger(fields[0], &baud)) return false;
  serial->baud = kBaudCount;
  for (uint32_t i = 0; i < kBaudCount; ++i)
    if (kBaudTable[i] == static_cast<unsigned long>(baud)) serial->baud = i;
  const std::string letters = "noems";
  size_t parity = fields[1].size() == 1 ? letters.find(static_cast<char>(tolower(fields[1][0]))) : std::string::npos;
  if (serial->baud == kBaudCount || parity == std::string::npos) return false;
  serial->parity = static_cast<uint32_t>(parity);
  if (fields[2].size() != 1 || fields[2][0] < '5' || fields[2][0] > '8') return false;
  serial->dataBits = static_cast<uint32_t>(fields[2][0] - '5');
  if (fields[3] == "1") serial->stopBits = 0;
  else if (fields[3] == "1.5") serial->stopBits = 1;
  else if (fields[3] == "2") serial->stopBits = 2;
  else return false;
  return true;
}

}  // namespace

// Each comma-separated word must be an integer in 1..kSearchMaxDevices; an empty word ("1,,3" or a
// trailing comma) fails. Numbers already appended stay in the vector on failure.
bool ParseRowList(const std::string& text, std::vector<uint32_t>* numbers) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    long number;
    if (!ParseInteger(word, &number) || number < 1 || number > static_cast<long>(kSearchMaxDevices)) return false;
    numbers->push_back(static_cast<uint32_t>(number));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool ParseComList(const std::string& text, std::vector<uint32_t>* numbers) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The prefix is stripped case-insensitively and only when digits may follow: "com5" becomes
    // "5", while "COM" alone stays and fails as an integer.
    if (word.size() > 3 && strncasecmp(word.c_str(), "COM", 3) == 0) word = word.substr(3);
    long number;
    if (!ParseInteger(word, &number) || number < 1 || number > static_cast<long>(kMaxComNumbers)) return false;
    numbers->push_back(static_cast<uint32_t>(number));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

int EditAdd(TDsList& model, const AddOptions& options) {
  // --search takes precedence; otherwise a non-empty --reverse picks the Reverse Pipelink input
  // over the LAN/WAN one.
  if (options.search) return AddFromFoundList(model, options);
  return options.reverse.empty() ? AddPipelink(model, options) : AddReverse(model, options);
}

int EditSet(TDsList& model, const SetOptions& o) {
  std::vector<uint32_t> rows;
  std::string missing;
  if (!SelectRows(model, o.comNumbers, &rows, &missing)) return Usage(missing);
  if (OldWindows(model) && (!o.autoipMac.empty() || !o.secure.empty() || !o.keepConnection.empty()))
    return Usage("the Auto IP report and the security settings are not available on this Windows");
  // As in the dialog, the first selected port in list order supplies the fields that no option
  // changes.
  const COMINFO first = *model.RecordOfRow(rows[0]);
  uint32_t n = static_cast<uint32_t>(rows.size());

  // The dialog's fields: the first selected port's settings, changed by the options given.
  bool secure = o.secure.empty() ? first.enableSecure != 0 : o.secure == "on";
  if (o.keepConnection == "on" && !secure) return Usage("--keep-connection needs the security on (--secure on)");
  std::string timeoutText = o.timeout.empty() ? std::to_string(first.netTimeout) : o.timeout;
  long timeout;
  // The timeout text falls back to the first port's value, so the range check (227) applies even
  // without --timeout.
  if (!ParseInteger(timeoutText, &timeout) || timeout < kMinNetTimeout || timeout > kMaxNetTimeout) return Refuse(227);
  bool timeoutGiven = !o.timeout.empty();
  // With security on, a shorter timeout is raised to kSecureTimeout after info 229, and it is
  // marked as given so that every selected port receives it.
  if (secure && timeout < kSecureTimeout) {
    char text[128];
    snprintf(text, sizeof text, MgrText(229), static_cast<int>(kSecureTimeout));
    RefuseText(229, text, "info");
    timeout = kSecureTimeout;
    timeoutGiven = true;
  }
  // -1 keeps the numbers. "auto" starts from the first port's own number, and ComNumbersFit judges
  // whether n consecutive numbers from there fit. --com 5 for three ports gives COM5, COM6 and
  // COM7.
  long comIndex = -1;
  if (!o.com.empty()) {
    long number = first.comIndex + 1;
    if (o.com != "auto" && (!ParseInteger(o.com, &number) || number < 1))
      return Usage("--com takes a COM number or auto");
    if (!ComNumbersFit(model, static_cast<uint32_t>(number - 1), n)) return Refuse(203);
    comIndex = number - 1;
  }
  Serial serial = {};
  if (!o.serial.empty() && !ParseSerial(o.serial, &serial))
    return Usage("--serial takes BAUD,P,D,S: a baud rate of the table, n/o/e/m/s, 5..8, 1/1.5/2");
  std::string mac;
  // "off" leaves mac empty, so the copy below writes an empty MAC into each non-reverse port.
  if (!o.autoipMac.empty() && o.autoipMac != "off") {
    mac = Lower(MacDigits(o.autoipMac));
    if (mac.empty()) return Refuse(236);
  }

  // Each port is edited from a copy of its own record, so fields without an option keep per-port
  // values.
  for (uint32_t k = 0; k < n; ++k) {
    COMINFO* record = model.RecordOfRow(rows[k]);
    COMINFO edited = *record;
    if (comIndex >= 0) edited.comIndex = static_cast<uint16_t>(comIndex + k);
    if (!o.txMode.empty()) edited.txMode = o.txMode == "classical" ? 1 : 0;
    // The fifo field is stored inverted: "on" writes 0.
    if (!o.fifo.empty()) edited.fifo = o.fifo == "on" ? 0 : 1;
    if (timeoutGiven) edited.netTimeout = static_cast<uint32_t>(timeout);
    if (!o.reconnect.empty()) edited.sessionRecovery = OnOff(o.reconnect);
    if (!o.returnError.empty()) edited.returnError = OnOff(o.returnError);
    if (!o.fastFlush.empty()) edited.fastFlush = OnOff(o.fastFlush);
    // Reverse ports (isReverse 1) keep their MAC; the same holds for keep-connection below.
    if (!o.autoipMac.empty() && record->isReverse != 1) CopyText(edited.macAddress, mac.c_str());
    if (!o.serial.empty()) {
      edited.baudIndex = serial.baud;
      edited.parity = serial.parity;
      edited.dataBits = serial.dataBits;
      edited.stopBits = serial.stopBits;
    }
    // "rts-cts" gives 1, "xon-xoff" gives 2, and any other text gives 0.
    if (!o.flow.empty()) edited.flowControl = o.flow == "rts-cts" ? 1 : o.flow == "xon-xoff" ? 2 : 0;
    if (!o.serial.empty() || !o.flow.empty()) StopBitRule(edited.dataBits, &edited.stopBits);
    if (!o.secure.empty()) SetSecurity(&edited, secure);
    if (!o.keepConnection.empty() && record->isReverse != 1) edited.keepSecureConn = OnOff(o.keepConnection);
    CommitPortEdit(model, rows[k], edited);
  }
  // The assignment marks are rebuilt only after all edits, so they reflect every new COM number at
  // once.
  model.ClearAssigned();
  model.MarkAssigned();
  return kExitOk;
}

int EditRemove(TDsList& model, const std::vector<uint32_t>& comNumbers) {
  std::vector<uint32_t> rows;
  std::string missing;
  if (!SelectRows(model, comNumbers, &rows, &missing)) return Usage(missing);
  // All rows are marked before the single purge, because purging inside the loop would shift the
  // later row indices from SelectRows.
  for (uint32_t row : rows) model.MarkRemoved(row);
  model.PurgeRemoved();
  return kExitOk;
}

}  // namespace mgrcli
