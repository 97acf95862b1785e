// The simulator's search answers, byte by byte, in a private network (tests/discovery/netns.h):
// the test sends requests from its own UDP socket and reads the replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "tests/aerlosim/simproc.h"
#include "tests/discovery/netns.h"
#include <filesystem>

namespace simtest {
namespace {

using aer::test::kNetA;
using aer::test::kNetB;

// SetUp builds a private network, then binds a UDP socket on kNetA at a kernel-chosen port. from_
// records "address:port" to match the simulator's log field from=.
class SimSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/aerlosim-search-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string why;
    ASSERT_TRUE(aer::test::MakePrivateNetwork({}, dir_, &why)) << why;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, kNetA, &self.sin_addr);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
    socklen_t length = sizeof self;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length);
    from_ = std::string(kNetA) + ":" + std::to_string(ntohs(self.sin_port));
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Requests go to kNetB, the simulator's --address, on port 4800. The helper ASSERTs, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  void Send(const Bytes& request) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4800);
    inet_pton(AF_INET, kNetB, &to.sin_addr);
    ASSERT_EQ(sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              ssize_t(request.size()));
  }
  // The next reply, or empty when none comes within 5 s.
  Bytes Reply() {
    // Reads one datagram of at most 2048 bytes. A receive error yields empty, like a timeout.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return {};
    Bytes buffer(2048);
    ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(got > 0 ? size_t(got) : 0);
    return buffer;
  }

  std::string dir_;
  int fd_ = -1;
  std::string from_;
};

// Byte 0 is 0x01 for a request and 0x81 for a reply. Byte 3 carries the total length: 8 here, 40
// for the long reply.
const Bytes kRequest{0x01, 0, 0, 8, 0, 0, 0, 0};
const Bytes kHeaderLong{0x81, 0, 0, 40, 0, 0, 0, 0};
const Bytes kIds{0x01, 0x00, 0x00, 0x80, 0x01, 0x01};    // apid 0x80000001, hwid 0x0101, LE
const Bytes kLan{10, 77, 0, 2};
const Bytes kMac{0x00, 0xA0, 0xB1, 0x00, 0x00, 0x01};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct LayoutCase {
  const char* name;
  std::vector<std::string> args;
  Bytes expected;
};

class SimSearchLayoutTest : public SimSearchTest,
                            public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SimSearchLayoutTest, ReplyBytes) {
  std::vector<std::string> args{"--address", kNetB, "--search"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  SimProcess sim(args);
  ASSERT_TRUE(sim.ok());
  ASSERT_NO_FATAL_FAILURE(Send(kRequest));
  EXPECT_EQ(Reply(), GetParam().expected);
}

// The long reply: header 8 + ids 6 + 6 zeros + LAN 4 + MAC 6 + WAN 4 + MAC2 6 = 40 bytes. The MAC
// fills offsets 24 to 29.
const Bytes kLongDefault = Cat({kHeaderLong, kIds, Bytes(6, 0), kLan, kMac, Bytes(4, 0), Bytes(6, 0)});

// The 40 long bytes are followed by 60 bytes of 0xEE, up to 100, while the header still says 40.
Bytes Padded() {
  Bytes b = kLongDefault;
  b.resize(100, 0xEE);
  return b;
}

// Each bad-reply case changes one thing in the long reply: status byte 1 to 6, sequence byte 7 to
// 1, length byte 3 to 32, or the datagram cut to 30 bytes. The short reply is 8 + 6 + 6 + 4 = 24
// bytes. Test names come from the name field.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SimSearchLayoutTest,
    ::testing::Values(
        LayoutCase{"Long", {}, kLongDefault},
        LayoutCase{"LongWithWanAndMac2",
                   {"--wan", "192.0.2.9", "--mac2", "02:00:00:00:00:09"},
                   Cat({kHeaderLong, kIds, Bytes(6, 0), kLan, kMac, {192, 0, 2, 9},
                        {0x02, 0, 0, 0, 0, 0x09}})},
        LayoutCase{"Short", {"--reply", "short"}, Cat({{0x81, 0, 0, 24, 0, 0, 0, 0}, kIds, kMac, kLan})},
        LayoutCase{"IdentityFromOptions", {"--apid", "0x01020304", "--hwid", "0x0A0B", "--mac",
                                           "02:11:22:33:44:50", "--reply", "short"},
                   Cat({{0x81, 0, 0, 24, 0, 0, 0, 0}, {4, 3, 2, 1, 0x0B, 0x0A},
                        {0x02, 0x11, 0x22, 0x33, 0x44, 0x50}, kLan})},
        LayoutCase{"Padded", {"--reply", "padded"}, Padded()},
        LayoutCase{"Status6", {"--bad-reply", "status"},
                   Cat({{0x81, 6, 0, 40, 0, 0, 0, 0}, Bytes(kLongDefault.begin() + 8, kLongDefault.end())})},
        LayoutCase{"Sequence1", {"--bad-reply", "sequence"},
                   Cat({{0x81, 0, 0, 40, 0, 0, 0, 1}, Bytes(kLongDefault.begin() + 8, kLongDefault.end())})},
        LayoutCase{"Length32", {"--bad-reply", "length32"},
                   Cat({{0x81, 0, 0, 32, 0, 0, 0, 0}, Bytes(kLongDefault.begin() + 8, kLongDefault.end())})},
        LayoutCase{"Truncated", {"--bad-reply", "truncated"},
                   Bytes(kLongDefault.begin(), kLongDefault.begin() + 30)}),
    [](const auto& param) { return std::string(param.param.name); });

// A device listed in the request stays silent; the others answer, each once.
TEST_F(SimSearchTest, ListedDevicesStaySilent) {
  // Three devices answer, with MACs ending 01, 02 and 03.
  SimProcess sim({"--address", kNetB, "--search", "--search-count", "3"});
  ASSERT_TRUE(sim.ok());
  // One listed entry: 8 header + 6 ids + 6 MAC = 20 bytes, which names device 02.
  Bytes listing = Cat({{0x01, 0, 0, 20, 0, 0, 0, 0}, kIds, {0x00, 0xA0, 0xB1, 0x00, 0x00, 0x02}});
  ASSERT_NO_FATAL_FAILURE(Send(listing));
  std::set<uint8_t> macLow;
  for (int i = 0; i < 2; ++i) {
    Bytes reply = Reply();
    ASSERT_EQ(reply.size(), 40u);
    // Offset 29 is the last MAC byte of a 40-byte reply.
    macLow.insert(reply[29]);
  }
  EXPECT_EQ(macLow, (std::set<uint8_t>{0x01, 0x03}));
  ASSERT_TRUE(sim.WaitLog("request from=" + from_ + " bytes=20 entries=1 answered=2"))
      << sim.Log();
  // The log line comes after all replies were sent, so a third one would be here by now.
  pollfd p{fd_, POLLIN, 0};
  // A timeout of 0 checks for an already queued reply without waiting.
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

}  // namespace
}  // namespace simtest
