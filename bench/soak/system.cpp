#include "bench/soak/system.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/relay/procstat.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"
#include "tests/support/devices.h"
#include "tests/support/free_port.h"
#include "tests/support/run_program.h"

namespace soak {

namespace {

constexpr char kDriverParameters[] = "System\\CurrentControlSet\\Services\\aerdrv\\Parameters";
constexpr char kAddress1[] = "127.0.0.2";
constexpr char kAddress2[] = "127.0.0.3";

// A text the way the manager stores it: its characters, without a terminating NUL.
void SetBareText(HKEY key, const char* name, const std::string& text) {
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
}

// COM`number` as the manager writes a new Pipelink port record, mapped to `device`; a redundant
// port names both addresses and has EnableRedundant 3. Session recovery is on, as the manager
// sets it by default: a dropped device connection is made again under the open port.
bool AddPort(unsigned number, const simtest::PortAddr& device, bool redundant) {
  char instance[8], hardwareId[24];
  snprintf(instance, sizeof instance, "%04u", number - 1);
  snprintf(hardwareId, sizeof hardwareId, number < 1000 ? "AERDRVPort%03u" : "AERDRVPort%04u", number);
  const std::string com = "COM" + std::to_string(number);
  HKEY key = aer::test::MakeDevice(instance, hardwareId);
  if (key == nullptr) return false;
  SetBareText(key, "Class", "Ports");
  SetBareText(key, "Service", "aerdrv");
  SetBareText(key, "FriendlyName", "Aerlo Communication Port(" + com + ")");
  RegCloseKey(key);
  key = aer::test::HardwareKey(instance);
  if (key == nullptr) return false;
  aer::test::SetDword(key, "IPAddress", 0x7F000002);
  SetBareText(key, "IPAddress1", kAddress1);
  SetBareText(key, "IPAddress2", redundant ? kAddress2 : "");
  SetBareText(key, "MacAddress", "");
  aer::test::SetDword(key, "DataPort", device.data_port);
  aer::test::SetDword(key, "CmdPort", device.cmd_port);
  aer::test::SetDword(key, "COMNO", number);
  aer::test::SetDword(key, "TransmissionMode", 0);
  aer::test::SetDword(key, "FIFO", 0);
  aer::test::SetDword(key, "FastFlush", 1);
  SetBareText(key, "PortName", com);
  aer::test::SetDword(key, "SessionRecovery", 1);
  aer::test::SetDword(key, "ReturnError", 0);
  aer::test::SetDword(key, "NetTimeOut", 20000);
  aer::test::SetDword(key, "EnableSecure", 0);
  aer::test::SetDword(key, "EnableRedundant", redundant ? 3 : 1);
  aer::test::SetDword(key, "IsReverseCOM", 0);
  aer::test::SetDword(key, "KeepSecureConn", 0);
  RegCloseKey(key);
  return WriteProfileStringA("Ports", (com + ":").c_str(), "9600,n,8,1") != FALSE;
}


}  // namespace

SoakSystem::SoakSystem(unsigned plain, unsigned redundant) : plain_(plain), redundant_(redundant) {
  if (!root_.ok()) {
    error_ = "no temporary root";
    return;
  }
  aer::test::ProgramResult install = aer::test::RunProgram({aer::test::BinPath("aersys"), "install"});
  if (install.exit_code != 0) {
    error_ = "aersys install failed: " + install.err;
    return;
  }
  if (plain_ > 0) {
    plainSim_ = std::make_unique<simtest::SimProcess>(
        std::vector<std::string>{"--address", kAddress1, "--ports", std::to_string(plain_), "--flat-out"}, plain_);
    if (!plainSim_->ok()) {
      error_ = "aerlosim did not report " + std::to_string(plain_) + " ready ports";
      return;
    }
  }
  if (redundant_ > 0) {
    redundantSim_ = std::make_unique<simtest::SimProcess>(
        std::vector<std::string>{"--redundant", std::string(kAddress1) + "," + kAddress2, "--ports",
                                 std::to_string(redundant_), "--flat-out"},
        redundant_);
    if (!redundantSim_->ok()) {
      error_ = "aerlosim --redundant did not report " + std::to_string(redundant_) + " ready ports";
      return;
    }
  }
  if (!Provision()) {
    error_ = "provisioning the ports failed";
    return;
  }
  if (!system_.Start()) {
    error_ = "aersys run did not start: " + system_.Errors();
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    aer::test::ProgramResult query = aer::test::RunProgram({aer::test::BinPath("aersc"), "query", "aerdrvsvc"});
    if (query.out.find("RUNNING") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "aerdrvsvc is not running: " + query.out + query.err;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

SoakSystem::~SoakSystem() { system_.Stop(); }

bool SoakSystem::Provision() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDriverParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  aer::test::SetDword(key, "RedundantPort", aer::test::FreePort());
  aer::test::SetDword(key, "SecureTCPPort", aer::test::FreePort());
  aer::test::SetDword(key, "RawPort", aer::test::FreePort());
  RegCloseKey(key);
  for (unsigned com = 1; com <= plain_ + redundant_; ++com) {
    if (!AddPort(com, SimOf(com).port(SimPortOf(com)), IsRedundant(com))) return false;
  }
  return true;
}

std::string SoakSystem::Control(unsigned com, const std::string& verb, const std::string& args) {
  return SimOf(com).Control(verb + " " + std::to_string(SimPortOf(com)) + (args.empty() ? "" : " " + args));
}

std::string SoakSystem::SimulatorStatus(unsigned com) { return Control(com, "status", ""); }

pid_t SoakSystem::ServicePid() const { return relaybench::ChildNamed(system_.pid(), "aerdrvsvc"); }

std::string SoakSystem::EventLogTail(size_t count) const {
  std::ifstream log(aer::SystemLogPath());
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  std::string tail;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
  return tail;
}

}  // namespace soak
