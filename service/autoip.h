// The Auto IP report datagram: what a device sends when its addresses change, and ParseReport,
// which reads it. Pure: no registry, no sockets, so that the fuzz target links this unit alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aer::svc {

// The largest datagram taken; a longer one is dropped whole.
inline constexpr size_t kAutoIpMaxDatagram = 1024;

// Record types of a report; other types are skipped.
inline constexpr uint8_t kAutoIpRecordMac = 3;
inline constexpr uint8_t kAutoIpRecordAddress1 = 5;
inline constexpr uint8_t kAutoIpRecordAddress2 = 10;

// ParseReport results besides 0.
inline constexpr int kReportTooShort = -1;       // shorter than 5 bytes
inline constexpr int kReportBadMagic = -2;       // not "TAVO"
inline constexpr int kReportBadMacLength = -3;   // a MAC record whose length is not 6
inline constexpr int kReportBadAddress1 = -4;    // an address 1 record whose length is not 4
inline constexpr int kReportBadAddress2 = -5;    // an address 2 record whose length is not 4
inline constexpr int kReportBadEnd = -6;         // the records do not end with the datagram

struct AutoIpReport {
  bool hasMac = false;  // without a MAC the report matches no port
  uint8_t mac[6] = {};
  // First octet in the most significant byte; 0 = not reported (absent or 0.0.0.0).
  uint32_t address1 = 0;  // the device's LAN address
  uint32_t address2 = 0;  // the device's WAN address
};

// 0 with *report filled, or one of the results above. Reads only bytes[0..length).
int ParseReport(const uint8_t* bytes, size_t length, AutoIpReport* report);

}  // namespace aer::svc
