/*
 * Backs the SystemTest fixture and the port helpers the end-to-end tests share. SetUp must run
 * first: it lays out a root, installs it, starts a two-port simulator and writes fresh free local
 * ports into the registry. A test then builds ports with SimPort, which reads the simulator's
 * listeners, and writes them with ProvisionPort before StartSystem launches the system and waits
 * for the relay service. OpenPort, WriteAll, ReadFor and Echoes drive a COM port the way an
 * application does, while Pattern and CountInLog build test data and check the simulator's log.
 */
#include "tests/e2e/system.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/eventlog/eventlog.h"
#include "tests/support/devices.h"

namespace e2etest {

namespace {

constexpr const char* kAutoIpKey = "SOFTWARE\\TAVO\\AerloSearch";

// Creates the key if it is missing. A failed ASSERT here returns only from this helper, so the
// calling test keeps running.
void SetDwordAt(const std::string& path, const char* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  aer::test::SetDword(key, name, value);
  RegCloseKey(key);
}

}  // namespace

void SystemTest::SetUp() {
  root = std::make_unique<aer::test::TempRoot>();
  ASSERT_TRUE(root->ok());
  aer::test::ProgramResult install = Run({aer::test::BinPath("aersys"), "install"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  sim = std::make_unique<simtest::SimProcess>(
      std::vector<std::string>{"--address", kDeviceAddress, "--ports", "2", "--flat-out"}, 2);
  ASSERT_TRUE(sim->ok()) << "aerlosim did not report ready";
  // Every port the service opens comes from the registry; other systems may run on this machine.
  SetDriverParameter("RedundantPort", aer::test::FreePort());
  SetDriverParameter("SecureTCPPort", aer::test::FreePort());
  SetDriverParameter("RawPort", aer::test::FreePort());
  // These ports are checked free on the wildcard address, so they are free on every interface and
  // not only on loopback.
  SetDriverParameter("ReversePipelinkData", aer::test::FreePort(SOCK_STREAM, "0.0.0.0"));
  SetDriverParameter("ReversePipelinkCommand", aer::test::FreePort(SOCK_STREAM, "0.0.0.0"));
  // This value lives under a separate key and is a UDP port, so it is checked as a datagram
  // socket.
  SetDwordAt(kAutoIpKey, "AutoIpReport", aer::test::FreePort(SOCK_DGRAM, "0.0.0.0"));
}

void SystemTest::TearDown() {
  // A negative pid means StartSystem never launched the system, so there is nothing to stop.
  if (system.pid() >= 0) {
    EXPECT_EQ(system.Stop(), 0) << Diagnostics();
  }
  // The system is stopped before the simulator and then the root are released.
  sim.reset();
  root.reset();
}

PortSetup SystemTest::SimPort(const std::string& instance, DWORD com, unsigned simPort) {
  PortSetup port;
  port.instance = instance;
  port.com = com;
  // simPort indexes the simulator's serial ports; SetUp starts two, so 0 and 1 are the valid
  // values.
  port.dataPort = sim->port(simPort).data_port;
  port.cmdPort = sim->port(simPort).cmd_port;
  return port;
}

void SystemTest::ProvisionPort(const PortSetup& port) {
  using aer::test::SetDword;
  using aer::test::SetText;
  // Hardware ids count instances from 1.
  char hardwareId[32];
  // For example, instance "0000" gives 0 + 1, so the id is "AERDRVPort001"; instance "0001" gives
  // "AERDRVPort002". A non-numeric instance makes stoul throw.
  std::snprintf(hardwareId, sizeof hardwareId, "AERDRVPort%03lu", std::stoul(port.instance) + 1);
  const std::string portName = "COM" + std::to_string(port.com);
  HKEY instance = aer::test::MakeDevice(port.instance, hardwareId);
  ASSERT_NE(instance, nullptr);
  SetText(instance, "Class", "Ports");
  SetText(instance, "FriendlyName", "Aerlo Communication Port(" + portName + ")");
  SetText(instance, "Service", "aerdrv");
  RegCloseKey(instance);

  // The value set in the manager's order; texts without a terminating NUL.
  in_addr address{};
  ASSERT_EQ(inet_pton(AF_INET, port.address.c_str(), &address), 1);
  HKEY key = aer::test::HardwareKey(port.instance);
  ASSERT_NE(key, nullptr);
  SetDword(key, "IPAddress", ntohl(address.s_addr));
  SetText(key, "IPAddress1", port.address);
  SetText(key, "IPAddress2", "");
  SetText(key, "MacAddress", "");
  SetDword(key, "DataPort", port.dataPort);
  SetDword(key, "CmdPort", port.cmdPort);
  SetDword(key, "COMNO", port.com);
  SetDword(key, "TransmissionMode", 0);
  SetDword(key, "FIFO", 0);
  SetDword(key, "FastFlush", 1);
  SetText(key, "PortName", portName);
  SetDword(key, "SessionRecovery", port.sessionRecovery);
  SetDword(key, "ReturnError", port.returnError);
  SetDword(key, "NetTimeOut", port.netTimeout);
  SetDword(key, "EnableSecure", 0);
  SetDword(key, "EnableRedundant", 1);
  SetDword(key, "IsReverseCOM", 0);
  SetDword(key, "KeepSecureConn", 0);
  RegCloseKey(key);
}

bool SystemTest::StartSystem() {
  if (!system.Start()) return false;
  return WaitServiceState(SERVICE_RUNNING);
}

DWORD SystemTest::ServiceState() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  // 0 matches no SERVICE_* state (SERVICE_STOPPED is 1), so a failed query never satisfies
  // WaitServiceState.
  if (manager == nullptr) return 0;
  SC_HANDLE service = OpenServiceA(manager, "aerdrvsvc", SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  DWORD state = 0;
  if (service != nullptr && QueryServiceStatus(service, &status)) state = status.dwCurrentState;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return state;
}

bool SystemTest::WaitServiceState(DWORD state, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return ServiceState() == state; }, limit);
}

DWORD SystemTest::DriverParameter(const char* name) {
  HKEY key;
  DWORD value = 0;
  // A missing key or value reads as 0, which callers cannot tell apart from a stored 0.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverParameters, 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
  DWORD size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
    value = 0;
  RegCloseKey(key);
  return value;
}

void SystemTest::SetDriverParameter(const char* name, DWORD value) { SetDwordAt(kDriverParameters, name, value); }

aer::test::ProgramResult SystemTest::Run(const std::vector<std::string>& argv) { return aer::test::RunProgram(argv); }

std::string SystemTest::Diagnostics() {
  std::string text = "\n--- aersys stderr\n" + system.Errors() + "--- event log\n";
  for (const aer::EventEntry& e : aer::EventLogReadAll()) text += e.source + " " + e.text + "\n";
  if (sim) text += "--- simulator log\n" + sim->Log();
  return text;
}

HANDLE OpenPort(const std::string& name, DWORD readWaitMs) {
  HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return port;
  // A read returns at once with what has arrived, or waits up to readWaitMs for the first byte.
  COMMTIMEOUTS timeouts{MAXULONG, MAXULONG, readWaitMs, 0, 0};
  if (!SetCommTimeouts(port, &timeouts)) {
    // The error is saved because CloseHandle may overwrite it, and then restored so the caller
    // sees why SetCommTimeouts failed.
    DWORD error = GetLastError();
    CloseHandle(port);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return port;
}

bool WriteAll(HANDLE port, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD written = 0;
    if (!WriteFile(port, data.data() + done, static_cast<DWORD>(data.size() - done), &written, nullptr)) return false;
    // One WriteFile may take fewer bytes than asked, so the loop goes on from the first byte not
    // yet taken.
    done += written;
  }
  return true;
}

std::string ReadFor(HANDLE port, size_t n, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    DWORD got = 0;
    // Each read asks for at most the buffer size and what is still missing. With n = 10000 that is
    // 4096, 4096 and then 1808, while a read that gets nothing just loops until the limit.
    DWORD want = static_cast<DWORD>(std::min(sizeof buffer, n - out.size()));
    if (!ReadFile(port, buffer, want, &got, nullptr)) break;
    out.append(buffer, got);
  }
  return out;
}

bool Echoes(HANDLE port, const std::string& probe) {
  return WriteAll(port, probe) && ReadFor(port, probe.size()) == probe;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string out(n, '\0');
  // Three xorshift steps run per byte, and the byte kept is the low byte of x. Using seed + 1
  // keeps seed 0 from starting at x = 0, which xorshift would never leave.
  uint32_t x = 0x9E3779B9u * (seed + 1);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

size_t CountInLog(const std::string& log, const std::string& text) {
  size_t count = 0;
  // The search resumes after each match, so matches never overlap: "aa" counts twice in "aaaa",
  // not three times.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

}  // namespace e2etest
