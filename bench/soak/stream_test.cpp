// The soak's echo check: the stream in order passes in any split; a gap passes only where loss
// is allowed and is counted; a doubled, reordered, changed or extra byte fails even then.
#include "bench/soak/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace soak {
namespace {

constexpr uint64_t kKey = 0x1234;
constexpr uint64_t kSent = 4000;

std::string Stream(uint64_t from, uint64_t to) {
  std::string bytes(to - from, '\0');
  FillStream(kKey, from, bytes.data(), bytes.size());
  return bytes;
}

struct Case {
  const char* name;
  std::function<std::string()> received;
  bool lossAllowed;
  bool good;
  uint64_t lost;  // when good
};

// Feeds `received` in pieces of 1, 7, 300 and all at once; after the last piece what waits is
// settled, as the soak does when the echo falls silent.
void Check(const Case& c) {
  const std::string received = c.received();
  for (size_t piece : {size_t{1}, size_t{7}, size_t{300}, received.size()}) {
    SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
    EchoCheck check(kKey);
    uint64_t lost = 0;
    std::string why;
    bool good = true;
    for (size_t at = 0; at < received.size() && good; at += piece) {
      const size_t size = std::min(piece, received.size() - at);
      good = check.Take(received.data() + at, size, kSent, c.lossAllowed, &lost, &why) == EchoCheck::Result::kOk;
    }
    if (good) good = check.Settle(kSent, c.lossAllowed, &lost, &why) == EchoCheck::Result::kOk;
    EXPECT_EQ(good, c.good) << why;
    if (c.good && good) {
      EXPECT_EQ(lost, c.lost);
      EXPECT_EQ(check.expected(), kSent);
      EXPECT_EQ(received.size() + lost, kSent);
      EXPECT_EQ(check.waiting(), 0u);
    }
    if (!c.good) {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(EchoCheck, TableOfEchoes) {
  const std::vector<Case> cases = {
      {"whole stream", [] { return Stream(0, kSent); }, false, true, 0},
      {"whole stream near a drop", [] { return Stream(0, kSent); }, true, true, 0},
      {"a gap where no loss is allowed", [] { return Stream(0, 1000) + Stream(1200, kSent); }, false, false, 0},
      {"a gap near a drop", [] { return Stream(0, 1000) + Stream(1200, kSent); }, true, true, 200},
      {"two gaps near a drop", [] { return Stream(0, 10) + Stream(500, 600) + Stream(3000, kSent); }, true, true,
       2890},
      {"a gap and only 5 bytes after it", [] { return Stream(0, 1000) + Stream(kSent - 5, kSent); }, true, true,
       kSent - 1005},
      {"nothing but the last 3 bytes", [] { return Stream(kSent - 3, kSent); }, true, true, kSent - 3},
      {"a byte changed",
       [] {
         std::string s = Stream(0, kSent);
         s[2000] = static_cast<char>(s[2000] ^ 0x01);
         return s;
       },
       false, false, 0},
      {"a run doubled near a drop", [] { return Stream(0, 2000) + Stream(1900, kSent); }, true, false, 0},
      {"one byte doubled near a drop", [] { return Stream(0, 2001) + Stream(2000, kSent); }, true, false, 0},
      {"two runs swapped near a drop", [] { return Stream(0, 1000) + Stream(1100, 1200) + Stream(1000, 1100); },
       true, false, 0},
      {"more than was sent", [] { return Stream(0, kSent) + Stream(0, 1); }, true, false, 0},
      {"a short tail from earlier in the stream",
       [] { return Stream(0, 1000) + Stream(1500, 1600) + Stream(900, 905); }, true, false, 0},
  };
  for (const Case& c : cases) Check(c);
}

// The stream goes on across the port's sessions: bytes of an earlier session that come late
// are placed where they belong, not taken as the start of a new stream.
TEST(EchoCheck, LateBytesOfAnEarlierSessionKeepTheirPlace) {
  EchoCheck check(kKey);
  uint64_t lost = 0;
  std::string why;
  const std::string first = Stream(0, 100), late = Stream(100, 150), second = Stream(150, 300);
  ASSERT_EQ(check.Take(first.data(), first.size(), 150, false, &lost, &why), EchoCheck::Result::kOk) << why;
  ASSERT_EQ(check.Take(late.data(), late.size(), 300, false, &lost, &why), EchoCheck::Result::kOk) << why;
  ASSERT_EQ(check.Take(second.data(), second.size(), 300, false, &lost, &why), EchoCheck::Result::kOk) << why;
  EXPECT_EQ(check.expected(), 300u);
  EXPECT_EQ(lost, 0u);
  // The same bytes once more are doubled, near a drop or not.
  EXPECT_EQ(check.Take(late.data(), late.size(), 300, true, &lost, &why), EchoCheck::Result::kBad);
}

}  // namespace
}  // namespace soak
