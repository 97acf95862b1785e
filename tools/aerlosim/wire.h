// Device side of the command channel: request layouts taken apart and answer/report layouts put
// together, field by field and little-endian. Kept apart from the host's codec on purpose, so
// that a misreading on either side shows up as a disagreement in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace aerlosim {

enum : uint8_t {
  kReqSetLine = 0x10,         // baud index, line format
  kReqFlowControl = 0x11,     // output flow, input flow, XON/XOFF out, XON/XOFF in
  kReqModemControl = 0x12,    // DTR, RTS
  kReqLineStatus = 0x13,      // -> code, 3, DSR, CTS, DCD
  kReqFlush = 0x14,           // 0 input side, 1 output side, 2 both
  kReqSetBaud = 0x17,         // u32 rate
  kReqXonXoff = 0x18,         // XON char, XOFF char
  kReqBreakOn = 0x21,
  kReqBreakOff = 0x22,
  kRptStatus = 0x26,          // device -> host: line, modem, hold
  kRptAlive = 0x27,           // device -> host: any, value
  kReqAliveAnswer = 0x28,     // value of the alive check, never answered
  kReqPortInit = 0x2C,        // 8 settings bytes + host name -> code, 3, DSR, CTS, DCD
  kReqOutQueue = 0x2F,        // u32 wait ms -> later code, 2, u16 count
  kReqTxFifo = 0x30,          // FIFO depth
  kReqDsrSensitivity = 0x32,  // extended requests from here on
  kReqPretendXon = 0x33,
  kReqPretendXoff = 0x34,
  kReqCleanStart = 0x35,      // direction, u32 wait ms -> later code, 4, u16 output, u16 input
  kReqCleanStop = 0x36,
};

// Every request is code, parameter length n, n parameter bytes.
constexpr size_t kRequestHeader = 2;

// One request as it came off the wire. `valid` is false for an unknown code or a length that the
// code does not allow; `problem` then says which.
struct Request {
  uint8_t code = 0;
  uint8_t length = 0;
  bool valid = false;
  const char* problem = nullptr;
  uint8_t baud_index = 0, format = 0;
  uint32_t rate = 0;                      // 0x17
  uint8_t dtr = 0, rts = 0;
  uint8_t out_flow = 0, in_flow = 0;      // 0x11 bytes; 0x2C maps its CTS/RTS flags onto them
  uint8_t xon_out = 0, xon_in = 0;
  uint8_t xon_char = 0, xoff_char = 0;    // 0x18
  uint8_t mode = 0;                       // 0x14
  uint8_t direction = 0;                  // 0x35
  uint32_t wait_ms = 0;                   // 0x2F, 0x35
  uint8_t value = 0;                      // 0x28 alive value, 0x30 FIFO depth, 0x32 sensitivity
  std::string host;                       // 0x2C host name bytes
};

// Splits the first complete request off a stream; returns the bytes it used, 0 when the buffer
// holds only part of one. Extended codes are unknown unless the device announces them.
size_t TakeRequest(const uint8_t* buf, size_t size, bool extended, Request* req);

// The log line body for a request: "0x2C baud_index=6 format=0x03 ...".
std::string DescribeRequest(const Request& req);

// Rate of a baud index; 0 for 0xFF and for indexes outside the table.
uint32_t BaudOfIndex(uint8_t index);

// Answers and reports, appended to a send buffer.
void PutOk(std::string& out, uint8_t code);
void PutRefused(std::string& out, uint8_t code);   // code, 0xFF, 0xFF: anything but "OK"
void PutModemAnswer(std::string& out, uint8_t code, bool dsr, bool cts, bool dcd, bool refused);
void PutOutQueueAnswer(std::string& out, uint16_t count);
void PutCleanAnswer(std::string& out, uint16_t output_count, uint16_t input_count);
void PutStatusReport(std::string& out, uint8_t line, uint8_t modem, uint8_t hold);
void PutAliveCheck(std::string& out, uint8_t value);

}  // namespace aerlosim
