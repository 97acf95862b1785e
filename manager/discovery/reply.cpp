// Search request and reply, field by field.
#include "manager/discovery/reply.h"

#include <cstring>

namespace aer::disc {

namespace {

// Header fields are big-endian on the wire, unlike apid and hwid, which are copied raw and read as
// little-endian later.
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// An IPv4 address as its octets came, kept in network order in memory.
uint32_t NetAddress(const uint8_t* p) {
  uint32_t address;
  std::memcpy(&address, p, 4);
  return address;
}

}  // namespace

int ParseReply(const uint8_t* data, size_t size, uint32_t localIp, DS_INFO_EX* record) {
  // Checks run in order: status byte, announced length, sequence word, then whether the datagram
  // holds the announced length.
  if (size < 8) return kReplyNoHeader;
  if (data[1] != 0) return kReplyBadStatus;
  uint16_t length = Be16(data + 2);
  if (length != kShortReplyBytes && length != kLongReplyBytes) return kReplyBadLength;
  if (Be32(data + 4) != 0) return kReplyBadSequence;
  if (size < length) return kReplyTruncated;

  DS_INFO_EX r;
  // The record is zeroed first, so wanIp, mac2, flags, hasMac2 and listed stay 0 unless set below.
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.apid, data + 8, 4);
  std::memcpy(r.hwid, data + 12, 2);
  r.lanIp = NetAddress(data + 20);
  r.localIp = localIp;
  // The LAN MAC sits at byte 14 in the short form and byte 24 in the long form; lanIp is at byte
  // 20 in both.
  if (length == kShortReplyBytes) {
    std::memcpy(r.lanMac, data + 14, 6);
  } else {
    std::memcpy(r.lanMac, data + 24, 6);
    r.wanIp = NetAddress(data + 30);
    std::memcpy(r.mac2, data + 34, 6);
  }
  *record = r;
  return kReplyAccepted;
}

// IP addresses are not compared, so a device that changed its address still matches.
bool SameDevice(const DS_INFO_EX& a, const DS_INFO_EX& b) {
  return std::memcmp(a.apid, b.apid, 4) == 0 && std::memcmp(a.hwid, b.hwid, 2) == 0 &&
         std::memcmp(a.lanMac, b.lanMac, 6) == 0;
}

// out must hold the header plus kRequestMaxDevices entries; devices beyond that limit are left
// out. Each entry gets 12 bytes: apid, hwid and LAN MAC as stored.
size_t BuildRequest(const DS_INFO_EX* found, size_t count, uint8_t* out) {
  size_t listed = count < kRequestMaxDevices ? count : kRequestMaxDevices;
  size_t length = kRequestHeaderBytes + kRequestEntryBytes * listed;
  out[0] = 0x01;
  out[1] = 0;
  out[2] = uint8_t(length >> 8);
  out[3] = uint8_t(length);
  std::memset(out + 4, 0, 4);
  for (size_t i = 0; i < listed; ++i) {
    uint8_t* e = out + kRequestHeaderBytes + kRequestEntryBytes * i;
    std::memcpy(e, found[i].apid, 4);
    std::memcpy(e + 4, found[i].hwid, 2);
    std::memcpy(e + 6, found[i].lanMac, 6);
  }
  return length;
}

}  // namespace aer::disc
