// A system root with test devices and services, and a real `aersys run` on it, for tests and
// benchmarks that go through the API socket. Use inside a TempRoot.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/api/api.h"
#include "platform/api/protocol.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"
#include "tests/support/run_program.h"

namespace aer::test {

inline bool SetKeyValues(const std::string& path, const std::string& name, DWORD type,
                         const void* data, DWORD size) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  LONG result = RegSetValueExA(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

inline bool SetDword(const std::string& path, const std::string& name, DWORD value) {
  return SetKeyValues(path, name, REG_DWORD, &value, sizeof value);
}

inline bool SetText(const std::string& path, const std::string& name, const std::string& value) {
  return SetKeyValues(path, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

// A service key: Type, Start and ImagePath.
inline bool AddService(const std::string& name, DWORD type, DWORD start, const std::string& image) {
  std::string path = std::string(kServicesKey) + "\\" + name;
  return SetDword(path, "Type", type) && SetDword(path, "Start", start) &&
         SetText(path, "ImagePath", image);
}

// The kernel's test driver (ktest.sys of this build) and a root device of it, published as
// KTEST<portNumber>.
inline bool AddKtestDevice(const std::string& instance, DWORD portNumber) {
  std::string path = "System\\CurrentControlSet\\Enum\\Root\\PORTS\\" + instance;
  std::string hardwareId = "KTESTPort" + instance;
  hardwareId.push_back('\0');
  return AddService("ktest", 1, 3, std::string(AER_LIB_DIR) + "/ktest.sys") &&
         SetKeyValues(path, "HardwareID", REG_MULTI_SZ, hardwareId.c_str(),
                      static_cast<DWORD>(hardwareId.size() + 1)) &&
         SetText(path, "Service", "ktest") &&
         SetDword(path + "\\Device Parameters", "PortNumber", portNumber);
}

// `aersys run` as a child of the test.
class RunningSystem {
 public:
  ~RunningSystem() { Stop(); }

  // Starts it and waits until it answers on its socket.
  bool Start() {
    out_ = SystemRoot() + "/aersys.out";
    err_ = SystemRoot() + "/aersys.err";
    pid_ = StartProgram({BinPath("aersys"), "run"}, out_, err_);
    if (pid_ < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ApiManage(kManageStatus, "", 0, nullptr) == ERROR_SUCCESS) return true;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM, as `aersys stop` ends up doing, and waits for the exit. The exit status, or -1.
  int Stop() {
    if (pid_ < 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    kill(pid_, SIGTERM);
    return Wait();
  }

  // Waits for the process to end by itself.
  int Wait() {
    if (pid_ >= 0 && waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  pid_t pid() const { return pid_; }
  std::string Errors() const { return ReadWholeFile(err_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  std::string out_, err_;
};

}  // namespace aer::test
