// The administrative record of the legacy driver aercom: what a program sends to the driver's
// administrative device (opened as \\.\Aercomadm) with IOCTL_AERCOM_ADD_PORT (0x1B2190) or
// IOCTL_AERCOM_REMOVE_PORT (0x1B2194), as DeviceIoControl input of exactly 36 bytes and no
// output. Both sides encode and decode it field by field, little-endian:
//
//   offset width field
//        0     4 device IPv4 address as a number (first dotted octet in the highest byte)
//        4     4 data port (host number)
//        8     4 command port (host number)
//       12     4 COM number, 1..256; 0 is taken as 256
//       16     4 TransmissionMode
//       20     4 FIFO
//       24     4 FastFlush
//       28     4 NetTimeOut in milliseconds
//       32     1 SessionRecovery
//       33     1 ReturnError
//       34     2 0
//
// A remove request carries the whole record; only its COM number decides which port goes.
// Results (GetLastError of a failed DeviceIoControl): another input length fails with
// ERROR_INSUFFICIENT_BUFFER, another control code, a COM number above 256, a COM number already
// taken (add) or a port that is missing or open (remove) with ERROR_INVALID_PARAMETER, a device
// that cannot be created with ERROR_GEN_FAILURE.
#pragma once

#include <cstdint>

#include "drivers/engine/aerioctl.h"

#define AERCOM_ADMIN_NAME "\\\\.\\Aercomadm"
#define AERCOM_ADMIN_RECORD_SIZE 36u
#define AERCOM_MAX_COMNO 256u

struct AercomAdminRecord {
  uint32_t address;
  uint32_t dataPort;
  uint32_t cmdPort;
  uint32_t comNo;
  uint32_t transmissionMode;
  uint32_t fifo;
  uint32_t fastFlush;
  uint32_t netTimeOut;
  uint8_t sessionRecovery;
  uint8_t returnError;
};

inline void AercomPutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t AercomGetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

inline void AercomEncodeAdminRecord(const AercomAdminRecord& r, uint8_t out[AERCOM_ADMIN_RECORD_SIZE]) {
  AercomPutU32(out + 0, r.address);
  AercomPutU32(out + 4, r.dataPort);
  AercomPutU32(out + 8, r.cmdPort);
  AercomPutU32(out + 12, r.comNo);
  AercomPutU32(out + 16, r.transmissionMode);
  AercomPutU32(out + 20, r.fifo);
  AercomPutU32(out + 24, r.fastFlush);
  AercomPutU32(out + 28, r.netTimeOut);
  out[32] = r.sessionRecovery;
  out[33] = r.returnError;
  out[34] = 0;
  out[35] = 0;
}

inline AercomAdminRecord AercomDecodeAdminRecord(const uint8_t in[AERCOM_ADMIN_RECORD_SIZE]) {
  AercomAdminRecord r;
  r.address = AercomGetU32(in + 0);
  r.dataPort = AercomGetU32(in + 4);
  r.cmdPort = AercomGetU32(in + 8);
  r.comNo = AercomGetU32(in + 12);
  r.transmissionMode = AercomGetU32(in + 16);
  r.fifo = AercomGetU32(in + 20);
  r.fastFlush = AercomGetU32(in + 24);
  r.netTimeOut = AercomGetU32(in + 28);
  r.sessionRecovery = in[32];
  r.returnError = in[33];
  return r;
}
