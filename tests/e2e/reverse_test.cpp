// Reverse Pipelink through the real processes: the simulated device connects in to the relay
// service's reverse listeners (aerlosim --reverse), greets with its port index and MAC, and the
// service pairs those connections with the driver's session of the matching COM port.
#include <sys/stat.h>

#include <atomic>

#include "platform/eventlog/eventlog.h"
#include "platform/sysroot/sysroot.h"
#include "tests/e2e/system.h"
#include "tests/support/devices.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;

// The simulated device's MAC; the ports below are configured with it in lower case, which the
// service must match without regard to case.
constexpr const char* kDeviceMac = "00:A0:B1:C2:D3:E4";
constexpr const char* kMacText = "00a0b1c2d3e4";
// The device's serial port index that COM5 is mapped to (simulator port 1 of 2).
constexpr DWORD kIndex = 1;
constexpr const char* kOtherKeyHex = "000102030405060708090a0b0c0d0e0f";
const BYTE kOtherKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

class ReversePortTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (HasFatalFailure()) return;
    sim.reset();  // this device connects in; it starts when the test says
    dataPort_ = DriverParameter("ReversePipelinkData");
    cmdPort_ = DriverParameter("ReversePipelinkCommand");
  }

  // COM `com` as the manager writes a Reverse Pipelink port: the MAC in IPAddress1, the serial port
  // index in DataPort.
  void ProvisionReversePort(DWORD com, DWORD secure = 0, DWORD netTimeout = 5000) {
    PortSetup setup;
    setup.instance = "0000";
    setup.com = com;
    setup.dataPort = static_cast<uint16_t>(kIndex);
    setup.netTimeout = netTimeout;
    ProvisionPort(setup);
    HKEY key = aer::test::HardwareKey(setup.instance);
    aer::test::SetDword(key, "IPAddress", 0);
    aer::test::SetText(key, "IPAddress1", kMacText);
    aer::test::SetDword(key, "CmdPort", 0);
    aer::test::SetDword(key, "IsReverseCOM", 1);
    aer::test::SetDword(key, "EnableRedundant", 1);
    aer::test::SetDword(key, "EnableSecure", secure);
    RegCloseKey(key);
  }

  // The device, connecting in to the given (or the configured) reverse ports.
  void StartDevice(std::vector<std::string> extra = {}, DWORD data = 0, DWORD cmd = 0) {
    const std::string target = "127.0.0.1:" + std::to_string(data ? data : dataPort_) + ":" +
                               std::to_string(cmd ? cmd : cmdPort_);
    std::vector<std::string> args{"--reverse", target, "--mac", kDeviceMac, "--ports", "2", "--flat-out"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim = std::make_unique<simtest::SimProcess>(args, 2);
    ASSERT_TRUE(sim->ok()) << "aerlosim --reverse did not report ready";
  }

  // Both channels of the mapped device port have connected in and greeted.
  bool DeviceGreeted(const std::string& fault = "none") {
    const std::string prefix = "port=" + std::to_string(kIndex) + " reverse-greeting channel=";
    return sim->WaitLog(prefix + "data fault=" + fault, 15000) &&
           sim->WaitLog(prefix + "cmd fault=" + fault, 15000);
  }

  std::string ReverseField(const std::string& name) { return Field("reverse", name); }

  // A field of the simulator's reply to `VERB P` for the mapped device port.
  std::string Field(const std::string& verb, const std::string& name) {
    std::string reply = " " + sim->Control(verb + " " + std::to_string(kIndex));
    std::string key = " " + name + "=";
    size_t at = reply.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return reply.substr(at, reply.find(' ', at) - at);
  }

  void SetReverseKey(const BYTE* key, DWORD size) {
    HKEY parameters = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDriverParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &parameters, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(parameters, "ReverseKey", 0, REG_BINARY, key, size), ERROR_SUCCESS);
    RegCloseKey(parameters);
  }

  aer::test::ProgramResult Rebind() {
    return Run({aer::test::BinPath("aersc"), "control", "aerdrvsvc", "130"});
  }

  void ExpectOpenFails(const std::string& name) {
    HANDLE port = OpenPort(name);
    EXPECT_EQ(port, INVALID_HANDLE_VALUE) << Diagnostics();
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
  }

  void ExpectEchoes(const std::string& name, const std::string& probe) {
    HANDLE port = OpenPort(name);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
    EXPECT_TRUE(Echoes(port, probe)) << Diagnostics();
    EXPECT_TRUE(CloseHandle(port));
  }

  size_t ServiceEvents(const std::string& text) {
    size_t count = 0;
    for (const aer::EventEntry& e : aer::EventLogReadAll())
      if (e.source == "aerdrvsvc" && e.text.find(text) != std::string::npos) ++count;
    return count;
  }

  aer::test::ProgramResult SerialClient(const std::vector<std::string>& extra) {
    const std::string tty = aer::DevDir() + "/COM5";
    struct stat info;
    EXPECT_TRUE(WaitUntil([&] { return stat(tty.c_str(), &info) == 0; })) << Diagnostics();
    std::vector<std::string> argv{"/usr/bin/python3", std::string(AER_SOURCE_DIR) + "/tests/e2e/serial_client.py", tty};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Run(argv);
  }

  DWORD dataPort_ = 0;
  DWORD cmdPort_ = 0;
};

// An ordinary serial program on the tty of a Reverse Pipelink port; the device connects in again
// after each session, so the port opens again and again.
TEST_F(ReversePortTest, PlainPortCarriesBytesThroughTheTty) {
  ProvisionReversePort(5);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  StartDevice();
  ASSERT_TRUE(DeviceGreeted()) << Diagnostics();
  aer::test::ProgramResult client = SerialClient({"--bytes", "65536"});
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Diagnostics();
  // The bytes went to the device port with the configured index, not to its other port.
  EXPECT_GE(std::stoull(sim->StatusField("data_in", kIndex)), 65536u);
  EXPECT_EQ(sim->StatusField("data_in", 0), "0");
  aer::test::ProgramResult cycles = SerialClient({"--cycles", "3"});
  EXPECT_EQ(cycles.exit_code, 0) << cycles.out << cycles.err << Diagnostics();
}

// A secure Reverse Pipelink port: the service is the TLS client on the data connection that the
// device opened; the command connection stays plain.
TEST_F(ReversePortTest, SecurePortRunsTlsOnTheDeviceDataConnection) {
  ProvisionReversePort(5, 1);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  StartDevice({"--tls"});
  ASSERT_TRUE(DeviceGreeted()) << Diagnostics();
  aer::test::ProgramResult client = SerialClient({"--bytes", "65536"});
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Diagnostics();
  EXPECT_EQ(Field("tls", "handshakes"), "1");
  EXPECT_TRUE(sim->WaitLog("port=" + std::to_string(kIndex) + " tls-handshake version=")) << sim->Log();
  EXPECT_TRUE(sim->WaitLog("port=" + std::to_string(kIndex) + " 0x2C len=")) << sim->Log();
}

// Greetings whose both MACs are FF:FF:FF:FF:FF:FF are closed at once; the port does not open
// until the device greets properly.
TEST_F(ReversePortTest, GreetingWithBothMacsUnsetIsRefused) {
  ProvisionReversePort(5);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  StartDevice({"--reverse-fault", "ff-macs"});
  ASSERT_TRUE(DeviceGreeted("ff-macs")) << Diagnostics();
  const std::string closed = "port=" + std::to_string(kIndex) + " data-close reason=host-closed";
  EXPECT_TRUE(sim->WaitLog(closed)) << Diagnostics();
  ExpectOpenFails("COM5");
  ASSERT_EQ(sim->Control("reverse " + std::to_string(kIndex) + " fault none").rfind("ok ", 0), 0u);
  ASSERT_TRUE(DeviceGreeted()) << Diagnostics();
  ExpectEchoes("COM5", "after a proper greeting");
}

// A device port that connects in again while its first connections still wait: the service
// closes the old ones and pairs the new ones.
TEST_F(ReversePortTest, ReconnectWhilePendingReplacesTheOldConnection) {
  ProvisionReversePort(5);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  StartDevice();
  ASSERT_TRUE(DeviceGreeted()) << Diagnostics();
  ASSERT_EQ(sim->Control("reverse " + std::to_string(kIndex) + " again").rfind("ok ", 0), 0u);
  EXPECT_TRUE(WaitUntil([&] { return ReverseField("stale-closed") == "2"; }))
      << sim->Control("reverse 1") << Diagnostics();
  EXPECT_EQ(ReverseField("data"), "up");
  EXPECT_EQ(ReverseField("cmd"), "up");
  ExpectEchoes("COM5", "over the newer connections");
}

// The application opens the port before the device has connected in: the session waits for the
// device for up to the port's time limit.
TEST_F(ReversePortTest, SessionStartedBeforeTheDeviceConnectsSucceeds) {
  ProvisionReversePort(5, 0, 10000);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    port = OpenPort("COM5");
    error = GetLastError();
    opened = true;
  });
  // The device comes a while after the open has begun.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(opened) << "the open ended before any device connected in";
  StartDevice();
  opener.join();
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << error << Diagnostics();
  EXPECT_TRUE(Echoes(port, "a late device")) << Diagnostics();
  EXPECT_TRUE(CloseHandle(port));
}

// Control code 130 moves both reverse listeners to the ports now in the registry.
TEST_F(ReversePortTest, RebindMovesTheListeners) {
  ProvisionReversePort(5);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  const DWORD newData = aer::test::FreePort(SOCK_STREAM, "0.0.0.0");
  const DWORD newCmd = aer::test::FreePort(SOCK_STREAM, "0.0.0.0");
  SetDriverParameter("ReversePipelinkData", newData);
  SetDriverParameter("ReversePipelinkCommand", newCmd);
  aer::test::ProgramResult rebind = Rebind();
  ASSERT_EQ(rebind.exit_code, 0) << rebind.out << rebind.err;
  // The old listeners are gone.
  simtest::Client oldData("127.0.0.1", static_cast<uint16_t>(dataPort_));
  simtest::Client oldCmd("127.0.0.1", static_cast<uint16_t>(cmdPort_));
  EXPECT_FALSE(oldData.connected());
  EXPECT_FALSE(oldCmd.connected());
  StartDevice({}, newData, newCmd);
  ASSERT_TRUE(DeviceGreeted()) << Diagnostics();
  ExpectEchoes("COM5", "on the moved listeners");
  EXPECT_EQ(DriverParameter("ReversePipelinkData"), newData);
}

// While a Reverse Pipelink port is open the rebind is refused: the values in use are written back
// and the listeners stay where they are.
TEST_F(ReversePortTest, RebindIsRefusedWhileAReversePortIsOpen) {
  ProvisionReversePort(5);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  StartDevice();
  ASSERT_TRUE(DeviceGreeted()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  SetDriverParameter("ReversePipelinkData", aer::test::FreePort(SOCK_STREAM, "0.0.0.0"));
  SetDriverParameter("ReversePipelinkCommand", aer::test::FreePort(SOCK_STREAM, "0.0.0.0"));
  aer::test::ProgramResult rebind = Rebind();
  EXPECT_EQ(rebind.exit_code, 0) << rebind.out << rebind.err;
  EXPECT_TRUE(WaitUntil([&] {
    return DriverParameter("ReversePipelinkData") == dataPort_ &&
           DriverParameter("ReversePipelinkCommand") == cmdPort_;
  })) << DriverParameter("ReversePipelinkData") << " " << DriverParameter("ReversePipelinkCommand");
  EXPECT_TRUE(Echoes(port, "still open")) << Diagnostics();
  EXPECT_TRUE(CloseHandle(port));
  // The device connects in again on the listeners that stayed.
  ExpectEchoes("COM5", "a second session on the same listeners");
}

// A device with another key than the host's never pairs; once the host is given the device's key
// (ReverseKey, read again by the rebind) the same device pairs.
TEST_F(ReversePortTest, DeviceWithAnotherKeyNeverPairsUntilTheHostHasIt) {
  ProvisionReversePort(5);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  StartDevice({"--reverse-key", kOtherKeyHex});
  ASSERT_TRUE(DeviceGreeted()) << Diagnostics();
  ExpectOpenFails("COM5");
  SetReverseKey(kOtherKey, sizeof kOtherKey);
  aer::test::ProgramResult rebind = Rebind();
  ASSERT_EQ(rebind.exit_code, 0) << rebind.out << rebind.err;
  ExpectEchoes("COM5", "under the site's own key");
}

// A ReverseKey of the wrong length is refused with an event-log line, and the built-in key is not
// used in its place.
TEST_F(ReversePortTest, ReverseKeyOfTheWrongLengthIsRefused) {
  SetReverseKey(kOtherKey, 15);
  ProvisionReversePort(5);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return ServiceEvents("ReverseKey") == 1; })) << Diagnostics();
  StartDevice();  // the built-in key
  ASSERT_TRUE(DeviceGreeted()) << Diagnostics();
  ExpectOpenFails("COM5");
}

}  // namespace
}  // namespace e2etest
