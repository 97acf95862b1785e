// COM ports as ordinary ttys ($AERLO_ROOT/dev/COMn, the tty front of aersys) used by a real serial
// application: pyserial (tests/e2e/serial_client.py) through the port driver, the relay service
// and the simulated device.
//
// The kernel's termios2 header is used instead of <termios.h>, as in the tty front's own tests.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/eventlog/eventlog.h"
#include "platform/sysroot/sysroot.h"
#include "tests/e2e/system.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;

class TtyTest : public SystemTest {
 protected:
  std::string Tty(const std::string& name) { return aer::DevDir() + "/" + name; }

  // The tty of a started port appears with the system.
  bool WaitTty(const std::string& name) {
    struct stat info;
    return WaitUntil([&] { return stat(Tty(name).c_str(), &info) == 0; });
  }

  aer::test::ProgramResult SerialClient(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(),
                     {"/usr/bin/python3", std::string(AER_SOURCE_DIR) + "/tests/e2e/serial_client.py"});
    return Run(arguments);
  }
};

// An application that knows nothing of the system: bytes go out to the device and come back.
TEST_F(TtyTest, PyserialTalksToTheDevice) {
  ProvisionPort(SimPort("0000", 5, 0));
  ProvisionPort(SimPort("0001", 6, 1));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  for (const char* name : {"COM5", "COM6"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(WaitTty(name)) << Diagnostics();
    aer::test::ProgramResult client = SerialClient({Tty(name), "--baud", "115200", "--bytes", "65536"});
    EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Diagnostics();
  }
  // Each tty reached its own serial port of the device.
  const std::string sent = std::to_string(65536 + std::string("a line through the tty\n").size());
  EXPECT_EQ(sim->StatusField("data_in", 0), sent);
  EXPECT_EQ(sim->StatusField("data_in", 1), sent);
}

// The port driver's acceptance test: the port's serial defaults are saved as 7E1 (a pty carries
// neither data bits nor parity), the application sets 14400 baud through termios, and the device
// runs its serial port at 14400 7E1 while the bytes go through.
TEST_F(TtyTest, SavedDefaultsAndTermiosBaudReachTheDevice) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  aer::test::ProgramResult mode =
      Run({aer::test::BinPath("aermode"), "COM5", "PARITY=E", "DATA=7", "STOP=1", "--save"});
  ASSERT_EQ(mode.exit_code, 0) << mode.out << mode.err << Diagnostics();
  // Another application leaves the port at 8N1: the tty takes the saved defaults, not that.
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(port, &dcb));
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  ASSERT_TRUE(SetCommState(port, &dcb));
  ASSERT_TRUE(CloseHandle(port));
  ASSERT_TRUE(WaitTty("COM5")) << Diagnostics();
  const size_t before = sim->Log().size();

  aer::test::ProgramResult client = SerialClient({Tty("COM5"), "--baud", "14400", "--bytes", "4096"});
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Diagnostics();
  // What the device was told while the tty had the port: 7E1 (format 0x0A, from the port
  // initialisation or a line request) and 14400, a rate outside its table, on its own request.
  std::string session = sim->Log().substr(before);
  EXPECT_NE(session.find("port=0 0x17 len=4 rate=14400 answer=ok"), std::string::npos) << session;
  EXPECT_NE(session.find(" format=0x0A "), std::string::npos) << session;
  std::string status = sim->Control("status 0");
  EXPECT_NE(status.find(" baud=14400 "), std::string::npos) << status;
  EXPECT_NE(status.find(" data_bits=7 parity=even stop=1 "), std::string::npos) << status;
}

// A program that closes the tty and opens it again at once (scripts, a reconnecting client)
// finds the same tty every time, and its bytes go out and come back.
TEST_F(TtyTest, ImmediateCloseAndReopenWorksEveryTime) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  ASSERT_TRUE(WaitTty("COM5")) << Diagnostics();
  aer::test::ProgramResult client = SerialClient({Tty("COM5"), "--baud", "115200", "--cycles", "50"});
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Diagnostics();
  EXPECT_EQ(client.out, "50 cycles\n");
}

// A setting the port refuses does not stay in the termios: tcgetattr shows what the port has, and
// the event log names the port and the setting. (With XON/XOFF flow control on, the port refuses
// one character for both XON and XOFF.)
TEST_F(TtyTest, RefusedSettingGoesBackIntoTheTermios) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  ASSERT_TRUE(WaitTty("COM5")) << Diagnostics();
  int fd = open(Tty("COM5").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto get = [fd] {
    termios2 t{};
    ioctl(fd, TCGETS2, &t);
    return t;
  };
  // A tty event of COM5 naming the refused setting.
  auto logged = [](const std::string& setting) {
    for (const aer::EventEntry& e : aer::EventLogReadAll())
      if (e.source == "tty" && e.text.find("COM5") != std::string::npos && e.text.find(setting) != std::string::npos)
        return true;
    return false;
  };
  termios2 t = get();
  t.c_iflag &= ~(ICRNL | INLCR | IGNCR | ISTRIP);
  t.c_iflag |= IXON | IXOFF;
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  ASSERT_EQ(ioctl(fd, TCSETS2, &t), 0);
  ASSERT_TRUE(WaitUntil([&] { return sim->StatusField("xon_out") == "1"; })) << Diagnostics();

  t.c_cc[VSTART] = t.c_cc[VSTOP] = 0x05;
  ASSERT_EQ(ioctl(fd, TCSETS2, &t), 0);
  EXPECT_TRUE(WaitUntil([&] { return get().c_cc[VSTART] == 0x11 && get().c_cc[VSTOP] == 0x13; })) << Diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return logged("XON/XOFF characters"); })) << Diagnostics();
  EXPECT_TRUE(get().c_iflag & IXON);  // what the port took stays

  // RTS/CTS the device refuses: CRTSCTS goes back out of the termios, and the log says so.
  ASSERT_EQ(sim->Control("refuse 0 0x11").substr(0, 2), "ok");
  t = get();
  t.c_cflag |= CRTSCTS;
  ASSERT_EQ(ioctl(fd, TCSETS2, &t), 0);
  EXPECT_TRUE(WaitUntil([&] { return (get().c_cflag & CRTSCTS) == 0; })) << Diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return logged("flow control"); })) << Diagnostics();
  ASSERT_EQ(sim->Control("refuse 0 none").substr(0, 2), "ok");
  ASSERT_EQ(write(fd, "still", 5), 5);
  std::string back;
  char buffer[16];
  EXPECT_TRUE(WaitUntil([&] {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) back.append(buffer, static_cast<size_t>(n));
    return back.size() >= 5;
  }));
  EXPECT_EQ(back, "still");
  close(fd);
}

// Stopping the system while an application holds a tty: the tty hangs up, its port closes and
// the stop completes (the relay service waits for open ports before it stops).
TEST_F(TtyTest, SystemStopHangsUpAnOpenTty) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  ASSERT_TRUE(WaitTty("COM5")) << Diagnostics();
  const std::string out = root->path() + "/hold.out", err = root->path() + "/hold.err";
  pid_t holder = aer::test::StartProgram(
      {"/usr/bin/python3", std::string(AER_SOURCE_DIR) + "/tests/e2e/serial_client.py", Tty("COM5"), "--hold"}, out,
      err);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(WaitUntil([&] { return sim->StatusField("data") == "up"; })) << aer::test::ReadWholeFile(err)
                                                                            << Diagnostics();

  aer::test::ProgramResult stop = Run({aer::test::BinPath("aersys"), "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_EQ(system.Wait(), 0) << Diagnostics();
  EXPECT_EQ(aer::test::WaitProgram(holder), 0) << aer::test::ReadWholeFile(err);
  EXPECT_EQ(aer::test::ReadWholeFile(out), "open\nhung up\n");
  EXPECT_TRUE(sim->WaitLog("port=0 data-close")) << sim->Log();
}

}  // namespace
}  // namespace e2etest
