/*
 * Builds the ported system a benchmark measures, in a fixed order inside BenchSystem's
 * constructor: check the temporary root, run aersys install, start aerlosim with arguments chosen
 * by PortKind, write each port's registry keys and profile line, start aersys run, then wait for
 * the relay service to report RUNNING. The first step that fails sets error_, and the constructor
 * stops there. AddPort and UseFreeRelayPorts write the configuration that Provision applies.
 * EventLogTail returns the end of the system log for reports.
 */
#include "bench/relay/system.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"
#include "tests/support/devices.h"
#include "tests/support/free_port.h"
#include "tests/support/run_program.h"

namespace relaybench {

namespace {

// The driver's Parameters key under HKLM, written both by UseFreeRelayPorts and by the reverse
// setup.
constexpr char kDriverParameters[] = "System\\CurrentControlSet\\Services\\aerdrv\\Parameters";

// The same address is passed to the simulator with colons (--mac) and stored without them as
// IPAddress1 of each reverse port.
constexpr char kReverseMac[] = "00:A0:B1:C2:D3:E4";
constexpr char kReverseMacText[] = "00A0B1C2D3E4";
// The second path's address, given to the simulator in --redundant and stored as IPAddress2 of
// redundant ports.
constexpr char kRedundantAddress2[] = "127.0.0.3";

// A text the way the manager stores it: its characters, without a terminating NUL.
void SetBareText(HKEY key, const char* name, const std::string& text) {
  // The length passed is text.size(), so no terminating NUL is stored.
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
}

}  // namespace

bool AddPort(unsigned index, const simtest::PortAddr& device, PortKind kind) {
  const bool secure = kind == PortKind::kSecure;
  const bool reverse = kind == PortKind::kReverse;
  const bool redundant = kind == PortKind::kRedundant;
  char instance[8], hardwareId[24];
  // The instance key is the zero-based index padded to four digits; for example, index 7 becomes
  // "0007".
  snprintf(instance, sizeof instance, "%04u", index);
  const unsigned number = index + 1;
  // Below 1000 the number is padded to three digits (12 gives AERDRVPort012); from 1000 on it has
  // four digits (AERDRVPort1000).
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
  // A Reverse Pipelink port names the device's MAC and its serial port index.
  aer::test::SetDword(key, "IPAddress", reverse ? 0 : 0x7F000002);
  SetBareText(key, "IPAddress1", reverse ? kReverseMacText : device.data_host);
  SetBareText(key, "IPAddress2", redundant ? kRedundantAddress2 : "");
  SetBareText(key, "MacAddress", "");
  // For reverse ports the index stands in for the serial port index; for example, COM1 gets
  // DataPort 0.
  aer::test::SetDword(key, "DataPort", reverse ? index : device.data_port);
  aer::test::SetDword(key, "CmdPort", reverse ? 0 : device.cmd_port);
  aer::test::SetDword(key, "COMNO", number);
  aer::test::SetDword(key, "TransmissionMode", 0);
  aer::test::SetDword(key, "FIFO", 0);
  aer::test::SetDword(key, "FastFlush", 1);
  SetBareText(key, "PortName", com);
  aer::test::SetDword(key, "SessionRecovery", 1);
  aer::test::SetDword(key, "ReturnError", 0);
  aer::test::SetDword(key, "NetTimeOut", 20000);
  aer::test::SetDword(key, "EnableSecure", secure ? 1 : 0);
  aer::test::SetDword(key, "EnableRedundant", redundant ? 3 : 1);
  aer::test::SetDword(key, "IsReverseCOM", reverse ? 1 : 0);
  aer::test::SetDword(key, "KeepSecureConn", 0);
  RegCloseKey(key);
  // The result depends only on the profile write. "9600,n,8,1" means 9600 baud, no parity, 8 data
  // bits and 1 stop bit.
  return WriteProfileStringA("Ports", (com + ":").c_str(), "9600,n,8,1") != FALSE;
}


// The simulator must be running before Provision, because AddPort takes each port's addresses from
// sim_->port(i).
BenchSystem::BenchSystem(unsigned ports, PortKind kind) {
  if (!root_.ok()) {
    error_ = "no temporary root";
    return;
  }
  aer::test::ProgramResult install = aer::test::RunProgram({aer::test::BinPath("aersys"), "install"});
  if (install.exit_code != 0) {
    error_ = "aersys install failed: " + install.err;
    return;
  }
  std::vector<std::string> simArgs{"--address", "127.0.0.2", "--ports", std::to_string(ports), "--flat-out"};
  if (kind == PortKind::kSecure) simArgs.push_back("--tls");
  // Both paths listen on the same ports, path 1 on the plain device's address.
  if (kind == PortKind::kRedundant)
    simArgs = {"--redundant", std::string("127.0.0.2,") + kRedundantAddress2, "--ports", std::to_string(ports), "--flat-out"};
  if (kind == PortKind::kReverse) {
    // The device connects in to the service's reverse listeners, which it retries until they
    // are there.
    const uint16_t data = aer::test::FreePort(SOCK_STREAM, "0.0.0.0");
    const uint16_t command = aer::test::FreePort(SOCK_STREAM, "0.0.0.0");
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDriverParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      error_ = "no driver parameters key";
      return;
    }
    aer::test::SetDword(key, "ReversePipelinkData", data);
    aer::test::SetDword(key, "ReversePipelinkCommand", command);
    RegCloseKey(key);
    simArgs.insert(simArgs.end(), {"--reverse", "127.0.0.1:" + std::to_string(data) + ":" + std::to_string(command),
                                   "--mac", kReverseMac});
  }
  // ok() is false unless the simulator reports as many ready ports as asked for.
  sim_ = std::make_unique<simtest::SimProcess>(simArgs, ports);
  if (!sim_->ok()) {
    error_ = "aerlosim did not report " + std::to_string(ports) + " ready ports";
    return;
  }
  // Every port is written before aersys run starts, so the service finds them already present when
  // it starts.
  if (!Provision(ports, kind)) {
    error_ = "provisioning the ports failed";
    return;
  }
  if (!system_.Start()) {
    error_ = "aersys run did not start: " + system_.Errors();
    return;
  }
  // The figures of an idle system only make sense once the relay service has started up.
  error_ = WaitServiceRunning();
}

// Called on every path, including a constructor that stopped early.
BenchSystem::~BenchSystem() { system_.Stop(); }

bool UseFreeRelayPorts() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDriverParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  // The Redundant, secure TCP and raw listener ports each get their own FreePort() value.
  aer::test::SetDword(key, "RedundantPort", aer::test::FreePort());
  aer::test::SetDword(key, "SecureTCPPort", aer::test::FreePort());
  aer::test::SetDword(key, "RawPort", aer::test::FreePort());
  RegCloseKey(key);
  return true;
}

std::string WaitServiceRunning() {
  // Queries every 100 ms for up to 60 s. The empty string it returns on RUNNING becomes error_, so
  // ok() then holds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    aer::test::ProgramResult query = aer::test::RunProgram({aer::test::BinPath("aersc"), "query", "aerdrvsvc"});
    if (query.out.find("RUNNING") != std::string::npos) return "";
    if (std::chrono::steady_clock::now() > deadline) return "aerdrvsvc is not running: " + query.out + query.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool BenchSystem::Provision(unsigned ports, PortKind kind) {
  if (!UseFreeRelayPorts()) return false;
  for (unsigned i = 0; i < ports; ++i) {
    // Stops at the first port that fails, so the keys of earlier ports stay written.
    if (!AddPort(i, sim_->port(i), kind)) return false;
  }
  return true;
}

std::string EventLogTail(size_t count) {
  std::ifstream log(aer::SystemLogPath());
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  std::string tail;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
  return tail;
}

}  // namespace relaybench
