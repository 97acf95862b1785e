// ParseReport: the Auto IP report datagram, record by record. Every record's header and value
// are checked against the datagram's length before they are read.
#include "service/autoip.h"

namespace aer::svc {

namespace {

constexpr uint8_t kMagic[4] = {'T', 'A', 'V', 'O'};
constexpr size_t kRecordHeader = 2;  // type, length

uint32_t Octets(const uint8_t* value) {
  return static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
         static_cast<uint32_t>(value[2]) << 8 | value[3];
}

}  // namespace

int ParseReport(const uint8_t* bytes, size_t length, AutoIpReport* report) {
  if (length < sizeof kMagic + 1) return kReportTooShort;
  for (size_t i = 0; i < sizeof kMagic; ++i)
    if (bytes[i] != kMagic[i]) return kReportBadMagic;
  AutoIpReport parsed;
  size_t offset = sizeof kMagic;
  while (offset < length) {
    // A type byte without its length byte, or a value that runs past the end, leaves the records
    // unfinished at the end of the datagram.
    if (length - offset < kRecordHeader) return kReportBadEnd;
    const uint8_t type = bytes[offset];
    const size_t size = bytes[offset + 1];
    offset += kRecordHeader;
    if (type == kAutoIpRecordMac && size != sizeof parsed.mac) return kReportBadMacLength;
    if (type == kAutoIpRecordAddress1 && size != 4) return kReportBadAddress1;
    if (type == kAutoIpRecordAddress2 && size != 4) return kReportBadAddress2;
    if (length - offset < size) return kReportBadEnd;
    const uint8_t* value = bytes + offset;
    if (type == kAutoIpRecordMac) {
      for (size_t i = 0; i < sizeof parsed.mac; ++i) parsed.mac[i] = value[i];
      parsed.hasMac = true;
    } else if (type == kAutoIpRecordAddress1) {
      parsed.address1 = Octets(value);
    } else if (type == kAutoIpRecordAddress2) {
      parsed.address2 = Octets(value);
    }
    offset += size;
  }
  *report = parsed;
  return 0;
}

}  // namespace aer::svc
