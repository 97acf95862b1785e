#include "bench/relay/portio.h"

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
    return WriteFile(handle_, data, static_cast<DWORD>(size), &done, nullptr) && done == size;
  }
  long ReadNow(char* buffer, size_t size) override {
    DWORD got = 0;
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

}  // namespace

const char* PathName(Path path) { return path == Path::kApi ? "user-mode API" : "tty"; }

std::unique_ptr<PortIo> OpenPort(Path path, const std::string& root, unsigned number, std::string* error) {
  (void)root;
  const std::string name = "COM" + std::to_string(number);
  if (path == Path::kApi) {
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      *error = name + ": CreateFileA failed with error " + std::to_string(GetLastError());
      return nullptr;
    }
    if (!PreparePort(handle)) {
      *error = name + ": setting time-outs and event mask failed with error " + std::to_string(GetLastError());
      CloseHandle(handle);
      return nullptr;
    }
    return std::make_unique<ApiPort>(handle);
  }
  *error = name + ": the tty path is not built";
  return nullptr;
}

}  // namespace relaybench
