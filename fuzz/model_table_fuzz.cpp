// libFuzzer target of the model-table loader: any file image; a table that loads has its entries
// inside the file, and one that does not leaves no entries behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "manager/discovery/modelcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  std::vector<aer::disc::ModelEntry> entries;
  int status = aer::disc::DecodeModelTable(image.data(), image.size(),
                                           aer::disc::DefaultModelKey(), &entries);
  if (status != aer::disc::kModelOk) {
    if (!entries.empty()) abort();
    return 0;
  }
  if (size % 16 != 0 || 16 + entries.size() * 64 > size) abort();
  for (const aer::disc::ModelEntry& e : entries) {
    if (e.name.size() > 48) abort();
  }
  return 0;
}
