/*
 * Implements the fixture for emulated Windows NT 4 tests. SetUp builds a fresh root, installs it
 * for Windows 4.0 and starts a two-port simulator; a test then writes port keys and the port
 * count, and calls StartSystem itself. Record and Admin build and send administrative requests,
 * and the event helpers keep only entries whose source is aercom. TearDown stops the system when
 * it has a process, then drops the simulator before the root.
 */
#include "tests/aercom/legacy_system.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

#include "platform/eventlog/eventlog.h"

namespace aercomtest {

void LegacySystemTest::SetUp() {
  root = std::make_unique<aer::test::TempRoot>();
  ASSERT_TRUE(root->ok());
  // The install runs after the root exists, so its registry layout, with the legacy driver's start
  // values for 4.0, lands in that root.
  aer::test::ProgramResult install = aer::test::RunProgram({aer::test::BinPath("aersys"), "install", "--windows", "4.0"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  sim = std::make_unique<simtest::SimProcess>(
      std::vector<std::string>{"--address", kDeviceAddress, "--ports", "2", "--flat-out"}, 2);
  ASSERT_TRUE(sim->ok()) << "aerlosim did not report ready";
}

void LegacySystemTest::TearDown() {
  // A pid below 0 means StartSystem was never reached or never launched, so there is nothing to
  // stop.
  if (system.pid() >= 0) {
    EXPECT_EQ(system.Stop(), 0) << Diagnostics();
  }
  sim.reset();
  root.reset();
}

void LegacySystemTest::WritePortKey(unsigned index, const PortKey& port) {
  char path[160];
  // Index 3 gives Parameters\Port0003; Ports is not touched here, which is why tests call
  // SetPortCount separately.
  std::snprintf(path, sizeof path, "%s\\Port%04u", kParameters, index);
  in_addr address{};
  ASSERT_EQ(inet_pton(AF_INET, kDeviceAddress, &address), 1);
  const std::pair<const char*, DWORD> values[] = {
      {"IPAddress", ntohl(address.s_addr)},
      {"EnableRedundant", 1},
      {"COMNO", port.com},
      {"DataPort", sim->port(port.simPort).data_port},
      {"CmdPort", sim->port(port.simPort).cmd_port},
      {"TransmissionMode", port.transmissionMode},
      {"FIFO", port.fifo},
      {"FastFlush", 1},
      {"SessionRecovery", port.sessionRecovery},
      {"ReturnError", 0},
      {"NetTimeOut", port.netTimeout},
  };
  for (const auto& [name, value] : values) {
    // An empty omit matches no name, so every value is written; naming one builds a key without a
    // required value.
    if (port.omit != name) {
      ASSERT_TRUE(aer::test::SetDword(path, name, value));
    }
  }
}

void LegacySystemTest::SetPortCount(DWORD count) { ASSERT_TRUE(aer::test::SetDword(kParameters, "Ports", count)); }

bool LegacySystemTest::StartSystem() { return system.Start(); }

AercomAdminRecord LegacySystemTest::Record(DWORD com, unsigned simPort) {
  in_addr address{};
  inet_pton(AF_INET, kDeviceAddress, &address);
  AercomAdminRecord r{};
  r.address = ntohl(address.s_addr);
  r.dataPort = sim->port(simPort).data_port;
  r.cmdPort = sim->port(simPort).cmd_port;
  r.comNo = com;
  r.fastFlush = 1;
  // These mirror PortKey's defaults; every other field stays zero from value-initialisation.
  r.netTimeOut = 5000;
  r.sessionRecovery = 1;
  return r;
}

DWORD LegacySystemTest::Admin(DWORD code, const AercomAdminRecord& record, DWORD length) {
  // Each call opens and closes its own exclusive handle; a failed open returns its Win32 error in
  // place of a request result.
  HANDLE adm = CreateFileA(AERCOM_ADMIN_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (adm == INVALID_HANDLE_VALUE) return GetLastError();
  // The record is always encoded at full size; length lets a test send fewer bytes, e.g. 32 of 36,
  // to provoke the short-record refusal.
  uint8_t bytes[AERCOM_ADMIN_RECORD_SIZE];
  AercomEncodeAdminRecord(record, bytes);
  DWORD done = 0;
  BOOL ok = DeviceIoControl(adm, code, bytes, length, nullptr, 0, &done, nullptr);
  DWORD error = ok ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError();
  CloseHandle(adm);
  return error;
}

std::vector<std::string> LegacySystemTest::DriverEvents() {
  std::vector<std::string> texts;
  for (const aer::EventEntry& e : aer::EventLogReadAll())
    if (e.source == "aercom") texts.push_back(e.text);
  return texts;
}

// Re-reads the whole log on each call and counts substring matches, so "COM7" also counts "COM7
// redefined.".
size_t LegacySystemTest::CountEvents(const std::string& text) {
  size_t n = 0;
  for (const std::string& t : DriverEvents())
    if (t.find(text) != std::string::npos) ++n;
  return n;
}

bool LegacySystemTest::WaitEvent(const std::string& text) {
  return WaitUntil([&] { return CountEvents(text) != 0; });
}

std::string LegacySystemTest::Tty(const std::string& name) { return root->path() + "/dev/" + name; }

// Unlike DriverEvents, this lists entries of every source.
std::string LegacySystemTest::Diagnostics() {
  std::string text = "\n--- aersys stderr\n" + system.Errors() + "--- event log\n";
  for (const aer::EventEntry& e : aer::EventLogReadAll()) text += e.source + " " + e.text + "\n";
  if (sim) text += "--- simulator log\n" + sim->Log();
  return text;
}

}  // namespace aercomtest
