// Encodings of the command channel and of the relay preamble, field by field. Pure functions:
// the port engine's senders and receive handler build and read every message through these.
#pragma once

#include "platform/base/serial.h"

// Request and message codes of the command channel.
#define SIO_CMD_IOCTL 0x10
#define SIO_CMD_FLOWCONTROL 0x11
#define SIO_CMD_MODEMCONTROL 0x12
#define SIO_CMD_LSTATUS 0x13
#define SIO_CMD_FLUSH 0x14
#define SIO_CMD_SETBAUD 0x17
#define SIO_CMD_XONXOFF 0x18
#define SIO_CMD_BREAK_ON 0x21
#define SIO_CMD_BREAK_OFF 0x22
#define SIO_MSG_REPORT 0x26
#define SIO_MSG_ALIVE 0x27
#define SIO_CMD_ALIVE_ANSWER 0x28
#define SIO_CMD_PORTINIT 0x2C
#define SIO_CMD_WAIT_OQUEUE 0x2F
#define SIO_CMD_TXFIFO 0x30
#define SIO_CMD_DSR_SENSITIVITY 0x32
#define SIO_CMD_PRETEND_XON 0x33
#define SIO_CMD_PRETEND_XOFF 0x34
#define SIO_CMD_CLEAN_START 0x35
#define SIO_CMD_CLEAN_STOP 0x36

#define SIO_FLUSH_INPUT 0
#define SIO_FLUSH_OUTPUT 1
#define SIO_FLUSH_BOTH 2

#define SIO_BAUD_OTHER 0xFF

// Index of a rate in the device's baud table; SIO_BAUD_OTHER when it has none.
UCHAR SioBaudIndex(ULONG baudRate);
// The line format byte; false when the line control cannot be encoded.
bool SioLineFormat(const SERIAL_LINE_CONTROL& line, UCHAR* format);
// Accepts what IOCTL_SERIAL_SET_LINE_CONTROL may store.
bool SioLineValid(const SERIAL_LINE_CONTROL& line);
// The RTS-flow bit (input-flow byte of 0x11, RTS-flow byte of 0x2C): set for RTS handshake; a
// legacy port sets it only for RTS handshake without transmit toggle.
UCHAR SioRtsFlowBit(const SERIAL_HANDFLOW& flow, bool legacy);
// The four parameters of 0x11: output flow, input flow, XON/XOFF output, XON/XOFF input.
void SioFlowBytes(const SERIAL_HANDFLOW& flow, UCHAR params[4], bool legacy = false);
// Modem status (CTS 0x10, DSR 0x20, DCD 0x80) from the DSR, CTS and DCD bytes of a 0x13/0x2C answer.
ULONG SioModemFromAnswer(UCHAR dsr, UCHAR cts, UCHAR dcd);

// Length of a message from the device that starts with `code`; 0 when its length is unknown
// (it runs to the end of the received block).
ULONG SioMessageLength(UCHAR code);

// What a 0x26 report (line byte, modem byte, hold byte) means for the port.
struct SioReport {
  bool extended;        // the device has the extended requests
  bool modemValid;      // the modem status below replaces the port's
  ULONG modemStatus;
  ULONG errors;         // SERIAL_ERROR_* to add
  ULONG holdReasons;    // replaces the port's
  ULONG events;         // SERIAL_EV_* raised, before the wait mask is applied
};
SioReport SioDecodeReport(UCHAR line, UCHAR modem, UCHAR hold);

// Relay preamble: "TAVO", channel, COM number and, in the 16-byte form, the session flag.
#define ASPP_CHANNEL_COMMAND 0
#define ASPP_CHANNEL_DATA 1
#define ASPP_PREAMBLE_MAX 16
ULONG AsppBuildPreamble(UCHAR out[ASPP_PREAMBLE_MAX], ULONG channel, ULONG comNumber,
                        bool longForm, ULONG sessionFlag);

inline void LibPutU16(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}
inline void LibPutU32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
inline USHORT LibGetU16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
