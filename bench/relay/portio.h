// One open COM port as a benchmark sees it, the same for both ways in: the user-mode API (a
// handle, over the API socket) and the port's tty ($AERLO_ROOT/dev/COMn); and the pty of the
// socat reference, through the same terminal calls as the tty.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace relaybench {

enum class Path { kApi, kTty };

const char* PathName(Path path);

class PortIo {
 public:
  virtual ~PortIo() = default;
  // Writes all of it; false on failure.
  virtual bool Write(const char* data, size_t size) = 0;
  // What has arrived, without waiting (0 when nothing has); -1 on failure.
  virtual long ReadNow(char* buffer, size_t size) = 0;
  // Waits until something arrives and reads it; 0 on failure, or when Cancel was called.
  virtual size_t ReadWait(char* buffer, size_t size) = 0;
  // Ends a ReadWait or Write in progress in another thread (used when the echo stops).
  virtual void Cancel() = 0;
  // Why the last call failed, for the report.
  virtual std::string LastError() = 0;
  // Where bytes wait in the port (its queues), for the report of a port whose echo stopped.
  virtual std::string Queues() = 0;
};

// Opens COM`number` through `path`, ready for the calls above; nullptr with `error` set when the
// port does not open.
std::unique_ptr<PortIo> OpenPort(Path path, const std::string& root, unsigned number, std::string* error);
// Opens the terminal at `link` (a port's tty, or the pty of the socat reference) raw, ready for
// the calls above; nullptr with `error` set when it does not open.
std::unique_ptr<PortIo> OpenTerminal(const std::string& link, std::string* error);

}  // namespace relaybench
