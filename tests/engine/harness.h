// In-process set-up of the engine tests: a kernel instance, a minimal driver frame that creates
// two port devices running the engine (COM7 for every test, COM8 for tests that need a second
// port at once), and synchronous or asynchronous requests on them through the kernel's file I/O.
#pragma once

#include <chrono>
#include <cstring>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <string>

#include "drivers/engine/engine.h"
#include "platform/kernel/host.h"

namespace enginetest {

// What the test frame hands to the engine at every open; tests change it before opening.
struct FrameConfig {
  PortConfig port;
  ULONG rawPort = 63004, securePort = 63003, redundantPort = 63002;
};
// The configuration of COM7 or COM8. The local relay ports are driver-wide: an open of either
// port sets them from its own configuration.
FrameConfig& TestConfig(ULONG com = 7);
PortExtension* TestPort();  // COM7 of the loaded test driver

// Starts a kernel with a fresh system root and loads the test frame (COM7 and COM8).
class Kernel {
 public:
  Kernel();
  ~Kernel();
  bool ok = false;

 private:
  std::string root_;
  DRIVER_OBJECT* driver_ = nullptr;
};

struct Result {
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  std::string output;  // the bytes the driver returned
};

// One request in flight.
class Pending {
 public:
  ~Pending();
  bool Done();
  // Waits for completion; false when it did not complete within `limit`.
  bool Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
  bool Cancel();
  Result result;
  IRP* irp = nullptr;
  std::chrono::steady_clock::time_point completedAt;

  static void OnDone(void* context, NTSTATUS status, ULONG_PTR information, const void* output);

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
};

class Port {
 public:
  NTSTATUS Open(const char* name = "COM7");
  void Close();
  ~Port();
  // Asynchronous requests; the Pending must outlive the request.
  NTSTATUS Start(Pending* p, UCHAR major, ULONG code, const std::string& input, ULONG outputLength);
  // Synchronous ones.
  Result Ioctl(ULONG code, const std::string& input = "", ULONG outputLength = 0);
  Result Write(const std::string& bytes);
  Result Read(ULONG length);
  Result Request(UCHAR major, ULONG code, const std::string& input, ULONG outputLength);
  FILE_OBJECT* file = nullptr;
};

template <typename T>
std::string AsBytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}
template <typename T>
T FromBytes(const std::string& bytes) {
  T value{};
  if (bytes.size() >= sizeof(T)) memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// Polls `cond` every 5 ms until it holds or `limit` passes.
template <typename F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace enginetest
