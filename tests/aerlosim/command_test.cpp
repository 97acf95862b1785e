// The command channel of the simulator, driven by a raw client: exact answer bytes per request
// code, what the requests change on the simulated line, status reports, alive checks and input
// that a device must survive.
#include <gtest/gtest.h>

#include "tests/aerlosim/device.h"

namespace simtest {
namespace {

struct Exchange {
  const char* name;
  Bytes request;
  Bytes answer;   // the exact bytes that follow, reports included
};

TEST(AerlosimCommand, EveryRequestCodeGetsItsAnswer) {
  Device dev({"--address", "127.0.0.2", "--extended"});
  ASSERT_TRUE(dev.ok());
  const Exchange table[] = {
      {"port init", PortInit(), {0x2C, 3, 1, 1, 1, 0x26, 0x20, 0xB0, 0x80}},
      {"set line", Req(0x10, {6, 0x03}), Ok(0x10)},
      {"flow control", Req(0x11, {0, 0, 0, 0}), Ok(0x11)},
      {"modem control", Req(0x12, {1, 0}), Ok(0x12)},
      {"line status", Req(0x13), {0x13, 3, 1, 1, 1}},
      {"flush both", Req(0x14, {2}), Ok(0x14)},
      {"set baud", Req(0x17, U32(14400)), Ok(0x17)},
      {"xon xoff", Req(0x18, {0x11, 0x13}), Ok(0x18)},
      {"break on", Req(0x21), Ok(0x21)},
      {"break off", Req(0x22), Ok(0x22)},
      {"output queue", Req(0x2F, U32(1000)), {0x2F, 2, 0, 0}},
      {"tx fifo", Req(0x30, {16}), Ok(0x30)},
      {"dsr sensitivity", Req(0x32, {1}), Ok(0x32)},
      // Pretended XOFF holds the output: the hold reason changes, so a report follows.
      {"pretend xoff", Req(0x34), {0x34, 'O', 'K', 0x26, 0x20, 0xB0, 0x88}},
      {"pretend xon", Req(0x33), {0x33, 'O', 'K', 0x26, 0x20, 0xB0, 0x80}},
      {"clean output", Req(0x35, Cat({1}, U32(1000))), {0x35, 4, 0, 0, 0, 0}},
      {"clean stop", Req(0x36), Ok(0x36)},
  };
  for (const Exchange& e : table) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(dev.Ask(e.request, e.answer.size()), e.answer);
  }
  // The alive answer is taken silently: the next answer is the only thing that arrives.
  EXPECT_EQ(dev.Ask(Cat(Req(0x28, {7}), Req(0x13)), 5), (Bytes{0x13, 3, 1, 1, 1}));
  EXPECT_TRUE(dev.cmd->RecvSome(200).empty());
  EXPECT_TRUE(dev.sim.WaitLog("0x28 len=1 value=7 answer=alive-unexpected"));
}

TEST(AerlosimCommand, LogDecodesEveryField) {
  Device dev({"--address", "127.0.0.2"});
  ASSERT_TRUE(dev.ok());
  dev.Init();
  EXPECT_EQ(dev.Ask(Req(0x11, {0x03, 0x01, 1, 0}), 3), Ok(0x11));
  EXPECT_EQ(dev.Ask(Req(0x35, Cat({1}, U32(1000))), 3, 300), Bytes{});   // not extended
  EXPECT_TRUE(dev.sim.WaitLog(
      "port=0 0x2C len=14 baud_index=6 format=0x03 dtr=1 rts=1 cts_flow=0 rts_flow=0 xon_out=0 "
      "xon_in=0 host=myhost answer=status sent"));
  EXPECT_TRUE(dev.sim.WaitLog("0x11 len=4 out_flow=0x03 in_flow=0x01 xon_out=1 xon_in=0 answer=ok"));
  EXPECT_TRUE(dev.sim.WaitLog("0x35 len=5 unknown answer=none"));
  EXPECT_TRUE(dev.sim.WaitLog("report 0x26 line=0x20 modem=0xB0 hold=0x00"));
}

struct SettingCase {
  const char* name;
  std::vector<Bytes> requests;
  std::vector<std::string> fields;   // name=value expected in `status` afterwards
};

TEST(AerlosimCommand, RequestsSetTheLine) {
  const SettingCase cases[] = {
      {"table rate and 7E2", {Req(0x10, {13, 0x02 | 0x04 | 0x08})},
       {"baud=921600", "baud_index=13", "data_bits=7", "parity=even", "stop=2"}},
      {"rate outside the table", {Req(0x10, {0xFF, 0x03}), Req(0x17, U32(14400))},
       {"baud=14400", "baud_index=255"}},
      {"5 data bits, 1.5 stop, space parity", {Req(0x10, {0, 0x00 | 0x04 | 0x20})},
       {"baud=300", "data_bits=5", "stop=1.5", "parity=space"}},
      {"flow and modem control", {Req(0x11, {0x01, 0x02, 1, 1}), Req(0x12, {0, 1})},
       {"out_flow=0x01", "in_flow=0x02", "xon_out=1", "xon_in=1", "dtr=0", "rts=1"}},
      {"characters, fifo, break", {Req(0x18, {0x01, 0x02}), Req(0x30, {1}), Req(0x21)},
       {"xon=0x01", "xoff=0x02", "fifo=1", "break=1"}},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev({"--address", "127.0.0.3"});
    ASSERT_TRUE(dev.ok());
    for (const Bytes& r : c.requests) EXPECT_EQ(dev.Ask(r, 3), Ok(r[0]));
    std::string status = dev.sim.Control("status 0") + " ";
    for (const std::string& f : c.fields) EXPECT_NE(status.find(" " + f + " "), std::string::npos) << f;
  }
}

TEST(AerlosimCommand, ReportsModemLinesErrorsAndHoldReasons) {
  Device dev({"--address", "127.0.0.2", "--extended"});
  ASSERT_TRUE(dev.ok());
  dev.Init();
  // Lines off: state in the high nibble, the changed lines in the low nibble.
  EXPECT_EQ(dev.sim.Control("modem 0 cts=0"), "ok");
  EXPECT_EQ(dev.cmd->Recv(4), (Bytes{0x26, 0x20, 0xA1, 0x80}));
  EXPECT_EQ(dev.sim.Control("modem 0 ri=1 dcd=0"), "ok");
  EXPECT_EQ(dev.cmd->Recv(4), (Bytes{0x26, 0x20, 0x6C, 0x80}));
  EXPECT_EQ(dev.Ask(Req(0x13), 5), (Bytes{0x13, 3, 1, 0, 0}));
  EXPECT_EQ(dev.sim.Control("error 0 parity framing overrun queue-overrun break"), "ok");
  EXPECT_EQ(dev.cmd->Recv(4), (Bytes{0x26, 0x3F, 0x60, 0x80}));
  // CTS output flow with CTS off holds the line; CTS on releases it.
  EXPECT_EQ(dev.Ask(Req(0x11, {0x01, 0, 0, 0}), 7), (Bytes{0x11, 'O', 'K', 0x26, 0x20, 0x60, 0x81}));
  EXPECT_EQ(dev.sim.Control("modem 0 cts=1"), "ok");
  EXPECT_EQ(dev.cmd->Recv(4), (Bytes{0x26, 0x20, 0x71, 0x80}));
  // An unchanged setting sends nothing.
  EXPECT_EQ(dev.sim.Control("modem 0 cts=1"), "ok");
  EXPECT_TRUE(dev.cmd->RecvSome(200).empty());
}

TEST(AerlosimCommand, HeldLineKeepsItsOutputQueue) {
  Device dev({"--address", "127.0.0.2", "--modem", "dsr,dcd"});
  ASSERT_TRUE(dev.ok());
  dev.Init({0x2C, 3, 1, 0, 1});
  EXPECT_EQ(dev.Ask(Req(0x11, {0x01, 0, 0, 0}), 7), (Bytes{0x11, 'O', 'K', 0x26, 0x20, 0xA0, 0x01}));
  ASSERT_TRUE(dev.data->Send(Bytes(100, 'h')));
  // 0x2F waits its full time and reports what is still queued.
  int64_t start = NowMs();
  Bytes answer = dev.Ask(Req(0x2F, U32(300)), 4);
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_GE(NowMs() - start, 250);
  EXPECT_EQ(Count(answer, 2), 100);
  EXPECT_EQ(dev.sim.Control("modem 0 cts=1"), "ok");
  EXPECT_EQ(dev.cmd->Recv(4), (Bytes{0x26, 0x20, 0xB1, 0x00}));
  EXPECT_EQ(dev.data->Recv(100), Bytes(100, 'h'));
}

TEST(AerlosimCommand, AliveChecksAtTheIntervalAndUnansweredAreCounted) {
  Device dev({"--address", "127.0.0.2", "--alive-interval", "100"});
  ASSERT_TRUE(dev.ok());
  ASSERT_EQ(dev.cmd->Recv(3), (Bytes{0x27, 0, 1}));
  int64_t first = NowMs();
  ASSERT_TRUE(dev.cmd->Send(Req(0x28, {1})));
  EXPECT_EQ(dev.cmd->Recv(3), (Bytes{0x27, 0, 2}));   // left unanswered
  EXPECT_GE(NowMs() - first, 50);
  EXPECT_EQ(dev.cmd->Recv(3), (Bytes{0x27, 0, 3}));
  EXPECT_TRUE(dev.sim.WaitLog("alive-missed value=2"));
  EXPECT_EQ(dev.sim.StatusField("alive_answered"), "1");
  EXPECT_GE(std::stoi(dev.sim.StatusField("alive_missed")), 1);
  EXPECT_EQ(dev.sim.Control("alive 0 0"), "ok");
  dev.cmd->Recv(3, 300);
  EXPECT_TRUE(dev.cmd->RecvSome(300).empty());
}

TEST(AerlosimCommand, BadInputIsSkippedAndTheDeviceLivesOn) {
  Device dev({"--address", "127.0.0.2"});
  ASSERT_TRUE(dev.ok());
  // An unknown code and a known code with the wrong length are skipped by their length byte.
  EXPECT_EQ(dev.Ask(Cat(Cat(Req(0x99, {1, 2, 3}), Req(0x10, {6, 3, 0})), Req(0x13)), 5),
            (Bytes{0x13, 3, 1, 1, 1}));
  EXPECT_TRUE(dev.sim.WaitLog("0x99 len=3 unknown answer=none"));
  EXPECT_TRUE(dev.sim.WaitLog("0x10 len=3 bad-length answer=none"));
  // A request in pieces is put together.
  Bytes init = PortInit();
  ASSERT_TRUE(dev.cmd->Send(Bytes(init.begin(), init.begin() + 1)));
  usleep(50000);
  ASSERT_TRUE(dev.cmd->Send(Bytes(init.begin() + 1, init.begin() + 7)));
  usleep(50000);
  EXPECT_EQ(dev.Ask(Bytes(init.begin() + 7, init.end()), 5), (Bytes{0x2C, 3, 1, 1, 1}));
  // A connection that ends inside a request, then garbage on a new one.
  ASSERT_TRUE(dev.cmd->Send({0x2C, 14, 6, 3}));
  dev.cmd->Close();
  EXPECT_TRUE(dev.sim.WaitLog("truncated bytes=4"));
  Client again(dev.sim.port().cmd_host, dev.sim.port().cmd_port);
  Bytes garbage(8192);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 7919 >> 3);
  ASSERT_TRUE(again.Send(garbage));
  again.Close();
  Client third(dev.sim.port().cmd_host, dev.sim.port().cmd_port);
  ASSERT_TRUE(third.Send(Req(0x13)));
  Bytes answer = third.Recv(5);
  EXPECT_EQ(answer, (Bytes{0x13, 3, 1, 1, 1}));
  // The control interface rejects what it does not know with a reason.
  EXPECT_EQ(dev.sim.Control("bogus 0"), "error unknown command bogus (try help)");
  EXPECT_EQ(dev.sim.Control("modem 0 cts=maybe"), "error modem: expected LINE=0|1, got cts=maybe");
  EXPECT_EQ(dev.sim.Control("input 0 4"), "error input: expected HEX");
  EXPECT_TRUE(dev.sim.Alive());
}

}  // namespace
}  // namespace simtest
