// The search's wire format, field by field: the request listing the devices found so far, and the
// header rules and layouts of a reply. Pure: no sockets, no state, so that the fuzz target reads
// exactly what the search reads.
//
// Request: opcode 0x01, status 0, length u16 BE (8 + 12n), sequence u32 BE 0, then n entries of
// apid (4), hwid (2), LAN MAC (6) as received. Reply header: opcode (not checked), status (must be
// 0), length u16 BE (24 short, 40 long, else dropped), sequence (must be 0). The length field, not
// the datagram's size, picks the layout; a datagram shorter than the length it announces is
// dropped, so no field is ever taken from bytes that did not arrive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "manager/discovery/dsinfo.h"

namespace aer::disc {

inline constexpr uint16_t kSearchUdpPort = 4800;
inline constexpr size_t kReplyBufferBytes = 2048;
inline constexpr size_t kRequestMaxDevices = 256;
inline constexpr size_t kRequestHeaderBytes = 8;
inline constexpr size_t kRequestEntryBytes = 12;
inline constexpr size_t kRequestMaxBytes = kRequestHeaderBytes + kRequestEntryBytes * kRequestMaxDevices;
inline constexpr size_t kShortReplyBytes = 24;
inline constexpr size_t kLongReplyBytes = 40;

enum ReplyVerdict {
  kReplyAccepted = 0,
  kReplyNoHeader = -1,     // fewer than 8 bytes
  kReplyBadStatus = -2,    // status byte not 0
  kReplyBadLength = -3,    // length field neither 24 nor 40
  kReplyBadSequence = -4,  // sequence not 0
  kReplyTruncated = -5,    // fewer bytes than the length field announces
};

// Applies the header rules to a datagram of `size` bytes and, when it is accepted, fills the
// search's fields of `record` (zero elsewhere, localIp as given, network order). `record` is
// untouched when the reply is dropped.
int ParseReply(const uint8_t* data, size_t size, uint32_t localIp, DS_INFO_EX* record);

// True when both records name the same device: apid, hwid and LAN MAC, bytewise.
bool SameDevice(const DS_INFO_EX& a, const DS_INFO_EX& b);

// Writes the request listing the first min(count, 256) of `found` into `out` (room for
// kRequestMaxBytes); returns its length.
size_t BuildRequest(const DS_INFO_EX* found, size_t count, uint8_t* out);

}  // namespace aer::disc
