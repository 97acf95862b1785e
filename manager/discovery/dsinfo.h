// One device found by the search. The search fills the 38 leading bytes (zero apart from the
// fields it sets); the manager's found-device list owns the two flags behind them.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct DS_INFO_EX {
  uint8_t apid[4];    // reply bytes 8..11 as received; read as little-endian u32 (ApidOf)
  uint8_t hwid[2];    // reply bytes 12..13 as received; read as little-endian u16 (HwidOf)
  uint16_t flags;     // 0 in every record the search makes
  uint32_t lanIp;     // network byte order
  uint32_t wanIp;     // network byte order; 0 when the reply has none
  uint32_t localIp;   // the local address whose socket accepted the reply, network byte order
  uint8_t lanMac[6];  // wire order
  uint8_t mac2[6];    // wire order; zero for a short reply
  uint8_t reserved[6];
  uint32_t hasMac2;   // 1 when mac2 is not all zero
  uint32_t listed;    // 0 when added; the add-device dialog marks rows it lists
};
#pragma pack(pop)

inline constexpr unsigned kDsInfoSearchBytes = 38;  // what the search fills and AddFound copies
static_assert(sizeof(DS_INFO_EX) == kDsInfoSearchBytes + 8, "DS_INFO_EX layout");

inline uint32_t ApidOf(const DS_INFO_EX& d) {
  return uint32_t(d.apid[0]) | uint32_t(d.apid[1]) << 8 | uint32_t(d.apid[2]) << 16 |
         uint32_t(d.apid[3]) << 24;
}
inline uint16_t HwidOf(const DS_INFO_EX& d) { return uint16_t(d.hwid[0] | d.hwid[1] << 8); }
