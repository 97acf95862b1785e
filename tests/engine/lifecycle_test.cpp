// Open, close, command channel and recovery, against the scripted device behind the relay.
#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/engine/fixture.h"

namespace enginetest {
namespace {

using namespace std::chrono;

std::string Preamble(int channel, int comNumber, int fourth = -1) {
  std::string p = "TAVO" + B({channel, 0, 0, 0, comNumber, 0, 0, 0});
  if (fourth >= 0) p += B({fourth, 0, 0, 0});
  return p;
}

// Ports opening together all take the driver's one transport reference: exactly one open takes
// it, the others find it taken, and every one of them uses the same transport.
TEST(AsppInitTest, PortsStartingTogetherShareOneTransport) {
  for (int round = 0; round < 50; ++round) {
    EngineDriver driver{};
    std::atomic<bool> go{false};
    LONG results[4];
    std::vector<std::thread> opens;
    for (LONG& result : results)
      opens.emplace_back([&] {
        while (!go) std::this_thread::yield();
        result = AsppInit(&driver);
      });
    go = true;
    for (std::thread& t : opens) t.join();
    EXPECT_EQ(std::count(std::begin(results), std::end(results), 1), 1) << "round " << round;
    EXPECT_EQ(std::count(std::begin(results), std::end(results), 2), 3) << "round " << round;
    ASSERT_NE(driver.Transport, nullptr);
    AsppRelease(&driver);
  }
}

TEST_F(EngineTest, OpenSendsPreamblesThenPortInitFifoAndXonXoff) {
  struct Case {
    ULONG secure, redundant;
    size_t length;
    int fourth;
  } cases[] = {{0, 0, 12, -1}, {1, 0, 16, 1}, {1, 1, 16, 0}, {0, 3, 16, 1}, {1, 3, 16, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "secure " << c.secure << " redundant " << c.redundant);
    UseRelay(c.length);
    // Only the port the settings select leads to the relay.
    uint16_t unused;
    int hole = ListenLoopback(&unused);
    close(hole);
    TestConfig().rawPort = TestConfig().securePort = TestConfig().redundantPort = unused;
    (c.redundant == 3 ? TestConfig().redundantPort : c.secure ? TestConfig().securePort : TestConfig().rawPort) =
        relay->port;
    Config().EnableSecure = c.secure;
    Config().EnableRedundant = c.redundant;
    device.ClearRequests();
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    ASSERT_TRUE(device.WaitRequests(0x18, 1));
    EXPECT_EQ(relay->Preambles(), (std::vector<Bytes>{Preamble(0, 7, c.fourth), Preamble(1, 7, c.fourth)}));
    std::vector<Bytes> r = device.Requests();
    ASSERT_EQ(r.size(), 3u);
    // 1200 baud (index 2), 8N1 (0x03), DTR and RTS on, no flow control, then the host name.
    EXPECT_EQ(r[0], B({0x2C, 8 + 11, 2, 0x03, 1, 1, 0, 0, 0, 0}) + "ENGINE-TEST");
    EXPECT_EQ(r[1], B({0x30, 1, 16}));
    EXPECT_EQ(r[2], B({0x18, 2, 0x11, 0x13}));
    port.Close();
  }
}

TEST_F(EngineTest, OpenTakesModemStatusFromPortInitAnswer) {
  device.dsr = 1;
  device.cts = 0;
  device.dcd = 1;
  OpenPort();
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, "", 4).output),
            SERIAL_DSR_STATE | SERIAL_DCD_STATE);
}

TEST_F(EngineTest, OpenFailsWithoutAcknowledgementOrWhenSettingsAreRefused) {
  enum Fault { NoAck, WrongAck, Refused, NothingListens, DeviceSilent };
  for (Fault f : {NoAck, WrongAck, Refused, NothingListens, DeviceSilent}) {
    SCOPED_TRACE(static_cast<int>(f));
    UseRelay(12);
    Config().NetTimeOut = 500;
    if (f == NoAck) relay->sendAck = false;
    if (f == WrongAck) relay->ack = "NO";
    device.refuseSettings = f == Refused;
    device.silentCode = f == DeviceSilent ? 0x2C : -1;
    if (f == NothingListens) {
      uint16_t unused;
      close(ListenLoopback(&unused));
      TestConfig().rawPort = unused;
    }
    EXPECT_EQ(port.Open(), STATUS_INSUFFICIENT_RESOURCES);
    port.file = nullptr;
    // Everything was released: with the fault gone the port opens normally (with a time limit
    // that a loaded machine meets).
    device.refuseSettings = false;
    device.silentCode = -1;
    UseRelay(12);
    Config().NetTimeOut = 5000;
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    port.Close();
  }
}

// A relay that accepts both connections and then stays silent (no "OK"), or a device that never
// answers the port initialisation, fails the open after NetTimeOut instead of holding it; another
// port opened meanwhile, through another relay to another device, works all along.
TEST_F(EngineTest, OpenFailsOnASilentPeerWhileAnotherPortOpens) {
  FakeDevice otherDevice;
  Relay otherRelay(otherDevice.dataPort, otherDevice.cmdPort, 16);
  for (bool silentRelay : {true, false}) {
    SCOPED_TRACE(silentRelay ? "relay never answers" : "device never answers the port initialisation");
    UseRelay(12);
    Config().NetTimeOut = 500;
    relay->silent = silentRelay;
    device.silentCode = silentRelay ? -1 : 0x2C;
    // COM8 reaches the other relay through the secure port, so the driver-wide relay ports are the
    // same for both opens.
    TestConfig(8) = TestConfig();
    TestConfig(8).port.ComNo = 8;
    TestConfig(8).port.EnableSecure = 1;
    TestConfig().securePort = TestConfig(8).securePort = otherRelay.port;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread opener([&] {
      status = port.Open();
      port.file = nullptr;
    });
    if (silentRelay)
      ASSERT_TRUE(relay->WaitPreambles(2));
    else
      ASSERT_TRUE(device.WaitRequests(0x2C, 1));
    Port other;
    EXPECT_EQ(other.Open("COM8"), STATUS_SUCCESS);
    ASSERT_TRUE(otherDevice.WaitRequests(0x18, 1));
    otherDevice.echo = true;
    EXPECT_EQ(other.Write("alive").status, STATUS_SUCCESS);
    other.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, AsBytes(SERIAL_TIMEOUTS{0, 0, 20000, 0, 0}));
    EXPECT_EQ(other.Read(5).output, "alive");
    other.Close();
    // Should the open still hang, the silent peer lets go so that the test can end.
    if (!WaitUntil([&] { return status != STATUS_PENDING; }, seconds(60))) {
      ADD_FAILURE() << "the open did not end";
      relay->silent = false;
      device.silentCode = -1;
    }
    opener.join();
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    relay->silent = false;
    device.silentCode = -1;
    // Everything was released: with the fault gone the port opens normally.
    UseRelay(12);
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    port.Close();
  }
}

// A reconnection that meets a silent relay ends after NetTimeOut, so a close during it completes.
TEST_F(EngineTest, CloseCompletesWhileAReconnectionMeetsASilentRelay) {
  Config().NetTimeOut = 500;
  OpenPort();
  relay->silent = true;
  relay->DropCommand();
  ASSERT_TRUE(relay->WaitPreambles(4));  // the reconnection's preambles: it now waits for "OK"
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    port.Close();
    closed = true;
  });
  if (!WaitUntil([&] { return closed.load(); }, seconds(60))) {
    ADD_FAILURE() << "the close did not end";
    relay->silent = false;
  }
  closer.join();
  relay->silent = false;
  ASSERT_EQ(port.Open(), STATUS_SUCCESS);
  port.Close();
}

TEST_F(EngineTest, SecondOpenIsDenied) {
  OpenPort();
  Port second;
  EXPECT_EQ(second.Open(), STATUS_ACCESS_DENIED);
  second.file = nullptr;
}

TEST_F(EngineTest, CloseDiscardsInputThenDrainsTheDeviceOutputQueue) {
  OpenPort();
  port.Close();
  std::vector<Bytes> r = device.Requests();
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0], B({0x14, 1, 0}));
  // Queue drain rule: three answers of 0 in a row end it; 1000 ms wait each.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(r[i], B({0x2F, 4, 0xE8, 0x03, 0, 0})) << i;
  EXPECT_EQ(r.size(), 4u);
}

TEST_F(EngineTest, CloseFlushesBothWaysWhileTheDeviceKeepsOutput) {
  OpenPort();
  device.queueCount = 5;
  port.Close();
  std::vector<Bytes> flushes = device.RequestsWithCode(0x14);
  ASSERT_EQ(flushes.size(), 1u + 1u + 5u);  // input discard, then both ways before each of five 100 ms queries
  EXPECT_EQ(flushes[1], B({0x14, 1, 2}));
  std::vector<Bytes> queries = device.RequestsWithCode(0x2F);
  EXPECT_EQ(queries.back(), B({0x2F, 4, 100, 0, 0, 0}));
}

TEST_F(EngineTest, CommandSlotSerialisesRequestsAndSilentDeviceTimesOut) {
  Config().NetTimeOut = 600;
  OpenPort();
  // A device that never answers 0x10: the request fails after NetTimeOut and the old rate stays.
  device.silentCode = 0x10;
  auto start = steady_clock::now();
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, AsBytes(ULONG{9600})).status, STATUS_INVALID_PARAMETER);
  auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(550));
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, "", 4).output), 1200u);
  // The slot is free again.
  device.silentCode = -1;
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, AsBytes(ULONG{9600})).status, STATUS_SUCCESS);
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, "", 4).output), 9600u);

  // Two requests at once with a slow device: the second is sent only after the first answer.
  device.answerDelayMs = 150;
  device.ClearRequests();
  Pending a, b;
  port.Start(&a, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_DTR, "", 0);
  port.Start(&b, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_CLR_RTS, "", 0);
  ASSERT_TRUE(a.Wait());
  ASSERT_TRUE(b.Wait());
  EXPECT_EQ(a.result.status, STATUS_SUCCESS);
  EXPECT_EQ(b.result.status, STATUS_SUCCESS);
  EXPECT_EQ(device.RequestsWithCode(0x12).size(), 2u);
  auto gap = a.completedAt > b.completedAt ? a.completedAt - b.completedAt : b.completedAt - a.completedAt;
  EXPECT_GE(gap, milliseconds(120));
}

TEST_F(EngineTest, BaudRatesUseTheIndexTableOr0x17) {
  OpenPort();
  struct Case {
    ULONG rate;
    NTSTATUS status;
    std::vector<Bytes> requests;
  } cases[] = {
      {921600, STATUS_SUCCESS, {B({0x10, 2, 13, 0x03})}},
      {14400, STATUS_SUCCESS, {B({0x17, 4, 0x40, 0x38, 0, 0})}},
      {0, STATUS_INVALID_PARAMETER, {}},
  };
  for (const Case& c : cases) {
    device.ClearRequests();
    EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, AsBytes(c.rate)).status, c.status) << c.rate;
    EXPECT_EQ(device.Requests(), c.requests) << c.rate;
  }
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, "", 4).output), 14400u);
  // With a rate outside the table, a line change sends index 0xFF followed by the rate.
  device.ClearRequests();
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, AsBytes(SERIAL_LINE_CONTROL{STOP_BITS_2, EVEN_PARITY, 7})).status,
            STATUS_SUCCESS);
  EXPECT_EQ(device.Requests(), (std::vector<Bytes>{B({0x10, 2, 0xFF, 0x0E}), B({0x17, 4, 0x40, 0x38, 0, 0})}));
}

TEST_F(EngineTest, LineControlIsValidatedAndRolledBackOnRefusal) {
  Config().NetTimeOut = 400;
  OpenPort();
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, AsBytes(SERIAL_LINE_CONTROL{STOP_BITS_2, NO_PARITY, 5})).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(device.Requests().empty());
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, AsBytes(SERIAL_LINE_CONTROL{STOP_BITS_1_5, ODD_PARITY, 5})).status,
            STATUS_SUCCESS);
  EXPECT_EQ(device.Requests(), (std::vector<Bytes>{B({0x10, 2, 2, 0x14})}));
  device.silentCode = 0x10;
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, AsBytes(SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 8})).status,
            STATUS_INVALID_PARAMETER);
  auto line = FromBytes<SERIAL_LINE_CONTROL>(port.Ioctl(IOCTL_SERIAL_GET_LINE_CONTROL, "", 3).output);
  EXPECT_EQ(line.WordLength, 5);
  EXPECT_EQ(line.StopBits, STOP_BITS_1_5);
}

TEST_F(EngineTest, SettingsTheDeviceRefusesFailAndLeaveThePortAsItWas) {
  OpenPort();
  const SERIAL_HANDFLOW before = FromBytes<SERIAL_HANDFLOW>(port.Ioctl(IOCTL_SERIAL_GET_HANDFLOW, "", 16).output);
  const ULONG linesBefore = FromBytes<ULONG>(port.Ioctl(IOCTL_SERIAL_GET_DTRRTS, "", 4).output);
  const SERIAL_HANDFLOW rtsCts{SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 10, 20};
  struct Case {
    const char* what;
    int refused;
    ULONG code;
    Bytes input;
    std::vector<uint8_t> resent;  // what the device gets back after taking part of the change
  } cases[] = {
      {"flow control refused", 0x11, IOCTL_SERIAL_SET_HANDFLOW, AsBytes(rtsCts), {}},
      {"lines of a handflow refused", 0x12, IOCTL_SERIAL_SET_HANDFLOW, AsBytes(rtsCts), {0x11, 0x18}},
      {"DTR refused", 0x12, IOCTL_SERIAL_CLR_DTR, "", {}},
      {"RTS refused", 0x12, IOCTL_SERIAL_CLR_RTS, "", {}},
      {"break refused", 0x21, IOCTL_SERIAL_SET_BREAK_ON, "", {}},
  };
  for (const Case& c : cases) {
    device.refuseCode = c.refused;
    device.ClearRequests();
    EXPECT_EQ(port.Ioctl(c.code, c.input).status, STATUS_INVALID_PARAMETER) << c.what;
    device.refuseCode = -1;
    auto flow = FromBytes<SERIAL_HANDFLOW>(port.Ioctl(IOCTL_SERIAL_GET_HANDFLOW, "", 16).output);
    EXPECT_EQ(flow.ControlHandShake, before.ControlHandShake) << c.what;
    EXPECT_EQ(flow.FlowReplace, before.FlowReplace) << c.what;
    EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_SERIAL_GET_DTRRTS, "", 4).output), linesBefore) << c.what;
    // The device gets the old handflow again when it had taken the first part of the new one.
    for (uint8_t code : c.resent) EXPECT_EQ(device.RequestsWithCode(code).size(), 2u) << c.what << " " << int(code);
  }
  // Taken settings still succeed.
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_HANDFLOW, AsBytes(rtsCts)).status, STATUS_SUCCESS);
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
}

TEST_F(EngineTest, HandflowSendsFlowBytesCharsAndLines) {
  OpenPort();
  SERIAL_HANDFLOW flow{SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_RECEIVE, 10, 20};
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_HANDFLOW, AsBytes(flow)).status, STATUS_SUCCESS);
  EXPECT_EQ(device.Requests(), (std::vector<Bytes>{B({0x11, 4, 1, 3, 0, 1}), B({0x18, 2, 0x11, 0x13}),
                                                  B({0x12, 2, 0, 1})}));
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_RTS).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_SERIAL_GET_DTRRTS, "", 4).output), SERIAL_RTS_STATE);
  auto back = FromBytes<SERIAL_HANDFLOW>(port.Ioctl(IOCTL_SERIAL_GET_HANDFLOW, "", 16).output);
  EXPECT_EQ(back.XonLimit, 10);
  EXPECT_EQ(back.XoffLimit, 20);
  // Invalid handflows store and send nothing.
  device.ClearRequests();
  for (SERIAL_HANDFLOW bad : {SERIAL_HANDFLOW{SERIAL_DCD_HANDSHAKE, 0, 0, 0}, SERIAL_HANDFLOW{3, 0, 0, 0},
                              SERIAL_HANDFLOW{0, 0x100, 0, 0}})
    EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_HANDFLOW, AsBytes(bad)).status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(device.Requests().empty());
  // Characters are stored and reach the device with the next handflow change.
  SERIAL_CHARS chars{0, 0, 0, '\n', 0x01, 0x02};
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_CHARS, AsBytes(chars)).status, STATUS_SUCCESS);
  EXPECT_TRUE(device.Requests().empty());
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_HANDFLOW, AsBytes(flow)).status, STATUS_SUCCESS);
  EXPECT_EQ(device.RequestsWithCode(0x18), (std::vector<Bytes>{B({0x18, 2, 0x01, 0x02})}));
}

TEST_F(EngineTest, StatusReportsBecomeModemStatusErrorsHoldReasonsAndEvents) {
  OpenPort();
  ULONG mask = SERIAL_EV_CTS | SERIAL_EV_ERR | SERIAL_EV_BREAK;
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, AsBytes(mask)).status, STATUS_SUCCESS);
  Pending wait;
  port.Start(&wait, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, "", 4);
  // A report and an answer in one block; the report is taken out before the answer.
  device.SendCommand(B({0x26, 0x20 | 0x01 | 0x10, 0x10 | 0x80 | 0x01, 0x81}));
  ASSERT_TRUE(wait.Wait());
  EXPECT_EQ(FromBytes<ULONG>(wait.result.output), SERIAL_EV_CTS | SERIAL_EV_ERR | SERIAL_EV_BREAK);
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, "", 4).output),
            SERIAL_CTS_STATE | SERIAL_DCD_STATE);
  SERIAL_STATUS s = CommStatus();
  EXPECT_EQ(s.Errors, SERIAL_ERROR_PARITY | SERIAL_ERROR_BREAK);
  EXPECT_EQ(s.HoldReasons, SERIAL_TX_WAITING_FOR_CTS);
  EXPECT_EQ(CommStatus().Errors, 0u) << "reading the status clears the errors";
  // L bit 5 clear: the modem status stays, errors still count. Split across segments.
  device.splitAnswers = true;
  device.SendCommand(B({0x26, 0x02, 0x00, 0x00}));
  ASSERT_TRUE(WaitUntil([&] { return CommStatus().Errors == SERIAL_ERROR_FRAMING; }));
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, "", 4).output),
            SERIAL_CTS_STATE | SERIAL_DCD_STATE);
  // Answers cut into single bytes still reach their senders.
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, AsBytes(ULONG{4800})).status, STATUS_SUCCESS);
}

TEST_F(EngineTest, ErrorAbortFailsRequestsUntilTheStatusIsRead) {
  OpenPort();
  SetTimeouts(MAXULONG, 0, 0);
  SERIAL_HANDFLOW flow{SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, SERIAL_RTS_CONTROL, 0, 0};
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_HANDFLOW, AsBytes(flow)).status, STATUS_SUCCESS);
  device.SendCommand(B({0x26, 0x04, 0, 0}));
  ASSERT_TRUE(WaitUntil([&] { return port.Read(1).status == STATUS_CANCELLED; }));
  EXPECT_EQ(port.Write("x").status, STATUS_CANCELLED);
  EXPECT_EQ(CommStatus().Errors, SERIAL_ERROR_OVERRUN);
  EXPECT_EQ(port.Read(1).status, STATUS_SUCCESS);
}

TEST_F(EngineTest, AliveChecksAreAnsweredAndAnIdleLinkIsProbed) {
  OpenPort();
  device.SendCommand(B({0x27, 0, 0x5A}));
  ASSERT_TRUE(device.WaitRequests(0x28, 1));
  EXPECT_EQ(device.RequestsWithCode(0x28)[0], B({0x28, 1, 0x5A}));
  // Six seconds without traffic: one 0x13 probe.
  ASSERT_TRUE(device.WaitRequests(0x13, 1, milliseconds(15000)));
  EXPECT_EQ(device.RequestsWithCode(0x13)[0], B({0x13, 0}));
}

TEST_F(EngineTest, ReconnectsAfterALostChannelAndSendsWhatWasLeft) {
  UseRelay(16);
  Config().EnableSecure = 1;
  OpenPort();
  for (bool dropCommand : {true, false}) {
    SCOPED_TRACE(dropCommand ? "command dropped" : "data dropped");
    size_t before = relay->Preambles().size();
    device.ClearData();
    device.ClearRequests();
    if (dropCommand)
      relay->DropCommand();
    else
      relay->DropData();
    // Written once the port has seen the loss and started over (ReturnError 0): accepted and sent
    // after the reconnection. (Bytes handed to the old connection before the port noticed its
    // loss may go down with it when the reconnection resets it.)
    ASSERT_TRUE(relay->WaitPreambles(before + 1));
    EXPECT_EQ(port.Write("after the drop").status, STATUS_SUCCESS);
    ASSERT_TRUE(relay->WaitPreambles(before + 2));
    std::vector<Bytes> p = relay->Preambles();
    EXPECT_EQ(p[before], Preamble(0, 7, 0));
    EXPECT_EQ(p[before + 1], Preamble(1, 7, 0));
    ASSERT_TRUE(device.WaitRequests(0x14, 1));
    std::vector<Bytes> r = device.Requests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0][0], 0x2C);
    EXPECT_EQ(r[1], B({0x18, 2, 0x11, 0x13}));
    EXPECT_EQ(r[2], B({0x30, 1, 16}));
    EXPECT_EQ(r[3], B({0x14, 1, 2}));
    ASSERT_TRUE(WaitUntil([&] { return device.DataReceived() == "after the drop"; }));
  }
}

// What was still output when the data channel was lost (the ring, and the part of the chunk that
// a cut send did not hand over) reaches the device on the new connection, in order and whole.
TEST_F(EngineTest, OutputLeftAtTheLossArrivesWholeAfterTheReconnection) {
  OpenPort();
  device.stallData = true;
  std::string pattern(64 << 20, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
  SetTimeouts(0, 0, 0, 0, 500);
  size_t accepted = 0;  // the pattern goes out without gaps: each write continues where the last stopped
  for (int i = 0; i < 60 && CommStatus().AmountInOutQueue < 2000; ++i) {
    Result w = port.Write(pattern.substr(accepted, 1 << 20));
    ASSERT_TRUE(w.status == STATUS_SUCCESS || w.status == STATUS_TIMEOUT);
    accepted += w.information;
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_GE(CommStatus().AmountInOutQueue, 2000u);
  relay->sendAck = false;  // the reconnection waits until the test lets it through
  size_t preambles = relay->Preambles().size();
  relay->DropData();
  // A second reconnection attempt has begun: the loss was seen, the write thread stopped sending,
  // and the first attempt failed for want of "OK".
  ASSERT_TRUE(relay->WaitPreambles(preambles + 3));
  ULONG left = CommStatus().AmountInOutQueue;
  ASSERT_GT(left, 0u);
  device.stallData = false;
  relay->sendAck = true;
  // The attempt that gets its "OK" is the last connection the device sees.
  ASSERT_TRUE(WaitUntil(
      [&] {
        int connections = device.Connections(true);
        return connections >= 3 && device.DataOfConnection(connections - 1).size() >= left;
      },
      milliseconds(30000)));
  std::string tail = device.DataOfConnection(device.Connections(true) - 1);
  EXPECT_EQ(tail.size(), left);
  EXPECT_EQ(tail, pattern.substr(accepted - tail.size(), tail.size()));
}

TEST_F(EngineTest, ReturnErrorFailsRequestsWhileUnlinked) {
  Config().SessionRecovery = 0;
  Config().ReturnError = 1;
  OpenPort();
  relay->DropCommand();
  ASSERT_TRUE(WaitUntil([&] { return port.Write("x").status == STATUS_NETWORK_UNREACHABLE; }));
  EXPECT_EQ(port.Read(1).status, STATUS_NETWORK_UNREACHABLE);
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, "", 4).status, STATUS_NETWORK_UNREACHABLE);
  // A reconnection would come from the poll thread: wait for a whole round of it after the loss.
  LONG seen = __atomic_load_n(&TestPort()->PollRounds, __ATOMIC_SEQ_CST);
  ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(&TestPort()->PollRounds, __ATOMIC_SEQ_CST) >= seen + 2; }));
  EXPECT_EQ(relay->Sessions(false), 1) << "no reconnection without SessionRecovery";
  port.Close();
}

TEST_F(EngineTest, CloseWaitsForQueuedBytesToLeave) {
  OpenPort();
  device.stallData = true;
  // Write until TCP holds no more and at least 2000 bytes wait in the port.
  std::string block(1 << 20, 'q');
  SetTimeouts(0, 0, 0, 0, 500);
  size_t accepted = 0;
  for (int i = 0; i < 200 && CommStatus().AmountInOutQueue < 2000; ++i) {
    Result w = port.Write(block);
    ASSERT_TRUE(w.status == STATUS_SUCCESS || w.status == STATUS_TIMEOUT);
    accepted += w.information;
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_GE(CommStatus().AmountInOutQueue, 2000u);
  std::thread unstall([&] {
    std::this_thread::sleep_for(milliseconds(1000));
    device.stallData = false;
  });
  port.Close();
  unstall.join();
  // Tens of megabytes may sit in the socket buffers between the port and the device, and a loaded
  // machine moves them slowly: wait as long as they keep coming.
  for (size_t seen = device.DataReceivedSize(); seen < accepted; seen = device.DataReceivedSize())
    if (!WaitUntil([&] { return device.DataReceivedSize() > seen; })) break;
  EXPECT_EQ(device.DataReceivedSize(), accepted);
}

}  // namespace
// The device keeps sending while the port opens and closes, so the read-poll thread may be
// receiving when the close takes the data channel away; it must be out by then (the soak run
// showed a use after free under ASan).
TEST_F(EngineTest, CloseWhileTheDeviceKeepsSendingLeavesNoThreadOnTheChannel) {
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      device.SendData(Bytes(512, 'x'));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 6));
    port.Close();
  }
  stop = true;
  sender.join();
}

}  // namespace enginetest
