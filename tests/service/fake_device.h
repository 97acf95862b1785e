// Test helpers for the service: a small Pipelink device (data and command listeners that echo
// what they receive) and a driver-side client that speaks the relay preamble.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace aer::svc::test {

class FakeDevice {
 public:
  // `acceptCommand` false leaves the command port closed: connections to it are refused.
  explicit FakeDevice(bool acceptCommand = true);
  ~FakeDevice();
  uint16_t dataPort() const { return dataPort_; }
  uint16_t commandPort() const { return commandPort_; }
  // Device connections accepted and device connections the far side closed, per channel.
  int accepted(bool data) const { return data ? dataAccepted_.load() : commandAccepted_.load(); }
  int ended(bool data) const { return data ? dataEnded_.load() : commandEnded_.load(); }

 private:
  void Loop();
  int dataListener_ = -1;
  int commandListener_ = -1;
  int dataListener6_ = -1;
  int commandListener6_ = -1;
  uint16_t dataPort_ = 0;
  uint16_t commandPort_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> dataAccepted_{0}, commandAccepted_{0}, dataEnded_{0}, commandEnded_{0};
  std::thread thread_;
};

// Driver side of a session.
int ConnectLocal(uint32_t port);
void SendPreamble(int s, uint32_t channel, uint32_t comNumber);
// Reads exactly `size` bytes within `timeoutMs`; what arrived (shorter on time-out or close).
std::string ReadBytes(int s, size_t size, int timeoutMs);
// True when the peer closes the connection within `timeoutMs` without sending anything.
bool ClosedWithoutData(int s, int timeoutMs);
// True when nothing arrives (and the connection stays open) for `ms`.
bool SilentFor(int s, int ms);
void SendAll(int s, const std::string& bytes);
// Polls `condition` every 10 ms for up to `timeoutMs`.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs);

}  // namespace aer::svc::test
