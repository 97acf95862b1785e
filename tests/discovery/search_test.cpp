// The broadcast search against the device simulator, each test in a private network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "manager/discovery/search.h"
#include "tests/aerlosim/simproc.h"
#include "tests/discovery/search_fixture.h"

namespace aer::test {
namespace {

using simtest::SimProcess;

class SearchTest : public SearchFixture {};

std::vector<std::string> SimArgs(std::vector<std::string> more) {
  std::vector<std::string> args{"--address", kNetB, "--search"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST_F(SearchTest, NobodyAnswersFiveCyclesFiveCycleEnds) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork());
  Recorder rec;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchDone);
  EXPECT_TRUE(rec.records.empty());
  EXPECT_EQ(std::string(rec.events.begin(), rec.events.end()), "CCCCC");
}

// A device answering on both interfaces is reported once, from the first accepted reply; the
// simulator shows it answered the first request of each interface.
TEST_F(SearchTest, DeviceOnTwoInterfacesReportedOnce) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork());
  SimProcess sim(SimArgs({}));
  ASSERT_TRUE(sim.ok());
  Recorder rec;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchDone);
  ASSERT_EQ(rec.records.size(), 1u);
  const DS_INFO_EX& d = rec.records[0];
  EXPECT_EQ(ApidOf(d), kSimApid);
  EXPECT_EQ(HwidOf(d), kSimHwid);
  EXPECT_EQ(Dotted(d.lanIp), kNetB);
  std::set<std::string> locals{kNetA, kNetB};
  EXPECT_EQ(locals.count(Dotted(d.localIp)), 1u) << Dotted(d.localIp);
  const uint8_t mac[6] = {0x00, 0xA0, 0xB1, 0x00, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(d.lanMac, mac, 6), 0);
  // The device is found in cycle 1, then four cycles without a new device.
  EXPECT_EQ(std::string(rec.events.begin(), rec.events.end()), "RCCCCC");

  std::set<std::string> answeredOn;
  for (const SimRequest& r : SimRequests(sim.Log())) {
    if (r.entries == 0 && r.answered == 1) answeredOn.insert(r.from.substr(0, r.from.find(':')));
  }
  EXPECT_EQ(answeredOn, locals) << sim.Log();
}

struct FormCase {
  const char* name;
  std::vector<std::string> args;
  const char* wan;           // expected WAN address, dotted; "0.0.0.0" = none
  uint8_t mac2[6];
};

class SearchFormTest : public SearchFixture, public ::testing::WithParamInterface<FormCase> {};

// Short and long replies, and a 100-byte datagram whose length field reads 40 (long, from its
// first 40 bytes).
TEST_P(SearchFormTest, ReplyLayouts) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({kNetA}));
  SimProcess sim(SimArgs(GetParam().args));
  ASSERT_TRUE(sim.ok());
  Recorder rec;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchDone);
  ASSERT_EQ(rec.records.size(), 1u) << sim.Log();
  const DS_INFO_EX& d = rec.records[0];
  EXPECT_EQ(ApidOf(d), kSimApid);
  EXPECT_EQ(HwidOf(d), kSimHwid);
  EXPECT_EQ(Dotted(d.lanIp), kNetB);
  EXPECT_EQ(Dotted(d.localIp), kNetA);
  const uint8_t mac[6] = {0x00, 0xA0, 0xB1, 0x00, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(d.lanMac, mac, 6), 0);
  EXPECT_EQ(Dotted(d.wanIp), GetParam().wan);
  EXPECT_EQ(std::memcmp(d.mac2, GetParam().mac2, 6), 0);
  EXPECT_EQ(d.flags, 0);
  const uint8_t zero[6] = {};
  EXPECT_EQ(std::memcmp(d.reserved, zero, 6), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SearchFormTest,
    ::testing::Values(
        FormCase{"ShortHasNoWanNorMac2",
                 {"--reply", "short", "--wan", "192.0.2.9", "--mac2", "02:00:00:00:00:09"},
                 "0.0.0.0", {}},
        FormCase{"LongCarriesWanAndMac2",
                 {"--reply", "long", "--wan", "192.0.2.9", "--mac2", "02:00:00:00:00:09"},
                 "192.0.2.9", {0x02, 0, 0, 0, 0, 0x09}},
        FormCase{"LongWithoutWan", {"--reply", "long"}, "0.0.0.0", {}},
        FormCase{"HundredBytesWithLength40IsLong",
                 {"--reply", "padded", "--wan", "192.0.2.9", "--mac2", "02:00:00:00:00:09"},
                 "192.0.2.9", {0x02, 0, 0, 0, 0, 0x09}}),
    [](const auto& param) { return std::string(param.param.name); });

class SearchBadReplyTest : public SearchFixture,
                           public ::testing::WithParamInterface<const char*> {};

// Status 6, sequence 1, length 32, and a long reply cut short: the device answered (its log says
// so) and nothing is reported.
TEST_P(SearchBadReplyTest, Dropped) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({kNetA}));
  SimProcess sim(SimArgs({"--bad-reply", GetParam()}));
  ASSERT_TRUE(sim.ok());
  Recorder rec;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchDone);
  EXPECT_TRUE(rec.records.empty());
  EXPECT_EQ(rec.cycleEnds(), 5u);
  std::vector<SimRequest> requests = SimRequests(sim.Log());
  ASSERT_FALSE(requests.empty()) << sim.Log();
  EXPECT_EQ(requests[0].answered, 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, SearchBadReplyTest,
                         ::testing::Values("status", "sequence", "length32", "truncated"));

// 300 devices: once they are found, the request lists only the first 256 (3080 bytes).
TEST_F(SearchTest, RequestListsAtMost256Devices) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({kNetA}));
  SimProcess sim(SimArgs({"--search-count", "300"}));
  ASSERT_TRUE(sim.ok());
  Recorder rec;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchDone);
  EXPECT_EQ(rec.records.size(), 300u);
  unsigned largest = 0;
  for (const SimRequest& r : SimRequests(sim.Log())) {
    EXPECT_EQ(r.bytes, 8 + 12 * r.entries);
    EXPECT_LE(r.entries, 256u);
    largest = std::max(largest, r.bytes);
  }
  EXPECT_EQ(largest, 3080u) << sim.Log();
}

// The 512th new device ends the search at once.
TEST_F(SearchTest, The512thDeviceEndsTheSearch) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({kNetA}));
  SimProcess sim(SimArgs({"--search-count", "600"}));
  ASSERT_TRUE(sim.ok());
  Recorder rec;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchDone);
  EXPECT_EQ(rec.records.size(), 512u);
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.back(), 'R');
  // Every record names a distinct device.
  std::set<std::vector<uint8_t>> macs;
  for (const DS_INFO_EX& d : rec.records) macs.insert({d.lanMac, d.lanMac + 6});
  EXPECT_EQ(macs.size(), 512u);
}

// A device that answers each request 10 000 times is reported once, and the search still ends.
TEST_F(SearchTest, FloodOfRepliesReportedOnce) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({kNetA}));
  SimProcess sim(SimArgs({"--reply-repeat", "10000"}));
  ASSERT_TRUE(sim.ok());
  Recorder rec;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchDone);
  EXPECT_EQ(rec.records.size(), 1u);
  EXPECT_EQ(rec.cycleEnds(), 5u);
}

// A responder that answers the first request with an endless stream of replies the search must
// drop (status 6), to every searching socket it has heard from, until the test stops it or a
// minute has passed.
class BadReplyFlood {
 public:
  BadReplyFlood() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(4800);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    // Floods from the first request on; counts the requests that arrive while it floods.
    thread_ = std::thread([this] {
      std::vector<sockaddr_in> senders;
      uint8_t bad[40] = {0x81, 6, 0, 40};
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!stop_.load() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, senders.empty() ? 10 : 0) == 1) {
          uint8_t request[4096];
          sockaddr_in from{};
          socklen_t length = sizeof from;
          if (recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from),
                       &length) >= 8) {
            if (!senders.empty()) requestsWhileFlooding_.fetch_add(1);
            bool known = false;
            for (const sockaddr_in& s : senders) known = known || s.sin_port == from.sin_port;
            if (!known) senders.push_back(from);
          }
        }
        // Bursts of one call each keep the searching sockets' queues full: the search always
        // has a reply to read, faster than it can read them.
        for (sockaddr_in& to : senders) {
          iovec iov{bad, sizeof bad};
          std::vector<mmsghdr> burst(256);
          for (mmsghdr& m : burst) {
            m = mmsghdr{};
            m.msg_hdr.msg_name = &to;
            m.msg_hdr.msg_namelen = sizeof to;
            m.msg_hdr.msg_iov = &iov;
            m.msg_hdr.msg_iovlen = 1;
          }
          sendmmsg(fd_, burst.data(), unsigned(burst.size()), 0);
        }
      }
    });
  }
  ~BadReplyFlood() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  unsigned requestsWhileFlooding() const { return requestsWhileFlooding_.load(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> requestsWhileFlooding_{0};
  std::thread thread_;
};

// Replies that are dropped do not reopen the reply window: a stream of them cannot hold a cycle
// open, so all five cycles run, and send their requests, while the stream goes on.
TEST_F(SearchTest, EndlessBadRepliesDoNotHoldTheCycle) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({kNetA}));
  BadReplyFlood flood;
  ASSERT_TRUE(flood.ok());
  Recorder rec;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchDone);
  EXPECT_TRUE(rec.records.empty());
  EXPECT_EQ(rec.cycleEnds(), 5u);
  EXPECT_GE(flood.requestsWhileFlooding(), 4u);
}

// A unicast request from the test itself, after the search returned: the simulator reads its
// socket in order, so once this one is logged every request the search sent is logged too.
std::string SendMarker() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  inet_pton(AF_INET, kNetA, &self.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  socklen_t length = sizeof self;
  getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4800);
  inet_pton(AF_INET, kNetB, &to.sin_addr);
  const uint8_t request[8] = {0x01, 0, 0, 8, 0, 0, 0, 0};
  sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
  return std::string(kNetA) + ":" + std::to_string(ntohs(self.sin_port));
}

// A stop at the first cycle end: -4, and the request of a second cycle (which would list the
// device found in the first) is never sent.
TEST_F(SearchTest, StopAtCycleEndSendsNoFurtherRequest) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({kNetA}));
  SimProcess sim(SimArgs({}));
  ASSERT_TRUE(sim.ok());
  Recorder rec;
  rec.stopAtCycleEnd = 1;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchStopped);
  EXPECT_EQ(std::string(rec.events.begin(), rec.events.end()), "RC");
  std::string marker = SendMarker();
  ASSERT_TRUE(sim.WaitLog("request from=" + marker + " ", 10000)) << sim.Log();
  for (const SimRequest& r : SimRequests(sim.Log())) EXPECT_EQ(r.entries, 0u) << r.from;
}

// A stop on a new device: -4 at once, the record is not kept and no cycle end follows.
TEST_F(SearchTest, StopOnNewDevice) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({kNetA}));
  SimProcess sim(SimArgs({"--search-count", "3"}));
  ASSERT_TRUE(sim.ok());
  Recorder rec;
  rec.stopAtRecord = 2;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchStopped);
  EXPECT_EQ(std::string(rec.events.begin(), rec.events.end()), "RR");
  EXPECT_EQ(rec.records.size(), 1u);
}

// The host name resolves to no address: the search fails as a network failure without calling
// back.
TEST_F(SearchTest, NoLocalAddressIsNetworkFailure) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({}));
  Recorder rec;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchNetworkFailed);
  EXPECT_TRUE(rec.events.empty());
}

// A host-name address that is not on this host cannot be bound: it is skipped, and the search
// runs its five cycles over the others.
TEST_F(SearchTest, UnboundAddressSkipped) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({"192.0.2.200", kNetA}));
  SimProcess sim(SimArgs({}));
  ASSERT_TRUE(sim.ok());
  Recorder rec;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchDone);
  ASSERT_EQ(rec.records.size(), 1u);
  EXPECT_EQ(Dotted(rec.records[0].localIp), kNetA);
}

// On the Windows Server 2003 class the addresses come from the adapter list, not from the host
// name (which resolves to nothing here); the loopback adapter is not searched.
TEST_F(SearchTest, Server2003ClassUsesAdapterList) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({}));
  std::ofstream(root_.path() + "/platform.ini") << "[System]\nVersion=5.2\n";
  SimProcess sim(SimArgs({}));
  ASSERT_TRUE(sim.ok());
  Recorder rec;
  EXPECT_EQ(search_devices(Recorder::Callback, &rec), kSearchDone);
  ASSERT_EQ(rec.records.size(), 1u);
  std::set<std::string> searchedFrom;
  for (const SimRequest& r : SimRequests(sim.Log()))
    searchedFrom.insert(r.from.substr(0, r.from.find(':')));
  EXPECT_EQ(searchedFrom, (std::set<std::string>{kNetA, kNetB})) << sim.Log();
}

}  // namespace
}  // namespace aer::test
