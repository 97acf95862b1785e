// Encodings of the command channel and the relay preamble, and the ring arithmetic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/engine/ring.h"
#include "drivers/engine/wire.h"

namespace {

// Indices 0 through 13 cover the rates from 300 up to 921600 in rising order, and 14 through 18
// cover 150 down to 50. Any rate outside the table, such as 14400, 0 or 1000000, gives 0xFF.
TEST(SioWire, BaudIndexTable) {
  struct Case {
    ULONG rate;
    UCHAR index;
  } cases[] = {{300, 0},     {600, 1},     {1200, 2},    {2400, 3},   {4800, 4},     {7200, 5},
               {9600, 6},    {19200, 7},   {38400, 8},   {57600, 9},  {115200, 10},  {230400, 11},
               {460800, 12}, {921600, 13}, {150, 14},    {134, 15},   {110, 16},     {75, 17},
               {50, 18},     {14400, 0xFF}, {0, 0xFF},   {1000000, 0xFF}};
  for (const Case& c : cases) EXPECT_EQ(SioBaudIndex(c.rate), c.index) << c.rate;
}

// The accepted cases fit one byte layout. The low two bits hold data bits minus five, bit 2 is set
// for 1.5 or 2 stop bits, and bits 3 to 5 hold parity as none 0, even 1, odd 2, mark 3, space 4.
// For example, 7 bits with odd parity gives 2 | 2<<3 = 0x12.
TEST(SioWire, LineFormatByte) {
  struct Case {
    UCHAR stop, parity, bits;
    bool ok;
    UCHAR format;
  } cases[] = {
      {STOP_BIT_1, NO_PARITY, 8, true, 0x03},     {STOP_BIT_1, ODD_PARITY, 7, true, 0x12},
      {STOP_BIT_1, EVEN_PARITY, 7, true, 0x0A},   {STOP_BITS_2, MARK_PARITY, 6, true, 0x1D},
      {STOP_BITS_1_5, SPACE_PARITY, 5, true, 0x24}, {STOP_BIT_1, NO_PARITY, 4, false, 0},
      {STOP_BIT_1, NO_PARITY, 9, false, 0},       {STOP_BIT_1, 5, 8, false, 0},
      {3, NO_PARITY, 8, false, 0},
  };
  for (const Case& c : cases) {
    // Seeded with 0xEE; for a rejected line only the return value is checked, not what is left in
    // format.
    UCHAR format = 0xEE;
    SERIAL_LINE_CONTROL line{c.stop, c.parity, c.bits};
    EXPECT_EQ(SioLineFormat(line, &format), c.ok);
    if (c.ok) {
      EXPECT_EQ(format, c.format) << int(c.stop) << "/" << int(c.parity) << "/" << int(c.bits);
    }
  }
}

// Two stop bits are refused with 5 data bits, and 1.5 stop bits are accepted only with 5. A parity
// value past SPACE_PARITY is refused.
TEST(SioWire, LineValidity) {
  EXPECT_FALSE(SioLineValid({STOP_BITS_2, NO_PARITY, 5}));
  EXPECT_TRUE(SioLineValid({STOP_BITS_1_5, NO_PARITY, 5}));
  EXPECT_FALSE(SioLineValid({STOP_BITS_1_5, NO_PARITY, 8}));
  EXPECT_TRUE(SioLineValid({STOP_BITS_2, SPACE_PARITY, 8}));
  EXPECT_FALSE(SioLineValid({STOP_BIT_1, 5, 8}));
}

// Plain DTR or RTS control leaves all four bytes zero. CTS with DSR handshake puts 3 in byte 0,
// DTR with RTS handshake puts 3 in byte 1, transmit toggle puts 1 there, and the auto flags set
// bytes 2 and 3.
TEST(SioWire, FlowBytes) {
  struct Case {
    ULONG control, replace;
    UCHAR expect[4];
  } cases[] = {
      {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, {0, 0, 0, 0}},
      {SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE, 0, {3, 0, 0, 0}},
      {SERIAL_DTR_HANDSHAKE, SERIAL_RTS_HANDSHAKE, {0, 3, 0, 0}},
      {0, SERIAL_TRANSMIT_TOGGLE, {0, 1, 0, 0}},
      {0, SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    UCHAR p[4];
    SioFlowBytes(SERIAL_HANDFLOW{c.control, c.replace, 0, 0}, p);
    EXPECT_EQ(std::vector<UCHAR>(p, p + 4), std::vector<UCHAR>(c.expect, c.expect + 4)) << c.control << "/" << c.replace;
  }
}

TEST(SioWire, StatusReport) {
  // L bit 5 clear: modem status not valid, but errors, hold reasons and the extended flag are.
  SioReport r = SioDecodeReport(0x01, 0xFF, 0x83);
  EXPECT_FALSE(r.modemValid);
  EXPECT_TRUE(r.extended);
  EXPECT_EQ(r.errors, SERIAL_ERROR_PARITY);
  EXPECT_EQ(r.holdReasons, SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_FOR_DSR);
  EXPECT_EQ(r.events, SERIAL_EV_ERR);

  r = SioDecodeReport(0x20 | 0x10 | 0x08, 0x10 | 0x80 | 0x01 | 0x08, 0x04);
  EXPECT_TRUE(r.modemValid);
  EXPECT_FALSE(r.extended);
  EXPECT_EQ(r.modemStatus, SERIAL_CTS_STATE | SERIAL_DCD_STATE);
  EXPECT_EQ(r.errors, SERIAL_ERROR_BREAK | SERIAL_ERROR_QUEUEOVERRUN);
  EXPECT_EQ(r.events, SERIAL_EV_CTS | SERIAL_EV_RLSD | SERIAL_EV_BREAK | SERIAL_EV_ERR);
  EXPECT_EQ(r.holdReasons, SERIAL_TX_WAITING_FOR_DCD);

  r = SioDecodeReport(0x20 | 0x02 | 0x04, 0x20 | 0x02 | 0x04, 0x18);
  EXPECT_EQ(r.modemStatus, SERIAL_DSR_STATE);
  EXPECT_EQ(r.errors, SERIAL_ERROR_FRAMING | SERIAL_ERROR_OVERRUN);
  EXPECT_EQ(r.events, SERIAL_EV_DSR | SERIAL_EV_RING | SERIAL_EV_ERR);
  EXPECT_EQ(r.holdReasons, SERIAL_TX_WAITING_FOR_XON | SERIAL_TX_WAITING_XOFF_SENT);
}

// Each command code has a fixed message length; an unknown code such as 0x99 gives 0.
TEST(SioWire, MessageLengths) {
  struct Case {
    UCHAR code;
    ULONG length;
  } cases[] = {{0x27, 3}, {0x2F, 4}, {0x35, 6}, {0x26, 4}, {0x10, 3}, {0x2B, 3},
               {0x13, 5}, {0x2C, 5}, {0x16, 4}, {0x18, 3}, {0x36, 3}, {0x99, 0}};
  for (const Case& c : cases) EXPECT_EQ(SioMessageLength(c.code), c.length) << int(c.code);
}

// The preamble is TAVO, then the channel and the id as 32-bit little-endian words, so 0x1234 is
// stored as 34 12. With the flag set, a fourth word holds the last argument, making 16 bytes
// instead of 12.
TEST(AsppWire, Preamble) {
  UCHAR p[ASPP_PREAMBLE_MAX];
  ASSERT_EQ(AsppBuildPreamble(p, ASPP_CHANNEL_DATA, 7, false, 0), 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 12), std::string("TAVO\x01\0\0\0\x07\0\0\0", 12));
  ASSERT_EQ(AsppBuildPreamble(p, ASPP_CHANNEL_COMMAND, 0x1234, true, 1), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 16), std::string("TAVO\0\0\0\0\x34\x12\0\0\x01\0\0\0", 16));
}

TEST(LibRing, WrapCountFindAndClear) {
  std::vector<UCHAR> storage(LIB_RING_SIZE);
  // Both indices start six bytes before the end, so ten bytes wrap and the write index lands on
  // 4090 + 10 - 4096 = 4. One slot is kept empty, which leaves 4095 free.
  LibRing r{storage.data(), 4090, 4090};
  EXPECT_EQ(LibRingFree(&r), 4095u);
  const UCHAR data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  LibRingPut(&r, data, 10);  // wraps after 6 bytes
  EXPECT_EQ(r.WriteIndex, 4u);
  EXPECT_EQ(LibRingCount(&r), 10u);
  // The result counts the bytes up to and including the first match: 8 for the value at offset 7,
  // and 0 when the value is absent.
  EXPECT_EQ(LibRingFind(&r, 8), 8u);
  EXPECT_EQ(LibRingFind(&r, 42), 0u);
  UCHAR out[16] = {};
  // With false the copy only peeks and the count stays 10; with true the bytes are consumed.
  EXPECT_EQ(LibRingCopyOut(&r, out, 4, false), 4u);
  EXPECT_EQ(LibRingCount(&r), 10u);
  EXPECT_EQ(LibRingCopyOut(&r, out, 16, true), 10u);
  EXPECT_EQ(std::vector<UCHAR>(out, out + 10), std::vector<UCHAR>(data, data + 10));
  EXPECT_EQ(LibRingCount(&r), 0u);
  std::vector<UCHAR> big(4095, 0xAB);
  LibRingPut(&r, big.data(), 4095);
  EXPECT_EQ(LibRingCount(&r), 4095u);
  EXPECT_EQ(LibRingFree(&r), 0u);
  LibRingClear(&r);
  EXPECT_EQ(LibRingCount(&r), 0u);
}

}  // namespace
