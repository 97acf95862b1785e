// COM ports end to end through the real processes: an application on the user-mode API, aersys
// with the port driver, the relay service and the simulated device.
#include <atomic>
#include <thread>

#include "tests/e2e/system.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;

class PortTest : public SystemTest {};

// Two ports of one device, each with a writer and a reader at once: every byte comes back on its
// own port, in order.
TEST_F(PortTest, TwoPortsCarryBytesBothWaysAtOnce) {
  ProvisionPort(SimPort("0000", 5, 0));
  ProvisionPort(SimPort("0001", 6, 1));
  ASSERT_TRUE(StartSystem()) << Diagnostics();

  constexpr size_t kBytes = 64 * 1024;
  struct Transfer {
    std::string name;
    HANDLE port = INVALID_HANDLE_VALUE;
    std::string sent, received;
    std::atomic<bool> writeFailed{false};
  } transfers[2];
  transfers[0].name = "COM5";
  transfers[1].name = "COM6";
  for (unsigned i = 0; i < 2; ++i) {
    transfers[i].port = OpenPort(transfers[i].name);
    ASSERT_NE(transfers[i].port, INVALID_HANDLE_VALUE) << transfers[i].name << " " << GetLastError() << Diagnostics();
    transfers[i].sent = Pattern(kBytes, i);
  }
  // A port has one application at a time.
  EXPECT_EQ(OpenPort("COM5"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  std::vector<std::thread> threads;
  for (Transfer& t : transfers) {
    threads.emplace_back([&t] {
      // Pieces of uneven sizes, as applications write.
      for (size_t at = 0, piece = 1; at < t.sent.size(); at += piece, piece = piece * 7 % 4093 + 1) {
        piece = std::min(piece, t.sent.size() - at);
        if (!WriteAll(t.port, t.sent.substr(at, piece))) {
          t.writeFailed = true;
          return;
        }
      }
    });
    threads.emplace_back([&t] { t.received = ReadFor(t.port, t.sent.size(), 60s); });
  }
  for (std::thread& thread : threads) thread.join();
  for (Transfer& t : transfers) {
    EXPECT_FALSE(t.writeFailed) << t.name;
    EXPECT_EQ(t.received.size(), t.sent.size()) << t.name << Diagnostics();
    EXPECT_TRUE(t.received == t.sent) << t.name << ": the bytes came back changed";
    EXPECT_TRUE(CloseHandle(t.port));
  }
  // Both ports were served by the device's own serial ports.
  EXPECT_EQ(sim->StatusField("data_in", 0), std::to_string(kBytes)) << sim->Control("status 0");
  EXPECT_EQ(sim->StatusField("data_in", 1), std::to_string(kBytes)) << sim->Control("status 1");
}

// What the application sets arrives at the device as command-channel requests.
TEST_F(PortTest, SettingsReachTheDevice) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(port, &dcb));
  // The port initialisation of the open carried the port's settings.
  EXPECT_EQ(sim->StatusField("baud"), std::to_string(dcb.BaudRate));
  EXPECT_EQ(sim->StatusField("data_bits"), std::to_string(dcb.ByteSize));
  dcb.BaudRate = 19200;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  ASSERT_TRUE(SetCommState(port, &dcb)) << GetLastError();
  EXPECT_TRUE(sim->WaitLog("port=0 0x10 len=2 baud_index=7 format=0x0E answer=ok")) << sim->Log();

  // A rate outside the device's table travels on its own.
  dcb.BaudRate = 14400;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = 1;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  ASSERT_TRUE(SetCommState(port, &dcb)) << GetLastError();
  EXPECT_TRUE(sim->WaitLog("port=0 0x10 len=2 baud_index=255 format=0x0A answer=ok")) << sim->Log();
  EXPECT_TRUE(sim->WaitLog("port=0 0x17 len=4 rate=14400 answer=ok")) << sim->Log();
  EXPECT_TRUE(sim->WaitLog("port=0 0x11 len=4 out_flow=0x01 in_flow=0x01")) << sim->Log();
  ASSERT_TRUE(EscapeCommFunction(port, CLRDTR));
  EXPECT_TRUE(sim->WaitLog("port=0 0x12 len=2 dtr=0 rts=")) << sim->Log();

  std::string status = sim->Control("status 0");
  EXPECT_NE(status.find(" baud=14400 "), std::string::npos) << status;
  EXPECT_NE(status.find(" data_bits=7 parity=even stop=1 "), std::string::npos) << status;
  EXPECT_NE(status.find(" dtr=0 "), std::string::npos) << status;
  DCB now{};
  now.DCBlength = sizeof now;
  ASSERT_TRUE(GetCommState(port, &now));
  EXPECT_EQ(now.BaudRate, 14400u);
  EXPECT_EQ(now.ByteSize, 7);
  EXPECT_EQ(now.Parity, EVENPARITY);
  EXPECT_EQ(now.StopBits, ONESTOPBIT);
  EXPECT_TRUE(Echoes(port, "settings leave the data alone"));
  EXPECT_TRUE(CloseHandle(port));
}

// A device that refuses a setting: the application is told and the port keeps what it had.
TEST_F(PortTest, RefusedSettingsAreRolledBack) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  DCB before{};
  before.DCBlength = sizeof before;
  ASSERT_TRUE(GetCommState(port, &before));
  ASSERT_EQ(sim->Control("refuse 0 0x10,0x17").substr(0, 2), "ok");
  for (DWORD rate : {19200u, 14400u}) {
    SCOPED_TRACE(rate);
    DCB dcb = before;
    dcb.BaudRate = rate;
    EXPECT_FALSE(SetCommState(port, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DCB now{};
    now.DCBlength = sizeof now;
    ASSERT_TRUE(GetCommState(port, &now));
    EXPECT_EQ(now.BaudRate, before.BaudRate);
  }
  EXPECT_TRUE(sim->WaitLog("port=0 0x10 len=2 baud_index=7 format=0x03 answer=refused")) << sim->Log();
  EXPECT_TRUE(sim->WaitLog("port=0 0x17 len=4 rate=14400 answer=refused")) << sim->Log();
  EXPECT_EQ(sim->StatusField("baud"), std::to_string(before.BaudRate));
  // Accepted again once the device takes them.
  ASSERT_EQ(sim->Control("refuse 0 none").substr(0, 2), "ok");
  DCB dcb = before;
  dcb.BaudRate = 19200;
  EXPECT_TRUE(SetCommState(port, &dcb)) << GetLastError();
  EXPECT_EQ(sim->StatusField("baud"), "19200");
  EXPECT_TRUE(CloseHandle(port));
}

// Modem lines and line errors of the device's serial port reach the application.
TEST_F(PortTest, ModemStatusAndLineErrorsComeBack) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  auto modem = [&] {
    DWORD status = 0xFFFFFFFF;
    return GetCommModemStatus(port, &status) ? status : 0xFFFFFFFF;
  };
  struct {
    const char* lines;
    DWORD expected;
  } const modemCases[] = {
      {"cts=0 dsr=1 dcd=0 ri=0", MS_DSR_ON},
      {"cts=1 dsr=0 dcd=1 ri=0", MS_CTS_ON | MS_RLSD_ON},
      {"cts=1 dsr=1 dcd=1 ri=0", MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
      {"cts=0 dsr=0 dcd=0 ri=0", 0},
  };
  for (const auto& c : modemCases) {
    ASSERT_EQ(sim->Control(std::string("modem 0 ") + c.lines).substr(0, 2), "ok");
    EXPECT_TRUE(WaitUntil([&] { return modem() == c.expected; }, 10s)) << c.lines << ": " << modem();
  }

  struct {
    const char* kinds;
    DWORD expected;
  } const errorCases[] = {
      {"parity framing", CE_RXPARITY | CE_FRAME},
      {"overrun break", CE_OVERRUN | CE_BREAK},
  };
  for (const auto& c : errorCases) {
    ASSERT_EQ(sim->Control(std::string("error 0 ") + c.kinds).substr(0, 2), "ok");
    DWORD seen = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
          DWORD errors = 0;
          COMSTAT stat{};
          if (ClearCommError(port, &errors, &stat)) seen |= errors;
          return (seen & c.expected) == c.expected;
        },
        10s))
        << c.kinds << ": " << seen;
    EXPECT_EQ(seen, c.expected) << c.kinds;
    // Reading the errors cleared them.
    DWORD errors = 0xFF;
    ASSERT_TRUE(ClearCommError(port, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
  }
  EXPECT_TRUE(CloseHandle(port));
}

// With SessionRecovery the port reconnects by itself when the device drops a channel, and bytes
// written afterwards arrive.
TEST_F(PortTest, LinkRecoversAfterTheDeviceDropsIt) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  ASSERT_TRUE(Echoes(port, "before the drop"));
  size_t opens = 1;
  for (const char* channel : {"data", "cmd"}) {
    SCOPED_TRACE(channel);
    ASSERT_EQ(sim->Control(std::string("drop 0 ") + channel).substr(0, 2), "ok");
    ++opens;
    // The device sees both channels again and the port initialisation of the reconnection.
    ASSERT_TRUE(WaitUntil([&] {
      return sim->StatusField("data_conns") == std::to_string(opens) &&
             sim->StatusField("cmd_conns") == std::to_string(opens) &&
             CountInLog(sim->Log(), "port=0 0x2C ") >= opens;
    })) << Diagnostics();
    std::string probe = std::string("after dropping ") + channel;
    EXPECT_TRUE(WaitUntil([&] { return Echoes(port, probe); }, 30s)) << Diagnostics();
  }
  EXPECT_TRUE(CloseHandle(port));
}

// A system sleep with the port open drops the link; after the wake the port is connected again.
TEST_F(PortTest, PortReconnectsAfterSystemSleep) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  ASSERT_TRUE(Echoes(port, "before the sleep"));
  for (const char* power : {"suspend", "resume"}) {
    aer::test::ProgramResult result = Run({aer::test::BinPath("aersys"), "power", power});
    ASSERT_EQ(result.exit_code, 0) << power << ": " << result.err;
  }
  EXPECT_TRUE(WaitUntil([&] { return sim->StatusField("data_conns") == "2" && sim->StatusField("cmd_conns") == "2"; }))
      << Diagnostics();
  EXPECT_TRUE(Echoes(port, "after the wake")) << Diagnostics();
  EXPECT_TRUE(CloseHandle(port));
}

// A device that refuses the connection: the open fails and the application is told; the port is
// left closed with nothing held, so that it opens once the device is there.
TEST_F(PortTest, RefusedConnectionFailsTheOpen) {
  PortSetup refused;
  refused.instance = "0000";
  refused.com = 7;
  refused.dataPort = aer::test::FreePort(SOCK_STREAM, kDeviceAddress);
  refused.cmdPort = aer::test::FreePort(SOCK_STREAM, kDeviceAddress);
  ProvisionPort(refused);
  ASSERT_TRUE(StartSystem()) << Diagnostics();

  EXPECT_EQ(OpenPort("COM7"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
  EXPECT_EQ(ServiceState(), SERVICE_RUNNING);

  // The manager points the port at a device that answers and tells the service to rescan.
  ProvisionPort(SimPort("0000", 7, 1));
  aer::test::ProgramResult rescan = Run({aer::test::BinPath("aersc"), "control", "aerdrvsvc", "129"});
  ASSERT_EQ(rescan.exit_code, 0) << rescan.err;
  HANDLE port = OpenPort("COM7");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  EXPECT_TRUE(Echoes(port, "now it answers"));
  EXPECT_TRUE(CloseHandle(port));
}

}  // namespace
}  // namespace e2etest
