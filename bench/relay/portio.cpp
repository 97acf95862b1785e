/*
 * Implements PortIo over two kinds of handle. ApiPort holds a handle from the user-mode API and
 * makes blocking WriteFile/ReadFile calls. TtyPort holds a non-blocking file descriptor of a tty
 * or pty and waits with poll. OpenPort chooses between them by Path: the API way opens COMn by
 * name, and the tty way opens root/dev/COMn through OpenTerminal, which makes the terminal raw.
 * Each object owns its handle or descriptor and closes it when destroyed.
 */
#include "bench/relay/portio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "bench/relay/measure.h"
#include "platform/api/api.h"

namespace relaybench {

namespace {

class ApiPort : public PortIo {
 public:
  explicit ApiPort(HANDLE handle) : handle_(handle) {}
  ~ApiPort() override { CloseHandle(handle_); }

  bool Write(const char* data, size_t size) override {
    DWORD done = 0;
    // Success needs both the call and a full write: if fewer bytes than asked are taken, the
    // result is false.
    return WriteFile(handle_, data, static_cast<DWORD>(size), &done, nullptr) && done == size;
  }
  long ReadNow(char* buffer, size_t size) override {
    DWORD got = 0;
    // May return 0 when nothing has arrived, as ReadNow promises.
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(size), &got, nullptr)) return -1;
    return static_cast<long>(got);
  }
  size_t ReadWait(char* buffer, size_t size) override {
    return ReadSome(handle_, buffer, static_cast<DWORD>(size));
  }
  void Cancel() override { CancelIo(handle_); }
  std::string LastError() override { return "error " + std::to_string(GetLastError()); }
  std::string Queues() override {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(handle_, &errors, &stat)) return "queues unknown (" + LastError() + ")";
    return "in queue " + std::to_string(stat.cbInQue) + ", out queue " + std::to_string(stat.cbOutQue);
  }

 private:
  HANDLE handle_;
};

// A terminal (a port's tty, or socat's pty), non-blocking so that a stopped echo can be
// cancelled; waits poll in short steps and look at the cancel mark between them.
class TtyPort : public PortIo {
 public:
  explicit TtyPort(int fd) : fd_(fd) {}
  ~TtyPort() override { close(fd_); }

  bool Write(const char* data, size_t size) override {
    while (size > 0) {
      ssize_t n = write(fd_, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      // Covers EAGAIN, EINTR and a write of 0: each waits for room and retries, so one call writes
      // the whole buffer or fails.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail();
      if (!WaitFor(POLLOUT)) return false;
    }
    return true;
  }
  long ReadNow(char* buffer, size_t size) override {
    for (;;) {
      ssize_t n = read(fd_, buffer, size);
      // A read of 0 bytes on a terminal means the other side closed, so it is reported as a
      // failure, not as "nothing yet".
      if (n >= 0) return n > 0 ? n : Fail();  // 0: the other side hung up
      if (errno == EINTR) continue;
      // EAGAIN on the non-blocking descriptor only means nothing is waiting, which is reported as
      // 0 to match the API port.
      if (errno == EAGAIN) return 0;
      return Fail();
    }
  }
  size_t ReadWait(char* buffer, size_t size) override {
    for (;;) {
      long n = ReadNow(buffer, size);
      if (n > 0) return static_cast<size_t>(n);
      // ReadNow returning 0 leads to a wait for input and another try. A failure, or a wait ended
      // by Cancel or a poll error, gives 0.
      if (n < 0 || !WaitFor(POLLIN)) return 0;
    }
  }
  void Cancel() override { cancelled_ = true; }
  std::string LastError() override { return error_; }
  std::string Queues() override {
    int in = 0, out = 0;
    if (ioctl(fd_, FIONREAD, &in) != 0 || ioctl(fd_, TIOCOUTQ, &out) != 0) return "queues unknown";
    return "tty input " + std::to_string(in) + ", tty output " + std::to_string(out);
  }

 private:
  long Fail() {
    error_ = errno != 0 ? std::strerror(errno) : "hung up";
    return -1;
  }
  bool WaitFor(short events) {
    while (!cancelled_) {
      pollfd p{fd_, events, 0};
      // The 200 ms limit bounds how late a Cancel from another thread is noticed, since the flag
      // is read only between polls.
      int ready = poll(&p, 1, 200);
      // POLLHUP is not treated as an error here, so a hung-up pty reports ready and the next read
      // of 0 ends the call through Fail.
      if (ready > 0 && (p.revents & (POLLERR | POLLNVAL))) break;
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) break;
    }
    error_ = cancelled_ ? "cancelled" : "poll failed";
    return false;
  }

  int fd_;
  // Atomic because Cancel is called from the main thread while this port's own thread is inside
  // WaitFor.
  std::atomic<bool> cancelled_{false};
  std::string error_;
};

}  // namespace

const char* PathName(Path path) { return path == Path::kApi ? "user-mode API" : "tty"; }

std::unique_ptr<PortIo> OpenPort(Path path, const std::string& root, unsigned number, std::string* error) {
  const std::string name = "COM" + std::to_string(number);
  if (path == Path::kApi) {
    // The share mode is 0 and no overlapped flag is passed, so every later call on the handle is
    // synchronous.
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      *error = name + ": CreateFileA failed with error " + std::to_string(GetLastError());
      return nullptr;
    }
    // If the port cannot be prepared, the handle is closed here, because no ApiPort yet owns it.
    if (!PreparePort(handle)) {
      *error = name + ": setting time-outs and event mask failed with error " + std::to_string(GetLastError());
      CloseHandle(handle);
      return nullptr;
    }
    return std::make_unique<ApiPort>(handle);
  }
  return OpenTerminal(root + "/dev/" + name, error);
}

std::unique_ptr<PortIo> OpenTerminal(const std::string& link, std::string* error) {
  // O_NONBLOCK lets TtyPort wait in poll and stay cancellable. O_NOCTTY keeps the terminal from
  // becoming the benchmark's controlling terminal.
  int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = link + ": " + std::strerror(errno);
    return nullptr;
  }
  termios t;
  if (tcgetattr(fd, &t) != 0) {
    *error = link + ": tcgetattr: " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  // cfmakeraw turns off echo, line editing and character translation, so the byte stream reaches
  // the echo unchanged.
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return std::make_unique<TtyPort>(fd);
}

}  // namespace relaybench
