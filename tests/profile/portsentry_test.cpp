/*
 * Tests the conversion between PortsEntry and its comma-separated text in the profile's [Ports]
 * section, and reading and writing one port's entry there. Parsing is lenient: each unreadable
 * field falls back on its own to its default of 9600, no parity, 8 data bits, 1 stop bit and no
 * flow control. Formatting writes the 1 and 2 stop-bit fields with a trailing blank and the flow
 * letter only when flow control is used, and any entry it writes parses back to the same fields.
 */
#include "platform/profile/portsentry.h"

#include <gtest/gtest.h>

#include "platform/base/serial.h"
#include "platform/profile/profile.h"
#include "tests/support/temp_root.h"

namespace {

using aer::PortsEntry;

// Compares all five fields, since PortsEntry is compared field by field here.
bool Same(const PortsEntry& a, const PortsEntry& b) {
  return a.baudRate == b.baudRate && a.parity == b.parity && a.dataBits == b.dataBits &&
         a.stopBits == b.stopBits && a.flowControl == b.flowControl;
}

// Slash-separated fields, used only in failure messages.
std::string Show(const PortsEntry& e) {
  return std::to_string(e.baudRate) + "/" + std::to_string(e.parity) + "/" + std::to_string(e.dataBits) + "/" +
         std::to_string(e.stopBits) + "/" + std::to_string(e.flowControl);
}

// Rows cover blanks around fields, flow letters x and p, and the parity letters. "4800baud" keeps
// its leading number, while "fast", 0 and a number that overflows fall back to 9600.
TEST(PortsEntryTest, ParsesWhatTheManagerWritesAndForgivesWhatItDoesNotKnow) {
  struct Case {
    const char* text;
    PortsEntry expected;
  } cases[] = {
      {"9600,n,8,1 ", {9600, NO_PARITY, 8, STOP_BIT_1, aer::kFlowNone}},
      {"9600,n,8,1", {9600, NO_PARITY, 8, STOP_BIT_1, aer::kFlowNone}},
      {"19200,e,7,2 ,x", {19200, EVEN_PARITY, 7, STOP_BITS_2, aer::kFlowXonXoff}},
      {" 115200 , o , 5 , 1.5 , p ", {115200, ODD_PARITY, 5, STOP_BITS_1_5, aer::kFlowRtsCts}},
      {"14400,m,6,1,p", {14400, MARK_PARITY, 6, STOP_BIT_1, aer::kFlowRtsCts}},
      {"300,space,8,1", {300, SPACE_PARITY, 8, STOP_BIT_1, aer::kFlowNone}},
      // Upper case and unknown fields fall back field by field, as the manager reads them.
      {"2400,E,9,3,h", {2400, NO_PARITY, 8, STOP_BIT_1, aer::kFlowNone}},
      {"4800baud,e", {4800, EVEN_PARITY, 8, STOP_BIT_1, aer::kFlowNone}},
      {"fast,o,7", {9600, ODD_PARITY, 7, STOP_BIT_1, aer::kFlowNone}},
      {"0,n,8,1", {9600, NO_PARITY, 8, STOP_BIT_1, aer::kFlowNone}},
      {"99999999999,n,8,1", {9600, NO_PARITY, 8, STOP_BIT_1, aer::kFlowNone}},
      {"", {9600, NO_PARITY, 8, STOP_BIT_1, aer::kFlowNone}},
  };
  for (const Case& c : cases) {
    PortsEntry got = aer::ParsePortsEntry(c.text);
    EXPECT_TRUE(Same(got, c.expected)) << '"' << c.text << "\" gave " << Show(got);
  }
}

TEST(PortsEntryTest, FormatsAsTheManagerDoesAndReadsBackTheSame) {
  EXPECT_EQ(aer::FormatPortsEntry(aer::kDefaultPortsEntry), "9600,n,8,1 ");
  EXPECT_EQ(aer::FormatPortsEntry({19200, EVEN_PARITY, 7, STOP_BITS_2, aer::kFlowXonXoff}), "19200,e,7,2 ,x");
  EXPECT_EQ(aer::FormatPortsEntry({57600, SPACE_PARITY, 5, STOP_BITS_1_5, aer::kFlowRtsCts}), "57600,s,5,1.5,p");
  // Every field is out of range, so each one is written as its default.
  EXPECT_EQ(aer::FormatPortsEntry({0, 9, 4, 7, 5}), "9600,n,8,1 ") << "fields out of range are written as defaults";
  // Formats and parses every parity, 5 to 8 data bits, every stop-bit setting and every flow kind,
  // and expects each entry back unchanged.
  for (UCHAR parity = NO_PARITY; parity <= SPACE_PARITY; ++parity)
    for (UCHAR bits = 5; bits <= 8; ++bits)
      for (UCHAR stop = STOP_BIT_1; stop <= STOP_BITS_2; ++stop)
        for (UCHAR flow = aer::kFlowNone; flow <= aer::kFlowXonXoff; ++flow) {
          PortsEntry entry = {14400, parity, bits, stop, flow};
          std::string text = aer::FormatPortsEntry(entry);
          EXPECT_TRUE(Same(aer::ParsePortsEntry(text), entry)) << text;
        }
}

TEST(PortsEntryTest, ReadsAndWritesTheProfileEntryOfOnePort) {
  aer::test::TempRoot root;
  ASSERT_TRUE(root.ok());
  // Starts from non-default values, so a read that finds no entry is seen to reset entry to the
  // defaults.
  PortsEntry entry = {1, 1, 1, 1, 1};
  EXPECT_FALSE(aer::ReadPortsEntry(5, &entry));
  EXPECT_TRUE(Same(entry, aer::kDefaultPortsEntry));

  ASSERT_TRUE(aer::WritePortsEntry(5, {14400, EVEN_PARITY, 7, STOP_BIT_1, aer::kFlowNone}));
  char text[81];
  DWORD length = GetProfileStringA("Ports", "COM5:", "", text, sizeof text);
  EXPECT_EQ(std::string(text, length), "14400,e,7,1") << "the profile call trims the trailing blank";
  ASSERT_TRUE(aer::ReadPortsEntry(5, &entry));
  EXPECT_TRUE(Same(entry, PortsEntry{14400, EVEN_PARITY, 7, STOP_BIT_1, aer::kFlowNone})) << Show(entry);
  // Port 6 has no "COM6:" key in the profile.
  EXPECT_FALSE(aer::ReadPortsEntry(6, &entry)) << "the entry belongs to COM5 only";
}

}  // namespace
