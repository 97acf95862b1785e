// One open COM port as the soak's applications use it, through the user-mode API (a handle over
// the API socket) or the port's tty ($AERLO_ROOT/dev/COMn): bounded writes and reads, so that a
// port whose echo stopped never holds its thread, and line settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace soak {

enum class Way { kApi, kTty };

// A line setting the way a serial program changes it; flow control is always off and the data
// bits stay 8. Through the tty only the rate and the stop bits change (see port.cpp).
struct LineSetting {
  uint32_t baud = 9600;
  uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stopBits = 0;  // 0 one, 2 two
};

class SoakPort {
 public:
  // The longest a write waits for the port to take its bytes, and a read for the first byte.
  static constexpr int kWriteLimitMs = 30000;
  static constexpr int kReadWaitMs = 500;

  virtual ~SoakPort() = default;
  // Writes all of it; false on an error or at the write limit, with *done the bytes taken.
  virtual bool Write(const char* data, size_t size, size_t* done) = 0;
  // What has arrived, waiting up to kReadWaitMs for it: the count, 0 when nothing came, -1 on an
  // error.
  virtual long Read(char* buffer, size_t size) = 0;
  // False when the port did not take the setting.
  virtual bool Configure(const LineSetting& setting) = 0;
  // Why the last call failed.
  virtual std::string LastError() = 0;
  // Where bytes wait in the port (its queues), for the text of a failure.
  virtual std::string Queues() = 0;
};

// Opens COM`number` through `way`; nullptr with *error set when it does not open.
std::unique_ptr<SoakPort> OpenSoakPort(Way way, const std::string& root, unsigned number, std::string* error);

}  // namespace soak
