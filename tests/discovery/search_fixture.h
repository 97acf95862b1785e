// Fixture of the search tests: a private network (netns.h), a fresh root, a model table of the
// simulator's models loaded into the process, a recording search callback, and the simulator's
// log of the requests it answered.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "manager/discovery/dsinfo.h"
#include "manager/discovery/model.h"
#include "manager/discovery/modelcodec.h"
#include "tests/discovery/netns.h"
#include "tests/support/temp_root.h"

namespace aer::test {

// The simulator's default identity and the table entries that name it.
inline constexpr uint32_t kSimApid = 0x80000001;
inline constexpr uint16_t kSimHwid = 0x0101;

inline std::vector<disc::ModelEntry> SimModels() {
  return {{kSimApid, 0x0101, 1, "Aerlo C1-1"}, {kSimApid, 0x0102, 2, "Aerlo C1-2"}};
}

// Writes `entries` as an AerloID.dat with `key` and loads it into the process's table.
inline int LoadModels(const std::string& dir, const std::vector<disc::ModelEntry>& entries,
                      const disc::ModelKeyMaterial& key = disc::DefaultModelKey()) {
  std::vector<uint8_t> image;
  if (disc::EncodeModelTable(entries, key, &image) != disc::kModelOk) return -100;
  std::string path = dir + "/" + disc::kModelFileName;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  return disc::ModelLoadPath(path);
}

// What a search handed to its callback, in order: records, and "cycle end" marks.
struct Recorder {
  std::vector<DS_INFO_EX> records;
  std::vector<char> events;       // 'R' record, 'C' cycle end
  unsigned stopAtCycleEnd = 0;    // return 0 at this cycle end (1-based); 0 = never
  unsigned stopAtRecord = 0;      // return 0 for this record (1-based); 0 = never

  unsigned cycleEnds() const { return unsigned(std::count(events.begin(), events.end(), 'C')); }

  static int Callback(const DS_INFO_EX* record, void* context) {
    auto* self = static_cast<Recorder*>(context);
    if (record == nullptr) {
      self->events.push_back('C');
      return self->cycleEnds() == self->stopAtCycleEnd ? 0 : 1;
    }
    self->events.push_back('R');
    if (self->records.size() + 1 == self->stopAtRecord) return 0;
    self->records.push_back(*record);
    return 1;
  }
};

// One "search request" line of the simulator's log.
struct SimRequest {
  std::string from;   // address:port of the searching socket
  unsigned bytes = 0, entries = 0, answered = 0;
};

inline std::vector<SimRequest> SimRequests(const std::string& log) {
  std::vector<SimRequest> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(" search request from=");
    if (at == std::string::npos) continue;
    char from[64] = {};
    SimRequest r;
    if (std::sscanf(line.c_str() + at, " search request from=%63s bytes=%u entries=%u answered=%u",
                    from, &r.bytes, &r.entries, &r.answered) == 4) {
      r.from = from;
      out.push_back(r);
    }
  }
  return out;
}

inline std::string Dotted(uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

class SearchFixture : public ::testing::Test {
 protected:
  // The private network, with the host name resolving to `hostAddresses`, and the sim's models.
  void MakeNetwork(const std::vector<std::string>& hostAddresses = {kNetA, kNetB}) {
    ASSERT_TRUE(root_.ok());
    std::string why;
    ASSERT_TRUE(MakePrivateNetwork(hostAddresses, root_.path(), &why)) << why;
    ASSERT_EQ(LoadModels(root_.path(), SimModels()), disc::kModelOk);
  }

  TempRoot root_;
};

}  // namespace aer::test
