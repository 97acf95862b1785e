// The command line's search (model filter, stop, progress) and the rows of the add dialog.
#include <arpa/inet.h>

#include <cstring>

#include "manager/discovery/found.h"
#include "manager/discovery/search.h"
#include "tests/aerlosim/simproc.h"
#include "tests/discovery/search_fixture.h"

namespace aer::test {
namespace {

using namespace aer::disc;

// Progress records each (found, cycle ends) pair handed to the progress callback, in call order.
// Note is static so that it can be passed as a plain function pointer, and its context must point
// to a Progress.
struct Progress {
  std::vector<std::pair<unsigned, unsigned>> calls;   // (found, cycle ends)
  static void Note(unsigned found, unsigned cycleEnds, void* context) {
    static_cast<Progress*>(context)->calls.emplace_back(found, cycleEnds);
  }
};

// RunSearchTest inherits the private network, the fresh root and the simulator's loaded models
// from SearchFixture.
class RunSearchTest : public SearchFixture {};

// A device without an entry in the model table is never listed; one with an entry is, and the
// progress counts it from the first cycle end on.
TEST_F(RunSearchTest, ListsOnlyKnownModels) {
  // The host name resolves only to kNetA, so the search runs from that one address while the
  // simulator sits at kNetB.
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({kNetA}));
  simtest::SimProcess known({"--address", kNetB, "--search", "--hwid", "0x0102"});
  ASSERT_TRUE(known.ok());
  std::vector<DS_INFO_EX> found;
  Progress progress;
  // RunSearch returns 1 whether or not a device is listed (the unknown-model test gets 1 with an
  // empty list), so the result is no count of devices.
  EXPECT_EQ(RunSearch(&found, nullptr, Progress::Note, &progress), 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(HwidOf(found[0]), 0x0102);
  // There is one progress call per cycle end. The device answers in cycle 1, so found is 1
  // throughout; call i carries (1, i+1), for example the third call is (1, 3).
  ASSERT_EQ(progress.calls.size(), 5u);
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(progress.calls[i], std::make_pair(1u, i + 1));
}

// The entries loaded by SearchFixture cover hwid 0x0101 and 0x0102 only, so 0x0999 has no model
// and is filtered out.
TEST_F(RunSearchTest, UnknownModelNeverListed) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({kNetA}));
  simtest::SimProcess unknown({"--address", kNetB, "--search", "--hwid", "0x0999"});
  ASSERT_TRUE(unknown.ok());
  std::vector<DS_INFO_EX> found;
  Progress progress;
  EXPECT_EQ(RunSearch(&found, nullptr, Progress::Note, &progress), 1);
  EXPECT_TRUE(found.empty());
  ASSERT_EQ(progress.calls.size(), 5u);
  // The unlisted device is not counted in the progress either, so the final call is (0, 5).
  EXPECT_EQ(progress.calls.back(), std::make_pair(0u, 5u));
  ASSERT_TRUE(unknown.WaitLog("answered=1"));   // it did answer
}

// A stop requested before the search starts takes effect at the first callback.
TEST_F(RunSearchTest, StopRequested) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({kNetA}));
  std::atomic<bool> stop{true};
  std::vector<DS_INFO_EX> found;
  Progress progress;
  // The stop flag is already set, so RunSearch returns -4 before any device is kept or any
  // progress is reported.
  EXPECT_EQ(RunSearch(&found, &stop, Progress::Note, &progress), -4);
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(progress.calls.empty());
}

// Device builds a zeroed record with apid and hwid stored low byte first (apid 0x80000001 becomes
// bytes 01 00 00 80) and the addresses in network order. Every record gets the same LAN MAC.
DS_INFO_EX Device(uint32_t apid, uint16_t hwid, const char* lan, const char* wan) {
  DS_INFO_EX d;
  std::memset(&d, 0, sizeof d);
  for (int i = 0; i < 4; ++i) d.apid[i] = uint8_t(apid >> (8 * i));
  d.hwid[0] = uint8_t(hwid);
  d.hwid[1] = uint8_t(hwid >> 8);
  inet_pton(AF_INET, lan, &d.lanIp);
  inet_pton(AF_INET, wan, &d.wanIp);
  const uint8_t mac[6] = {0x00, 0xA0, 0xB1, 0x0A, 0xBC, 0x01};
  std::memcpy(d.lanMac, mac, 6);
  return d;
}

// FoundRowsTest needs no network. Its one model name holds quotes and the byte 0xE9, so each
// formatter's escaping can be checked.
class FoundRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LoadModels(root_.path(), {{kSimApid, 0x0102, 2, "Aerlo \"C1\"-2\xE9"}}),
              kModelOk);
  }
  TempRoot root_;
};

TEST_F(FoundRowsTest, TextColumns) {
  std::vector<DS_INFO_EX> found{Device(kSimApid, 0x0102, "10.77.0.2", "192.0.2.9"),
                                Device(7, 6, "255.255.255.255", "0.0.0.0")};
  EXPECT_EQ(FormatFoundText(found),
            "1\tAerlo \"C1\"-2\xE9\t00:A0:B1:0A:BC:01\t10.77.0.2\t192.0.2.9\t2\n"
            "2\t7,6\t00:A0:B1:0A:BC:01\t\t---\t0\n");
}

TEST_F(FoundRowsTest, JsonObjects) {
  std::vector<DS_INFO_EX> found{Device(kSimApid, 0x0102, "10.77.0.2", "192.0.2.9"),
                                Device(7, 6, "0.0.0.0", "0.0.0.0")};
  EXPECT_EQ(FormatFoundJson(found),
            "[\n"
            "  {\"no\": 1, \"model\": \"Aerlo \\\"C1\\\"-2\\u00e9\", \"lanMac\": "
            "\"00:A0:B1:0A:BC:01\", \"lanAddress\": \"10.77.0.2\", \"wanAddress\": "
            "\"192.0.2.9\", \"ports\": 2, \"apid\": \"80000001\", \"hwid\": \"102\"},\n"
            "  {\"no\": 2, \"model\": \"7,6\", \"lanMac\": \"00:A0:B1:0A:BC:01\", "
            "\"lanAddress\": null, \"wanAddress\": null, \"ports\": 0, \"apid\": \"7\", "
            "\"hwid\": \"6\"}\n"
            "]\n");
  // An empty list yields just "[]" and a newline.
  EXPECT_EQ(FormatFoundJson({}), "[]\n");
}

}  // namespace
}  // namespace aer::test
