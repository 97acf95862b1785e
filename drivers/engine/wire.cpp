/*
 * Translates Windows serial settings into command-channel parameter bytes and device messages back
 * into Windows status, using fixed lookup tables and bit mapping. Baud rates and message codes are
 * resolved by linear search over constant tables, with a sentinel or zero for misses. Line, flow
 * and report bytes are packed or unpacked bit by bit. The relay preamble is laid out as a tag
 * followed by little-endian 32-bit fields.
 */
#include "drivers/engine/wire.h"

namespace {

struct BaudRow {
  ULONG rate;
  UCHAR index;
};
// Matched on exact rate only. For example, 9600 gives 6, while 14400 gives SIO_BAUD_OTHER.
const BaudRow kBaudTable[] = {
    {300, 0},     {600, 1},     {1200, 2},    {2400, 3},    {4800, 4},   {7200, 5},  {9600, 6},
    {19200, 7},   {38400, 8},   {57600, 9},   {115200, 10}, {230400, 11}, {460800, 12},
    {921600, 13}, {150, 14},    {134, 15},    {110, 16},    {75, 17},    {50, 18},
};

// Code is a message's first byte; length is the whole message's byte count, code included.
struct LengthRow {
  UCHAR code;
  UCHAR length;
};
// Answers to every request the engine sends with an "OK" answer are three bytes, so that a
// report sent right behind such an answer in the same block is not taken as part of it.
const LengthRow kMessageLengths[] = {
    {SIO_MSG_ALIVE, 3},       {SIO_CMD_WAIT_OQUEUE, 4}, {SIO_CMD_CLEAN_START, 6}, {SIO_MSG_REPORT, 4},
    {SIO_CMD_IOCTL, 3},       {SIO_CMD_FLOWCONTROL, 3}, {SIO_CMD_MODEMCONTROL, 3}, {SIO_CMD_FLUSH, 3},
    {SIO_CMD_SETBAUD, 3},     {SIO_CMD_BREAK_ON, 3},    {SIO_CMD_BREAK_OFF, 3},    {0x24, 3},
    {0x25, 3},                {0x2B, 3},                {SIO_CMD_LSTATUS, 5},      {SIO_CMD_PORTINIT, 5},
    {0x16, 4},                {SIO_CMD_XONXOFF, 3},     {SIO_CMD_TXFIFO, 3},       {SIO_CMD_DSR_SENSITIVITY, 3},
    {SIO_CMD_PRETEND_XON, 3}, {SIO_CMD_PRETEND_XOFF, 3}, {SIO_CMD_CLEAN_STOP, 3},
};

}  // namespace

UCHAR SioBaudIndex(ULONG baudRate) {
  for (const BaudRow& row : kBaudTable)
    if (row.rate == baudRate) return row.index;
  return SIO_BAUD_OTHER;
}

// Bits 0–1 hold the word length minus 5, bit 2 is set for any stop setting other than one bit, and
// bits 3–5 hold the parity. For example, 8 data bits, even parity and one stop bit give 3 | 0x08 =
// 0x0B.
bool SioLineFormat(const SERIAL_LINE_CONTROL& line, UCHAR* format) {
  static const UCHAR kParity[] = {0x00, 0x10, 0x08, 0x18, 0x20};  // none, odd, even, mark, space
  // The parity check keeps the index within the five entries of kParity.
  if (line.WordLength < 5 || line.WordLength > 8 || line.Parity > SPACE_PARITY ||
      line.StopBits > STOP_BITS_2)
    return false;
  *format = static_cast<UCHAR>((line.WordLength - 5) | (line.StopBits != STOP_BIT_1 ? 0x04 : 0) |
                               kParity[line.Parity]);
  return true;
}

// Stricter than SioLineFormat: 1.5 stop bits are allowed only with 5-bit words, and 2 stop bits
// only with 6–8.
bool SioLineValid(const SERIAL_LINE_CONTROL& line) {
  if (line.WordLength < 5 || line.WordLength > 8 || line.Parity > SPACE_PARITY) return false;
  switch (line.StopBits) {
    case STOP_BIT_1: return true;
    case STOP_BITS_1_5: return line.WordLength == 5;
    case STOP_BITS_2: return line.WordLength != 5;
    default: return false;
  }
}

// Legacy ports compare the whole RTS field, so transmit toggle, which includes the handshake bit,
// gives 0 there but 1 on other ports.
UCHAR SioRtsFlowBit(const SERIAL_HANDFLOW& flow, bool legacy) {
  if (legacy) return (flow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE ? 1 : 0;
  return (flow.FlowReplace & SERIAL_RTS_HANDSHAKE) ? 1 : 0;
}

// In each byte, bit 0 is the CTS or RTS handshake and bit 1 is the DSR or DTR handshake. The last
// two bytes are 0 or 1.
void SioFlowBytes(const SERIAL_HANDFLOW& flow, UCHAR params[4], bool legacy) {
  params[0] = static_cast<UCHAR>(((flow.ControlHandShake & SERIAL_CTS_HANDSHAKE) ? 1 : 0) |
                                 ((flow.ControlHandShake & SERIAL_DSR_HANDSHAKE) ? 2 : 0));
  params[1] = static_cast<UCHAR>(SioRtsFlowBit(flow, legacy) |
                                 ((flow.ControlHandShake & SERIAL_DTR_HANDSHAKE) ? 2 : 0));
  params[2] = (flow.FlowReplace & SERIAL_AUTO_TRANSMIT) ? 1 : 0;
  params[3] = (flow.FlowReplace & SERIAL_AUTO_RECEIVE) ? 1 : 0;
}

// Any nonzero byte counts as asserted.
ULONG SioModemFromAnswer(UCHAR dsr, UCHAR cts, UCHAR dcd) {
  return (dsr ? SERIAL_DSR_STATE : 0) | (cts ? SERIAL_CTS_STATE : 0) | (dcd ? SERIAL_DCD_STATE : 0);
}

ULONG SioMessageLength(UCHAR code) {
  for (const LengthRow& row : kMessageLengths)
    if (row.code == code) return row.length;
  return 0;
}

SioReport SioDecodeReport(UCHAR line, UCHAR modem, UCHAR hold) {
  SioReport r{};
  r.extended = (hold & 0x80) != 0;
  r.modemValid = (line & 0x20) != 0;
  if (r.modemValid) {
    r.modemStatus = ((modem & 0x10) ? SERIAL_CTS_STATE : 0) | ((modem & 0x20) ? SERIAL_DSR_STATE : 0) |
                    ((modem & 0x80) ? SERIAL_DCD_STATE : 0);
    if (modem & 0x01) r.events |= SERIAL_EV_CTS;
    if (modem & 0x02) r.events |= SERIAL_EV_DSR;
    if (modem & 0x04) r.events |= SERIAL_EV_RING;
    if (modem & 0x08) r.events |= SERIAL_EV_RLSD;
  }
  if (line & 0x01) r.errors |= SERIAL_ERROR_PARITY;
  if (line & 0x02) r.errors |= SERIAL_ERROR_FRAMING;
  if (line & 0x04) r.errors |= SERIAL_ERROR_OVERRUN;
  if (line & 0x08) r.errors |= SERIAL_ERROR_QUEUEOVERRUN;
  if (line & 0x10) r.errors |= SERIAL_ERROR_BREAK;
  if (line & 0x0F) r.events |= SERIAL_EV_ERR;
  if (line & 0x10) r.events |= SERIAL_EV_BREAK;
  r.holdReasons = hold & 0x1F;
  return r;
}

// Returns the bytes written: 12, or 16 in the long form. For example, channel 1 and COM 3 give
// "TAVO", 01 00 00 00, 03 00 00 00.
ULONG AsppBuildPreamble(UCHAR out[ASPP_PREAMBLE_MAX], ULONG channel, ULONG comNumber, bool longForm,
                        ULONG sessionFlag) {
  out[0] = 'T';
  out[1] = 'A';
  out[2] = 'V';
  out[3] = 'O';
  LibPutU32(out + 4, channel);
  LibPutU32(out + 8, comNumber);
  if (!longForm) return 12;
  LibPutU32(out + 12, sessionFlag);
  return 16;
}
