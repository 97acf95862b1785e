#include "platform/transport/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

using namespace aer::transport;
using namespace std::chrono;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int backlog = 4) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    listen(fd, backlog);
  }
  ~Listener() { close(fd); }
  int Accept() { return accept(fd, nullptr, nullptr); }
};

uint16_t UnusedPort() {
  Listener l;
  return l.port;  // closed again when `l` goes: nobody listens there afterwards
}

struct Recorder {
  std::mutex lock;
  std::string bytes;
  std::atomic<int> disconnects{0};
  static void OnReceive(void* c, const uint8_t* b, size_t n) {
    auto* r = static_cast<Recorder*>(c);
    std::lock_guard<std::mutex> g(r->lock);
    r->bytes.append(reinterpret_cast<const char*>(b), n);
  }
  static void OnDisconnect(void* c) { static_cast<Recorder*>(c)->disconnects++; }
  std::string Bytes() {
    std::lock_guard<std::mutex> g(lock);
    return bytes;
  }
};

template <typename F>
bool WaitFor(F cond, milliseconds limit = milliseconds(5000)) {
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return cond();
}

// Ends one more connection and waits for its loss report. The event thread takes sockets in the
// order they became ready: whatever an earlier event was to raise has been raised by then.
void WaitForEarlierEvents(Transport* transport, Listener& l) {
  Recorder witness;
  Endpoint* ep = EndpointCreate(transport);
  EndpointSetCallbacks(ep, nullptr, Recorder::OnDisconnect, &witness);
  ASSERT_TRUE(EndpointConnect(ep, kLoopback, l.port, 1000));
  close(l.Accept());
  EXPECT_TRUE(WaitFor([&] { return witness.disconnects == 1; }));
  EndpointDestroy(ep);
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { transport = TransportCreate(); ASSERT_NE(transport, nullptr); }
  void TearDown() override { TransportDestroy(transport); }
  Transport* transport = nullptr;
};

TEST_F(TransportTest, ReceiveCallbackGetsBytesAndPeerCloseIsReportedOnce) {
  Listener l;
  Recorder rec;
  Endpoint* ep = EndpointCreate(transport);
  EndpointSetCallbacks(ep, Recorder::OnReceive, Recorder::OnDisconnect, &rec);
  ASSERT_TRUE(EndpointConnect(ep, kLoopback, l.port, 1000));
  int peer = l.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(peer, "\x26\x20\x30\x00", 4), 4);
  EXPECT_TRUE(WaitFor([&] { return rec.Bytes().size() == 4; }));
  EXPECT_TRUE(EndpointIsConnected(ep));
  close(peer);
  EXPECT_TRUE(WaitFor([&] { return rec.disconnects == 1; }));
  EXPECT_FALSE(EndpointIsConnected(ep));
  WaitForEarlierEvents(transport, l);
  EXPECT_EQ(rec.disconnects, 1);
  EXPECT_FALSE(EndpointSend(ep, "x", 1, 100, nullptr));
  EndpointDestroy(ep);
}

TEST_F(TransportTest, LocalDisconnectIsNotReportedAndPeerSeesEnd) {
  for (bool abortive : {false, true}) {
    Listener l;
    Recorder rec;
    Endpoint* ep = EndpointCreate(transport);
    EndpointSetCallbacks(ep, nullptr, Recorder::OnDisconnect, &rec);
    ASSERT_TRUE(EndpointConnect(ep, kLoopback, l.port, 1000));
    int peer = l.Accept();
    std::thread closer([&] {
      char b[16];
      while (read(peer, b, sizeof b) > 0) {
      }
      close(peer);
    });
    EndpointDisconnect(ep, abortive, 3000);
    closer.join();
    EXPECT_FALSE(EndpointIsConnected(ep));
    WaitForEarlierEvents(transport, l);
    EXPECT_EQ(rec.disconnects, 0) << "abortive=" << abortive;
    EndpointDestroy(ep);
  }
}

// A connection without a receive callback keeps what the peer sent before it ended: the loss is
// reported only after the receiver has taken those bytes and found the end.
TEST_F(TransportTest, DataEndpointReportsLossOnlyAfterTheReceiverTookEveryByte) {
  Listener l;
  Recorder rec, witness;
  Endpoint* ep = EndpointCreate(transport);
  EndpointSetCallbacks(ep, nullptr, Recorder::OnDisconnect, &rec);
  ASSERT_TRUE(EndpointConnect(ep, kLoopback, l.port, 1000));
  int peer = l.Accept();
  Endpoint* other = EndpointCreate(transport);
  EndpointSetCallbacks(other, nullptr, Recorder::OnDisconnect, &witness);
  ASSERT_TRUE(EndpointConnect(other, kLoopback, l.port, 1000));
  int otherPeer = l.Accept();
  ASSERT_EQ(write(peer, "OKdata", 6), 6);
  char buf[2];
  ASSERT_EQ(EndpointReceive(ep, buf, 2, 0), 2u);
  EXPECT_EQ(std::string(buf, 2), "OK");
  EXPECT_EQ(rec.disconnects, 0) << "bytes alone must not look like a loss";
  EXPECT_FALSE(EndpointPeerEnded(ep));
  close(peer);
  // The event thread takes sockets in the order they became ready: once the second connection's
  // end is reported, the first one's end (with "data" still queued) has been seen as well.
  close(otherPeer);
  ASSERT_TRUE(WaitFor([&] { return witness.disconnects == 1; }));
  EXPECT_EQ(rec.disconnects, 0) << "reported while bytes were still queued";
  EXPECT_TRUE(EndpointIsConnected(ep));
  EXPECT_TRUE(EndpointPeerEnded(ep));
  char rest[16];
  ASSERT_EQ(EndpointReceive(ep, rest, sizeof rest, 0), 4u);
  EXPECT_EQ(std::string(rest, 4), "data");
  EXPECT_EQ(EndpointReceive(ep, rest, sizeof rest, 0), 0u);
  EXPECT_TRUE(WaitFor([&] { return rec.disconnects == 1; }));
  EXPECT_FALSE(EndpointIsConnected(ep));
  EXPECT_FALSE(EndpointPeerEnded(ep));
  EXPECT_EQ(EndpointReceive(ep, rest, sizeof rest, 0), 0u);
  EndpointDestroy(other);
  EndpointDestroy(ep);
}

// Many connections that end right after their last bytes, received in small pieces while the
// event thread sees the ends: every byte arrives, and each loss is reported exactly once.
TEST_F(TransportTest, EveryByteBeforeThePeersEndIsReceivedThenTheLossIsReportedOnce) {
  Listener l;
  Recorder rec;
  Endpoint* ep = EndpointCreate(transport);
  EndpointSetCallbacks(ep, nullptr, Recorder::OnDisconnect, &rec);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(EndpointConnect(ep, kLoopback, l.port, 1000));
    int peer = l.Accept();
    std::string sent;
    for (int i = 0; i < 1000 + 397 * round; ++i) sent.push_back(static_cast<char>(i * 7 + round));
    ASSERT_EQ(write(peer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    close(peer);
    std::string got;
    char piece[333];
    for (size_t n; (n = EndpointReceive(ep, piece, sizeof piece, 0)) != 0;) got.append(piece, n);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes differ";
    ASSERT_TRUE(WaitFor([&] { return rec.disconnects == round + 1; }));
  }
  EXPECT_EQ(rec.disconnects, 50);
  EndpointDestroy(ep);
}

TEST_F(TransportTest, BlockedReceiveEndsOnLocalDisconnect) {
  Listener l;
  Endpoint* ep = EndpointCreate(transport);
  ASSERT_TRUE(EndpointConnect(ep, kLoopback, l.port, 1000));
  int peer = l.Accept();
  std::atomic<size_t> got{99};
  std::thread receiver([&] {
    char b[64];
    got = EndpointReceive(ep, b, sizeof b, 0);
  });
  std::this_thread::sleep_for(milliseconds(50));
  EndpointDisconnect(ep, true, 1000);
  receiver.join();
  EXPECT_EQ(got, 0u);
  close(peer);
  EndpointDestroy(ep);
}

// A receive with a time limit on a peer that sends nothing ends empty, and the connection stays
// usable: what comes later is received.
TEST_F(TransportTest, ReceiveWithATimeLimitEndsOnASilentPeer) {
  Listener l;
  Recorder rec;
  Endpoint* ep = EndpointCreate(transport);
  EndpointSetCallbacks(ep, nullptr, Recorder::OnDisconnect, &rec);
  ASSERT_TRUE(EndpointConnect(ep, kLoopback, l.port, 1000));
  int peer = l.Accept();
  char b[8];
  auto start = steady_clock::now();
  EXPECT_EQ(EndpointReceive(ep, b, sizeof b, 150), 0u);
  EXPECT_GE(steady_clock::now() - start, milliseconds(150));
  EXPECT_TRUE(EndpointIsConnected(ep));
  ASSERT_EQ(write(peer, "late", 4), 4);
  ASSERT_EQ(EndpointReceive(ep, b, sizeof b, 20000), 4u);
  EXPECT_EQ(std::string(b, 4), "late");
  close(peer);
  EXPECT_EQ(EndpointReceive(ep, b, sizeof b, 20000), 0u);
  EXPECT_TRUE(WaitFor([&] { return rec.disconnects == 1; }));
  EndpointDestroy(ep);
}

TEST_F(TransportTest, ConnectFailsWhenNobodyListens) {
  Endpoint* ep = EndpointCreate(transport);
  EXPECT_FALSE(EndpointConnect(ep, kLoopback, UnusedPort(), 500));
  EXPECT_FALSE(EndpointIsConnected(ep));
  EXPECT_FALSE(EndpointSend(ep, "x", 1, 0, nullptr));
  char b[4];
  EXPECT_EQ(EndpointReceive(ep, b, 4, 0), 0u);
  EndpointDestroy(ep);
}

TEST_F(TransportTest, SendTimesOutWhenPeerDoesNotRead) {
  Listener l;
  Endpoint* ep = EndpointCreate(transport);
  ASSERT_TRUE(EndpointConnect(ep, kLoopback, l.port, 1000));
  int peer = l.Accept();
  std::string big(16 << 20, 'x');
  size_t sent = 0;
  auto start = steady_clock::now();
  EXPECT_FALSE(EndpointSend(ep, big.data(), big.size(), 200, &sent));
  auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(150));
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, big.size());
  close(peer);
  EndpointDestroy(ep);
}

// A connection the peer has ended takes no more bytes, even while the event thread is too busy
// to have reported the loss: they would vanish, where a failed send lets the caller keep them.
TEST_F(TransportTest, SendFailsOnAConnectionThePeerEndedBeforeTheLossIsReported) {
  Listener l;
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  std::atomic<bool> busy{false};
  struct Stall {
    std::mutex* gate;
    std::atomic<bool>* busy;
    static void OnReceive(void* c, const uint8_t*, size_t) {
      auto* s = static_cast<Stall*>(c);
      *s->busy = true;
      std::lock_guard<std::mutex> wait(*s->gate);  // keeps the event thread here until released
    }
  } stall{&gate, &busy};
  Endpoint* blocker = EndpointCreate(transport);
  EndpointSetCallbacks(blocker, Stall::OnReceive, nullptr, &stall);
  ASSERT_TRUE(EndpointConnect(blocker, kLoopback, l.port, 1000));
  int blockerPeer = l.Accept();
  Recorder rec;
  Endpoint* ep = EndpointCreate(transport);
  EndpointSetCallbacks(ep, nullptr, Recorder::OnDisconnect, &rec);
  ASSERT_TRUE(EndpointConnect(ep, kLoopback, l.port, 1000));
  int peer = l.Accept();
  ASSERT_EQ(write(blockerPeer, "x", 1), 1);
  ASSERT_TRUE(WaitFor([&] { return busy.load(); }));
  close(peer);
  ASSERT_TRUE(WaitFor([&] { return EndpointPeerEnded(ep); }));  // the end has arrived
  ASSERT_TRUE(EndpointIsConnected(ep)) << "the loss must not be reported yet for this check";
  size_t sent = 99;
  EXPECT_FALSE(EndpointSend(ep, "lost?", 5, 0, &sent));
  EXPECT_EQ(sent, 0u);
  held.unlock();
  EXPECT_TRUE(WaitFor([&] { return rec.disconnects == 1; }));
  close(blockerPeer);
  EndpointDestroy(ep);
  EndpointDestroy(blocker);
}

TEST_F(TransportTest, ReconnectReplacesTheConnection) {
  Listener l;
  Recorder rec;
  Endpoint* ep = EndpointCreate(transport);
  EndpointSetCallbacks(ep, Recorder::OnReceive, Recorder::OnDisconnect, &rec);
  ASSERT_TRUE(EndpointConnect(ep, kLoopback, l.port, 1000));
  int first = l.Accept();
  ASSERT_TRUE(EndpointConnect(ep, kLoopback, l.port, 1000));
  int second = l.Accept();
  char b[8];
  EXPECT_EQ(read(first, b, sizeof b), 0) << "the first connection is closed by the reconnect";
  ASSERT_TRUE(EndpointSend(ep, "abc", 3, 1000, nullptr));
  EXPECT_EQ(read(second, b, sizeof b), 3);
  ASSERT_EQ(write(second, "zz", 2), 2);
  EXPECT_TRUE(WaitFor([&] { return rec.Bytes() == "zz"; }));
  EXPECT_EQ(rec.disconnects, 0);
  close(first);
  close(second);
  EndpointDestroy(ep);
}

}  // namespace
