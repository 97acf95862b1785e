/*
 * Implements SoakPort twice and opens one of them. ApiPort wraps a handle from the user-mode API,
 * and the comm time-outs set at open bound its reads and writes. TtyPort wraps a non-blocking tty
 * descriptor and bounds each wait with poll. OpenSoakPort picks the class for the given Way, opens
 * COMn by name or as root/dev/COMn, and returns the object as owner. Each object closes its handle
 * or descriptor when it is destroyed and keeps the text of its last failure for LastError.
 */
#include "bench/soak/port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/api/api.h"

namespace soak {

namespace {

class ApiPort : public SoakPort {
 public:
  explicit ApiPort(HANDLE handle) : handle_(handle) {}
  ~ApiPort() override { CloseHandle(handle_); }

  bool Write(const char* data, size_t size, size_t* done) override {
    DWORD taken = 0;
    BOOL ok = WriteFile(handle_, data, static_cast<DWORD>(size), &taken, nullptr);
    *done = taken;
    // A successful WriteFile that took fewer bytes than asked means the write time-out set at
    // open, kWriteLimitMs with no per-byte part, ran out before the port took everything.
    if (ok && taken == size) return true;
    error_ = ok ? "write time-out after " + std::to_string(taken) + " of " + std::to_string(size) + " bytes"
                : "WriteFile error " + std::to_string(GetLastError());
    return false;
  }
  long Read(char* buffer, size_t size) override {
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(size), &got, nullptr)) {
      error_ = "ReadFile error " + std::to_string(GetLastError());
      return -1;
    }
    // With the time-outs set at open, got is 0 when nothing arrived within kReadWaitMs, which
    // matches the Read contract.
    return static_cast<long>(got);
  }
  bool Configure(const LineSetting& setting) override {
    // The current state is read first so that the fields not set below keep their values.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) {
      error_ = "GetCommState error " + std::to_string(GetLastError());
      return false;
    }
    dcb.BaudRate = setting.baud;
    dcb.ByteSize = 8;
    // Parity values 0 to 4 are passed through unchanged as the API's parity codes, and parity
    // checking is enabled for every value except none.
    dcb.Parity = setting.parity;
    dcb.fParity = setting.parity != NOPARITY;
    // A stopBits of 0 means one stop bit and 2 means two, used directly as the API's stop-bit
    // code.
    dcb.StopBits = setting.stopBits;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDsrSensitivity = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(handle_, &dcb)) {
      error_ = "SetCommState error " + std::to_string(GetLastError());
      return false;
    }
    return true;
  }
  std::string LastError() override { return error_; }
  std::string Queues() override {
    DWORD errors = 0;
    COMSTAT stat{};
    // ClearCommError also clears any pending line-error state while it reports the queue sizes.
    if (!ClearCommError(handle_, &errors, &stat)) return "queues unknown (error " + std::to_string(GetLastError()) + ")";
    return "in queue " + std::to_string(stat.cbInQue) + ", out queue " + std::to_string(stat.cbOutQue);
  }

 private:
  HANDLE handle_;
  std::string error_;
};

// Maps a rate to its termios constant. Any rate not listed, 921600 included, maps to B921600.
speed_t Speed(uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    default: return B921600;
  }
}

// The tty, non-blocking: every wait is a poll with its own limit.
class TtyPort : public SoakPort {
 public:
  explicit TtyPort(int fd) : fd_(fd) {}
  ~TtyPort() override { close(fd_); }

  bool Write(const char* data, size_t size, size_t* done) override {
    *done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteLimitMs);
    // Keeps writing until every byte is taken. A short write simply loops again.
    while (*done < size) {
      ssize_t n = write(fd_, data + *done, size - *done);
      if (n > 0) {
        *done += static_cast<size_t>(n);
        continue;
      }
      // EAGAIN means the tty buffer is full and EINTR means a signal interrupted the call, so both
      // wait below. Any other errno ends the write.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail("write");
      // The deadline is checked only after a write that took nothing, so a port that keeps taking
      // bytes slowly is never cut off.
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "write time-out after " + std::to_string(*done) + " of " + std::to_string(size) + " bytes";
        return false;
      }
      pollfd p{fd_, POLLOUT, 0};
      // A poll that times out or reports POLLOUT just retries the write. Only an error or hang-up
      // flag ends the write early.
      if (poll(&p, 1, 200) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        error_ = "hung up while writing";
        return false;
      }
    }
    return true;
  }
  long Read(char* buffer, size_t size) override {
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, kReadWaitMs);
    if (ready < 0 && errno != EINTR) return Fail("poll");
    // A poll time-out, or an EINTR on poll, counts as no data yet and returns 0.
    if (ready <= 0) return 0;
    ssize_t n = read(fd_, buffer, size);
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    // A read of 0 bytes after poll reported the tty readable means the other end has closed.
    if (n == 0) {
      error_ = "hung up";
      return -1;
    }
    return Fail("read");
  }
  bool Configure(const LineSetting& setting) override {
    termios t;
    if (tcgetattr(fd_, &t) != 0) return Fail("tcgetattr");
    cfsetispeed(&t, Speed(setting.baud));
    cfsetospeed(&t, Speed(setting.baud));
    // Parity stays as it is: a pty clears PARENB, and the kernel fails a tcsetattr whose only
    // change it could not make with EINVAL (the port takes its parity from the profile anyway).
    t.c_cflag &= ~(CSTOPB | CRTSCTS);
    // CSTOPB was cleared above, so it ends up set only when two stop bits are asked for.
    if (setting.stopBits != 0) t.c_cflag |= CSTOPB;
    // Software flow control is turned off so that the echoed data, whatever its bytes, is never
    // taken as XON or XOFF.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (tcsetattr(fd_, TCSANOW, &t) != 0) return Fail("tcsetattr");
    return true;
  }
  std::string LastError() override { return error_; }
  std::string Queues() override {
    int in = 0, out = 0;
    if (ioctl(fd_, FIONREAD, &in) != 0 || ioctl(fd_, TIOCOUTQ, &out) != 0) return "queues unknown";
    return "tty input " + std::to_string(in) + ", tty output " + std::to_string(out);
  }

 private:
  bool Fail(const char* call) {
    error_ = std::string(call) + ": " + std::strerror(errno);
    return false;
  }

  int fd_;
  std::string error_;
};

}  // namespace

std::unique_ptr<SoakPort> OpenSoakPort(Way way, const std::string& root, unsigned number, std::string* error) {
  const std::string name = "COM" + std::to_string(number);
  if (way == Way::kApi) {
    // Share mode 0 asks for exclusive access to the port.
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      *error = "CreateFileA error " + std::to_string(GetLastError());
      return nullptr;
    }
    // A read returns what has arrived, or waits up to kReadWaitMs for the first byte.
    COMMTIMEOUTS timeouts{MAXULONG, MAXULONG, static_cast<DWORD>(SoakPort::kReadWaitMs), 0,
                          static_cast<DWORD>(SoakPort::kWriteLimitMs)};
    if (!SetCommTimeouts(handle, &timeouts)) {
      *error = "SetCommTimeouts error " + std::to_string(GetLastError());
      CloseHandle(handle);
      return nullptr;
    }
    return std::make_unique<ApiPort>(handle);
  }
  const std::string link = root + "/dev/" + name;
  // O_NONBLOCK makes every TtyPort wait go through poll, and O_NOCTTY keeps the tty from becoming
  // the controlling terminal.
  int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "open " + link + ": " + std::strerror(errno);
    return nullptr;
  }
  termios t;
  if (tcgetattr(fd, &t) != 0) {
    *error = "tcgetattr " + link + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  // Raw mode passes every byte through unchanged, so the echoed stream can be compared byte for
  // byte.
  cfmakeraw(&t);
  t.c_cflag &= ~CRTSCTS;
  tcsetattr(fd, TCSANOW, &t);
  return std::make_unique<TtyPort>(fd);
}

}  // namespace soak
