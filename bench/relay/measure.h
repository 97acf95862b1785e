// Figures of one port: bulk throughput with the echo (written and read back at the same time),
// 1-byte round trips, and open time; through the user-mode API (a handle) or through a file
// descriptor (the port's tty, or the socat reference). Every echoed byte is checked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/api.h"

namespace relaybench {

// A byte sequence that never repeats within a run: a lost, doubled or reordered byte shows as a
// mismatch at the receiver, which replays the same sequence.
class ByteStream {
 public:
  explicit ByteStream(uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {
    if (state_ == 0) state_ = 1;
  }
  uint8_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<uint8_t>(state_ >> 11);
  }
  void Fill(char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(Next());
  }
  // Compares `n` received bytes with the sequence; false at the first difference.
  bool Check(const char* in, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (static_cast<uint8_t>(in[i]) != Next()) return false;
    return true;
  }

 private:
  uint32_t state_;
};

struct Figures {
  double bytesPerSecond = 0;  // each way
  double medianMs = 0, p99Ms = 0;
  std::string error;  // empty when every byte came back in order
};

struct Spread {
  double medianMs = 0, p99Ms = 0;
  size_t count = 0;
};

Spread SpreadOf(std::vector<double> ms);

// Reads whatever the port has, waiting for it the way an event-driven application does: an
// immediate read (all read time-outs off), and when it gives nothing, a wait for EV_RXCHAR.
// 0 on failure. The port needs those time-outs and the EV_RXCHAR mask set (PreparePort).
DWORD ReadSome(HANDLE port, char* buffer, DWORD length);
bool PreparePort(HANDLE port);

Figures MeasureHandle(HANDLE port, size_t bytes, int rounds);
Figures MeasureFd(int fd, size_t bytes, int rounds);
// socat linking a pty to a TCP echo on loopback, measured through the pty.
Figures MeasureSocat(size_t bytes, int rounds);

// Calls `cancel` once when it has not been disarmed (destroyed) within `seconds`, so that a
// measurement that stops getting its echo ends with an error instead of hanging.
class Watchdog {
 public:
  Watchdog(double seconds, std::function<void()> cancel);
  ~Watchdog();
  bool fired() const { return fired_; }

 private:
  std::mutex lock_;  // guards done_
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace relaybench
