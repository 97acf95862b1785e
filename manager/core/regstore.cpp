/*
 * Loads port records from the registry layout chosen by the OS class and writes them back. It also
 * moves the serial line settings, which live apart in the [Ports] profile section under "COM<n>:".
 * Each loader reads a record's registry values first and its profile entry after, because the
 * entry's name needs the record's comIndex. A record that fails to load is zeroed, and its slot is
 * reused by the next key, so loaded records are packed from index 0. Every opened key is held by a
 * KeyGuard and closed when its scope ends.
 */
#include "manager/core/regstore.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "platform/profile/profile.h"

namespace {

// Bounds the Port#### names visited by the legacy load and the legacy rewrite.
constexpr uint32_t kMaxLegacyKeys = 512;

// Closes the key on every return path once RegOpenKeyExA or RegCreateKeyExA has filled it.
struct KeyGuard {
  HKEY key = nullptr;
  ~KeyGuard() {
    if (key != nullptr) RegCloseKey(key);
  }
};

std::string Upper(const char* text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string ComKeyName(const COMINFO& record) {
  // comIndex is zero-based, so comIndex 2 gives "COM3:".
  return "COM" + std::to_string(record.comIndex + 1) + ":";
}

// Only spaces are trimmed, not tabs. Text made only of spaces gives "".
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

// Plug and Play path: one record from an instance subkey of Root\PORTS.
bool LoadPnpInstance(HKEY ports, const char* name, COMINFO* record) {
  // Values come from the instance's "Device Parameters" subkey, and HardwareID from the instance
  // key itself. Any failure returns false with the record half filled, and the caller zeroes it.
  KeyGuard params;
  std::string paramsName = std::string(name) + "\\Device Parameters";
  if (RegOpenKeyExA(ports, paramsName.c_str(), 0, KEY_READ, &params.key) != ERROR_SUCCESS)
    return false;
  if (!ReadPortValues(params.key, record, true)) return false;
  KeyGuard instance;
  if (RegOpenKeyExA(ports, name, 0, KEY_READ, &instance.key) != ERROR_SUCCESS) return false;
  std::string hardwareId;
  // The cut leaves one byte of hardwareId for the terminating NUL that CopyText writes.
  if (!RegReadFirstString(instance.key, "HardwareID", sizeof record->hardwareId - 1, &hardwareId))
    return false;
  CopyText(record->hardwareId, hardwareId.c_str());
  ReadSerialDefaults(record);
  return true;
}

uint32_t LoadPnpPorts(COMINFO* records, uint32_t capacity) {
  KeyGuard ports;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPnpPortsKey, 0, KEY_READ, &ports.key) != ERROR_SUCCESS)
    return 0;
  uint32_t count = 0;
  // Enumeration ends at the first RegEnumKeyExA failure or when capacity is full. index advances
  // for every subkey, and count only for instances that load.
  for (DWORD index = 0; count < capacity; ++index) {
    char name[AER_MAX_KEY_NAME + 1];
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(ports.key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    if (LoadPnpInstance(ports.key, name, &records[count]))
      ++count;
    else
      memset(&records[count], 0, sizeof records[count]);
  }
  return count;
}

uint32_t LoadLegacyPorts(COMINFO* records, uint32_t capacity) {
  KeyGuard params;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLegacyParamsKey, 0, KEY_READ, &params.key) != ERROR_SUCCESS)
    return 0;
  uint32_t wanted = 0;
  // The Ports value caps how many records are taken. A missing value means none.
  if (!RegReadDword(params.key, "Ports", &wanted)) wanted = 0;
  if (wanted > capacity) wanted = capacity;
  uint32_t count = 0;
  // Missing Port#### names are skipped, so gaps are allowed. The scan stops once `wanted` records
  // have loaded.
  for (uint32_t n = 1; n < kMaxLegacyKeys && count < wanted; ++n) {
    char name[16];
    snprintf(name, sizeof name, "Port%04u", n);
    KeyGuard port;
    if (RegOpenKeyExA(params.key, name, 0, KEY_READ, &port.key) != ERROR_SUCCESS) continue;
    if (ReadPortValues(port.key, &records[count], false)) {
      ReadSerialDefaults(&records[count]);
      ++count;
    } else {
      memset(&records[count], 0, sizeof records[count]);
    }
  }
  return count;
}

// Unlike ReadPortValues, this path names the command port "CommandPort" and masks COMNO to 8 bits.
// COMNO 1 gives comIndex 0, and COMNO 0 gives 255.
bool LoadWin9xPort(HKEY port, COMINFO* record) {
  uint32_t mode, address, data, cmd, com;
  std::string address2;
  if (!RegReadDword(port, "EnableRedundant", &mode) || !RegReadDword(port, "IPAddress", &address) ||
      !RegReadText(port, "IPAddress2", sizeof record->ipAddress2 - 1, &address2) ||
      !RegReadDword(port, "DataPort", &data) || !RegReadDword(port, "CommandPort", &cmd) ||
      !RegReadDword(port, "COMNO", &com))
    return false;
  record->addrMode = mode;
  // The registry holds address and ports in host order, while the record holds them in network
  // order.
  record->ipAddress = htonl(address);
  CopyText(record->ipAddress2, address2.c_str());
  record->dataPort = htons(static_cast<uint16_t>(data));
  record->cmdPort = htons(static_cast<uint16_t>(cmd));
  record->comIndex = static_cast<uint16_t>((com - 1) & 0xFF);
  uint32_t value;
  // Optional values that are missing take defaults: transmission mode 0, FIFO 0, fast flush 1,
  // session recovery on, return error off and a timeout of 20000.
  record->txMode = RegReadDword(port, "TransmissionMode", &value) ? static_cast<uint8_t>(value) : 0;
  record->fifo = RegReadDword(port, "FIFO", &value) ? static_cast<uint8_t>(value) : 0;
  record->fastFlush = RegReadDword(port, "FastFlush", &value) ? static_cast<uint8_t>(value) : 1;
  record->sessionRecovery = RegReadDword(port, "SessionRecovery", &value) ? value != 0 : 1;
  record->returnError = RegReadDword(port, "ReturnError", &value) ? value != 0 : 0;
  record->netTimeout = RegReadDword(port, "NetTimeOut", &value) ? value : 20000;
  ReadSerialDefaults(record);
  return true;
}

uint32_t LoadWin9xPorts(COMINFO* records, uint32_t capacity) {
  KeyGuard params;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWin9xParamsKey, 0, KEY_READ, &params.key) != ERROR_SUCCESS)
    return 0;
  uint32_t wanted = 0;
  if (!RegReadDword(params.key, "Ports", &wanted)) wanted = 0;
  if (wanted > capacity) wanted = capacity;
  uint32_t count = 0;
  // Every subkey is read as a port key, whatever its name.
  for (DWORD index = 0; count < wanted; ++index) {
    char name[AER_MAX_KEY_NAME + 1];
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(params.key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    KeyGuard port;
    if (RegOpenKeyExA(params.key, name, 0, KEY_READ, &port.key) != ERROR_SUCCESS) continue;
    if (LoadWin9xPort(port.key, &records[count]))
      ++count;
    else
      memset(&records[count], 0, sizeof records[count]);
  }
  return count;
}

// Indexed by the record's codes, in the same order ParseSerialEntry assigns them (parity n 0, o 1,
// e 2, m 3, s 4). The flow suffix for none is a single space.
const char* const kParitySuffix[] = {",n", ",o", ",e", ",m", ",s"};
const char* const kDataSuffix[] = {",5", ",6", ",7", ",8"};
const char* const kStopSuffix[] = {",1", ",1.5", ",2 "};
const char* const kFlowSuffix[] = {" ", ",p", ",x"};

}  // namespace

bool RegReadDword(HKEY key, const char* name, uint32_t* value) {
  // A value of another size is not a number the manager wrote: it counts as missing.
  BYTE data[4];
  DWORD size = sizeof data;
  // A value longer than 4 bytes fails the query itself. A shorter one passes it but is refused by
  // the size test.
  if (RegQueryValueExA(key, name, nullptr, nullptr, data, &size) != ERROR_SUCCESS || size != 4)
    return false;
  memcpy(value, data, 4);
  return true;
}

bool RegReadText(HKEY key, const char* name, size_t maxChars, std::string* text) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
  // One spare zero byte means a text stored without a NUL still ends in one.
  std::vector<char> data(size + 1, '\0');
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size) !=
      ERROR_SUCCESS)
    return false;
  // The text ends at the first NUL within the bytes returned, and then at maxChars.
  size_t length = strnlen(data.data(), size);
  if (length > maxChars) length = maxChars;
  text->assign(data.data(), length);
  return true;
}

bool RegReadFirstString(HKEY key, const char* name, size_t maxChars, std::string* text) {
  // In a REG_MULTI_SZ the first NUL ends the first string, so RegReadText's cut returns just that
  // string.
  return RegReadText(key, name, maxChars, text);
}

void RegWriteDword(HKEY key, const char* name, uint32_t value) {
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void RegWriteText(HKEY key, const char* name, const std::string& text, bool withNul) {
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() + (withNul ? 1 : 0)));
}

std::string DottedAddress(uint32_t address, bool emptyForZero) {
  if (address == 0 && emptyForZero) return "";
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

uint32_t InetAddr(const std::string& text) { return inet_addr(text.c_str()); }

bool ReadPortValues(HKEY key, COMINFO* record, bool pnp) {
  uint32_t address, data, cmd, com;
  // IPAddress is required. IPAddress1, IPAddress2 and MacAddress are optional and stay "" when
  // missing.
  if (!RegReadDword(key, "IPAddress", &address)) return false;
  std::string text1, text2, mac;
  RegReadText(key, "IPAddress1", sizeof record->ipAddress1 - 1, &text1);
  RegReadText(key, "IPAddress2", sizeof record->ipAddress2 - 1, &text2);
  if (pnp) RegReadText(key, "MacAddress", 12, &mac);
  if (!RegReadDword(key, "DataPort", &data) || !RegReadDword(key, "CmdPort", &cmd) ||
      !RegReadDword(key, "COMNO", &com))
    return false;
  record->ipAddress = htonl(address);
  record->dataPort = htons(static_cast<uint16_t>(data));
  record->cmdPort = htons(static_cast<uint16_t>(cmd));
  // COMNO is one-based and masked to 12 bits, so COMNO 0 gives comIndex 4095.
  record->comIndex = static_cast<uint16_t>((com - 1) & 0xFFF);
  uint32_t value;
  record->txMode = RegReadDword(key, "TransmissionMode", &value) ? static_cast<uint8_t>(value) : 0;
  record->fifo = RegReadDword(key, "FIFO", &value) ? static_cast<uint8_t>(value) : 0;
  record->fastFlush = RegReadDword(key, "FastFlush", &value) ? static_cast<uint8_t>(value) : 1;
  record->sessionRecovery = RegReadDword(key, "SessionRecovery", &value) ? value != 0 : 1;
  record->returnError = RegReadDword(key, "ReturnError", &value) ? value != 0 : 0;
  record->netTimeout = RegReadDword(key, "NetTimeOut", &value) ? value : 20000;
  record->enableSecure = RegReadDword(key, "EnableSecure", &value) ? value != 0 : 0;
  record->addrMode = RegReadDword(key, "EnableRedundant", &value) ? value : 0;
  record->isReverse = RegReadDword(key, "IsReverseCOM", &value) ? value : 0;
  record->keepSecureConn = RegReadDword(key, "KeepSecureConn", &value) ? value != 0 : 0;
  // For a reverse port IPAddress1 is taken in upper case, the same form WritePortValues stores.
  CopyText(record->ipAddress1, record->isReverse == 1 ? Upper(text1.c_str()).c_str() : text1.c_str());
  CopyText(record->ipAddress2, text2.c_str());
  CopyText(record->macAddress, Upper(mac.c_str()).c_str());
  return true;
}

void WritePortValues(HKEY key, COMINFO* record, bool pnp) {
  // The caller's record is upper-cased in place, which is why it is not const. RewriteLegacyPorts
  // passes a copy for this reason.
  CopyText(record->macAddress, Upper(record->macAddress).c_str());
  if (record->isReverse == 1) CopyText(record->ipAddress1, Upper(record->ipAddress1).c_str());
  RegWriteDword(key, "IPAddress", ntohl(record->ipAddress));
  RegWriteText(key, "IPAddress1", record->ipAddress1);
  RegWriteText(key, "IPAddress2", record->ipAddress2);
  if (pnp) RegWriteText(key, "MacAddress", record->macAddress);
  RegWriteDword(key, "DataPort", ntohs(record->dataPort));
  RegWriteDword(key, "CmdPort", ntohs(record->cmdPort));
  RegWriteDword(key, "COMNO", record->comIndex + 1u);
  RegWriteDword(key, "TransmissionMode", record->txMode);
  RegWriteDword(key, "FIFO", record->fifo);
  RegWriteDword(key, "FastFlush", record->fastFlush);
  // PortName carries no colon, unlike the profile key: comIndex 2 gives "COM3".
  RegWriteText(key, "PortName", "COM" + std::to_string(record->comIndex + 1));
  RegWriteDword(key, "SessionRecovery", record->sessionRecovery);
  RegWriteDword(key, "ReturnError", record->returnError);
  RegWriteDword(key, "NetTimeOut", record->netTimeout);
  RegWriteDword(key, "EnableSecure", record->enableSecure);
  RegWriteDword(key, "EnableRedundant", record->addrMode);
  RegWriteDword(key, "IsReverseCOM", record->isReverse);
  RegWriteDword(key, "KeepSecureConn", record->keepSecureConn);
}

void ParseSerialEntry(const std::string& entry, COMINFO* record) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = entry.find(',', start);
    // Splits at every comma: "9600,n,8,1" gives four fields. The resize pads a fifth, empty flow
    // field.
    fields.push_back(Trim(entry.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  fields.resize(5 > fields.size() ? 5 : fields.size());
  uint64_t baud = 0;
  // Leading digits are read until a non-digit. The 100000000 guard stops growth long before
  // uint64_t could overflow.
  for (size_t i = 0; i < fields[0].size() && isdigit(static_cast<unsigned char>(fields[0][i])) && baud < 100000000; ++i)
    baud = baud * 10 + static_cast<uint64_t>(fields[0][i] - '0');
  record->baudIndex = kBaud9600Index;
  // A baud missing from kBaudTable leaves the 9600 index. If the table repeats a baud, the last
  // match wins.
  for (uint32_t i = 0; i < kBaudCount; ++i)
    if (kBaudTable[i] == baud) record->baudIndex = i;
  switch (fields[1].empty() ? '\0' : fields[1][0]) {
    case 'e': record->parity = 2; break;
    case 'm': record->parity = 3; break;
    case 'o': record->parity = 1; break;
    case 's': record->parity = 4; break;
    default: record->parity = 0; break;
  }
  char bits = fields[2].empty() ? '\0' : fields[2][0];
  // '8' gives index 3. A missing or other character also gives 3, which is 8 data bits.
  record->dataBits = bits >= '5' && bits <= '8' ? static_cast<uint32_t>(bits - '5') : 3;
  // "1", empty or anything unrecognised gives index 0.
  record->stopBits = fields[3] == "1.5" ? 1 : fields[3] == "2" ? 2 : 0;
  char flow = fields[4].empty() ? '\0' : fields[4][0];
  record->flowControl = flow == 'p' ? 1 : flow == 'x' ? 2 : 0;
}

void ReadSerialDefaults(COMINFO* record) {
  char buffer[81] = {};
  std::string key = ComKeyName(*record);
  GetProfileStringA("Ports", key.c_str(), "", buffer, sizeof buffer);
  std::string entry = Trim(buffer);
  // A missing or blank entry gets the defaults written back, so it exists on the next read.
  if (entry.empty()) {
    entry = "9600,n,8,1";
    WriteProfileStringA("Ports", key.c_str(), entry.c_str());
  }
  ParseSerialEntry(entry, record);
}

std::string SerialEntryText(const COMINFO& record) {
  // An index outside its table (a hand-made record) is written as the default.
  uint32_t baud = record.baudIndex < kBaudCount ? record.baudIndex : kBaud9600Index;
  std::string entry = std::to_string(kBaudTable[baud]);
  entry += kParitySuffix[record.parity < 5 ? record.parity : 0];
  entry += kDataSuffix[record.dataBits < 4 ? record.dataBits : 3];
  entry += kStopSuffix[record.stopBits < 3 ? record.stopBits : 0];
  entry += kFlowSuffix[record.flowControl < 3 ? record.flowControl : 0];
  return entry;
}

void WriteSerialDefaults(const COMINFO& record) {
  WriteProfileStringA("Ports", ComKeyName(record).c_str(), SerialEntryText(record).c_str());
}

uint32_t LoadPorts(OsClass cls, COMINFO* records, uint32_t capacity) {
  // Any class other than Win9x and WinNT4 takes the Plug and Play path.
  if (cls == kOsWin9x) return LoadWin9xPorts(records, capacity);
  if (cls == kOsWinNT4) return LoadLegacyPorts(records, capacity);
  return LoadPnpPorts(records, capacity);
}

void RewriteLegacyPorts(const COMINFO* records, uint32_t count) {
  if (count > kMaxLegacyKeys) count = kMaxLegacyKeys;
  KeyGuard params;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLegacyParamsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &params.key, nullptr) != ERROR_SUCCESS)
    return;
  // Ports is written before the loop and corrected to `written` after it, because a subkey that
  // cannot be created is skipped.
  RegWriteDword(params.key, "Ports", count);
  uint32_t written = 0;
  // Every name from count + 1 up to Port0512 is deleted, removing keys left by a longer earlier
  // list.
  for (uint32_t i = 0; i < kMaxLegacyKeys; ++i) {
    char name[16];
    snprintf(name, sizeof name, "Port%04u", i + 1);
    if (i < count) {
      KeyGuard port;
      if (RegCreateKeyExA(params.key, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &port.key,
                          nullptr) != ERROR_SUCCESS)
        continue;
      // A copy is passed because WritePortValues upper-cases the record it is given.
      COMINFO record = records[i];
      WritePortValues(port.key, &record, false);
      WriteSerialDefaults(record);
      ++written;
    } else {
      RegDeleteTreeA(params.key, name);
    }
  }
  RegWriteDword(params.key, "Ports", written);
}

void ReadReverseListeners(OsClass cls, uint32_t* dataPort, uint32_t* cmdPort) {
  // Outside the Plug and Play path both outputs are left as the caller set them.
  if (!IsPnpClass(cls)) return;
  KeyGuard params;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverParamsKey, 0, KEY_READ, &params.key) != ERROR_SUCCESS)
    return;
  // An open key with a missing value gives the built-in default, not the caller's value.
  if (!RegReadDword(params.key, "ReversePipelinkData", dataPort)) *dataPort = kDefaultReverseData;
  if (!RegReadDword(params.key, "ReversePipelinkCommand", cmdPort)) *cmdPort = kDefaultReverseCmd;
}

bool WriteReverseListeners(OsClass cls, uint32_t dataPort, uint32_t cmdPort) {
  if (!IsPnpClass(cls)) return false;
  KeyGuard params;
  // The key is opened, never created, so false means it is absent or cannot be opened for writing.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverParamsKey, 0, KEY_ALL_ACCESS, &params.key) !=
      ERROR_SUCCESS)
    return false;
  RegWriteDword(params.key, "ReversePipelinkData", dataPort);
  RegWriteDword(params.key, "ReversePipelinkCommand", cmdPort);
  return true;
}
