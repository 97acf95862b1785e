// A whole service in-process over a temporary root: start-up from the registry, the service
// entry in its own thread, control codes from the test thread, every status report recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"
#include "tests/service/fake_device.h"
#include "tests/support/devices.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_root.h"

namespace aer::svc::test {

inline constexpr const char* kParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\aerdrv\\Parameters";

using aer::test::FreePort;

inline HKEY CreateKey(const char* path) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

inline DWORD QueryDword(const char* path, const char* name) {
  HKEY key;
  DWORD value = 0xFFFFFFFF;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
  DWORD size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS)
    value = 0xFFFFFFFF;
  RegCloseKey(key);
  return value;
}

// Provisions (or rewrites) a Pipelink port to a device on 127.0.0.1.
inline void ProvisionPort(const std::string& instance, uint32_t com, const FakeDevice& device) {
  RegCloseKey(aer::test::MakeDevice(instance, "AERDRVPort" + instance.substr(1)));
  HKEY key = aer::test::HardwareKey(instance);
  aer::test::SetDword(key, "IPAddress", 0x7F000001);
  aer::test::SetDword(key, "DataPort", device.dataPort());
  aer::test::SetDword(key, "CmdPort", device.commandPort());
  aer::test::SetDword(key, "COMNO", com);
  aer::test::SetDword(key, "EnableRedundant", 1);
  aer::test::SetDword(key, "NetTimeOut", 5000);
  RegCloseKey(key);
}

inline void RemovePort(const std::string& instance) {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, aer::test::InstanceKey(instance).c_str());
}

class ServiceHarness {
 public:
  struct Report {
    uint32_t state, exitCode, checkPoint, waitHint;
  };

  ServiceHarness() : service_(std::make_unique<Service>()) {
    service_->reportStatus = [this](uint32_t state, uint32_t exitCode, uint32_t checkPoint,
                                    uint32_t waitHint) {
      std::lock_guard<std::mutex> guard(lock_);
      reports_.push_back({state, exitCode, checkPoint, waitHint});
    };
  }

  ~ServiceHarness() {
    if (main_.joinable()) {
      ServiceControl(*service_, kControlStop);
      main_.join();
    }
  }

  // Free ports for the three local listeners and the Auto IP report port, unless the test set
  // them.
  void UseFreeListenerPorts() {
    HKEY key = CreateKey(kParametersKey);
    aer::test::SetDword(key, "RedundantPort", FreePort());
    aer::test::SetDword(key, "SecureTCPPort", FreePort());
    aer::test::SetDword(key, "RawPort", FreePort());
    RegCloseKey(key);
    key = CreateKey("SOFTWARE\\TAVO\\AerloSearch");
    DWORD size = 0;
    if (RegQueryValueExA(key, "AutoIpReport", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
      aer::test::SetDword(key, "AutoIpReport", FreePort(SOCK_DGRAM));
    RegCloseKey(key);
  }

  bool StartUp() { return svc::StartUp(*service_); }

  // The service entry in its own thread, as the dispatcher runs it.
  void Run() {
    main_ = std::thread([this] { ServiceRun(*service_); });
  }

  void Control(uint32_t code) { ServiceControl(*service_, code); }

  void JoinMain() {
    if (main_.joinable()) main_.join();
  }

  std::vector<Report> reports() {
    std::lock_guard<std::mutex> guard(lock_);
    return reports_;
  }

  uint32_t LastState() {
    std::lock_guard<std::mutex> guard(lock_);
    return reports_.empty() ? 0 : reports_.back().state;
  }

  // No session holds the port and its device connections are closed.
  bool PortIdle(uint32_t com) {
    RelayPort& port = service_->ports[com];
    if (!port.sessionLock.try_lock()) return false;
    port.sessionLock.unlock();
    return port.connFlags == 0;
  }

  uint32_t rawPort() const { return service_->listenerPorts[kListenRaw]; }
  Service& service() { return *service_; }

 private:
  std::unique_ptr<Service> service_;
  std::thread main_;
  std::mutex lock_;
  std::vector<Report> reports_;
};

// A driver session on the raw port: command connection first, then data.
struct Session {
  int command = -1;
  int data = -1;
  Session(uint32_t rawPort, uint32_t com) {
    command = ConnectLocal(rawPort);
    SendPreamble(command, 0, com);
    data = ConnectLocal(rawPort);
    SendPreamble(data, 1, com);
  }
  ~Session() { Close(); }
  void Close() {
    if (data >= 0) close(data);
    if (command >= 0) close(command);
    data = command = -1;
  }
  // "OK", then an echo through the device.
  bool Works(const std::string& probe = "ping") {
    return ReadBytes(data, 2, 10000) == "OK" && Echoes(probe);
  }
  bool Echoes(const std::string& probe) {
    SendAll(data, probe);
    return ReadBytes(data, probe.size(), 10000) == probe;
  }
};

}  // namespace aer::svc::test
