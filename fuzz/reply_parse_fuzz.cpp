// libFuzzer target of the search's reply parser: any datagram, read within its size; an accepted
// reply announced a layout that fits in it, and the record carries only what the layout holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "manager/discovery/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly the datagram's size, so that a read past its end is caught.
  std::vector<uint8_t> datagram(data, data + size);
  DS_INFO_EX record;
  std::memset(&record, 0xA5, sizeof record);
  int verdict = aer::disc::ParseReply(datagram.data(), datagram.size(), 0x0100007F, &record);
  if (verdict != aer::disc::kReplyAccepted) {
    if (verdict < aer::disc::kReplyTruncated || verdict > 0 || record.flags != 0xA5A5) abort();
    return 0;
  }
  size_t length = size_t(data[2]) << 8 | data[3];
  if ((length != 24 && length != 40) || size < length || data[1] != 0) abort();
  if (record.flags != 0 || record.localIp != 0x0100007F || record.hasMac2 != 0) abort();
  const uint8_t zero[6] = {};
  if (length == 24 && (record.wanIp != 0 || std::memcmp(record.mac2, zero, 6) != 0)) abort();
  return 0;
}
