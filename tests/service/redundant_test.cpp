// Redundant COM in-process: the accept loop, the redundant relay and the worker's path handlers
// against a device that the test plays frame by frame, on 127.0.0.2 (path 1) and 127.0.0.3
// (path 2).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "service/redframe.h"
#include "service/service.h"
#include "tests/service/fake_device.h"
#include "tests/support/free_port.h"

namespace aer::svc {
namespace {

using test::ClosedWithoutData;
using test::ConnectLocal;
using test::ReadBytes;
using test::SendAll;
using test::SilentFor;
using test::WaitFor;

constexpr uint32_t kCom = 9;
constexpr int kWaitMs = 10000;

struct Frame {
  FrameHeader header;
  std::string payload;
};

std::string FrameBytes(uint8_t flags, uint16_t seq, uint16_t ack, const std::string& payload = "",
                       uint16_t length = 0) {
  FrameHeader header;
  header.flags = flags;
  header.session = 7;
  header.seq = seq;
  header.ack = ack;
  header.length = length != 0 ? length : static_cast<uint16_t>(kFrameHeaderSize + payload.size());
  uint8_t bytes[kFrameHeaderSize];
  PutFrameHeader(bytes, header);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes) + payload;
}

// One frame from a path; false on time-out or when the service closed the path.
bool ReadFrame(int s, Frame* frame, int timeoutMs = kWaitMs) {
  std::string bytes = ReadBytes(s, kFrameHeaderSize, timeoutMs);
  if (bytes.size() != kFrameHeaderSize) return false;
  const uint16_t length = FrameLength(reinterpret_cast<const uint8_t*>(bytes.data()));
  const uint8_t flags = FrameFlags(reinterpret_cast<const uint8_t*>(bytes.data()));
  if ((flags & (kFrameData | kFrameResend)) != 0 && length > kFrameHeaderSize)
    bytes += ReadBytes(s, length - kFrameHeaderSize, timeoutMs);
  size_t used = 0;
  if (TakeFrame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &frame->header,
                &used) != FrameTake::kFrame)
    return false;
  frame->payload = bytes.substr(kFrameHeaderSize, used - kFrameHeaderSize);
  return true;
}

// Frames until one that carries data; pure acknowledgements are passed over.
bool ReadDataFrame(int s, Frame* frame, int timeoutMs = kWaitMs) {
  for (;;) {
    if (!ReadFrame(s, frame, timeoutMs)) return false;
    if ((frame->header.flags & (kFrameData | kFrameResend)) != 0) return true;
  }
}

// Reads frames until one acknowledges `ack`.
bool AcknowledgedUpTo(int s, uint16_t ack) {
  Frame frame;
  while (ReadFrame(s, &frame)) {
    if ((frame.header.flags & kFrameAck) != 0 && frame.header.ack == ack) return true;
  }
  return false;
}

// Reads and drops what the service sends until it closes the connection; false when it is still
// open after `timeoutMs`.
bool ClosedByService(int s, int timeoutMs = kWaitMs) {
  char bytes[4096];
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    pollfd wait{s, POLLIN, 0};
    if (poll(&wait, 1, 10) != 1) continue;
    ssize_t n = recv(s, bytes, sizeof bytes, 0);
    if (n <= 0) return true;
  }
  return false;
}

int ListenOn(const char* address, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, address, &at.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(s, 8) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The device: data and command listeners on both addresses at the same two ports.
class RedDevice {
 public:
  RedDevice() {
    for (int attempt = 0; attempt < 50 && !Bound(); ++attempt) {
      CloseAll();
      dataPort = aer::test::FreePort(SOCK_STREAM, "127.0.0.2");
      commandPort = aer::test::FreePort(SOCK_STREAM, "127.0.0.2");
      for (int path = 0; path < 2; ++path) {
        const char* address = path == 0 ? "127.0.0.2" : "127.0.0.3";
        listeners_[path][kChannelData] = ListenOn(address, dataPort);
        listeners_[path][kChannelCommand] = ListenOn(address, commandPort);
      }
    }
  }
  ~RedDevice() { CloseAll(); }

  // The next connection of a path (1 or 2) and channel; -1 when none comes in time.
  int Accept(int path, uint32_t channel, int timeoutMs = kWaitMs) {
    pollfd wait{listeners_[path - 1][channel], POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) != 1) return -1;
    return accept4(listeners_[path - 1][channel], nullptr, nullptr, SOCK_CLOEXEC);
  }

  // Fills the listener's accept queue with a connection of the test's own, so that the next
  // connection attempt stays unanswered (its SYN is dropped) until Relieve makes room and the
  // attempt's retransmission gets through, about a second later.
  void Congest(int path, uint32_t channel) {
    const int listener = listeners_[path - 1][channel];
    listen(listener, 0);
    sockaddr_in at{};
    socklen_t size = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&at), size);
    fillers_[path - 1][channel] = filler;
  }

  void Relieve(int path, uint32_t channel) {
    int accepted = Accept(path, channel);
    if (accepted >= 0) close(accepted);
    close(fillers_[path - 1][channel]);
    fillers_[path - 1][channel] = -1;
    listen(listeners_[path - 1][channel], 8);
  }

  // Closes the connections of a path and channel that nobody accepted.
  void DropWaiting(int path, uint32_t channel) {
    for (int s; (s = Accept(path, channel, 0)) >= 0;) close(s);
  }

  uint16_t dataPort = 0;
  uint16_t commandPort = 0;

 private:
  bool Bound() const {
    for (const auto& path : listeners_)
      for (int s : path)
        if (s < 0) return false;
    return true;
  }
  void CloseAll() {
    for (auto& path : listeners_)
      for (int& s : path) {
        if (s >= 0) close(s);
        s = -1;
      }
  }
  int listeners_[2][2] = {{-1, -1}, {-1, -1}};
  int fillers_[2][2] = {{-1, -1}, {-1, -1}};
};

// The device's side of the handshake on a new path: SYNC 0, the service's answer, then SYNC 1
// with acknowledgement 1 (restart the numbering) or 0 (continue it).
bool Handshake(int s, bool restart) {
  SendAll(s, FrameBytes(kFrameSync, 0, 0));
  Frame answer;
  if (!ReadFrame(s, &answer) || answer.header.flags != kFrameSync || answer.header.seq != 0)
    return false;
  SendAll(s, FrameBytes(kFrameSync, 1, restart ? 1 : 0));
  return true;
}

std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// A service with its redundant listener and accept loop, without the registry: the port is
// configured by the test, which may set what a previous session left before Start.
class RedundantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<Service>();
    InitEvent(&service_->serviceStop, true, false);
    PrepareRelayTable(*service_);
    ASSERT_EQ(OpenLocalListener(0, &service_->listeners[kListenRedundant],
                                &service_->listenerPorts[kListenRedundant]),
              0);
    RelayPortConfig& config = port().config;
    config.inUse = 1;
    config.comNumber = kCom;
    config.addrMode = 3;
    snprintf(config.ipAddress1, sizeof config.ipAddress1, "127.0.0.2");
    snprintf(config.ipAddress2, sizeof config.ipAddress2, "127.0.0.3");
    config.dataPort = device_.dataPort;
    config.cmdPort = device_.commandPort;
    config.netTimeout = 5000;
  }

  void Start() {
    acceptThread_ = std::thread([this] { AcceptLoop(*service_); });
    StartWorker(*service_, kCom);
  }

  void TearDown() override {
    CloseDriver();
    CloseDevicePaths();
    SetServiceStop(*service_);
    if (acceptThread_.joinable()) acceptThread_.join();
    EXPECT_TRUE(WaitRelaysEnd(*service_, kListenRedundant, 10000));
    CleanupRelayTable(*service_);
    close(service_->listeners[kListenRedundant]);
  }

  RelayPort& port() { return service_->ports[kCom]; }

  // A driver session: command connection, then data, with the 16-byte preamble. The device takes
  // path 1 of both channels and syncs it; the driver then has its "OK".
  void OpenSession(bool newSession, bool restart) {
    command = ConnectLocal(service_->listenerPorts[kListenRedundant]);
    SendLongPreamble(command, kChannelCommand, newSession);
    commandPath[0] = device_.Accept(1, kChannelCommand);
    ASSERT_GE(commandPath[0], 0);
    ASSERT_TRUE(Handshake(commandPath[0], restart));
    data = ConnectLocal(service_->listenerPorts[kListenRedundant]);
    SendLongPreamble(data, kChannelData, newSession);
    dataPath[0] = device_.Accept(1, kChannelData);
    ASSERT_GE(dataPath[0], 0);
    ASSERT_EQ(ReadBytes(data, 2, kWaitMs), "OK");
    ASSERT_TRUE(Handshake(dataPath[0], restart));
  }

  static void SendLongPreamble(int s, uint32_t channel, bool newSession) {
    unsigned char preamble[16] = {'T', 'A', 'V', 'O'};
    for (int i = 0; i < 4; ++i) {
      preamble[4 + i] = static_cast<unsigned char>(channel >> (8 * i));
      preamble[8 + i] = static_cast<unsigned char>(kCom >> (8 * i));
      preamble[12 + i] = static_cast<unsigned char>((newSession ? 1u : 0u) >> (8 * i));
    }
    SendAll(s, std::string(reinterpret_cast<char*>(preamble), sizeof preamble));
  }

  // The second data path, which the worker connects at its first retry (3 s).
  void TakeDataPath2(bool restart) {
    dataPath[1] = device_.Accept(2, kChannelData);
    ASSERT_GE(dataPath[1], 0);
    ASSERT_TRUE(Handshake(dataPath[1], restart));
  }

  void CloseDevicePaths() {
    for (int* paths : {dataPath, commandPath}) {
      for (int i = 0; i < 2; ++i) {
        if (paths[i] >= 0) close(paths[i]);
        paths[i] = -1;
      }
    }
  }

  void CloseDriver() {
    if (data >= 0) close(data);
    if (command >= 0) close(command);
    data = command = -1;
  }

  // The driver leaves and the port is free for its next session.
  void EndSession() {
    CloseDriver();
    CloseDevicePaths();
    ASSERT_TRUE(WaitFor([this] {
      if (!port().sessionLock.try_lock()) return false;
      port().sessionLock.unlock();
      return port().connFlags == 0 && port().dataSessionActive == 0;
    }, kWaitMs));
  }

  RedDevice device_;
  std::unique_ptr<Service> service_;
  std::thread acceptThread_;
  int command = -1;
  int data = -1;
  int dataPath[2] = {-1, -1};
  int commandPath[2] = {-1, -1};
};

TEST_F(RedundantTest, FramesGoOnBothPathsAndEachIsDeliveredOnce) {
  Start();
  OpenSession(true, true);
  TakeDataPath2(false);
  SendAll(data, "ping");
  for (int s : dataPath) {
    Frame frame;
    ASSERT_TRUE(ReadDataFrame(s, &frame));
    EXPECT_EQ(frame.payload, "ping");
    EXPECT_EQ(frame.header.seq, 0);
    EXPECT_EQ(frame.header.length, kFrameHeaderSize + 4);
  }
  // The device's frame on both paths, the second copy later: delivered once.
  SendAll(dataPath[0], FrameBytes(kFrameData | kFrameAck, 0, 1, "pong"));
  EXPECT_EQ(ReadBytes(data, 4, kWaitMs), "pong");
  SendAll(dataPath[1], FrameBytes(kFrameResend | kFrameAck, 0, 1, "pong"));
  // A frame that overtook its predecessor is dropped; the device sends it again in order.
  SendAll(dataPath[0], FrameBytes(kFrameData, 2, 1, "late"));
  SendAll(dataPath[0], FrameBytes(kFrameData, 1, 1, "next"));
  SendAll(dataPath[0], FrameBytes(kFrameData, 2, 1, "last"));
  EXPECT_EQ(ReadBytes(data, 8, kWaitMs), "nextlast");
  EXPECT_TRUE(SilentFor(data, 200));
  EXPECT_TRUE(AcknowledgedUpTo(dataPath[0], 3));
}

TEST_F(RedundantTest, AtMostAWindowIsInFlightAndItGoesAgainAsResendAfterTwoSeconds) {
  Start();
  OpenSession(true, true);
  const std::string bytes = Pattern(3000);
  SendAll(data, bytes);
  // The device acknowledges nothing: frames stop once the window is full, then the same frames
  // come again, marked RESEND.
  size_t inFlight = 0;
  std::string firstPass;
  uint16_t lastSeq = 0;
  Frame frame;
  while (ReadDataFrame(dataPath[0], &frame, 5000) && (frame.header.flags & kFrameResend) == 0) {
    inFlight += kFrameHeaderSize + frame.payload.size();
    firstPass += frame.payload;
    lastSeq = frame.header.seq;
  }
  ASSERT_NE(frame.header.flags & kFrameResend, 0) << "no RESEND came";
  EXPECT_LE(inFlight, 1024u);
  EXPECT_GT(inFlight, 1024u - 2 * kFrameHeaderSize);
  EXPECT_EQ(frame.header.seq, 0);
  EXPECT_EQ(firstPass, bytes.substr(0, firstPass.size()));
  EXPECT_EQ(frame.payload, firstPass.substr(0, frame.payload.size()));
  // Acknowledged, the window makes room for the rest: each byte once and in order.
  std::string got = firstPass;
  uint16_t next = static_cast<uint16_t>(lastSeq + 1);
  SendAll(dataPath[0], FrameBytes(kFrameAck, 0, next));
  while (got.size() < bytes.size() && ReadDataFrame(dataPath[0], &frame)) {
    if (frame.header.seq != next) continue;
    got += frame.payload;
    next = static_cast<uint16_t>(next + 1);
    SendAll(dataPath[0], FrameBytes(kFrameAck, 0, next));
  }
  EXPECT_EQ(got, bytes);
}

// A session that continues the previous one (preamble flag 0) takes up its numbering, here just
// before the wrap; the device continues it too.
TEST_F(RedundantTest, ContinuedSessionKeepsTheNumberingAcrossTheWrap) {
  RelayPort::RedundantCarry& carry = port().redundantCarry[kChannelData];
  carry.txSeq = 0xFFFF;
  carry.rxSeq = 0xFFFF;
  carry.ackValue = 0xFFFF;
  Start();
  OpenSession(false, false);
  Frame frame;
  SendAll(data, "a");
  ASSERT_TRUE(ReadDataFrame(dataPath[0], &frame));
  EXPECT_EQ(frame.header.seq, 0xFFFF);
  EXPECT_EQ(frame.header.ack, 0xFFFF);
  SendAll(dataPath[0], FrameBytes(kFrameData | kFrameAck, 0xFFFF, 0, "x"));
  EXPECT_EQ(ReadBytes(data, 1, kWaitMs), "x");
  SendAll(data, "b");
  ASSERT_TRUE(ReadDataFrame(dataPath[0], &frame));
  EXPECT_EQ(frame.header.seq, 0);
  EXPECT_EQ(frame.header.ack, 0);
  SendAll(dataPath[0], FrameBytes(kFrameData | kFrameAck, 0, 1, "y"));
  EXPECT_EQ(ReadBytes(data, 1, kWaitMs), "y");
  EXPECT_TRUE(AcknowledgedUpTo(dataPath[0], 1));
}

TEST_F(RedundantTest, NewSessionOrARestartingDeviceNumbersFromZero) {
  struct Case {
    bool newSession;
    bool restart;
  } cases[] = {{true, false}, {false, true}};
  RelayPort::RedundantCarry& carry = port().redundantCarry[kChannelData];
  carry.txSeq = 500;
  carry.rxSeq = 700;
  carry.ackValue = 700;
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newSession ? "new session" : "device restarts");
    OpenSession(c.newSession, c.restart);
    SendAll(data, "q");
    Frame frame;
    ASSERT_TRUE(ReadDataFrame(dataPath[0], &frame));
    EXPECT_EQ(frame.header.seq, 0);
    EXPECT_EQ(frame.header.ack, 0);
    SendAll(dataPath[0], FrameBytes(kFrameData | kFrameAck, 0, 1, "r"));
    EXPECT_EQ(ReadBytes(data, 1, kWaitMs), "r");
    EndSession();
  }
}

// Both paths of the data channel go at once and one comes back within the time limit: the relay
// has waited for it, and what the driver wrote meanwhile follows what was in flight.
TEST_F(RedundantTest, BothPathsLostAndOneBackInTimeLoseNothing) {
  Start();
  OpenSession(true, true);
  TakeDataPath2(false);
  Frame frame;
  SendAll(data, "abc");
  ASSERT_TRUE(ReadDataFrame(dataPath[0], &frame));
  close(dataPath[0]);
  close(dataPath[1]);
  dataPath[0] = dataPath[1] = -1;
  SendAll(data, "def");
  dataPath[0] = device_.Accept(1, kChannelData);
  ASSERT_GE(dataPath[0], 0);
  ASSERT_TRUE(Handshake(dataPath[0], false));
  std::string got;
  uint16_t next = 0;
  while (got.size() < 6 && ReadDataFrame(dataPath[0], &frame)) {
    if (frame.header.seq != next) continue;
    got += frame.payload;
    ++next;
    SendAll(dataPath[0], FrameBytes(kFrameAck, 0, next));
  }
  EXPECT_EQ(got, "abcdef");
  SendAll(dataPath[0], FrameBytes(kFrameData, 0, next, "xyz"));
  EXPECT_EQ(ReadBytes(data, 3, kWaitMs), "xyz");
}

// Both paths of the data channel go and none is synced again within the time limit: the relay
// ends (the driver sees its connection close and reconnects), and the continued session sends
// again what the device had not acknowledged, renumbered when the device restarts the numbering.
TEST_F(RedundantTest, NoPathInTimeEndsTheRelayAndTheNextSessionSendsTheUnacknowledgedAgain) {
  struct Case {
    bool restart;
    uint16_t seq;  // of the frame sent again
  } cases[] = {{false, 1}, {true, 0}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restart ? "device restarts" : "device continues");
    OpenSession(true, true);
    TakeDataPath2(false);
    Frame frame;
    SendAll(data, "abc");
    ASSERT_TRUE(ReadDataFrame(dataPath[0], &frame));
    SendAll(dataPath[0], FrameBytes(kFrameAck, 0, 1));
    SendAll(data, "def");
    do {
      ASSERT_TRUE(ReadDataFrame(dataPath[0], &frame));
    } while (frame.payload != "def");
    ASSERT_EQ(frame.header.seq, 1);
    close(dataPath[0]);
    close(dataPath[1]);
    dataPath[0] = dataPath[1] = -1;
    // The worker's new attempts reach the device, which leaves them unanswered.
    EXPECT_TRUE(ClosedWithoutData(data, 3 * kWaitMs));
    EndSession();
    device_.DropWaiting(1, kChannelData);
    device_.DropWaiting(2, kChannelData);

    OpenSession(false, c.restart);
    ASSERT_TRUE(ReadDataFrame(dataPath[0], &frame));
    EXPECT_EQ(frame.payload, "def");
    EXPECT_EQ(frame.header.seq, c.seq);
    SendAll(data, "ghi");
    ASSERT_TRUE(ReadDataFrame(dataPath[0], &frame));
    EXPECT_EQ(frame.payload, "ghi");
    EXPECT_EQ(frame.header.seq, c.seq + 1);
    EndSession();
  }
}

TEST_F(RedundantTest, ACutPathIsReconnectedAndNothingIsLostMeanwhile) {
  Start();
  OpenSession(true, true);
  TakeDataPath2(false);
  close(dataPath[0]);
  dataPath[0] = -1;
  SendAll(data, "while-cut");
  Frame frame;
  ASSERT_TRUE(ReadDataFrame(dataPath[1], &frame));
  EXPECT_EQ(frame.payload, "while-cut");
  SendAll(dataPath[1], FrameBytes(kFrameData | kFrameAck, 0, 1, "back"));
  EXPECT_EQ(ReadBytes(data, 4, kWaitMs), "back");
  // The worker's retry brings path 1 back; after its handshake it carries frames again.
  dataPath[0] = device_.Accept(1, kChannelData);
  ASSERT_GE(dataPath[0], 0);
  ASSERT_TRUE(Handshake(dataPath[0], false));
  SendAll(data, "again");
  ASSERT_TRUE(ReadDataFrame(dataPath[0], &frame));
  EXPECT_EQ(frame.payload, "again");
  EXPECT_EQ(frame.header.seq, 1);
}

// Both command paths answer only after their short attempts were handed to the connect watcher:
// the attempts that complete while the session still waits for its paths are taken up, and the
// open succeeds instead of failing at its time limit.
TEST_F(RedundantTest, PathsSlowerThanTheShortAttemptAreTakenUpWhileTheSessionWaits) {
  Start();
  device_.Congest(1, kChannelCommand);
  device_.Congest(2, kChannelCommand);
  command = ConnectLocal(service_->listenerPorts[kListenRedundant]);
  SendLongPreamble(command, kChannelCommand, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  device_.Relieve(1, kChannelCommand);
  device_.Relieve(2, kChannelCommand);
  commandPath[0] = device_.Accept(1, kChannelCommand);
  ASSERT_GE(commandPath[0], 0);
  ASSERT_TRUE(Handshake(commandPath[0], true));
  data = ConnectLocal(service_->listenerPorts[kListenRedundant]);
  SendLongPreamble(data, kChannelData, true);
  dataPath[0] = device_.Accept(1, kChannelData);
  ASSERT_GE(dataPath[0], 0);
  EXPECT_EQ(ReadBytes(data, 2, kWaitMs), "OK");
}

// What a path brings that can never be taken closes that path only; what is merely odd is
// handled and the path goes on.
TEST_F(RedundantTest, BadFramesCloseTheirPathAndTheOtherGoesOn) {
  struct Case {
    const char* name;
    std::string bytes;
  } closing[] = {
      {"no known flag", FrameBytes(0x10, 0, 0)},
      {"data shorter than its header", FrameBytes(kFrameData, 1, 0, "", 11)},
      {"data longer than a window", FrameBytes(kFrameData, 1, 0, "", 2000)},
  };
  Start();
  OpenSession(true, true);
  uint16_t seq = 0;
  for (const Case& c : closing) {
    SCOPED_TRACE(c.name);
    TakeDataPath2(false);
    SendAll(dataPath[1], c.bytes);
    EXPECT_TRUE(ClosedByService(dataPath[1]));
    close(dataPath[1]);
    dataPath[1] = -1;
    const std::string payload = "ok" + std::to_string(seq);
    SendAll(dataPath[0], FrameBytes(kFrameData, seq++, 0, payload));
    EXPECT_EQ(ReadBytes(data, payload.size(), kWaitMs), payload);
  }
  // Odd but harmless on path 1: an acknowledgement of a frame never sent, a SYNC in the middle
  // of the session (answered), a header cut across two segments.
  SendAll(dataPath[0], FrameBytes(kFrameAck, 0, 777));
  SendAll(dataPath[0], FrameBytes(kFrameSync, 0, 0));
  Frame frame;
  do {
    ASSERT_TRUE(ReadFrame(dataPath[0], &frame));
  } while (frame.header.flags != kFrameSync);
  const std::string split = FrameBytes(kFrameData, seq, 0, "split");
  SendAll(dataPath[0], split.substr(0, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SendAll(dataPath[0], split.substr(5));
  EXPECT_EQ(ReadBytes(data, 5, kWaitMs), "split");
  SendAll(data, "still");
  ASSERT_TRUE(ReadDataFrame(dataPath[0], &frame));
  EXPECT_EQ(frame.payload, "still");
}

}  // namespace
}  // namespace aer::svc
