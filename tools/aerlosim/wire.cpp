/*
 * Takes command-channel requests apart and builds the device's answers and reports as raw bytes.
 * TakeRequest frames one request by its length byte, checks that length against LengthRule, and
 * only for a valid request calls DecodeParameters to fill the Request fields. DescribeRequest
 * turns the result into a log line. The Put functions append fixed layouts to a send buffer, with
 * multi-byte values little-endian.
 */
#include "tools/aerlosim/wire.h"

#include <cstdio>

namespace aerlosim {

namespace {

// Baud rate for each index 0 to 18; BaudOfIndex gives 0 for any index past the last entry.
constexpr uint32_t kBaudTable[] = {300,    600,    1200,   2400,  4800, 7200, 9600,
                                   19200,  38400,  57600,  115200, 230400, 460800, 921600,
                                   150,    134,    110,    75,    50};

// Little-endian: the bytes 00 C2 01 00 give 0x0001C200, which is 115200.
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutU16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}

// Codes 0x32 to 0x36 are extended and are rejected as unknown unless the caller passes extended.
bool IsExtendedCode(uint8_t code) { return code >= kReqDsrSensitivity && code <= kReqCleanStop; }

// Fixed parameter length of each known code; -1 for the port initialisation (8 or more).
int LengthRule(uint8_t code) {
  // -2 marks a code with no rule, which TakeRequest reports as "unknown".
  switch (code) {
    case kReqSetLine: return 2;
    case kReqFlowControl: return 4;
    case kReqModemControl: return 2;
    case kReqLineStatus: return 0;
    case kReqFlush: return 1;
    case kReqSetBaud: return 4;
    case kReqXonXoff: return 2;
    case kReqBreakOn: return 0;
    case kReqBreakOff: return 0;
    case kReqAliveAnswer: return 1;
    case kReqPortInit: return -1;
    case kReqOutQueue: return 4;
    case kReqTxFifo: return 1;
    case kReqDsrSensitivity: return 1;
    case kReqPretendXon: return 0;
    case kReqPretendXoff: return 0;
    case kReqCleanStart: return 5;
    case kReqCleanStop: return 0;
    default: return -2;
  }
}

// Precondition: TakeRequest has already matched the length to LengthRule, so every byte read here
// exists.
void DecodeParameters(const uint8_t* p, Request* req) {
  switch (req->code) {
    case kReqSetLine:
      req->baud_index = p[0];
      req->format = p[1];
      break;
    case kReqFlowControl:
      req->out_flow = p[0];
      req->in_flow = p[1];
      req->xon_out = p[2];
      req->xon_in = p[3];
      break;
    case kReqModemControl:
      req->dtr = p[0];
      req->rts = p[1];
      break;
    case kReqFlush: req->mode = p[0]; break;
    case kReqSetBaud: req->rate = GetU32(p); break;
    case kReqXonXoff:
      req->xon_char = p[0];
      req->xoff_char = p[1];
      break;
    case kReqAliveAnswer:
    case kReqTxFifo:
    case kReqDsrSensitivity: req->value = p[0]; break;
    case kReqPortInit:
      req->baud_index = p[0];
      req->format = p[1];
      req->dtr = p[2];
      req->rts = p[3];
      // Any non-zero flag counts as on and becomes 0x01, so the flow fields of a port init only
      // ever hold 0 or 1.
      req->out_flow = p[4] ? 0x01 : 0x00;   // CTS flow
      req->in_flow = p[5] ? 0x01 : 0x00;    // RTS flow
      req->xon_out = p[6];
      req->xon_in = p[7];
      // The host name is whatever follows the 8 settings bytes, zero bytes included. A length of
      // 12 gives 4 host bytes, and a length of 8 gives an empty name.
      req->host.assign(reinterpret_cast<const char*>(p + 8), req->length - 8);
      break;
    case kReqOutQueue: req->wait_ms = GetU32(p); break;
    case kReqCleanStart:
      req->direction = p[0];
      req->wait_ms = GetU32(p + 1);
      break;
    default: break;
  }
}

// Escapes space, control bytes, backslash and bytes above 0x7E as \xHH, so "a b" becomes "a\x20b".
// Escaping the backslash keeps a literal "\x" in a host name from looking like an escape.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7F && c != '\\') {
      out.push_back(char(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

// total is 2 plus the length byte, so at most 257. An invalid request still consumes all total
// bytes, which keeps the stream framed on the next request. For example, 12 02 01 00 returns 4
// with a valid request and dtr=1, rts=0. A 0x32 with extended false returns its size and
// "unknown".
size_t TakeRequest(const uint8_t* buf, size_t size, bool extended, Request* req) {
  if (size < kRequestHeader) return 0;
  size_t total = kRequestHeader + buf[1];
  if (size < total) return 0;
  *req = Request{};
  req->code = buf[0];
  req->length = buf[1];
  int rule = LengthRule(req->code);
  if (rule == -2 || (IsExtendedCode(req->code) && !extended)) {
    req->problem = "unknown";
  } else if ((rule >= 0 && req->length != rule) || (rule == -1 && req->length < 8)) {
    req->problem = "bad-length";
  } else {
    req->valid = true;
    DecodeParameters(buf + kRequestHeader, req);
  }
  return total;
}

// An invalid request ends after its problem, for example "0x99 len=0 unknown".
std::string DescribeRequest(const Request& r) {
  char text[256];
  int n = std::snprintf(text, sizeof text, "0x%02X len=%u", r.code, r.length);
  std::string out(text, size_t(n));
  // Each call formats one piece into the shared text buffer and appends it to out.
  auto add = [&out, &text](const char* fmt, auto... args) {
    int len = std::snprintf(text, sizeof text, fmt, args...);
    out.append(text, size_t(len));
  };
  if (!r.valid) {
    add(" %s", r.problem);
    return out;
  }
  switch (r.code) {
    case kReqSetLine: add(" baud_index=%u format=0x%02X", r.baud_index, r.format); break;
    case kReqFlowControl:
      add(" out_flow=0x%02X in_flow=0x%02X xon_out=%u xon_in=%u", r.out_flow, r.in_flow, r.xon_out,
          r.xon_in);
      break;
    case kReqModemControl: add(" dtr=%u rts=%u", r.dtr, r.rts); break;
    case kReqFlush: add(" mode=%u", r.mode); break;
    case kReqSetBaud: add(" rate=%u", r.rate); break;
    case kReqXonXoff: add(" xon=0x%02X xoff=0x%02X", r.xon_char, r.xoff_char); break;
    case kReqAliveAnswer: add(" value=%u", r.value); break;
    case kReqPortInit:
      add(" baud_index=%u format=0x%02X dtr=%u rts=%u cts_flow=%u rts_flow=%u xon_out=%u xon_in=%u",
          r.baud_index, r.format, r.dtr, r.rts, r.out_flow & 1, r.in_flow & 1, r.xon_out, r.xon_in);
      out += " host=" + Printable(r.host);
      break;
    case kReqOutQueue: add(" wait_ms=%u", r.wait_ms); break;
    case kReqTxFifo: add(" fifo=%u", r.value); break;
    case kReqDsrSensitivity: add(" dsr_sensitivity=%u", r.value); break;
    case kReqCleanStart: add(" direction=%u wait_ms=%u", r.direction, r.wait_ms); break;
    default: break;
  }
  return out;
}

uint32_t BaudOfIndex(uint8_t index) {
  // Index 6 gives 9600, and 0xFF or 19 gives 0.
  return index < sizeof kBaudTable / sizeof kBaudTable[0] ? kBaudTable[index] : 0;
}

// Three bytes: the code, then 'O' and 'K'.
void PutOk(std::string& out, uint8_t code) {
  out.push_back(char(code));
  out += "OK";
}

// Same three-byte size as PutOk, with 0xFF 0xFF where "OK" would be.
void PutRefused(std::string& out, uint8_t code) {
  out.push_back(char(code));
  out.push_back(char(0xFF));
  out.push_back(char(0xFF));
}

// The code, a length of 3, then DSR, CTS and DCD as 1 or 0. All three become 0xFF when refused,
// whatever the line states.
void PutModemAnswer(std::string& out, uint8_t code, bool dsr, bool cts, bool dcd, bool refused) {
  out.push_back(char(code));
  out.push_back(char(3));
  out.push_back(char(refused ? 0xFF : dsr ? 1 : 0));
  out.push_back(char(refused ? 0xFF : cts ? 1 : 0));
  out.push_back(char(refused ? 0xFF : dcd ? 1 : 0));
}

// A count of 300 is sent as 2F 02 2C 01.
void PutOutQueueAnswer(std::string& out, uint16_t count) {
  out.push_back(char(kReqOutQueue));
  out.push_back(char(2));
  PutU16(out, count);
}

void PutCleanAnswer(std::string& out, uint16_t output_count, uint16_t input_count) {
  out.push_back(char(kReqCleanStart));
  out.push_back(char(4));
  PutU16(out, output_count);
  PutU16(out, input_count);
}

// Four fixed bytes with no length byte, unlike the answers.
void PutStatusReport(std::string& out, uint8_t line, uint8_t modem, uint8_t hold) {
  out.push_back(char(kRptStatus));
  out.push_back(char(line));
  out.push_back(char(modem));
  out.push_back(char(hold));
}

// The code, a zero byte, then the value the host is expected to echo back.
void PutAliveCheck(std::string& out, uint8_t value) {
  out.push_back(char(kRptAlive));
  out.push_back(char(0));
  out.push_back(char(value));
}

}  // namespace aerlosim
