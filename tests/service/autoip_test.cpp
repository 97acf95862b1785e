// The Auto IP report datagram: ParseReport on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/autoip.h"

namespace aer::svc {
namespace {

constexpr uint8_t kMac[6] = {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> bytes;
  for (int b : list) bytes.push_back(static_cast<uint8_t>(b));
  return bytes;
}

// "TAVO", the MAC record, then the address records that are not 0.
std::vector<uint8_t> Report(uint32_t address1, uint32_t address2, const uint8_t* mac = kMac) {
  std::vector<uint8_t> bytes{'T', 'A', 'V', 'O', 3, 6};
  bytes.insert(bytes.end(), mac, mac + 6);
  for (auto [type, address] : {std::pair{5, address1}, std::pair{10, address2}}) {
    if (address == 0) continue;
    bytes.insert(bytes.end(), {static_cast<uint8_t>(type), 4, static_cast<uint8_t>(address >> 24),
                               static_cast<uint8_t>(address >> 16),
                               static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
  }
  return bytes;
}

constexpr uint32_t Ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

TEST(ParseReportTest, ResultsOfEveryShape) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
  };
  const std::vector<Case> cases = {
      {"magic only", Bytes({'T', 'A', 'V', 'O'}), kReportTooShort},
      {"wrong magic", Bytes({'T', 'A', 'V', 'X', 7, 0}), kReportBadMagic},
      {"empty unknown record", Bytes({'T', 'A', 'V', 'O', 7, 0}), 0},
      {"MAC of five bytes", Bytes({'T', 'A', 'V', 'O', 3, 5, 1, 2, 3, 4, 5}), kReportBadMacLength},
      {"MAC of seven bytes", Bytes({'T', 'A', 'V', 'O', 3, 7, 1, 2, 3, 4, 5, 6, 7}),
       kReportBadMacLength},
      {"address 1 of three bytes", Bytes({'T', 'A', 'V', 'O', 5, 3, 1, 2, 3}), kReportBadAddress1},
      {"address 2 of five bytes", Bytes({'T', 'A', 'V', 'O', 10, 5, 1, 2, 3, 4, 5}),
       kReportBadAddress2},
      {"type without length", Bytes({'T', 'A', 'V', 'O', 7, 0, 7}), kReportBadEnd},
      {"value past the end", Bytes({'T', 'A', 'V', 'O', 7, 4, 1, 2}), kReportBadEnd},
      {"MAC cut by the end", Bytes({'T', 'A', 'V', 'O', 3, 6, 1, 2, 3}), kReportBadEnd},
  };
  for (const Case& c : cases) {
    AutoIpReport report;
    EXPECT_EQ(ParseReport(c.bytes.data(), c.bytes.size(), &report), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_FALSE(report.hasMac) << c.name;
      EXPECT_EQ(report.address1, 0u) << c.name;
    }
  }
}

TEST(ParseReportTest, UnknownRecordsAreSkippedAndTheLaterRecordCounts) {
  std::vector<uint8_t> bytes = Report(Ip(10, 0, 0, 1), Ip(192, 0, 2, 7));
  // A type 7 record of length 3 between the others, then address 1 again.
  bytes.insert(bytes.begin() + 12, {7, 3, 0xAA, 0xBB, 0xCC});
  bytes.insert(bytes.end(), {5, 4, 10, 0, 0, 2});
  AutoIpReport report;
  ASSERT_EQ(ParseReport(bytes.data(), bytes.size(), &report), 0);
  EXPECT_TRUE(report.hasMac);
  EXPECT_EQ(std::vector<uint8_t>(report.mac, report.mac + 6), std::vector<uint8_t>(kMac, kMac + 6));
  EXPECT_EQ(report.address1, Ip(10, 0, 0, 2));
  EXPECT_EQ(report.address2, Ip(192, 0, 2, 7));

  // 0.0.0.0 is not a reported address.
  bytes = Report(0, 0);
  bytes.insert(bytes.end(), {5, 4, 0, 0, 0, 0});
  ASSERT_EQ(ParseReport(bytes.data(), bytes.size(), &report), 0);
  EXPECT_EQ(report.address1, 0u);
}

}  // namespace
}  // namespace aer::svc
