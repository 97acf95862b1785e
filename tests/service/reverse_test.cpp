// The Reverse Pipelink side of the service in-process: greeted device connections in the pending
// tables, a connection that the device closes while it waits, and the table limit with thousands
// of idle devices.
#include <gtest/gtest.h>

#include <vector>

#include "tests/service/device_greeting.h"
#include "tests/service/service_harness.h"

namespace aer::svc {
namespace {

using test::ServiceHarness;
using test::Session;
using test::WaitFor;

const uint8_t kMac[6] = {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
constexpr int kIndex = 1;
constexpr uint32_t kCom = 5;

class ReverseServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.UseFreeListenerPorts();
    HKEY key = test::CreateKey(test::kParametersKey);
    dataPort_ = test::FreePort(SOCK_STREAM, "0.0.0.0");
    commandPort_ = test::FreePort(SOCK_STREAM, "0.0.0.0");
    aer::test::SetDword(key, "ReversePipelinkData", dataPort_);
    aer::test::SetDword(key, "ReversePipelinkCommand", commandPort_);
    RegCloseKey(key);
    // COM5: serial port 1 of the device with MAC 00A0B1C2D3E4.
    const std::string instance = "0005";
    RegCloseKey(aer::test::MakeDevice(instance, "AERDRVPort005"));
    key = aer::test::HardwareKey(instance);
    aer::test::SetDword(key, "IPAddress", 0);
    aer::test::SetText(key, "IPAddress1", "00A0B1C2D3E4");
    aer::test::SetDword(key, "DataPort", kIndex);
    aer::test::SetDword(key, "CmdPort", 0);
    aer::test::SetDword(key, "COMNO", kCom);
    aer::test::SetDword(key, "EnableRedundant", 1);
    aer::test::SetDword(key, "IsReverseCOM", 1);
    aer::test::SetDword(key, "NetTimeOut", 5000);
    RegCloseKey(key);
    ASSERT_TRUE(harness_.StartUp());
    harness_.Run();
  }

  void TearDown() override {
    for (int s : sockets_) close(s);
  }

  // A device connection that greets; kept open until the test ends.
  int Greet(uint32_t port, int index, const uint8_t mac[6]) {
    int s = test::ConnectLocal(port);
    if (s >= 0) {
      test::SendAll(s, test::DeviceGreetingBytes(kDefaultReverseKey, index, mac));
      sockets_.push_back(s);
    }
    return s;
  }

  int PendingInUse(ReverseChannel channel) {
    PendingTable& table = harness_.service().pendingTables[channel];
    std::lock_guard<std::mutex> hold(table.lock);
    int count = 0;
    for (const PendingDeviceConnection& entry : table.entries) count += entry.portIndex != -1;
    return count;
  }

  const ReverseCounters& counters() { return harness_.service().reverseCounters; }

  aer::test::TempRoot root_;
  ServiceHarness harness_;
  uint32_t dataPort_ = 0;
  uint32_t commandPort_ = 0;
  std::vector<int> sockets_;
};

// A device that goes away while its connection waits frees the entry: the table does not fill
// with connections that are long gone.
TEST_F(ReverseServiceTest, ConnectionClosedWhilePendingFreesItsEntry) {
  int s = Greet(dataPort_, kIndex, kMac);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(WaitFor([&] { return counters().stored == 1; }, 10000));
  EXPECT_EQ(PendingInUse(kReverseData), 1);
  sockets_.pop_back();
  close(s);
  EXPECT_TRUE(WaitFor([&] { return counters().dropped == 1; }, 10000));
  EXPECT_EQ(PendingInUse(kReverseData), 0);
}

// 4096 idle strangers fill the data table; one more is closed, but the configured device still
// pairs, in place of a stranger, and a driver session reaches it.
TEST_F(ReverseServiceTest, IdleStrangersAtTheTableLimitDoNotStopAGoodDevice) {
  for (int i = 0; i < kPendingCount; ++i) {
    const uint8_t stranger[6] = {0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(i >> 8),
                                 static_cast<uint8_t>(i)};
    ASSERT_GE(Greet(dataPort_, kIndex, stranger), 0) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return counters().stored == kPendingCount; }, 120000))
      << counters().stored << " stored, " << counters().refused << " refused";
  const uint8_t late[6] = {0x02, 0x00, 0x00, 0x01, 0x00, 0x00};
  int lateStranger = Greet(dataPort_, kIndex, late);
  EXPECT_TRUE(test::ClosedWithoutData(lateStranger, 10000));
  EXPECT_EQ(counters().tableFull, 1u);

  int data = Greet(dataPort_, kIndex, kMac);
  int command = Greet(commandPort_, kIndex, kMac);
  ASSERT_TRUE(WaitFor([&] { return counters().stored == kPendingCount + 2; }, 10000));
  EXPECT_EQ(counters().replaced, 1u);  // the stranger that gave way
  EXPECT_EQ(PendingInUse(kReverseData), kPendingCount);

  Session session(harness_.rawPort(), kCom);
  ASSERT_EQ(test::ReadBytes(session.data, 2, 10000), "OK");
  test::SendAll(session.data, "to the device");
  EXPECT_EQ(test::ReadBytes(data, 13, 10000), "to the device");
  test::SendAll(data, "from it");
  EXPECT_EQ(test::ReadBytes(session.data, 7, 10000), "from it");
  test::SendAll(session.command, "cmd");
  EXPECT_EQ(test::ReadBytes(command, 3, 10000), "cmd");
}

}  // namespace
}  // namespace aer::svc
