// Where a legacy port behaves differently from a Plug and Play port, seen from an application
// and from the device.
#include <atomic>
#include <thread>

#include "platform/base/serial.h"
#include "platform/kernel/kernel.h"  // the major function codes of aer::ApiRequest
#include "tests/aercom/legacy_system.h"

namespace aercomtest {
namespace {

using namespace std::chrono_literals;

class LegacyPortTest : public LegacySystemTest {
 protected:
  void SetUp() override {
    LegacySystemTest::SetUp();
    WritePortKey(1, PortKey{.com = 5, .simPort = 0});
    SetPortCount(1);
    ASSERT_TRUE(StartSystem()) << Diagnostics();
    port = OpenPort("COM5");
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  }
  void TearDown() override {
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    LegacySystemTest::TearDown();
  }

  // Requests of `code` the device has received ("0x12" ...).
  size_t Requests(const char* code) { return CountInLog(sim->Log(), std::string("port=0 ") + code + " "); }

  NTSTATUS Control(ULONG code, const void* input = nullptr, ULONG length = 0) {
    return aer::ApiRequest(port, IRP_MJ_DEVICE_CONTROL, code, input, length, nullptr, 0, nullptr);
  }

  HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(LegacyPortTest, EqualLineSettingsAreNotSentAgain) {
  size_t before = Requests("0x12");
  EXPECT_EQ(Control(IOCTL_SERIAL_CLR_DTR), STATUS_SUCCESS);
  EXPECT_EQ(Control(IOCTL_SERIAL_SET_DTR), STATUS_SUCCESS);
  EXPECT_EQ(Control(IOCTL_SERIAL_SET_DTR), STATUS_SUCCESS);
  // A change sent after them shows that everything before it has arrived.
  EXPECT_EQ(Control(IOCTL_SERIAL_CLR_RTS), STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return Requests("0x12") >= before + 3; })) << Diagnostics();
  EXPECT_EQ(Requests("0x12"), before + 3) << Diagnostics();
  EXPECT_EQ(sim->StatusField("dtr"), "1");
  EXPECT_EQ(sim->StatusField("rts"), "0");

  size_t lineRequests = Requests("0x10");
  SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};  // the port's current format
  EXPECT_EQ(Control(IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line), STATUS_SUCCESS);
  line.WordLength = 7;
  EXPECT_EQ(Control(IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line), STATUS_SUCCESS);
  size_t marks = Requests("0x12");
  EXPECT_EQ(Control(IOCTL_SERIAL_SET_RTS), STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return Requests("0x12") > marks; })) << Diagnostics();
  EXPECT_EQ(Requests("0x10"), lineRequests + 1) << Diagnostics();
  EXPECT_EQ(sim->StatusField("data_bits"), "7");
}

TEST_F(LegacyPortTest, RatesAboveTheTableAreRefusedWithoutARequest) {
  size_t before = Requests("0x10") + Requests("0x17");
  ULONG rate = 1000000;
  EXPECT_EQ(Control(IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof rate), STATUS_INVALID_PARAMETER);
  rate = 921600;
  EXPECT_EQ(Control(IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof rate), STATUS_SUCCESS);
  EXPECT_EQ(Control(IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof rate), STATUS_SUCCESS);  // the same again
  EXPECT_EQ(Requests("0x10") + Requests("0x17"), before + 1) << Diagnostics();
  EXPECT_EQ(sim->StatusField("baud_index"), "13");
  ULONG current = 0;
  ASSERT_EQ(aer::ApiRequest(port, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &current,
                            sizeof current, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(current, 921600u);
}

// The device is told of RTS flow only for RTS handshake, not for transmit toggle.
TEST_F(LegacyPortTest, RtsFlowBitOnlyForRtsHandshake) {
  struct Case {
    ULONG flowReplace;
    const char* inFlow;
  } cases[] = {{SERIAL_RTS_HANDSHAKE, "0x01"}, {SERIAL_TRANSMIT_TOGGLE, "0x00"}, {SERIAL_RTS_CONTROL, "0x00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flowReplace);
    SERIAL_HANDFLOW flow{0, c.flowReplace, 0, 0};
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_HANDFLOW, &flow, sizeof flow), STATUS_SUCCESS) << Diagnostics();
    EXPECT_EQ(sim->StatusField("in_flow"), c.inFlow);
  }
}

TEST_F(LegacyPortTest, PropertiesOfALegacyPort) {
  COMMPROP prop{};
  ASSERT_TRUE(GetCommProperties(port, &prop));
  EXPECT_EQ(prop.dwProvCapabilities, 0xDFu);
  EXPECT_EQ(prop.dwSettableBaud, 0x00066F7Fu);
  EXPECT_EQ(prop.wSettableStopParity, 0x0707u);
}

// An XOFF counter request in another thread; its final status once it has finished.
class Counter {
 public:
  Counter(HANDLE port, ULONG timeoutMs, LONG count) {
    request_ = SERIAL_XOFF_COUNTER{timeoutMs, count, 0x13};
    thread_ = std::thread([this, port] {
      status_ = aer::ApiRequest(port, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_XOFF_COUNTER, &request_, sizeof request_,
                                nullptr, 0, nullptr);
      done_ = true;
    });
  }
  ~Counter() { thread_.join(); }
  bool done() const { return done_; }
  NTSTATUS status() const { return status_; }
  bool Wait() { return WaitUntil([this] { return done(); }); }

 private:
  SERIAL_XOFF_COUNTER request_;
  std::atomic<bool> done_{false};
  std::atomic<NTSTATUS> status_{0};
  std::thread thread_;
};

TEST_F(LegacyPortTest, XoffCounterCompletesAfterItsCountOfReceivedBytes) {
  Counter counter(port, 0, 3);
  // The XOFF character goes out and the echoing device sends it back: one byte of three.
  EXPECT_EQ(ReadFor(port, 1), "\x13") << Diagnostics();
  ASSERT_EQ(sim->Control("input 0 4142"), "ok");
  EXPECT_EQ(ReadFor(port, 2), "AB") << Diagnostics();
  ASSERT_TRUE(counter.Wait());
  EXPECT_EQ(counter.status(), STATUS_SUCCESS);
}

TEST_F(LegacyPortTest, XoffCounterWaitsForItsLastByte) {
  Counter counter(port, 0, 3);
  EXPECT_EQ(ReadFor(port, 1), "\x13") << Diagnostics();
  ASSERT_EQ(sim->Control("input 0 41"), "ok");
  EXPECT_EQ(ReadFor(port, 1), "A") << Diagnostics();
  // Two bytes of three have been read: the counter still waits.
  EXPECT_FALSE(counter.done());
  ASSERT_EQ(sim->Control("input 0 42"), "ok");
  ASSERT_TRUE(counter.Wait());
  EXPECT_EQ(counter.status(), STATUS_SUCCESS);
}

TEST_F(LegacyPortTest, XoffCounterEndsWithTheNextWriteItsTimeOrTheCleanup) {
  {
    Counter counter(port, 0, 100);
    EXPECT_EQ(ReadFor(port, 1), "\x13") << Diagnostics();
    EXPECT_FALSE(counter.done());
    EXPECT_TRUE(WriteAll(port, "w"));
    ASSERT_TRUE(counter.Wait());
    EXPECT_EQ(counter.status(), STATUS_SERIAL_MORE_WRITES);
    EXPECT_EQ(ReadFor(port, 1), "w");
  }
  {
    Counter counter(port, 100, 100);
    ASSERT_TRUE(counter.Wait());
    EXPECT_EQ(counter.status(), STATUS_SERIAL_COUNTER_TIMEOUT);
    EXPECT_EQ(ReadFor(port, 1), "\x13");
  }
  {
    // A counter of 0 or below has nothing to wait for; a short input is refused.
    SERIAL_XOFF_COUNTER none{0, 0, 0x13};
    EXPECT_EQ(Control(IOCTL_SERIAL_XOFF_COUNTER, &none, sizeof none), STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_SERIAL_XOFF_COUNTER, &none, 8), STATUS_BUFFER_TOO_SMALL);
  }
  Counter counter(port, 0, 100);
  EXPECT_EQ(ReadFor(port, 1), "\x13") << Diagnostics();
  EXPECT_TRUE(CloseHandle(port));  // the cleanup cancels it
  port = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(counter.Wait());
  EXPECT_NE(counter.status(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace aercomtest
