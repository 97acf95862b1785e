// The port configuration record, the baud table and the classification of the running Windows
// that selects where the records are stored.
#pragma once

#include <cstddef>
#include <cstdint>

// Which Windows the system root emulates, from the version query. The storage path and the port
// limit follow from it.
enum OsClass : uint32_t {
  kOsWin9x = 2,     // Windows 95/98/ME: the maker's software key, Enum\Root\Ports, class keys
  kOsWinNT4 = 3,    // NT 4 and every version not listed: the legacy driver's key
  kOsWin2000 = 4,   // NT 5.0 and the classes below: the Plug and Play path
  kOsWin2003 = 5,   // NT 5.2
  kOsWinXP = 6,     // NT 5.1
  kOsWinVista = 7,  // NT 6.x
};

inline bool IsPnpClass(OsClass cls) { return cls >= kOsWin2000; }

// The number of COM numbers offered on a class and the capacity of the load buffer.
inline uint32_t PortLimit(OsClass cls) {
  if (cls == kOsWin9x) return 128;
  if (cls == kOsWinNT4) return 256;
  return 4096;
}

// Classifies the running Windows from the version query; kOsWinNT4 when the query fails.
OsClass QueryOsClass();

inline constexpr uint32_t kMaxComNumbers = 4096;
inline constexpr uint32_t kBaudCount = 20;
inline constexpr uint32_t kBaudTable[kBaudCount] = {50,    75,    110,   134,    150,    300,   600,
                                                    1200,  1800,  2400,  4800,   7200,   9600,  19200,
                                                    38400, 57600, 115200, 230400, 460800, 921600};
inline constexpr uint32_t kBaud9600Index = 12;
inline constexpr uint32_t kDataBitsTable[4] = {5, 6, 7, 8};

// One COM port. Texts are NUL-terminated within their arrays; addresses and the two TCP ports are
// in network byte order, everything else in host order.
struct COMINFO {
  uint32_t ipAddress;    // address 1 as a number; 0 = none (host name, or a WAN-only port)
  uint16_t dataPort;     // data port; for a Reverse Pipelink port the 0-based serial port index
  uint16_t cmdPort;      // command port; 0 for a Reverse Pipelink port
  char ipAddress1[64];   // address 1 text; the device MAC (12 hex digits) for Reverse Pipelink
  char ipAddress2[64];   // address 2 text; empty = none
  char macAddress[16];   // 12 hex digits for the Auto IP report; empty = report off
  uint16_t comIndex;     // COM number - 1
  uint8_t fifo;          // 0 enabled, 1 disabled
  uint8_t txMode;        // 0 Hi-Performance, 1 Classical
  uint32_t addrMode;     // EnableRedundant: 1 LAN, 2 WAN, 3 both, 0 not set (listed as 1)
  uint32_t isReverse;    // 1 = the device connects in
  uint32_t baudIndex;    // into kBaudTable
  uint32_t parity;       // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint32_t dataBits;     // 0..3 for 5..8
  uint32_t stopBits;     // 0 = 1, 1 = 1.5, 2 = 2
  uint32_t flowControl;  // 0 none, 1 RTS/CTS, 2 XON/XOFF
  uint8_t fastFlush;
  uint8_t sessionRecovery;
  uint8_t returnError;
  uint32_t netTimeout;  // milliseconds
  uint8_t enableSecure;
  uint8_t keepSecureConn;
  uint8_t removed, unchanged, modified, added;  // edit state of the port list; never stored
  char hardwareId[23];                           // Plug and Play path: AERDRVPort005 ...
};

// The settings a new record gets: 9600,n,8,1, fast flush, reconnection, 20 s timeout.
void SetNewPortDefaults(COMINFO* record);

// Copies a text into a fixed field, cut to the field and NUL-terminated.
template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  size_t i = 0;
  for (; text != nullptr && text[i] != '\0' && i + 1 < N; ++i) field[i] = text[i];
  for (; i < N; ++i) field[i] = '\0';
}
