// The service frame in-process: start-up from the registry, control codes, the stop sequence and
// the rescan of the port table while the service runs.
#include <gtest/gtest.h>

#include "tests/service/service_harness.h"

namespace aer::svc {
namespace {

using test::ClosedWithoutData;
using test::FakeDevice;
using test::ProvisionPort;
using test::RemovePort;
using test::ServiceHarness;
using test::Session;
using test::WaitFor;

class FrameTest : public ::testing::Test {
 protected:
  aer::test::TempRoot root_;
};

TEST_F(FrameTest, TakenListenerPortMovesUpAndIsWrittenBack) {
  ServiceHarness harness;
  harness.UseFreeListenerPorts();
  // Another program listens on the raw port.
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const uint32_t configured = ntohs(address.sin_port);
  HKEY key = test::CreateKey(test::kParametersKey);
  aer::test::SetDword(key, "RawPort", configured);
  RegCloseKey(key);
  const DWORD secure = test::QueryDword(test::kParametersKey, "SecureTCPPort");
  FakeDevice device;
  ProvisionPort("0005", 5, device);

  ASSERT_TRUE(harness.StartUp());
  const uint32_t actual = harness.rawPort();
  EXPECT_GT(actual, configured);
  EXPECT_EQ((actual - configured) % 10, 0u);
  EXPECT_EQ(test::QueryDword(test::kParametersKey, "RawPort"), actual);
  EXPECT_EQ(test::QueryDword(test::kParametersKey, "SecureTCPPort"), secure);
  // The driver reaches the service at the port written back.
  harness.Run();
  Session session(actual, 5);
  EXPECT_TRUE(session.Works());
  close(taken);
}

TEST_F(FrameTest, StartUpFailsWhenNoListenerPortIsFree) {
  // All ten candidates of the raw port taken.
  const uint32_t base = test::FreePort();
  std::vector<int> taken;
  for (uint32_t i = 0; i < 10; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(base + 10 * i));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 1) != 0) {
      close(s);
      GTEST_SKIP() << "port " << base + 10 * i << " is in use by someone else";
    }
    taken.push_back(s);
  }
  ServiceHarness harness;
  harness.UseFreeListenerPorts();
  HKEY key = test::CreateKey(test::kParametersKey);
  aer::test::SetDword(key, "RawPort", base);
  RegCloseKey(key);
  EXPECT_FALSE(harness.StartUp());
  EXPECT_EQ(test::QueryDword(test::kParametersKey, "RawPort"), base);  // nothing written back
  for (int s : taken) close(s);
}

TEST_F(FrameTest, ControlCodesAndTheStopWaitingForAnOpenSession) {
  FakeDevice device;
  ProvisionPort("0005", 5, device);
  ServiceHarness harness;
  harness.UseFreeListenerPorts();
  ASSERT_TRUE(harness.StartUp());
  harness.Run();
  ASSERT_TRUE(WaitFor([&] { return harness.LastState() == kStateRunning; }, 10000));

  for (uint32_t code : {4u, 130u, 200u}) {
    const size_t before = harness.reports().size();
    harness.Control(code);
    auto reports = harness.reports();
    ASSERT_EQ(reports.size(), before + 1) << code;
    EXPECT_EQ(reports.back().state, kStateRunning) << code;
  }

  Session session(harness.rawPort(), 5);
  ASSERT_TRUE(session.Works());
  std::thread stopper([&] { harness.Control(kControlStop); });
  EXPECT_TRUE(WaitFor([&] { return harness.LastState() == kStateStopPending; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(harness.LastState(), kStateStopPending);
  EXPECT_TRUE(session.Echoes("still open"));
  session.Close();
  stopper.join();
  harness.JoinMain();
  auto reports = harness.reports();
  EXPECT_EQ(reports.back().state, kStateStopped);
  EXPECT_EQ(reports.back().exitCode, 0u);
  // The device connections of the session were closed.
  EXPECT_TRUE(WaitFor([&] { return device.ended(true) == 1 && device.ended(false) == 1; }, 5000));
}

TEST_F(FrameTest, RescanAddsChangesAndRemovesPorts) {
  FakeDevice deviceA;
  FakeDevice deviceB;
  ProvisionPort("0005", 5, deviceA);
  ServiceHarness harness;
  harness.UseFreeListenerPorts();
  ASSERT_TRUE(harness.StartUp());
  harness.Run();
  const uint32_t raw = harness.rawPort();

  // Added while running.
  {
    Session before(raw, 6);
    EXPECT_TRUE(ClosedWithoutData(before.data, 10000));
  }
  ProvisionPort("0006", 6, deviceB);
  harness.Control(kControlRescanPorts);
  EXPECT_EQ(harness.LastState(), kStateRunning);
  {
    Session session(raw, 6);
    EXPECT_TRUE(session.Works());
    EXPECT_EQ(deviceB.accepted(true), 1);
  }

  // Changed while idle: the next session goes to the new device.
  ProvisionPort("0005", 5, deviceB);
  ASSERT_TRUE(WaitFor([&] { return harness.PortIdle(5); }, 10000));
  harness.Control(kControlRescanPorts);
  {
    Session session(raw, 5);
    EXPECT_TRUE(session.Works());
    EXPECT_EQ(deviceB.accepted(true), 2);
    EXPECT_EQ(deviceA.accepted(true), 0);
  }

  // Changed while a session is open: the port keeps its values until a rescan finds it idle.
  Session open(raw, 6);
  ASSERT_TRUE(open.Works());
  ProvisionPort("0006", 6, deviceA);
  harness.Control(kControlRescanPorts);
  EXPECT_EQ(harness.service().ports[6].config.dataPort, deviceB.dataPort());
  EXPECT_TRUE(open.Echoes("kept"));
  open.Close();
  ASSERT_TRUE(WaitFor([&] { return harness.PortIdle(6); }, 10000));
  harness.Control(kControlRescanPorts);
  EXPECT_EQ(harness.service().ports[6].config.dataPort, deviceA.dataPort());
  {
    Session session(raw, 6);
    EXPECT_TRUE(session.Works());
    EXPECT_EQ(deviceA.accepted(true), 1);
  }

  // Removed while idle: the COM number is no longer served.
  ASSERT_TRUE(WaitFor([&] { return harness.PortIdle(5); }, 10000));
  RemovePort("0005");
  harness.Control(kControlRescanPorts);
  {
    Session session(raw, 5);
    EXPECT_TRUE(ClosedWithoutData(session.data, 10000));
  }

  // Removed while a session is open: the session ends on both sides.
  Session removed(raw, 6);
  ASSERT_TRUE(removed.Works());
  const int endedBefore = deviceA.ended(true);
  RemovePort("0006");
  harness.Control(kControlRescanPorts);
  EXPECT_TRUE(ClosedWithoutData(removed.data, 10000));
  EXPECT_TRUE(ClosedWithoutData(removed.command, 10000));
  EXPECT_TRUE(WaitFor([&] { return deviceA.ended(true) == endedBefore + 1; }, 10000));

  // Added back: served again with a fresh worker.
  ProvisionPort("0006", 6, deviceA);
  harness.Control(kControlRescanPorts);
  {
    Session session(raw, 6);
    EXPECT_TRUE(session.Works());
  }
}

}  // namespace
}  // namespace aer::svc
