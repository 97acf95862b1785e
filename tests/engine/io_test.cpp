// Reads, writes, purge and events, against the scripted device behind the relay.
#include <random>

#include "tests/engine/fixture.h"

namespace enginetest {
namespace {

using namespace std::chrono;

class IoTest : public EngineTest {
 protected:
  // Sends `bytes` from the device and waits until the port holds them.
  void Arrive(const std::string& bytes, ULONG expectInRing) {
    device.SendData(bytes);
    ASSERT_TRUE(WaitUntil([&] { return InputPending() == expectInRing; })) << InputPending();
  }
};

TEST_F(IoTest, ReadTimeoutModes) {
  struct Case {
    const char* name;
    SERIAL_TIMEOUTS t;
    ULONG length;
    std::string arrived;  // in the ring before the read
    NTSTATUS status;
    size_t got;
    milliseconds atLeast;
    bool atOnce;  // completed in the caller's thread, without the read thread
  } cases[] = {
      {"enough bytes complete at once", {0, 0, 0}, 10, "0123456789", STATUS_SUCCESS, 10, milliseconds(0), true},
      // 9 of 10 bytes: the first poll takes them, then 6 empty polls (50/10 + 1) end the read.
      {"interval", {50, 0, 0}, 10, "012345678", STATUS_TIMEOUT, 9, milliseconds(60), false},
      {"immediate", {MAXULONG, 0, 0}, 10, "", STATUS_SUCCESS, 0, milliseconds(0), true},
      {"any data, nothing comes", {MAXULONG, MAXULONG, 500}, 10, "", STATUS_TIMEOUT, 0, milliseconds(450), false},
      {"total", {0, 10, 200}, 10, "abc", STATUS_TIMEOUT, 3, milliseconds(250), false},
  };
  OpenPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.Ioctl(IOCTL_SERIAL_PURGE, AsBytes(ULONG{SERIAL_PURGE_RXCLEAR}));
    ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, AsBytes(c.t)).status, STATUS_SUCCESS);
    if (!c.arrived.empty()) Arrive(c.arrived, static_cast<ULONG>(c.arrived.size()));
    auto start = steady_clock::now();
    Pending read;
    port.Start(&read, IRP_MJ_READ, 0, "", c.length);
    if (c.atOnce) {
      EXPECT_TRUE(read.Done()) << "went to the read thread";
    }
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.result.status, c.status);
    EXPECT_EQ(read.result.output, c.arrived.substr(0, c.got));
    EXPECT_GE(read.completedAt - start, c.atLeast);
  }
}

TEST_F(IoTest, AnyDataReadReturnsTheFirstBytes) {
  OpenPort();
  SetTimeouts(MAXULONG, MAXULONG, 5000);
  Pending read;
  port.Start(&read, IRP_MJ_READ, 0, "", 100);
  // The bytes come once the read thread serves the read.
  ASSERT_TRUE(WaitUntil([&] {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    bool current = TestPort()->CurrentRead == read.irp;
    IoReleaseCancelSpinLock(irql);
    return current;
  }));
  EXPECT_FALSE(read.Done());
  device.SendData("hello");
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.result.status, STATUS_SUCCESS);
  EXPECT_EQ(read.result.output, "hello");
}

TEST_F(IoTest, QuickReadCounterSendsEvery1024BytesThroughTheReadThread) {
  OpenPort();
  SetTimeouts(MAXULONG, 0, 0);
  Arrive(std::string(2000, 'r'), 2000);
  // 13 immediate 80-byte reads deliver 1040 bytes inline; the next read goes to the read thread,
  // which waits its 10 ms poll first, and the counter starts again.
  for (int i = 0; i < 13; ++i) ASSERT_EQ(port.Read(80).output.size(), 80u);
  Pending queued;
  port.Start(&queued, IRP_MJ_READ, 0, "", 80);
  EXPECT_EQ(queued.result.status, STATUS_PENDING) << "completed inline although the counter passed 1024";
  ASSERT_TRUE(queued.Wait());
  EXPECT_EQ(queued.result.output.size(), 80u);
  Pending inlined;
  port.Start(&inlined, IRP_MJ_READ, 0, "", 80);
  EXPECT_TRUE(inlined.Done());
}

TEST_F(IoTest, NullStrippingAndRxCharFlagAndRx80Full) {
  OpenPort();
  SERIAL_HANDFLOW flow{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_NULL_STRIPPING, 0, 0};
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_HANDFLOW, AsBytes(flow)).status, STATUS_SUCCESS);
  SERIAL_CHARS chars{0, 0, 0, '!', 0x11, 0x13};
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_CHARS, AsBytes(chars)).status, STATUS_SUCCESS);
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, AsBytes(ULONG{SERIAL_EV_RXFLAG | SERIAL_EV_RX80FULL})).status,
            STATUS_SUCCESS);
  Pending wait;
  port.Start(&wait, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, "", 4);
  Arrive(std::string("a\0b\0!", 5), 3);
  ASSERT_TRUE(wait.Wait());
  EXPECT_EQ(FromBytes<ULONG>(wait.result.output), ULONG{SERIAL_EV_RXFLAG});
  SetTimeouts(MAXULONG, 0, 0);
  EXPECT_EQ(port.Read(10).output, "ab!");
  // 3276 bytes in the ring: the next block raises RX80FULL.
  Arrive(std::string(3276, 'x'), 3276);
  Pending full;
  port.Start(&full, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, "", 4);
  EXPECT_EQ(full.result.status, STATUS_SUCCESS) << "the block that passed 3275 raised it already";
  EXPECT_EQ(FromBytes<ULONG>(full.result.output), ULONG{SERIAL_EV_RX80FULL});
}

TEST_F(IoTest, LineInputAndView) {
  OpenPort();
  Arrive("abcd\nrest", 9);
  Result view = port.Ioctl(IOCTL_AER_VIEW_INPUT, "", 100);
  EXPECT_EQ(view.output, "abcd\nrest");
  EXPECT_EQ(InputPending(), 9u);
  Result line = port.Ioctl(IOCTL_AER_LINE_INPUT, "\n", 100);
  EXPECT_EQ(line.status, STATUS_SUCCESS);
  EXPECT_EQ(line.output, "abcd\n");
  // No end of line and fewer bytes than asked: nothing is taken.
  line = port.Ioctl(IOCTL_AER_LINE_INPUT, "\n", 100);
  EXPECT_EQ(line.output, "");
  EXPECT_EQ(InputPending(), 4u);
  line = port.Ioctl(IOCTL_AER_LINE_INPUT, "\n", 3);
  EXPECT_EQ(line.output, "res");
  EXPECT_EQ(port.Ioctl(IOCTL_AER_LINE_INPUT, "\n\n", 3).status, STATUS_INVALID_PARAMETER);
  SERIALPERF_STATS stats = FromBytes<SERIALPERF_STATS>(port.Ioctl(IOCTL_SERIAL_GET_STATS, "", 24).output);
  EXPECT_EQ(stats.ReceivedCount, 8u);
}

TEST_F(IoTest, ReceivingStopsWhenTheRingIsFullAndNothingIsLost) {
  OpenPort();
  std::string sent;
  for (int i = 0; i < 20000; ++i) sent.push_back(static_cast<char>('A' + i % 23));
  device.SendData(sent);
  // The ring cannot take another receive: the rest waits in TCP, and reading all of it shows that
  // nothing was dropped meanwhile.
  ASSERT_TRUE(WaitUntil([&] { return InputPending() > 4095 - 1280; }));
  EXPECT_LE(InputPending(), 4095u);
  SetTimeouts(0, 0, 3000);
  std::string got;
  while (got.size() < sent.size()) {
    Result r = port.Read(1000);
    ASSERT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_TIMEOUT);
    ASSERT_FALSE(r.output.empty());
    got += r.output;
  }
  EXPECT_EQ(got, sent);
}

// The device sends its last bytes and ends the connection at once (a modem that hangs up after
// its last line, a gateway that restarts and ends the command connection too): the reader gets
// every one of them, and only then sees the loss, either as a failed read (ReturnError) or as a
// reconnection (SessionRecovery). Sizes around the receive size (1280) and the ring (4095), and
// more than the ring holds, so that the rest still waits in TCP when the link goes.
TEST_F(IoTest, BytesSentBeforeTheDeviceEndsTheLinkAllReachTheReader) {
  struct Case {
    size_t n;
    bool commandToo;  // the command connection ends as well, once the data connection's end is in
  };
  std::vector<Case> cases;
  for (size_t n : {1, 1279, 1280, 1281, 4095, 4096, 5000, 20000}) cases.push_back({n, false});
  for (size_t n : {5000, 20000}) cases.push_back({n, true});
  for (bool recovery : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.n << " bytes, " << (c.commandToo ? "both channels, " : "")
                                      << (recovery ? "reconnection" : "ReturnError"));
      Config().SessionRecovery = recovery ? 1 : 0;
      Config().ReturnError = recovery ? 0 : 1;
      size_t preambles = relay->Preambles().size();
      OpenPort();
      SetTimeouts(MAXULONG, MAXULONG, 200);
      std::mt19937 random(static_cast<unsigned>(c.n));
      std::string sent;
      for (size_t i = 0; i < c.n; ++i) sent.push_back(static_cast<char>(random()));
      device.SendData(sent);
      device.DropData();
      if (c.commandToo) {
        ASSERT_TRUE(WaitUntil([&] { return AsppDataEnding(TestPort()); }));
        device.DropCommand();
        // The port has seen the command channel's end: it is down, or already reconnected.
        ASSERT_TRUE(WaitUntil([&] {
          return !AsppIsConnected(&TestPort()->CmdChannel) || relay->Preambles().size() >= preambles + 4;
        }));
      }
      std::string got;
      auto deadline = steady_clock::now() + seconds(20);
      while (got.size() < sent.size() && steady_clock::now() < deadline) {
        Result r = port.Read(1000);
        got += r.output;
        if (r.status != STATUS_SUCCESS && r.status != STATUS_TIMEOUT) {
          ADD_FAILURE() << "read failed with " << std::hex << r.status << " after " << std::dec << got.size();
          break;
        }
      }
      EXPECT_EQ(got.size(), sent.size());
      EXPECT_TRUE(got == sent) << "the bytes differ";
      if (recovery) {
        EXPECT_TRUE(relay->WaitPreambles(preambles + 4)) << "no reconnection after the loss";
      } else {
        Result after;
        ASSERT_TRUE(WaitUntil([&] {
          after = port.Read(1000);
          return after.status != STATUS_TIMEOUT || !after.output.empty();
        }));
        EXPECT_EQ(after.status, STATUS_NETWORK_UNREACHABLE);
        EXPECT_EQ(after.output, "") << "bytes after the end of the connection";
      }
      port.Close();
    }
  }
}

TEST_F(IoTest, HiPerformanceWritesCompleteWhenInTheRing) {
  OpenPort();
  Pending small;
  port.Start(&small, IRP_MJ_WRITE, 0, std::string(100, 's'), 0);
  EXPECT_TRUE(small.Done()) << "a write that fits completes in the caller's thread";
  EXPECT_EQ(small.result.information, 100u);
  std::string big;
  for (int i = 0; i < 5000; ++i) big.push_back(static_cast<char>(i % 251));
  Result w = port.Write(big);
  EXPECT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(w.information, 5000u);
  ASSERT_TRUE(WaitUntil([&] { return device.DataReceived().size() == 5100; }));
  EXPECT_EQ(device.DataReceived(), std::string(100, 's') + big);
  SERIALPERF_STATS stats = FromBytes<SERIALPERF_STATS>(port.Ioctl(IOCTL_SERIAL_GET_STATS, "", 24).output);
  EXPECT_EQ(stats.TransmittedCount, 5100u);
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_CLEAR_STATS).status, STATUS_SUCCESS);
  stats = FromBytes<SERIALPERF_STATS>(port.Ioctl(IOCTL_SERIAL_GET_STATS, "", 24).output);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&stats), 24), std::string(24, '\0'));
}

// A write that comes while the write thread ends its pass (ring found empty, the wake-ups of
// earlier writes being drained) must still wake it. Bursts of 1-byte writes keep the thread
// draining often; the last byte of each burst has to reach the device with no write after it.
TEST_F(IoTest, WriteArrivingAsTheWriteThreadGoesIdleIsSent) {
  OpenPort();
  size_t expected = 0;
  for (int trial = 0; trial < 8000; ++trial) {
    for (int i = 0; i <= trial % 16; ++i) {
      ASSERT_EQ(port.Write("w").status, STATUS_SUCCESS);
      ++expected;
    }
    auto until = steady_clock::now() + nanoseconds(500 * (trial % 97));
    while (steady_clock::now() < until) {
    }
    ASSERT_EQ(port.Write("w").status, STATUS_SUCCESS);
    ++expected;
    auto deadline = steady_clock::now() + seconds(5);
    while (device.DataReceived().size() < expected && steady_clock::now() < deadline)
      std::this_thread::sleep_for(microseconds(20));
    ASSERT_EQ(device.DataReceived().size(), expected) << "trial " << trial << ": a written byte stayed in the ring";
  }
}

TEST_F(IoTest, ClassicalWriteCompletesWhenTheDeviceQueueIsEmpty) {
  Config().TransmissionMode = 1;
  OpenPort();
  device.queueCount = 7;
  Pending w;
  port.Start(&w, IRP_MJ_WRITE, 0, "0123456789", 0);
  ASSERT_TRUE(device.WaitRequests(0x2F, 2));
  EXPECT_FALSE(w.Done());
  EXPECT_EQ(device.RequestsWithCode(0x2F)[0], B({0x2F, 4, 0x10, 0x27, 0, 0}));  // 10000 ms
  EXPECT_EQ(CommStatus().AmountInOutQueue, 7u) << "Classical mode counts the device's queue";
  device.queueCount = 0;
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.result.status, STATUS_SUCCESS);
  EXPECT_EQ(w.result.information, 10u);
}

TEST_F(IoTest, WriteTimeoutAndCancellation) {
  Config().TransmissionMode = 1;
  OpenPort();
  device.queueCount = 3;
  // Time-out: the bytes are in the ring, the device never reports an empty queue.
  SetTimeouts(0, 0, 0, 0, 300);
  Result timed = port.Write("abc");
  EXPECT_EQ(timed.status, STATUS_TIMEOUT);
  EXPECT_EQ(timed.information, 3u);
  // Cancellation of the current write, then of a queued one.
  SetTimeouts(0, 0, 0, 0, 0);
  Pending current, queued;
  port.Start(&current, IRP_MJ_WRITE, 0, "current", 0);
  port.Start(&queued, IRP_MJ_WRITE, 0, "queued", 0);
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_AER_OUTPUT_PENDING, "", 4).output), 6u);
  EXPECT_TRUE(queued.Cancel());
  ASSERT_TRUE(queued.Wait());
  EXPECT_EQ(queued.result.status, STATUS_CANCELLED);
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_AER_OUTPUT_PENDING, "", 4).output), 0u);
  EXPECT_TRUE(current.Cancel());
  ASSERT_TRUE(current.Wait());
  EXPECT_EQ(current.result.status, STATUS_CANCELLED);
  EXPECT_EQ(current.result.information, 0u);
  device.queueCount = 0;
  EXPECT_EQ(port.Write("next").status, STATUS_SUCCESS);
}

TEST_F(IoTest, FlushAndImmediateCharWaitBehindEarlierWrites) {
  Config().TransmissionMode = 1;
  OpenPort();
  device.queueCount = 1;
  Pending write, flush, immediate;
  port.Start(&write, IRP_MJ_WRITE, 0, "abc", 0);
  port.Start(&flush, IRP_MJ_FLUSH_BUFFERS, 0, "", 0);
  port.Start(&immediate, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, "X", 0);
  EXPECT_TRUE(CommStatus().WaitForImmediate);
  // The write thread asks for the device's queue again and again while the write waits; a flush
  // or an immediate character that did not wait behind it would have completed before that.
  ASSERT_TRUE(device.WaitRequests(0x2F, 3));
  EXPECT_FALSE(flush.Done());
  EXPECT_FALSE(immediate.Done());
  device.queueCount = 0;
  ASSERT_TRUE(write.Wait());
  ASSERT_TRUE(flush.Wait());
  ASSERT_TRUE(immediate.Wait());
  EXPECT_EQ(flush.result.status, STATUS_SUCCESS);
  EXPECT_LE(write.completedAt, flush.completedAt);
  EXPECT_LE(flush.completedAt, immediate.completedAt);
  ASSERT_TRUE(WaitUntil([&] { return device.DataReceived() == "abcX"; }));
  EXPECT_FALSE(CommStatus().WaitForImmediate);
}

TEST_F(IoTest, TxEmptyIsRaisedWhenTheLastWriteCompletes) {
  OpenPort();
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, AsBytes(ULONG{SERIAL_EV_TXEMPTY})).status, STATUS_SUCCESS);
  Pending wait;
  port.Start(&wait, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, "", 4);
  EXPECT_FALSE(wait.Done());
  EXPECT_EQ(port.Write("data").status, STATUS_SUCCESS);
  ASSERT_TRUE(wait.Wait());
  EXPECT_EQ(FromBytes<ULONG>(wait.result.output), ULONG{SERIAL_EV_TXEMPTY});
}

TEST_F(IoTest, WaitMaskRules) {
  OpenPort();
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, "", 4).status, STATUS_INVALID_PARAMETER) << "mask 0";
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, AsBytes(ULONG{0x2000})).status, STATUS_INVALID_PARAMETER);
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, AsBytes(ULONG{SERIAL_EV_DSR})).status, STATUS_SUCCESS);
  Pending first;
  port.Start(&first, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, "", 4);
  EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, "", 4).status, STATUS_INVALID_PARAMETER);
  ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, AsBytes(ULONG{SERIAL_EV_CTS})).status, STATUS_SUCCESS);
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.result.status, STATUS_SUCCESS);
  EXPECT_EQ(FromBytes<ULONG>(first.result.output), 0u);
  Pending second;
  port.Start(&second, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, "", 4);
  EXPECT_TRUE(second.Cancel());
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.result.status, STATUS_CANCELLED);
}

TEST_F(IoTest, PurgeBitsWithAndWithoutFastFlush) {
  struct Case {
    ULONG mask;
    ULONG fastFlush;
    bool extended;
    std::vector<Bytes> requests;
  } cases[] = {
      {SERIAL_PURGE_TXCLEAR, 1, false, {}},
      {SERIAL_PURGE_RXCLEAR, 1, false, {}},
      {SERIAL_PURGE_TXCLEAR, 0, false, {B({0x14, 1, 1})}},
      {SERIAL_PURGE_RXCLEAR, 0, false, {B({0x14, 1, 0})}},
      {SERIAL_PURGE_TXCLEAR, 0, true,
       {B({0x35, 5, 1, 0xE8, 3, 0, 0}), B({0x35, 5, 1, 0xE8, 3, 0, 0}), B({0x35, 5, 1, 0xE8, 3, 0, 0}), B({0x36, 0})}},
      {SERIAL_PURGE_RXCLEAR, 0, true,
       {B({0x35, 5, 0, 0xE8, 3, 0, 0}), B({0x35, 5, 0, 0xE8, 3, 0, 0}), B({0x35, 5, 0, 0xE8, 3, 0, 0}), B({0x36, 0})}},
      {SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << c.mask << " fastflush " << c.fastFlush << " extended " << c.extended);
    Config().FastFlush = c.fastFlush;
    Config().TransmissionMode = 1;
    device.queueCount = 1;
    OpenPort();
    device.SendCommand(B({0x26, 0, 0, (c.extended ? 0x80 : 0) | 0x01}));
    ASSERT_TRUE(WaitUntil([&] { return CommStatus().HoldReasons == SERIAL_TX_WAITING_FOR_CTS; }));  // report taken
    SetTimeouts(0, 0, 0);
    Pending write, read;
    port.Start(&write, IRP_MJ_WRITE, 0, "out", 0);
    if (c.mask & SERIAL_PURGE_RXABORT) {
      port.Start(&read, IRP_MJ_READ, 0, "", 100);
    } else {
      Arrive("unread", 6);  // nobody reads: the bytes stay in the ring
    }
    device.ClearRequests();
    EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_PURGE, AsBytes(c.mask)).status, STATUS_SUCCESS);
    std::vector<Bytes> r;
    for (const Bytes& q : device.Requests())
      if (q[0] != 0x2F && q[0] != 0x13) r.push_back(q);  // the pending Classical write keeps asking; the idle probe
    EXPECT_EQ(r, c.requests);
    if (!(c.mask & SERIAL_PURGE_RXABORT)) {
      EXPECT_EQ(InputPending(), (c.mask & SERIAL_PURGE_RXCLEAR) ? 0u : 6u);
    }
    EXPECT_EQ(write.Wait(milliseconds(300)), (c.mask & SERIAL_PURGE_TXABORT) != 0);
    if (c.mask & SERIAL_PURGE_RXABORT) {
      ASSERT_TRUE(read.Wait(milliseconds(3000)));
      EXPECT_EQ(read.result.status, STATUS_CANCELLED);
    }
    if (c.mask & SERIAL_PURGE_TXABORT) {
      EXPECT_EQ(write.result.status, STATUS_CANCELLED);
    }
    port.Close();  // cleanup cancels what is left
    EXPECT_TRUE(write.Done());
    device.queueCount = 0;
  }
}

TEST_F(IoTest, WaitUntilSentAsksTheDevice) {
  OpenPort();
  device.queueCount = 4;
  Result busy = port.Ioctl(IOCTL_AER_WAIT_UNTIL_SENT, AsBytes(ULONG{300}), 4);
  EXPECT_EQ(busy.status, STATUS_SUCCESS);
  EXPECT_EQ(FromBytes<ULONG>(busy.output), 0u);
  device.queueCount = 0;
  EXPECT_EQ(port.Write("abc").status, STATUS_SUCCESS);
  Result sent = port.Ioctl(IOCTL_AER_WAIT_UNTIL_SENT, AsBytes(ULONG{2000}), 4);
  EXPECT_EQ(sent.status, STATUS_SUCCESS);
  EXPECT_EQ(FromBytes<ULONG>(sent.output), 1u);
}

TEST_F(IoTest, SimpleControlCodes) {
  OpenPort();
  struct Case {
    ULONG code;
    std::string input;
    ULONG outLength;
    NTSTATUS status;
    ULONG_PTR information;
  } cases[] = {
      {IOCTL_SERIAL_CONFIG_SIZE, "", 2, STATUS_BUFFER_TOO_SMALL, 0},
      {IOCTL_SERIAL_CONFIG_SIZE, "", 4, STATUS_SUCCESS, 4},
      {IOCTL_SERIAL_XOFF_COUNTER, std::string(12, '\0'), 0, STATUS_INVALID_PARAMETER, 0},
      {IOCTL_SERIAL_GET_COMMCONFIG, "", 64, STATUS_INVALID_PARAMETER, 0},
      {IOCTL_SERIAL_SET_QUEUE_SIZE, std::string(8, '\0'), 0, STATUS_SUCCESS, 0},
      {IOCTL_SERIAL_GET_PROPERTIES, "", 64, STATUS_SUCCESS, 64},
      {IOCTL_SERIAL_GET_STATS, "", 24, STATUS_SUCCESS, 24},
      {IOCTL_AER_INTERFACE_VERSION, "", 4, STATUS_SUCCESS, 4},
      {IOCTL_AER_NO_OPERATION, "", 0, STATUS_SUCCESS, 0},
      {IOCTL_SERIAL_SET_TIMEOUTS, AsBytes(SERIAL_TIMEOUTS{MAXULONG, MAXULONG, MAXULONG, 0, 0}), 0,
       STATUS_INVALID_PARAMETER, 0},
      {IOCTL_SERIAL_SET_BAUD_RATE, "ab", 0, STATUS_BUFFER_TOO_SMALL, 0},
      {IOCTL_SERIAL_PURGE, AsBytes(ULONG{0}), 0, STATUS_INVALID_PARAMETER, 0},
      {IOCTL_SERIAL_PURGE, AsBytes(ULONG{16}), 0, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    Result r = port.Ioctl(c.code, c.input, c.outLength);
    EXPECT_EQ(r.status, c.status) << std::hex << c.code;
    EXPECT_EQ(r.information, c.information) << std::hex << c.code;
  }
  auto props = FromBytes<SERIAL_COMMPROP>(port.Ioctl(IOCTL_SERIAL_GET_PROPERTIES, "", 64).output);
  EXPECT_EQ(props.SettableBaud, 0x10066F7Fu);
  EXPECT_EQ(props.SettableStopParity, 0x1F07);
  EXPECT_EQ(props.MaxBaud, SERIAL_BAUD_USER);
  EXPECT_EQ(FromBytes<ULONG>(port.Ioctl(IOCTL_AER_INTERFACE_VERSION, "", 4).output), 0x405u);
}

}  // namespace
}  // namespace enginetest
