// The device side of Redundant COM (--redundant): a peer written here plays the service over two
// loopback paths per channel; the echo port sends everything back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "tests/aerlosim/device.h"
#include "tests/aerlosim/redpeer.h"

namespace simtest {
namespace {

const char* const kAddr1 = "127.0.0.52";
const char* const kAddr2 = "127.0.0.53";

struct RedDevice {
  explicit RedDevice(std::vector<std::string> args = {}) : sim(WithRedundant(std::move(args))) {}

  static std::vector<std::string> WithRedundant(std::vector<std::string> args) {
    args.insert(args.begin(), {"--redundant", std::string(kAddr1) + "," + kAddr2, "--flat-out"});
    return args;
  }

  // Joins path i of the data (or command) channel; the handshake's acknowledgement, or -1.
  int Join(Peer& peer, int i, bool data = true) {
    uint16_t port = data ? sim.port().data_port : sim.port().cmd_port;
    return peer.Join(i, i == 0 ? kAddr1 : kAddr2, port);
  }

  std::string Field(const std::string& name) {
    std::string line = sim.Control("redundant 0");
    std::string key = " " + name + "=";
    size_t at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return line.substr(at, line.find(' ', at) - at);
  }

  uint64_t Count(const std::string& name) { return std::stoull("0" + Field(name)); }

  // Waits until the counter reaches at least `value`.
  bool WaitCount(const std::string& name, uint64_t value, int timeout_ms = 5000) {
    int64_t deadline = NowMs() + timeout_ms;
    while (Count(name) < value) {
      if (NowMs() > deadline) return false;
      usleep(10000);
    }
    return true;
  }

  SimProcess sim;
};

TEST(AerlosimRedundant, DataAndCommandsBothWaysOverTwoPaths) {
  RedDevice dev;
  ASSERT_TRUE(dev.sim.ok());
  Peer data, cmd;
  // The first path restarts the numbering; a path that joins a synced one continues it.
  ASSERT_EQ(dev.Join(data, 0), 1);
  ASSERT_EQ(dev.Join(data, 1), 0);
  ASSERT_EQ(dev.Join(cmd, 0, false), 1);
  ASSERT_EQ(dev.Join(cmd, 1, false), 0);

  Bytes out = Pattern(40000, 3);
  ASSERT_TRUE(data.Transfer(out, out.size()));
  EXPECT_EQ(data.received, out);
  EXPECT_EQ(dev.sim.StatusField("data_in"), "40000");
  // Every frame went on both synced paths, so about half of what arrived was a second copy.
  EXPECT_GT(data.dups, 0u);
  EXPECT_GT(dev.Count("data_in1"), 0u);
  EXPECT_GT(dev.Count("data_in2"), 0u);
  EXPECT_GT(dev.Count("data_dups"), 0u);
  EXPECT_EQ(dev.Count("data_bad"), 0u);

  // The command channel is framed the same way: port initialisation, its answer and the report.
  ASSERT_TRUE(cmd.Transfer(PortInit(), 9));
  EXPECT_EQ(Bytes(cmd.received.begin(), cmd.received.begin() + 5), (Bytes{0x2C, 3, 1, 1, 1}));
  EXPECT_EQ(cmd.received[5], 0x26);
  EXPECT_TRUE(dev.sim.WaitLog("0x2C len=14 baud_index=6"));
  EXPECT_EQ(dev.Count("cmd_syncs"), 2u);
  EXPECT_EQ(dev.Count("data_syncs"), 2u);
}

TEST(AerlosimRedundant, SameFrameOnBothPathsIsDeliveredOnce) {
  RedDevice dev;
  ASSERT_TRUE(dev.sim.ok());
  Peer peer;
  ASSERT_EQ(dev.Join(peer, 0), 1);
  ASSERT_EQ(dev.Join(peer, 1), 0);
  // Both copies of each frame arrive before the device could have acknowledged either.
  Bytes f0 = Frame(kData, 0, 0, {'a', 'b', 'c'});
  Bytes f1 = Frame(kData, 1, 0, {'d', 'e'});
  peer.SendOn(Cat(f0, f1), 1);
  peer.SendOn(Cat(f0, f1), 2);
  peer.tx = 2;
  ASSERT_TRUE(peer.Poll(5000, [&] { return peer.received.size() >= 5; }));
  EXPECT_EQ(peer.received, (Bytes{'a', 'b', 'c', 'd', 'e'}));
  ASSERT_TRUE(dev.WaitCount("data_dups", 2));
  EXPECT_EQ(dev.Count("data_bytes_in"), 5u);
  EXPECT_EQ(dev.Count("data_rxseq"), 2u);
  EXPECT_EQ(dev.sim.StatusField("data_in"), "5");
}

TEST(AerlosimRedundant, SyncWithAcknowledgementOneRestartsNumbering) {
  RedDevice dev;
  ASSERT_TRUE(dev.sim.ok());
  Peer peer;
  ASSERT_EQ(dev.Join(peer, 0), 1);
  ASSERT_TRUE(peer.Transfer(Pattern(3000), 3000));
  uint16_t before = dev.Count("data_txseq");
  ASSERT_GT(before, 0);
  EXPECT_EQ(dev.Count("data_rxseq"), peer.tx);

  // continue: a new path keeps the numbering even with no other path synced.
  ASSERT_EQ(dev.sim.Control("redundant 0 sync continue"), "ok");
  peer.Drop(0);
  ASSERT_TRUE(dev.sim.WaitLog("red ch=data path=1 close reason=peer-closed"));
  ASSERT_EQ(dev.Join(peer, 0), 0);
  ASSERT_TRUE(peer.Transfer({'x'}, 1));
  EXPECT_EQ(dev.Count("data_txseq"), before + 1u);

  // new: the joining path's SYNC carries acknowledgement 1 and both sides count from 0 again.
  ASSERT_EQ(dev.sim.Control("redundant 0 sync new"), "ok");
  ASSERT_EQ(dev.Join(peer, 1), 1);
  EXPECT_EQ(peer.tx, 0);
  EXPECT_EQ(dev.Count("data_rxseq"), 0u);
  EXPECT_EQ(dev.Count("data_txseq"), 0u);
  EXPECT_EQ(dev.Count("data_restarts"), 2u);   // the first path's and this one
  size_t seen = peer.frames.size();
  ASSERT_TRUE(peer.Transfer({'y', 'z'}, 2, 2));
  EXPECT_EQ(Bytes(peer.received.end() - 2, peer.received.end()), (Bytes{'y', 'z'}));
  bool echoed_as_zero = false;
  for (size_t k = seen; k < peer.frames.size(); ++k) {
    if (peer.frames[k].flags & kData) echoed_as_zero |= peer.frames[k].seq == 0;
  }
  EXPECT_TRUE(echoed_as_zero);
  EXPECT_EQ(dev.Count("data_rxseq"), 1u);
}

TEST(AerlosimRedundant, SequenceNumbersWrapAtFFFF) {
  RedDevice dev({"--redundant-sync", "continue"});
  ASSERT_TRUE(dev.sim.ok());
  ASSERT_EQ(dev.sim.Control("redundant 0 seq data 65530"), "ok");
  Peer peer;
  ASSERT_EQ(dev.Join(peer, 0), 0);
  ASSERT_EQ(dev.Join(peer, 1), 0);
  peer.tx = peer.rx = 65530;
  Bytes out;
  for (uint8_t k = 0; k < 12; ++k) {
    Bytes piece(5, uint8_t('a' + k));
    out.insert(out.end(), piece.begin(), piece.end());
    ASSERT_TRUE(peer.Transfer(piece, piece.size()));
  }
  EXPECT_EQ(peer.received, out);
  std::set<uint16_t> seqs;
  for (const Frm& f : peer.frames) {
    if (f.flags & kData) seqs.insert(f.seq);
  }
  EXPECT_TRUE(seqs.count(65535));
  EXPECT_TRUE(seqs.count(0));
  EXPECT_EQ(dev.Count("data_rxseq"), uint16_t(65530 + 12));
  EXPECT_EQ(dev.Count("data_txseq"), peer.rx);
  EXPECT_EQ(dev.Count("data_bad"), 0u);
}

TEST(AerlosimRedundant, WindowHoldsAtMost1024BytesAndResendsWithoutProgress) {
  RedDevice dev;
  ASSERT_TRUE(dev.sim.ok());
  Peer peer;
  ASSERT_EQ(dev.Join(peer, 0), 1);
  peer.auto_ack = false;
  Bytes in = Pattern(3000, 9);
  ASSERT_EQ(dev.sim.Control("input 0 " + Hex(in)), "ok");

  // Frames until the first RESEND: the window's worth, never more.
  ASSERT_TRUE(peer.Poll(15000, [&] { return peer.resends_seen > 0; }));
  size_t first_bytes = 0;
  std::set<uint16_t> first_seqs;
  size_t k = 0;
  for (; !(peer.frames[k].flags & kResend); ++k) {
    ASSERT_TRUE(peer.frames[k].flags & kData);
    first_bytes += peer.frames[k].length;
    first_seqs.insert(peer.frames[k].seq);
  }
  EXPECT_GT(first_bytes, 0u);
  EXPECT_LE(first_bytes, 1024u);
  EXPECT_EQ(Bytes(in.begin(), in.begin() + long(peer.received.size())), peer.received);
  EXPECT_TRUE(first_seqs.count(peer.frames[k].seq));
  ASSERT_TRUE(dev.WaitCount("data_resends_out", 1));
  EXPECT_LE(dev.Count("data_window_hw"), 1024u);
  EXPECT_LT(peer.received.size(), in.size());

  // Acknowledged, the rest follows, once and in order.
  peer.auto_ack = true;
  peer.SendOn(Frame(kAck, 0, peer.rx));
  ASSERT_TRUE(peer.Poll(10000, [&] { return peer.received.size() >= in.size(); }));
  EXPECT_EQ(peer.received, in);
  EXPECT_LE(dev.Count("data_window_hw"), 1024u);
}

TEST(AerlosimRedundant, ClosedPathLeavesTheOtherAndComesBack) {
  RedDevice dev;
  ASSERT_TRUE(dev.sim.ok());
  Peer peer;
  ASSERT_EQ(dev.Join(peer, 0), 1);
  ASSERT_EQ(dev.Join(peer, 1), 0);
  ASSERT_EQ(dev.sim.Control("redundant 0 close data 1"), "ok");
  EXPECT_TRUE(peer.path[0]->client().WaitClosed());
  peer.Drop(0);
  EXPECT_EQ(dev.Field("data_path1"), "down");
  Bytes out = Pattern(5000, 1);
  ASSERT_TRUE(peer.Transfer(out, out.size(), 2));
  EXPECT_EQ(peer.received, out);
  // Back again: the handshake continues the running numbering.
  ASSERT_EQ(dev.Join(peer, 0), 0);
  ASSERT_TRUE(peer.Transfer(out, out.size()));
  EXPECT_EQ(Bytes(peer.received.begin() + 5000, peer.received.end()), out);
  EXPECT_EQ(dev.Count("data_conns1"), 2u);
}

// The device's own connection faults end the channel on both paths; the host's next handshake
// starts a new session.
TEST(AerlosimRedundant, DroppedChannelClosesBothItsPaths) {
  RedDevice dev;
  ASSERT_TRUE(dev.sim.ok());
  Peer data, cmd;
  ASSERT_EQ(dev.Join(data, 0), 1);
  ASSERT_EQ(dev.Join(data, 1), 0);
  ASSERT_EQ(dev.Join(cmd, 0, false), 1);
  ASSERT_TRUE(data.Transfer({'a'}, 1));
  ASSERT_EQ(dev.sim.Control("drop 0 data"), "ok");
  EXPECT_TRUE(data.path[0]->client().WaitClosed());
  EXPECT_TRUE(data.path[1]->client().WaitClosed());
  EXPECT_TRUE(dev.sim.WaitLog("red ch=data local-closed reason=port-closed"));
  EXPECT_EQ(dev.Field("cmd_path1"), "synced");
  data.Drop(0);
  data.Drop(1);
  ASSERT_EQ(dev.Join(data, 1), 1);
  ASSERT_TRUE(data.Transfer({'b'}, 1, 2));
  EXPECT_EQ(data.received, (Bytes{'a', 'b'}));
  EXPECT_EQ(dev.Count("data_restarts"), 2u);
}

TEST(AerlosimRedundant, MutedPathTakesNothingAndSendsNothing) {
  RedDevice dev;
  ASSERT_TRUE(dev.sim.ok());
  Peer peer;
  ASSERT_EQ(dev.Join(peer, 0), 1);
  ASSERT_EQ(dev.Join(peer, 1), 0);
  ASSERT_EQ(dev.sim.Control("redundant 0 mute data 1 on"), "ok");
  EXPECT_EQ(dev.Field("data_path1"), "muted");
  uint64_t out1 = dev.Count("data_out1"), in1 = dev.Count("data_in1");
  // A frame only on path 1 vanishes: its successor on path 2 is ahead of the numbering.
  peer.SendData({'l', 'o', 's', 't'}, 1);
  peer.SendData({'n', 'e', 'x', 't'}, 2);
  ASSERT_TRUE(dev.WaitCount("data_ahead", 1));
  EXPECT_EQ(dev.Count("data_in1"), in1);
  EXPECT_EQ(dev.Count("data_bytes_in"), 0u);
  // The same frames again on path 2 get through; the echo comes on path 2 only.
  peer.SendOn(Cat(Frame(kResend, 0, 0, {'l', 'o', 's', 't'}),
                  Frame(kResend, 1, 0, {'n', 'e', 'x', 't'})),
              2);
  ASSERT_TRUE(peer.Poll(5000, [&] { return peer.received.size() >= 8; }));
  EXPECT_EQ(peer.received, (Bytes{'l', 'o', 's', 't', 'n', 'e', 'x', 't'}));
  EXPECT_EQ(dev.Count("data_out1"), out1);
  for (const Frm& f : peer.frames) EXPECT_EQ(f.path, 1);
  // Unmuted, path 1 carries frames again.
  ASSERT_EQ(dev.sim.Control("redundant 0 mute data 1 off"), "ok");
  ASSERT_TRUE(peer.Transfer({'o', 'k'}, 2, 1));
  EXPECT_GT(dev.Count("data_out1"), out1);
  EXPECT_GT(dev.Count("data_in1"), in1);
}

TEST(AerlosimRedundant, DuplicatedFramesGoTwiceOnEachPath) {
  RedDevice dev;
  ASSERT_TRUE(dev.sim.ok());
  Peer peer;
  ASSERT_EQ(dev.Join(peer, 0), 1);
  ASSERT_EQ(dev.sim.Control("redundant 0 dup on"), "ok");
  ASSERT_TRUE(peer.Transfer({'d', 'u', 'p'}, 3, 1));
  ASSERT_TRUE(peer.Poll(5000, [&] { return peer.dups >= 1; }));
  int copies = 0;
  for (const Frm& f : peer.frames) copies += (f.flags & kData) && f.seq == 0;
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(peer.received, (Bytes{'d', 'u', 'p'}));
}

TEST(AerlosimRedundant, AcknowledgementsWithheldAndDelayed) {
  RedDevice dev;
  ASSERT_TRUE(dev.sim.ok());
  Peer peer;
  ASSERT_EQ(dev.Join(peer, 0), 1);
  auto acked = [&] {
    for (const Frm& f : peer.frames) {
      if (f.flags & kAck) return true;
    }
    return false;
  };
  // Held: the echo arrives, but no acknowledgement before or with it.
  ASSERT_EQ(dev.sim.Control("redundant 0 ack hold"), "ok");
  peer.SendData({'h'}, 1);
  ASSERT_TRUE(peer.Poll(5000, [&] { return peer.received.size() >= 1; }));
  EXPECT_FALSE(acked());
  EXPECT_EQ(peer.unacked.size(), 1u);
  // Delayed: the acknowledgement follows the echo.
  ASSERT_EQ(dev.sim.Control("redundant 0 ack delay 1000"), "ok");
  ASSERT_TRUE(peer.Poll(5000, [&] { return peer.unacked.empty(); }));
  peer.frames.clear();
  peer.SendData({'d'}, 1);
  ASSERT_TRUE(peer.Poll(5000, [&] { return peer.unacked.empty(); }));
  ASSERT_GE(peer.frames.size(), 2u);
  EXPECT_EQ(peer.frames[0].flags, kData);
  EXPECT_EQ(peer.frames.back().flags, kAck);
  // Normal: acknowledged at once, before the echo or on it.
  ASSERT_EQ(dev.sim.Control("redundant 0 ack normal"), "ok");
  peer.frames.clear();
  peer.SendData({'n'}, 1);
  ASSERT_TRUE(peer.Poll(5000, [&] { return peer.received.size() >= 3; }));
  ASSERT_FALSE(peer.frames.empty());
  EXPECT_TRUE(peer.frames[0].flags & kAck);
  EXPECT_EQ(peer.received, (Bytes{'h', 'd', 'n'}));
}

TEST(AerlosimRedundant, ReorderSendsPairsSwappedAcrossPaths) {
  RedDevice dev;
  ASSERT_TRUE(dev.sim.ok());
  Peer peer;
  ASSERT_EQ(dev.Join(peer, 0), 1);
  ASSERT_EQ(dev.Join(peer, 1), 0);
  ASSERT_EQ(dev.sim.Control("redundant 0 reorder on"), "ok");
  Bytes in = Pattern(1000, 5);
  ASSERT_EQ(dev.sim.Control("input 0 " + Hex(in)), "ok");
  auto second = peer.path[1]->Next();
  auto first = peer.path[0]->Next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->seq, 0);
  EXPECT_EQ(second->seq, 1);
  EXPECT_EQ(first->payload.size() + second->payload.size(), in.size());
  // Each frame went on one path only.
  EXPECT_EQ(dev.Count("data_out1"), 3u);   // SYNC 0, SYNC 1 and the one frame
  EXPECT_EQ(dev.Count("data_out2"), 3u);
  peer.Handle(*first);
  peer.Handle(*second);
  EXPECT_EQ(peer.received, in);
}

// Bad input on path 1: the path closes, the device lives, path 2 goes on.
TEST(AerlosimRedundant, BadInputClosesThePath) {
  Bytes bad_magic = Frame(kData, 0, 0, {'x'});
  bad_magic[0] = 0xEE;
  Bytes bad_version = Frame(kAck, 0, 0);
  bad_version[2] = 2;
  Bytes too_long = Frame(kData, 0, 0);
  too_long[10] = 0xD0;   // 2000 bytes
  too_long[11] = 0x07;
  too_long.resize(2000, 'p');
  const struct {
    const char* name;
    Bytes bytes;
    bool before_sync;
  } cases[] = {
      {"length past the buffer", too_long, false},
      {"length below the header", Bytes{0xEF, 0xBE, 1, 12, kData, 0, 0, 0, 0, 0, 5, 0}, false},
      {"bad magic", bad_magic, false},
      {"bad version", bad_version, false},
      {"no flag bits", Frame(0, 0, 0), false},
      {"sync with a payload", Frame(kSync, 0, 0, {'x'}), false},
      {"sequence out of window", Frame(kData, 1000, 0, {'x'}), false},
      {"ack for data never sent", Frame(kAck, 0, 500), false},
      {"sync mid-session", Frame(kSync, 0, 0), false},
      {"data before the handshake", Frame(kData, 0, 0, {'x'}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedDevice dev;
    ASSERT_TRUE(dev.sim.ok());
    Peer peer;
    ASSERT_EQ(dev.Join(peer, 1), 1);
    if (c.before_sync) {
      peer.path[0] = std::make_unique<PeerPath>(kAddr1, dev.sim.port().data_port);
      ASSERT_TRUE(peer.path[0]->Next());   // the device's SYNC 0
    } else {
      ASSERT_EQ(dev.Join(peer, 0), 0);
    }
    ASSERT_TRUE(peer.path[0]->Send(c.bytes));
    EXPECT_TRUE(peer.path[0]->client().WaitClosed());
    EXPECT_TRUE(dev.sim.WaitLog("red ch=data path=1 close reason=bad-input"));
    EXPECT_EQ(dev.Count("data_bad"), 1u);
    EXPECT_TRUE(dev.sim.Alive());
    peer.Drop(0);
    ASSERT_TRUE(peer.Transfer({'o', 'k'}, 2, 2));
    EXPECT_EQ(peer.received, (Bytes{'o', 'k'}));
  }
}

TEST(AerlosimRedundant, FramesCutAcrossSegmentsAreReassembled) {
  RedDevice dev;
  ASSERT_TRUE(dev.sim.ok());
  Peer peer;
  ASSERT_EQ(dev.Join(peer, 0), 1);
  Bytes f = Cat(Frame(kData, 0, 0, Pattern(300)), Frame(kData, 1, 0, {'e', 'n', 'd'}));
  // Cuts inside the first header, inside its payload, and across the second header.
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 5}, {5, 11}, {11, 100}, {100, 318},
                          {318, f.size()}}) {
    ASSERT_TRUE(peer.path[0]->Send(Bytes(f.begin() + long(from), f.begin() + long(to))));
    usleep(20000);
  }
  peer.tx = 2;
  ASSERT_TRUE(peer.Poll(5000, [&] { return peer.received.size() >= 303; }));
  EXPECT_EQ(peer.received, Cat(Pattern(300), {'e', 'n', 'd'}));
  EXPECT_EQ(dev.Count("data_bad"), 0u);
}

}  // namespace
}  // namespace simtest
