// The fixture of the in-process engine tests: kernel with the test frame, a scripted device, a
// relay in front of it, and the port COM7.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/engine/harness.h"
#include "tests/engine/peers.h"

namespace enginetest {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kernel.ok);
    UseRelay(12);
  }
  // A relay for preambles of `length` bytes, reachable at every local relay port.
  void UseRelay(size_t length) {
    relay.reset();
    relay = std::make_unique<Relay>(device.dataPort, device.cmdPort, length);
    TestConfig().rawPort = TestConfig().securePort = TestConfig().redundantPort = relay->port;
  }
  PortConfig& Config() { return TestConfig().port; }
  // Opens COM7 and forgets the requests of the open.
  void OpenPort() {
    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    ASSERT_TRUE(device.WaitRequests(0x18, 1));
    device.ClearRequests();
  }
  Result SetTimeouts(ULONG rit, ULONG rttm, ULONG rttc, ULONG wttm = 0, ULONG wttc = 0) {
    return port.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, AsBytes(SERIAL_TIMEOUTS{rit, rttm, rttc, wttm, wttc}));
  }
  ULONG InputPending() { return FromBytes<ULONG>(port.Ioctl(IOCTL_AER_INPUT_PENDING, "", 4).output); }
  SERIAL_STATUS CommStatus() { return FromBytes<SERIAL_STATUS>(port.Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, "", 20).output); }

  Kernel kernel;
  FakeDevice device;
  std::unique_ptr<Relay> relay;
  Port port;
};

inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace enginetest
