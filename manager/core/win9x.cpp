// The Win9x path: a port key under the maker's software key, a device instance under Enum\Root
// and a class key per port, and the port's name in SERIALCOMM. Every REG_SZ of this path is
// written with its terminating NUL.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "manager/core/regstore.h"

namespace {

// The names Port0001 to Port0512 are tried when a port is added.
constexpr uint32_t kMaxWin9xPortKeys = 512;
// Instance numbers Ports\0000 to Ports\1023 are tried under Enum\Root and under Class.
constexpr uint32_t kMaxWin9xInstances = 1024;

struct KeyGuard {
  HKEY key = nullptr;
  ~KeyGuard() {
    if (key != nullptr) RegCloseKey(key);
  }
};

// Any failure to open counts as absent, not only a missing key.
bool KeyExists(HKEY parent, const std::string& name) {
  HKEY key;
  if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

void Text(HKEY key, const char* name, const std::string& text) { RegWriteText(key, name, text, true); }

void Binary(HKEY key, const char* name, const BYTE* data, DWORD size) {
  RegSetValueExA(key, name, 0, REG_BINARY, data, size);
}

// No colon here, unlike the [Ports] profile key.
std::string ComName(const COMINFO& record) { return "COM" + std::to_string(record.comIndex + 1); }

// The first of Ports\0000 .. Ports\1023 that does not exist below `parent`; -1 when all do.
int FirstFreePortsNumber(const char* parent) {
  // Enum\Root and Class are searched separately, so a port's instance number and class number can
  // differ.
  for (uint32_t n = 0; n < kMaxWin9xInstances; ++n) {
    char number[8];
    snprintf(number, sizeof number, "%04u", n);
    if (!KeyExists(HKEY_LOCAL_MACHINE, std::string(parent) + "\\Ports\\" + number)) return static_cast<int>(n);
  }
  return -1;
}

void WriteSerialComm(const COMINFO& record) {
  KeyGuard map;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &map.key, nullptr) != ERROR_SUCCESS)
    return;
  // Both the value name and its data are the COM name, such as "COM3".
  Text(map.key, ComName(record).c_str(), ComName(record));
}

void DeleteSerialComm(const COMINFO& record) {
  KeyGuard map;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_ALL_ACCESS, &map.key) != ERROR_SUCCESS)
    return;
  // The name comes from the record's comIndex. A renumbered port therefore needs the old record to
  // delete its old name.
  RegDeleteValueA(map.key, ComName(record).c_str());
}

void CreateInstanceKeys(HKEY port, const COMINFO& record, int instance, int classKey) {
  char instanceName[16], className[16];
  // Instance 7 gives "Ports\0007". The same form names the class key.
  snprintf(instanceName, sizeof instanceName, "Ports\\%04d", instance);
  snprintf(className, sizeof className, "Ports\\%04d", classKey);
  // PortDriver links the port key to its device instance. WritePortKeyValues and RemoveWin9xPort
  // follow this link later.
  Text(port, "PortDriver", instanceName);

  KeyGuard device;
  std::string devicePath = std::string(kWin9xEnumKey) + "\\" + instanceName;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, devicePath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &device.key, nullptr) == ERROR_SUCCESS) {
    static const BYTE kConfigFlags[4] = {0, 0, 0, 0};
    static const BYTE kCapabilities[4] = {0x14, 0, 0, 0};
    std::string com = ComName(record);
    Text(device.key, "Class", "ports");
    // Driver links the device instance to its class key. RemoveWin9xPort reads it to find the
    // class key to delete.
    Text(device.key, "Driver", className);
    Text(device.key, "Mfg", "Tavo");
    Text(device.key, "HardwareID", "VTAERCOM");
    Text(device.key, "ClassGUID", "{4d36e978-e325-11ce-bfc1-08002be10318}");
    Binary(device.key, "ConfigFlags", kConfigFlags, sizeof kConfigFlags);
    Binary(device.key, "Capabilities", kCapabilities, sizeof kCapabilities);
    Text(device.key, "DeviceDesc", "Aerlo Communication Port (" + com + ")");
    Text(device.key, "PortName", com);
    Text(device.key, "FriendlyName", "Aerlo Commnuication Port (" + com + ")");
  }

  KeyGuard cls;
  std::string classPath = std::string(kWin9xClassKey) + "\\" + className;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, classPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &cls.key, nullptr) == ERROR_SUCCESS) {
    static const BYTE kDcb[26] = {0x1c, 0x00, 0x00, 0x00, 0x80, 0x25, 0x00, 0x00, 0x11,
                                  0x33, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x0a, 0x00,
                                  0x08, 0x00, 0x00, 0x11, 0x13, 0x00, 0x00, 0x00};
    static const BYTE kSubClass[1] = {0x01};
    Text(cls.key, "Enumerator", "serenum.vxd");
    Text(cls.key, "ConfigDialog", "serialui.dll");
    Binary(cls.key, "DCB", kDcb, sizeof kDcb);
    Text(cls.key, "DevLoader", "*vcomm");
    Text(cls.key, "DriverDesc", "Aercom");
    Text(cls.key, "InfPath", "VTAERCOM.INF");
    Text(cls.key, "InfSection", "AERcom");
    Text(cls.key, "PortDriver", "aercom.vxd");
    Binary(cls.key, "PortSubClass", kSubClass, sizeof kSubClass);
    Text(cls.key, "MatchingDeviceId", "VTAERCOM");
    Text(cls.key, "ProviderName", "Tavo Wireless Co., Ltd.");
  }
}

// Step 3 of an add, also used to rewrite a kept port: the values, the names of its device
// instance, and its serial defaults.
void WritePortKeyValues(HKEY port, const COMINFO& record) {
  // Values are stored in host order. The command port is stored as "CommandPort", the name
  // LoadWin9xPort and FindPortKey read.
  RegWriteDword(port, "IPAddress", ntohl(record.ipAddress));
  Text(port, "IPAddress2", record.ipAddress2);
  RegWriteDword(port, "EnableRedundant", record.addrMode);
  RegWriteDword(port, "DataPort", ntohs(record.dataPort));
  RegWriteDword(port, "CommandPort", ntohs(record.cmdPort));
  RegWriteDword(port, "COMNO", record.comIndex + 1u);
  RegWriteDword(port, "TransmissionMode", record.txMode);
  RegWriteDword(port, "FIFO", record.fifo);
  RegWriteDword(port, "FastFlush", record.fastFlush);
  RegWriteDword(port, "SessionRecovery", record.sessionRecovery);
  RegWriteDword(port, "ReturnError", record.returnError);
  RegWriteDword(port, "NetTimeOut", record.netTimeout);
  std::string driver;
  // Only a port key that names a device instance gets its device names updated to the current COM
  // number. A port added when no instance number was free has no PortDriver and skips this.
  if (RegReadText(port, "PortDriver", 63, &driver) && !driver.empty()) {
    KeyGuard device;
    std::string devicePath = std::string(kWin9xEnumKey) + "\\" + driver;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, devicePath.c_str(), 0, KEY_ALL_ACCESS, &device.key) ==
        ERROR_SUCCESS) {
      std::string com = ComName(record);
      Text(device.key, "DeviceDesc", "Aerlo Communication Port (" + com + ")");
      Text(device.key, "PortName", com);
      Text(device.key, "FriendlyName", "Aerlo Commnuication Port (" + com + ")");
    }
  }
  // The serial settings are written under the record's current COM number.
  WriteSerialDefaults(record);
}

// The name of the port key that holds this port (address, ports and address 2); "" for none.
std::string FindPortKey(HKEY params, const COMINFO& record) {
  // Subkeys are enumerated until RegEnumKeyExA fails, which ends the search with "".
  for (DWORD index = 0;; ++index) {
    char name[AER_MAX_KEY_NAME + 1];
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(params, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return "";
    KeyGuard port;
    if (RegOpenKeyExA(params, name, 0, KEY_READ, &port.key) != ERROR_SUCCESS) continue;
    uint32_t data, cmd, address;
    std::string address2;
    // The registry values are in host order, so the record's values are converted before
    // comparing. A key missing any of the four values never matches.
    if (RegReadDword(port.key, "DataPort", &data) && RegReadDword(port.key, "CommandPort", &cmd) &&
        RegReadDword(port.key, "IPAddress", &address) &&
        RegReadText(port.key, "IPAddress2", 63, &address2) && data == ntohs(record.dataPort) &&
        cmd == ntohs(record.cmdPort) && address == ntohl(record.ipAddress) &&
        address2 == record.ipAddress2)
      return name;
  }
}

// A port's identity ignores its COM number and settings. A port whose COM number changed is
// therefore kept and updated, not removed and added again.
bool SamePort(const COMINFO& a, const COMINFO& b) {
  return a.ipAddress == b.ipAddress && a.dataPort == b.dataPort && a.cmdPort == b.cmdPort &&
         strcmp(a.ipAddress2, b.ipAddress2) == 0;
}

}  // namespace

bool AddWin9xPort(const COMINFO& record) {
  KeyGuard params;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kWin9xParamsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &params.key, nullptr) != ERROR_SUCCESS)
    return false;
  std::string name;
  // The first unused name from Port0001 is taken, so names freed by removals are reused.
  for (uint32_t n = 1; n <= kMaxWin9xPortKeys && name.empty(); ++n) {
    char candidate[16];
    snprintf(candidate, sizeof candidate, "Port%04u", n);
    if (!KeyExists(params.key, candidate)) name = candidate;
  }
  if (name.empty()) return false;
  KeyGuard port;
  if (RegCreateKeyExA(params.key, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &port.key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  int instance = FirstFreePortsNumber(kWin9xEnumKey);
  int classKey = FirstFreePortsNumber(kWin9xClassKey);
  // When either number space is full, the port key is still written but has no device instance.
  if (instance >= 0 && classKey >= 0) CreateInstanceKeys(port.key, record, instance, classKey);
  // This runs after CreateInstanceKeys, so PortDriver already exists and the device names get
  // written.
  WritePortKeyValues(port.key, record);
  WriteSerialComm(record);
  return true;
}

void RemoveWin9xPort(const COMINFO& record) {
  KeyGuard params;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWin9xParamsKey, 0, KEY_ALL_ACCESS, &params.key) != ERROR_SUCCESS)
    return;
  std::string name = FindPortKey(params.key, record);
  if (name.empty()) return;
  std::string instance;
  {
    // The scope closes the port key before its tree is deleted below.
    KeyGuard port;
    if (RegOpenKeyExA(params.key, name.c_str(), 0, KEY_READ, &port.key) == ERROR_SUCCESS)
      RegReadText(port.key, "PortDriver", 63, &instance);
  }
  if (!instance.empty()) {
    std::string devicePath = std::string(kWin9xEnumKey) + "\\" + instance;
    std::string driver;
    {
      KeyGuard device;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, devicePath.c_str(), 0, KEY_READ, &device.key) == ERROR_SUCCESS)
        RegReadText(device.key, "Driver", 63, &driver);
    }
    // The class key goes first, because its name is read from the device key that is deleted next.
    if (!driver.empty())
      RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(kWin9xClassKey) + "\\" + driver).c_str());
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, devicePath.c_str());
  }
  RegDeleteTreeA(params.key, name.c_str());
  DeleteSerialComm(record);
}

void RewriteWin9xPorts(const COMINFO* current, uint32_t currentCount, const COMINFO* snapshot,
                       uint32_t snapshotCount) {
  KeyGuard params;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kWin9xParamsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &params.key, nullptr) != ERROR_SUCCESS)
    return;
  // Finds the first record in `list` with the same address, ports and address 2, or null.
  auto counterpart = [](const COMINFO& record, const COMINFO* list, uint32_t count) -> const COMINFO* {
    for (uint32_t i = 0; i < count; ++i)
      if (SamePort(record, list[i])) return &list[i];
    return nullptr;
  };
  // Ports that are no longer present are removed before any are added. This frees names and
  // instance numbers the additions can reuse.
  for (uint32_t i = 0; i < snapshotCount; ++i)
    if (counterpart(snapshot[i], current, currentCount) == nullptr) RemoveWin9xPort(snapshot[i]);
  for (uint32_t i = 0; i < currentCount; ++i)
    if (counterpart(current[i], snapshot, snapshotCount) == nullptr) AddWin9xPort(current[i]);
  // Kept ports are updated last, after the adds, so FindPortKey sees the final set of keys.
  for (uint32_t i = 0; i < currentCount; ++i) {
    const COMINFO* old = counterpart(current[i], snapshot, snapshotCount);
    if (old == nullptr) continue;
    // The old COM name is deleted before the new one is written, so a renumbered port leaves no
    // stale SERIALCOMM value. An unchanged number is simply written again.
    DeleteSerialComm(*old);
    WriteSerialComm(current[i]);
    std::string name = FindPortKey(params.key, current[i]);
    if (name.empty()) continue;
    KeyGuard port;
    if (RegOpenKeyExA(params.key, name.c_str(), 0, KEY_ALL_ACCESS, &port.key) == ERROR_SUCCESS)
      WritePortKeyValues(port.key, current[i]);
  }
  // Ports is set to currentCount whether or not every add succeeded. LoadWin9xPorts uses this
  // value as its cap.
  RegWriteDword(params.key, "Ports", currentCount);
}
