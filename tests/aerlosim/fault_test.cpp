// Misbehaviour on request: refused settings, muted and late answers, dropped and stalled
// connections and split messages, set on the command line and at run time.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "tests/aerlosim/device.h"

namespace simtest {
namespace {

// Everything received until the peer closes.
Bytes RecvUntilClosed(Client& c, int timeout_ms) {
  Bytes out;
  int64_t deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[65536];
    ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
  ADD_FAILURE() << "connection still open";
  return out;
}

TEST(AerlosimFault, RefusedSettingsChangeNothing) {
  Device dev({"--address", "127.0.0.7", "--refuse", "0x2C,0x10,0x13"});
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev.Ask(PortInit(10), 5), (Bytes{0x2C, 3, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(dev.Ask(Req(0x10, {10, 0x03}), 3), (Bytes{0x10, 0xFF, 0xFF}));
  EXPECT_EQ(dev.Ask(Req(0x13), 5), (Bytes{0x13, 3, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(dev.sim.StatusField("baud"), "9600");
  EXPECT_EQ(dev.sim.StatusField("dtr"), "0");
  // A rate the device cannot take is refused even without the fault.
  EXPECT_EQ(dev.Ask(Req(0x17, U32(0)), 3), (Bytes{0x17, 0xFF, 0xFF}));
  EXPECT_EQ(dev.sim.Control("refuse 0 none"), "ok");
  EXPECT_EQ(dev.Ask(Req(0x10, {10, 0x03}), 3), Ok(0x10));
  EXPECT_EQ(dev.sim.StatusField("baud"), "115200");
  EXPECT_TRUE(dev.sim.WaitLog("0x2C len=14 baud_index=10"));
  EXPECT_TRUE(dev.sim.WaitLog("answer=refused sent"));
}

TEST(AerlosimFault, MutedAndDelayedAnswers) {
  Device dev({"--address", "127.0.0.7", "--mute", "0x12", "--delay", "0x18=400"});
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev.Ask(Req(0x12, {1, 1}), 3, 500), Bytes{});
  EXPECT_EQ(dev.Ask(Req(0x13), 5), (Bytes{0x13, 3, 1, 1, 1}));
  // A late answer keeps its place before the answers that follow it.
  int64_t start = NowMs();
  ASSERT_TRUE(dev.cmd->Send(Cat(Req(0x18, {0x11, 0x13}), Req(0x13))));
  EXPECT_EQ(dev.cmd->Recv(8), (Bytes{0x18, 'O', 'K', 0x13, 3, 1, 1, 1}));
  EXPECT_GE(NowMs() - start, 350);
  // At run time: unmute, delay another code.
  EXPECT_EQ(dev.sim.Control("mute 0 none"), "ok");
  EXPECT_EQ(dev.sim.Control("delay 0 0x12=300"), "ok");
  start = NowMs();
  EXPECT_EQ(dev.Ask(Req(0x12, {1, 1}), 3), Ok(0x12));
  EXPECT_GE(NowMs() - start, 250);
  EXPECT_TRUE(dev.sim.WaitLog("0x12 len=2 dtr=1 rts=1 answer=ok muted"));
}

TEST(AerlosimFault, DataConnectionDroppedAfterBytesLosesNothing) {
  Device dev({"--address", "127.0.0.7", "--flat-out", "--drop-data-after", "1000"});
  ASSERT_TRUE(dev.ok());
  ASSERT_TRUE(dev.data->Send(Bytes(1500, 'd')));
  Bytes first = RecvUntilClosed(*dev.data, 5000);
  EXPECT_TRUE(dev.sim.WaitLog("data-close reason=drop-fault"));
  // The fault fires once; what was received before it comes back on the next connection.
  Client again(dev.sim.port().data_host, dev.sim.port().data_port);
  Bytes rest = again.Recv(1000 - first.size());
  EXPECT_EQ(first.size() + rest.size(), 1000u);
  ASSERT_TRUE(again.Send(Bytes(2000, 'e')));
  EXPECT_EQ(again.Recv(2000), Bytes(2000, 'e'));
  EXPECT_EQ(dev.sim.StatusField("data_in"), "3000");
}

TEST(AerlosimFault, CommandConnectionDropped) {
  Device dev({"--address", "127.0.0.7", "--drop-cmd-after", "5"});
  ASSERT_TRUE(dev.ok());
  // 0x13 fits in the first five bytes and is answered; the 0x12 after it is cut.
  ASSERT_TRUE(dev.cmd->Send(Cat(Req(0x13), Req(0x12, {1, 1}))));
  EXPECT_EQ(RecvUntilClosed(*dev.cmd, 5000), (Bytes{0x13, 3, 1, 1, 1}));
  EXPECT_TRUE(dev.sim.WaitLog("truncated bytes=3"));
  Client again(dev.sim.port().cmd_host, dev.sim.port().cmd_port);
  ASSERT_TRUE(again.Send(Req(0x13)));
  EXPECT_EQ(again.Recv(5), (Bytes{0x13, 3, 1, 1, 1}));
  EXPECT_EQ(dev.sim.Control("drop 0 cmd"), "ok");
  EXPECT_TRUE(again.WaitClosed());
  EXPECT_EQ(dev.sim.Control("drop 0 data"), "ok");
  EXPECT_TRUE(dev.data->WaitClosed());
  EXPECT_EQ(dev.sim.Control("drop 0 sideways"), "error drop: expected data or cmd, got sideways");
}

TEST(AerlosimFault, SplitSendsOneBytePerSegment) {
  Device dev({"--address", "127.0.0.7", "--split", "--split-pause", "60"});
  ASSERT_TRUE(dev.ok());
  int64_t start = NowMs();
  ASSERT_TRUE(dev.cmd->Send(Req(0x13)));
  Bytes got;
  int pieces = 0;
  while (got.size() < 5 && NowMs() - start < 5000) {
    Bytes piece = dev.cmd->RecvSome(1000);
    got.insert(got.end(), piece.begin(), piece.end());
    pieces += !piece.empty();
  }
  EXPECT_EQ(got, (Bytes{0x13, 3, 1, 1, 1}));
  EXPECT_GE(pieces, 3);
  EXPECT_GE(NowMs() - start, 200);
  EXPECT_EQ(dev.sim.Control("split 0 off"), "ok");
  EXPECT_EQ(dev.Ask(Req(0x13), 5, 1000), (Bytes{0x13, 3, 1, 1, 1}));
}

TEST(AerlosimFault, StalledDataSocketIsNotRead) {
  Device dev({"--address", "127.0.0.7", "--stall", "--flat-out"});
  ASSERT_TRUE(dev.ok());
  ASSERT_TRUE(dev.data->Send(Bytes(100, 's')));
  EXPECT_TRUE(dev.data->RecvSome(300).empty());
  EXPECT_EQ(dev.sim.StatusField("data_in"), "0");
  EXPECT_EQ(dev.sim.Control("stall 0 off"), "ok");
  EXPECT_EQ(dev.data->Recv(100), Bytes(100, 's'));
  EXPECT_EQ(dev.sim.Control("stall all on"), "ok");
  EXPECT_EQ(dev.sim.Control("stall 3 on"), "error no port 3");
  struct stat st{};
  ASSERT_EQ(stat((dev.sim.dir() + "/ctl.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);   // only its owner may drive the device
}

}  // namespace
}  // namespace simtest
