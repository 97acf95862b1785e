// Moving port records between memory and the registry: the per-port value set, the three storage
// paths (Plug and Play, legacy driver, Win9x), the serial defaults of the [Ports] profile section
// and the Reverse Pipelink listen ports. None of these report to the user; registry failures make
// a record be skipped on load and are ignored value by value on write.
#pragma once

#include <cstdint>
#include <string>

#include "manager/core/cominfo.h"
#include "platform/registry/registry.h"

// Registry places, below HKLM.
inline constexpr const char* kPnpPortsKey = "System\\CurrentControlSet\\Enum\\Root\\PORTS";
inline constexpr const char* kLegacyParamsKey = "SYSTEM\\CurrentControlSet\\Services\\aercom\\Parameters";
inline constexpr const char* kWin9xParamsKey = "SoftWare\\TAVO\\Aercom\\Parameters";
inline constexpr const char* kWin9xEnumKey = "Enum\\Root";
inline constexpr const char* kWin9xClassKey = "System\\CurrentControlSet\\Services\\Class";
inline constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
inline constexpr const char* kComArbiterKey = "SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";
inline constexpr const char* kDriverParamsKey = "SYSTEM\\CurrentControlSet\\Services\\aerdrv\\Parameters";
inline constexpr const char* kHardwareIdPrefix = "AERDRVPort";

inline constexpr uint32_t kDefaultReverseData = 63950;
inline constexpr uint32_t kDefaultReverseCmd = 63966;

// Fills records[0..capacity) (zeroed by the caller) from the storage path of `cls`; the number
// of records filled, 0 when the root key cannot be opened.
uint32_t LoadPorts(OsClass cls, COMINFO* records, uint32_t capacity);

// The per-port value set on an open key; `pnp` adds MacAddress. Read fails when IPAddress,
// DataPort, CmdPort or COMNO is missing.
bool ReadPortValues(HKEY key, COMINFO* record, bool pnp);
void WritePortValues(HKEY key, COMINFO* record, bool pnp);

// The [Ports] profile entry "COM<n>:" of the record's COM number. Reading a missing entry
// writes the defaults "9600,n,8,1" for it.
void ReadSerialDefaults(COMINFO* record);
void WriteSerialDefaults(const COMINFO& record);
// The entry text of a record's serial settings ("9600,n,8,1 " for the defaults).
std::string SerialEntryText(const COMINFO& record);
// Parses an entry into the record's baudIndex, parity, dataBits, stopBits and flowControl.
void ParseSerialEntry(const std::string& entry, COMINFO* record);

// Rewrites Services\aercom\Parameters with the records, Port0001 ... (at most 512).
void RewriteLegacyPorts(const COMINFO* records, uint32_t count);

// Win9x path: brings the keys of the snapshot to the current records.
void RewriteWin9xPorts(const COMINFO* current, uint32_t currentCount, const COMINFO* snapshot,
                       uint32_t snapshotCount);
bool AddWin9xPort(const COMINFO& record);
void RemoveWin9xPort(const COMINFO& record);

// The Reverse Pipelink listen ports of Services\aerdrv\Parameters (Plug and Play path only; the
// key is never created). Reading keeps the values when the key cannot be opened.
void ReadReverseListeners(OsClass cls, uint32_t* dataPort, uint32_t* cmdPort);
bool WriteReverseListeners(OsClass cls, uint32_t dataPort, uint32_t cmdPort);

// Small registry helpers shared by the manager's units.
bool RegReadDword(HKEY key, const char* name, uint32_t* value);
// A REG_SZ (or other) value as text: cut at its first NUL and at maxChars characters.
bool RegReadText(HKEY key, const char* name, size_t maxChars, std::string* text);
void RegWriteDword(HKEY key, const char* name, uint32_t value);
// Written with the length of the text, without a terminating NUL (withNul adds it).
void RegWriteText(HKEY key, const char* name, const std::string& text, bool withNul = false);
// The first string of a REG_MULTI_SZ value, cut to maxChars.
bool RegReadFirstString(HKEY key, const char* name, size_t maxChars, std::string* text);

// Dotted text of an address in network byte order ("" for 0 when emptyForZero).
std::string DottedAddress(uint32_t address, bool emptyForZero);
// inet_addr: the address in network byte order, all ones for text that is not an address.
uint32_t InetAddr(const std::string& text);
