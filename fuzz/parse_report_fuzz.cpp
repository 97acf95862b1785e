// libFuzzer target of ParseReport: any datagram, read within its length; an accepted report's
// records must fit in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/autoip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly the datagram's length, so that a read past its end is caught.
  std::vector<uint8_t> datagram(data, data + size);
  aer::svc::AutoIpReport report;
  int result = aer::svc::ParseReport(datagram.data(), datagram.size(), &report);
  if (result < aer::svc::kReportBadEnd || result > 0) abort();
  // Every accepted report has at least the magic and one record header.
  if (result == 0 && size < 6) abort();
  return 0;
}
