// The engine against the device simulator (a separate process with its own reading of the
// command channel), through the relay fixture.
#include <gtest/gtest.h>

#include <memory>

#include "tests/aerlosim/simproc.h"
#include "tests/engine/harness.h"
#include "tests/engine/peers.h"

namespace enginetest {
namespace {

using namespace std::chrono;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kernel.ok); }
  // Starts the simulator with `args` and a relay for preambles of `preamble` bytes in front of it.
  void Start(const std::vector<std::string>& args, size_t preamble = 12) {
    sim = std::make_unique<simtest::SimProcess>(args);
    ASSERT_TRUE(sim->ok());
    relay = std::make_unique<Relay>(sim->port().data_port, sim->port().cmd_port, preamble);
    TestConfig().rawPort = TestConfig().securePort = TestConfig().redundantPort = relay->port;
  }
  Result SetBaud(ULONG rate) { return port.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, AsBytes(rate)); }
  // A counter of the simulator's first port ("data_in", "line_out" ...).
  unsigned long long Counter(const std::string& name) {
    std::string status = " " + sim->Control("status 0");
    size_t at = status.find(" " + name + "=");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + name.size() + 2));
  }

  Kernel kernel;
  std::unique_ptr<simtest::SimProcess> sim;
  std::unique_ptr<Relay> relay;
  Port port;
};

TEST_F(SimTest, OpenAndCloseAsTheDeviceSeesThem) {
  Start({"--flat-out"});
  ASSERT_EQ(port.Open(), STATUS_SUCCESS);
  EXPECT_TRUE(sim->WaitLog("0x2C len=19 baud_index=2 format=0x03 dtr=1 rts=1 cts_flow=0 rts_flow=0 xon_out=0 "
                           "xon_in=0 host=ENGINE-TEST answer=status"));
  EXPECT_TRUE(sim->WaitLog("0x30"));
  EXPECT_TRUE(sim->WaitLog("0x18"));
  // The simulator's modem lines (cts, dsr, dcd on) came with the 0x2C answer.
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, "", 4).output),
            SERIAL_CTS_STATE | SERIAL_DSR_STATE | SERIAL_DCD_STATE);
  port.Close();
  EXPECT_TRUE(sim->WaitLog("0x14"));
  EXPECT_TRUE(sim->WaitLog("0x2F"));
  EXPECT_TRUE(sim->WaitLog("cmd-close"));
  EXPECT_TRUE(sim->WaitLog("data-close"));
}

TEST_F(SimTest, SettingsReachTheDeviceAndRefusalsRollBack) {
  Start({"--flat-out", "--split"});  // every answer byte in its own segment
  ASSERT_EQ(port.Open(), STATUS_SUCCESS);
  EXPECT_EQ(SetBaud(14400).status, STATUS_SUCCESS);
  EXPECT_TRUE(sim->WaitLog("0x17"));
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, AsBytes(SERIAL_LINE_CONTROL{STOP_BITS_2, EVEN_PARITY, 7})).status,
            STATUS_SUCCESS);
  EXPECT_EQ(SetBaud(115200).status, STATUS_SUCCESS);
  std::string status = sim->Control("status 0");
  EXPECT_NE(status.find("115200"), std::string::npos) << status;
  ASSERT_EQ(sim->Control("refuse 0 0x10").substr(0, 2), "ok");
  EXPECT_EQ(SetBaud(9600).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, "", 4).output), 115200u);
}

TEST_F(SimTest, EchoComesBackWhole) {
  Start({"--flat-out"});
  ASSERT_EQ(port.Open(), STATUS_SUCCESS);
  std::string sent;
  for (int i = 0; i < 100000; ++i) sent.push_back(static_cast<char>(i * 7 % 256));
  Pending write;
  port.Start(&write, IRP_MJ_WRITE, 0, sent, 0);
  port.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, AsBytes(SERIAL_TIMEOUTS{0, 0, 5000, 0, 0}));
  std::string got;
  while (got.size() < sent.size()) {
    Result r = port.Read(4096);
    ASSERT_FALSE(r.output.empty()) << got.size();
    got += r.output;
  }
  ASSERT_TRUE(write.Wait());
  EXPECT_EQ(write.result.information, sent.size());
  EXPECT_EQ(got, sent);
}

TEST_F(SimTest, ClassicalWritesAndWaitUntilSentFollowTheLine) {
  TestConfig().port.TransmissionMode = 1;
  Start({"--mode", "sink"});
  ASSERT_EQ(port.Open(), STATUS_SUCCESS);
  ASSERT_EQ(SetBaud(9600).status, STATUS_SUCCESS);  // 960 characters a second at 8N1
  // A write's query may overtake its data on the way through the relay (the channels are
  // separate connections). Once the first write's bytes are at the device, the second write's
  // query can only be answered after the line sent them: 500 ms.
  auto start = steady_clock::now();
  EXPECT_EQ(port.Write(std::string(480, 'c')).status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return Counter("data_in") >= 480; }));
  EXPECT_EQ(port.Write(std::string(480, 'd')).status, STATUS_SUCCESS);
  EXPECT_GE(steady_clock::now() - start, milliseconds(450)) << "Classical writes complete once the line sent them";
  // Hi-Performance completion does not wait for the line: with the line held (CTS flow control,
  // CTS off) the write completes while the device has sent none of it. Wait-until-sent does wait.
  TestConfig().port.TransmissionMode = 0;
  port.Close();
  ASSERT_EQ(port.Open(), STATUS_SUCCESS);
  ASSERT_EQ(SetBaud(9600).status, STATUS_SUCCESS);
  SERIAL_HANDFLOW ctsFlow{SERIAL_CTS_HANDSHAKE | SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_HANDFLOW, AsBytes(ctsFlow)).status, STATUS_SUCCESS);
  ASSERT_EQ(sim->Control("modem 0 cts=0").substr(0, 2), "ok");
  unsigned long long lineBefore = Counter("line_out");
  unsigned long long dataBefore = Counter("data_in");
  start = steady_clock::now();
  EXPECT_EQ(port.Write(std::string(480, 'h')).status, STATUS_SUCCESS);
  EXPECT_EQ(Counter("line_out"), lineBefore) << "the line was held: nothing can have been sent";
  ASSERT_TRUE(WaitUntil([&] { return Counter("data_in") >= dataBefore + 480; }));  // at the device
  ASSERT_EQ(sim->Control("modem 0 cts=1").substr(0, 2), "ok");
  EXPECT_EQ(port.Write("tail").status, STATUS_SUCCESS);
  Result sent = port.Ioctl(IOCTL_AER_WAIT_UNTIL_SENT, AsBytes(ULONG{5000}), 4);
  EXPECT_EQ(sent.status, STATUS_SUCCESS);
  EXPECT_EQ(FromBytes<ULONG>(sent.output), 1u);
  EXPECT_GE(steady_clock::now() - start, milliseconds(400));
  EXPECT_EQ(Counter("line_out"), lineBefore + 484) << "wait-until-sent returned before the line sent the bytes";
}

TEST_F(SimTest, ModemChangesAndLineErrorsBecomeEvents) {
  Start({"--flat-out"});
  ASSERT_EQ(port.Open(), STATUS_SUCCESS);
  ULONG mask = SERIAL_EV_CTS | SERIAL_EV_ERR;
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, AsBytes(mask)).status, STATUS_SUCCESS);
  Pending wait;
  port.Start(&wait, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, "", 4);
  ASSERT_EQ(sim->Control("modem 0 cts=0").substr(0, 2), "ok");
  ASSERT_TRUE(wait.Wait());
  EXPECT_EQ(FromBytes<ULONG>(wait.result.output) & SERIAL_EV_CTS, ULONG{SERIAL_EV_CTS});
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, "", 4).output) & SERIAL_CTS_STATE, 0u);
  ASSERT_EQ(sim->Control("error 0 framing").substr(0, 2), "ok");
  ASSERT_TRUE(WaitUntil([&] {
    return FromBytes<SERIAL_STATUS>(port.Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, "", 20).output).Errors & SERIAL_ERROR_FRAMING;
  }));
}

TEST_F(SimTest, ReconnectsWhenTheDeviceDropsTheCommandChannel) {
  TestConfig().port.EnableSecure = 1;
  Start({"--flat-out"}, 16);
  ASSERT_EQ(port.Open(), STATUS_SUCCESS);
  ASSERT_EQ(sim->Control("drop 0 cmd").substr(0, 2), "ok");
  ASSERT_TRUE(relay->WaitPreambles(4));
  std::vector<Bytes> p = relay->Preambles();
  EXPECT_EQ(p[2], std::string("TAVO\0\0\0\0\x07\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(p[3], std::string("TAVO\x01\0\0\0\x07\0\0\0\0\0\0\0", 16));
  port.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, AsBytes(SERIAL_TIMEOUTS{0, 0, 5000, 0, 0}));
  ASSERT_TRUE(WaitUntil([&] {
    return FromBytes<SERIAL_STATUS>(port.Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, "", 20).output).AmountInOutQueue == 0;
  }));
  EXPECT_EQ(port.Write("still here").status, STATUS_SUCCESS);
  EXPECT_EQ(port.Read(10).output, "still here");
}

}  // namespace
}  // namespace enginetest
