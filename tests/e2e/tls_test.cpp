// Secure ports end to end: the data channel runs over TLS from the relay service to the device
// (aerlosim --tls, or openssl s_server), the command channel stays plain, and the service verifies
// the device by its pinned certificate or by a CA file.
#include <sys/stat.h>

#include "platform/eventlog/eventlog.h"
#include "platform/sysroot/sysroot.h"
#include "tests/e2e/openssl_device.h"
#include "tests/e2e/system.h"
#include "tests/support/devices.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;

class SecurePortTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (HasFatalFailure()) return;
    // The device of these tests speaks TLS on its data listeners.
    sim = std::make_unique<simtest::SimProcess>(
        std::vector<std::string>{"--address", kDeviceAddress, "--ports", "2", "--flat-out", "--tls"}, 2);
    ASSERT_TRUE(sim->ok()) << "aerlosim --tls did not report ready";
  }

  // A port provisioned as the manager writes a secure one.
  void ProvisionSecurePort(const PortSetup& port, DWORD keep = 0, DWORD addrMode = 1) {
    ProvisionPort(port);
    SetPortDword(port.instance, "EnableSecure", 1);
    SetPortDword(port.instance, "KeepSecureConn", keep);
    SetPortDword(port.instance, "EnableRedundant", addrMode);
  }

  void SetPortDword(const std::string& instance, const char* name, DWORD value) {
    HKEY key = aer::test::HardwareKey(instance);
    aer::test::SetDword(key, name, value);
    RegCloseKey(key);
  }

  std::string PortText(const std::string& instance, const char* name) {
    HKEY key = aer::test::HardwareKey(instance);
    char text[256] = {};
    DWORD size = sizeof text - 1;
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS)
      text[0] = '\0';
    RegCloseKey(key);
    return text;
  }

  void DeletePortValue(const std::string& instance, const char* name) {
    HKEY key = aer::test::HardwareKey(instance);
    RegDeleteValueA(key, name);
    RegCloseKey(key);
  }

  void SetDriverText(const char* name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDriverParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    aer::test::SetText(key, name, text);
    RegCloseKey(key);
  }

  // A field of the simulator's `tls P` reply.
  std::string TlsField(const std::string& name, unsigned simPort = 0) {
    std::string reply = " " + sim->Control("tls " + std::to_string(simPort));
    std::string key = " " + name + "=";
    size_t at = reply.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return reply.substr(at, reply.find(' ', at) - at);
  }

  // Event-log lines of the relay service that hold `text`.
  size_t ServiceEvents(const std::string& text) {
    size_t count = 0;
    for (const aer::EventEntry& e : aer::EventLogReadAll())
      if (e.source == "aerdrvsvc" && e.text.find(text) != std::string::npos) ++count;
    return count;
  }

  // An open that must fail: the driver got no "OK" from the service.
  void ExpectOpenFails(const std::string& name) {
    HANDLE port = OpenPort(name);
    EXPECT_EQ(port, INVALID_HANDLE_VALUE) << Diagnostics();
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
  }
};

// 64 KiB of random bytes both ways at once through the TLS data channel, exact; the settings
// travel on the plain command channel, which the device decodes as such.
TEST_F(SecurePortTest, CarriesBytesBothWaysWhileCommandsStayPlain) {
  ProvisionSecurePort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();

  constexpr size_t kBytes = 64 * 1024;
  const std::string sent = Pattern(kBytes, 12);
  std::string received;
  std::thread reader([&] { received = ReadFor(port, kBytes, 60s); });
  bool written = true;
  for (size_t at = 0, piece = 1; at < sent.size() && written; at += piece, piece = piece * 5 % 3001 + 1) {
    piece = std::min(piece, sent.size() - at);
    written = WriteAll(port, sent.substr(at, piece));
  }
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), kBytes) << Diagnostics();
  EXPECT_TRUE(received == sent) << "the bytes came back changed";
  EXPECT_EQ(sim->StatusField("data_in"), std::to_string(kBytes));
  EXPECT_EQ(TlsField("handshakes"), "1");
  EXPECT_TRUE(sim->WaitLog("port=0 tls-handshake version=TLSv1.3")) << sim->Log();
  // The port initialisation arrived as a readable request on the command listener.
  EXPECT_TRUE(sim->WaitLog("port=0 0x2C len=")) << sim->Log();
  EXPECT_TRUE(CloseHandle(port));
}

// An ordinary serial program on the port's tty.
TEST_F(SecurePortTest, PyserialTalksThroughASecurePort) {
  ProvisionSecurePort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  const std::string tty = aer::DevDir() + "/COM5";
  struct stat info;
  ASSERT_TRUE(WaitUntil([&] { return stat(tty.c_str(), &info) == 0; })) << Diagnostics();
  aer::test::ProgramResult client =
      Run({"/usr/bin/python3", std::string(AER_SOURCE_DIR) + "/tests/e2e/serial_client.py", tty, "--bytes", "65536"});
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Diagnostics();
  EXPECT_EQ(TlsField("handshakes"), "1");
}

// Keep-connection: two sessions of the port share one TLS connection; when the device fails it,
// the service makes a new one and the port, recovering, goes on over it.
TEST_F(SecurePortTest, KeepConnectionReusesOneConnectionUntilTheDeviceFails) {
  ProvisionSecurePort(SimPort("0000", 5, 0), 1);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    HANDLE port = OpenPort("COM5");
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
    EXPECT_TRUE(Echoes(port, "session " + std::to_string(session))) << Diagnostics();
    EXPECT_TRUE(CloseHandle(port));
  }
  EXPECT_EQ(TlsField("handshakes"), "1") << Diagnostics();
  EXPECT_EQ(sim->StatusField("data_conns"), "1");
  EXPECT_EQ(sim->StatusField("cmd_conns"), "2");

  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  ASSERT_TRUE(Echoes(port, "before the failure"));
  ASSERT_EQ(sim->Control("drop 0 data"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return TlsField("handshakes") == "2"; })) << Diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return Echoes(port, "after the failure"); }, 30s)) << Diagnostics();
  EXPECT_TRUE(CloseHandle(port));
  // The new connection is the one kept: no further handshake for the port's reconnection.
  EXPECT_EQ(sim->StatusField("data_conns"), "2") << Diagnostics();
}

// The device ends the TLS connection with its closure alert: the service answers with its own,
// the session ends as a device failure and the driver reconnects.
TEST_F(SecurePortTest, DeviceClosureAlertEndsTheSessionAndThePortReconnects) {
  ProvisionSecurePort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  ASSERT_TRUE(Echoes(port, "before the alert"));
  ASSERT_EQ(sim->Control("tls 0 alert"), "ok");
  EXPECT_TRUE(sim->WaitLog("port=0 tls-close-alert-received", 20000)) << Diagnostics();
  EXPECT_EQ(TlsField("alerts_in"), "1");
  EXPECT_TRUE(WaitUntil([&] { return TlsField("handshakes") == "2"; })) << Diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return Echoes(port, "after the alert"); }, 30s)) << Diagnostics();
  EXPECT_TRUE(CloseHandle(port));
}

// A device that takes the connection and never answers the handshake fails the open at the
// port's time limit; the service keeps serving the other ports meanwhile and afterwards.
TEST_F(SecurePortTest, StalledHandshakeFailsTheOpenOnly) {
  ProvisionSecurePort(SimPort("0000", 5, 0));
  ProvisionSecurePort(SimPort("0001", 6, 1));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  ASSERT_EQ(sim->Control("tls 0 stall on"), "ok");
  std::thread stalled([&] { ExpectOpenFails("COM5"); });
  // The stalled port's data connection is up at the device; its handshake is not.
  ASSERT_TRUE(WaitUntil([&] { return sim->StatusField("data_conns", 0) == "1"; })) << Diagnostics();
  HANDLE other = OpenPort("COM6");
  EXPECT_NE(other, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  if (other != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(Echoes(other, "while the other port stalls"));
    CloseHandle(other);
  }
  stalled.join();
  EXPECT_EQ(TlsField("handshakes", 0), "0");
  EXPECT_EQ(ServiceState(), SERVICE_RUNNING);
  ASSERT_EQ(sim->Control("tls 0 stall off"), "ok");
  HANDLE port = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(WaitUntil([&] { return (port = OpenPort("COM5")) != INVALID_HANDLE_VALUE; })) << Diagnostics();
  EXPECT_TRUE(Echoes(port, "after the stall"));
  EXPECT_TRUE(CloseHandle(port));
}

// First use pins the device's certificate; another certificate is refused with an event-log line
// that names the port and both fingerprints, and no byte reaches the device; deleting the pin
// pins the new certificate.
TEST_F(SecurePortTest, CertificateIsPinnedOnFirstUse) {
  ProvisionSecurePort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  const std::string main = TlsField("fingerprint");
  const std::string other = TlsField("other");
  ASSERT_EQ(main.size(), 64u);
  EXPECT_EQ(PortText("0000", "TlsPin"), "");

  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  EXPECT_TRUE(Echoes(port, "first use"));
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_EQ(PortText("0000", "TlsPin"), main);

  ASSERT_EQ(sim->Control("tls 0 cert other"), "ok");
  const std::string before = sim->StatusField("data_in");
  ExpectOpenFails("COM5");
  EXPECT_EQ(ServiceEvents("COM5"), 1u) << Diagnostics();
  EXPECT_EQ(ServiceEvents("expected " + main + ", presented " + other), 1u) << Diagnostics();
  EXPECT_EQ(sim->StatusField("data_in"), before);
  EXPECT_EQ(PortText("0000", "TlsPin"), main);

  DeletePortValue("0000", "TlsPin");
  port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  EXPECT_TRUE(Echoes(port, "re-pinned"));
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_EQ(PortText("0000", "TlsPin"), other);
}

// With TlsCAFile the certificate must chain to it: a device signed by that CA is accepted (and
// nothing is pinned), a self-signed device is refused.
TEST_F(SecurePortTest, CaFileAcceptsASignedDeviceAndRefusesASelfSignedOne) {
  const std::string dir = root->path();
  ASSERT_TRUE(MakeCertificate(dir, "ca"));
  ASSERT_TRUE(MakeCertificate(dir, "device", "ca"));
  simtest::SimProcess signedDevice({"--address", kDeviceAddress, "--flat-out", "--tls", "--cert", dir + "/device.pem",
                                    "--key", dir + "/device.key"});
  ASSERT_TRUE(signedDevice.ok());
  PortSetup signedPort = SimPort("0000", 5, 0);
  signedPort.dataPort = signedDevice.port().data_port;
  signedPort.cmdPort = signedDevice.port().cmd_port;
  ProvisionSecurePort(signedPort);
  ProvisionSecurePort(SimPort("0001", 6, 0));
  SetDriverText("TlsCAFile", dir + "/ca.pem");
  ASSERT_TRUE(StartSystem()) << Diagnostics();

  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  EXPECT_TRUE(Echoes(port, "signed by the CA"));
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_EQ(PortText("0000", "TlsPin"), "");

  ExpectOpenFails("COM6");
  EXPECT_EQ(ServiceEvents("COM6"), 1u) << Diagnostics();
  EXPECT_EQ(sim->StatusField("data_in"), "0");
  EXPECT_EQ(PortText("0001", "TlsPin"), "");
}

// A device that never sends: the bytes written still leave, each direction of the TLS connection
// being served on its own (a read that waits for the device does not hold the writes back).
TEST_F(SecurePortTest, WritesReachADeviceThatNeverSends) {
  sim = std::make_unique<simtest::SimProcess>(
      std::vector<std::string>{"--address", kDeviceAddress, "--flat-out", "--tls", "--mode", "sink"});
  ASSERT_TRUE(sim->ok());
  ProvisionSecurePort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  constexpr size_t kBytes = 64 * 1024;
  for (size_t at = 0; at < kBytes; at += 4096) EXPECT_TRUE(WriteAll(port, Pattern(4096, unsigned(at))));
  EXPECT_TRUE(WaitUntil([&] { return sim->StatusField("sink_bytes") == std::to_string(kBytes); }, 60s))
      << sim->Control("status 0") << Diagnostics();
  EXPECT_TRUE(CloseHandle(port));
}

// A device that never falls silent: the drain after the session ends at the port's time limit
// instead of holding the port busy, and the port opens again.
TEST_F(SecurePortTest, EndlessDeviceDoesNotHoldThePort) {
  sim = std::make_unique<simtest::SimProcess>(
      std::vector<std::string>{"--address", kDeviceAddress, "--flat-out", "--tls", "--mode", "source"});
  ASSERT_TRUE(sim->ok());
  ProvisionSecurePort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    HANDLE port = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(WaitUntil([&] { return (port = OpenPort("COM5")) != INVALID_HANDLE_VALUE; }, 60s)) << Diagnostics();
    EXPECT_EQ(ReadFor(port, 4096).size(), 4096u);
    EXPECT_TRUE(CloseHandle(port));
  }
}

// A data listener that speaks plain text instead of TLS fails the open and nothing else.
TEST_F(SecurePortTest, PlainTextDeviceFailsTheOpen) {
  simtest::SimProcess plain({"--address", kDeviceAddress, "--flat-out"});
  ASSERT_TRUE(plain.ok());
  PortSetup setup = SimPort("0000", 5, 0);
  setup.dataPort = plain.port().data_port;
  setup.cmdPort = plain.port().cmd_port;
  ProvisionSecurePort(setup);
  ProvisionSecurePort(SimPort("0001", 6, 1));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  ASSERT_EQ(plain.Control("input 0 48656c6c6f0d0a"), "ok");  // the device talks first
  ExpectOpenFails("COM5");
  EXPECT_EQ(ServiceState(), SERVICE_RUNNING);
  HANDLE port = OpenPort("COM6");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  EXPECT_TRUE(Echoes(port, "the other port"));
  EXPECT_TRUE(CloseHandle(port));
}

// The addresses of a secure port's two connections. EnableRedundant 0 is what the manager shows
// as address 1, so both connections go there (not the data connection to address 2).
TEST_F(SecurePortTest, AddressChoiceFollowsEnableRedundant) {
  const uint16_t dataPort = aer::test::FreePort(SOCK_STREAM, "127.0.0.3");
  const uint16_t cmdPort = aer::test::FreePort(SOCK_STREAM, "127.0.0.3");
  // Device 0 (address 1) and device 1 (address 2) listen on the same ports.
  sim = std::make_unique<simtest::SimProcess>(
      std::vector<std::string>{"--address", "127.0.0.2", "--address", "127.0.0.3", "--flat-out", "--tls",
                               "--data-port", std::to_string(dataPort), "--cmd-port", std::to_string(cmdPort)},
      2);
  ASSERT_TRUE(sim->ok());
  ASSERT_EQ(sim->port(0).data_port, dataPort);
  ASSERT_EQ(sim->port(1).data_port, dataPort);
  struct Row {
    DWORD addrMode;
    unsigned dataDevice;
    unsigned commandDevice;
  };
  const Row rows[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 1}};
  for (unsigned i = 0; i < 3; ++i) {
    PortSetup setup;
    setup.instance = "000" + std::to_string(i);
    setup.com = 5 + i;
    setup.address = "127.0.0.2";
    setup.dataPort = dataPort;
    setup.cmdPort = cmdPort;
    ProvisionSecurePort(setup, 0, rows[i].addrMode);
    HKEY key = aer::test::HardwareKey(setup.instance);
    aer::test::SetText(key, "IPAddress2", "127.0.0.3");
    RegCloseKey(key);
  }
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  unsigned conns[2][2] = {};  // [device][0 data, 1 command]
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE("EnableRedundant " + std::to_string(rows[i].addrMode));
    HANDLE port = OpenPort("COM" + std::to_string(5 + i));
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
    EXPECT_TRUE(Echoes(port, "row " + std::to_string(i)));
    EXPECT_TRUE(CloseHandle(port));
    ++conns[rows[i].dataDevice][0];
    ++conns[rows[i].commandDevice][1];
    for (unsigned device = 0; device < 2; ++device) {
      EXPECT_EQ(sim->StatusField("data_conns", device), std::to_string(conns[device][0])) << device;
      EXPECT_EQ(sim->StatusField("cmd_conns", device), std::to_string(conns[device][1])) << device;
    }
  }
}

// A TLS server we did not write: openssl s_server as the device's data side, echoing through its
// plain side, the simulator's plain command listener as the command side.
class OpensslDeviceTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(MakeCertificate(root->path(), "device"));
  }

  // COM5 with its data channel on the s_server at `dataPort`.
  void ProvisionOpensslPort(uint16_t dataPort, DWORD legacy) {
    PortSetup setup = SimPort("0000", 5, 0);
    setup.dataPort = dataPort;
    ProvisionPort(setup);
    HKEY key = aer::test::HardwareKey("0000");
    aer::test::SetDword(key, "EnableSecure", 1);
    aer::test::SetDword(key, "TlsLegacy", legacy);
    RegCloseKey(key);
  }

  std::unique_ptr<OpensslEchoServer> Server(uint16_t port, const std::vector<std::string>& options) {
    return std::make_unique<OpensslEchoServer>(kDeviceAddress, port, root->path() + "/device.pem",
                                               root->path() + "/device.key", options);
  }
};

TEST_F(OpensslDeviceTest, Tls12Server) {
  const uint16_t dataPort = aer::test::FreePort(SOCK_STREAM, kDeviceAddress);
  auto server = Server(dataPort, {"-tls1_2"});
  ASSERT_TRUE(server->WaitListening());
  ProvisionOpensslPort(dataPort, 0);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  const std::string sent = Pattern(16 * 1024, 3);
  EXPECT_TRUE(WriteAll(port, sent));
  EXPECT_TRUE(ReadFor(port, sent.size(), 30s) == sent) << Diagnostics();
  EXPECT_EQ(server->echoed(), sent.size());
  EXPECT_TRUE(CloseHandle(port));
}

// A device limited to TLS 1.0 is refused by default and served with TlsLegacy 1 on the port.
TEST_F(OpensslDeviceTest, Tls10ServerNeedsTlsLegacy) {
  const uint16_t dataPort = aer::test::FreePort(SOCK_STREAM, kDeviceAddress);
  auto server = Server(dataPort, {"-tls1", "-cipher", "ALL:@SECLEVEL=0"});
  ASSERT_TRUE(server->WaitListening());
  ProvisionOpensslPort(dataPort, 0);
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  EXPECT_EQ(port, INVALID_HANDLE_VALUE) << "a TLS 1.0 device was accepted without TlsLegacy";
  if (port != INVALID_HANDLE_VALUE) CloseHandle(port);

  ProvisionOpensslPort(dataPort, 1);  // read at every open
  port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  const std::string sent = Pattern(4096, 4);
  EXPECT_TRUE(WriteAll(port, sent));
  EXPECT_TRUE(ReadFor(port, sent.size(), 30s) == sent) << Diagnostics();
  EXPECT_TRUE(CloseHandle(port));
}

}  // namespace
}  // namespace e2etest
