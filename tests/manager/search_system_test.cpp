// `aerdrvmgr add --search` on a running system (Windows 7 emulated) in a private network: the
// search finds a simulated 2-port device, every serial port of it becomes a COM port, and a serial
// application talks to the device through each new port's tty.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "platform/sysroot/sysroot.h"
#include "tests/discovery/netns.h"
#include "tests/e2e/system.h"
#include "tests/support/run_program.h"

namespace {

using aer::test::ProgramResult;
using e2etest::WaitUntil;

class SearchSystemTest : public e2etest::SystemTest {
 protected:
  void SetUp() override {
    char scratch[] = "/tmp/aerlo-netns-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    scratch_ = scratch;
    std::string why;
    ASSERT_TRUE(aer::test::MakePrivateNetwork({aer::test::kNetA}, scratch_, &why)) << why;
    e2etest::SystemTest::SetUp();
  }

  void TearDown() override {
    e2etest::SystemTest::TearDown();
    if (device_ > 0) {
      kill(device_, SIGTERM);
      waitpid(device_, nullptr, 0);
    }
    std::filesystem::remove_all(scratch_);
  }

  // The device the search finds: two serial ports on the data and command ports a found device is
  // mapped to, answering searches as the shipped table's 2-port model. False when it is not ready.
  bool StartDevice() {
    std::string out = scratch_ + "/device.out";
    device_ = aer::test::StartProgram(
        {aer::test::BinPath("aerlosim"), "--address", aer::test::kNetB, "--ports", "2", "--data-port", "950",
         "--cmd-port", "966", "--flat-out", "--search", "--hwid", "0x0102", "--mac", "00:A0:B1:00:00:07"},
        out, scratch_ + "/device.err");
    return WaitUntil([&] {
      std::string text = aer::test::ReadWholeFile(out);
      return text.find("ready port=1") != std::string::npos;
    });
  }

  ProgramResult Mgr(std::vector<std::string> args) {
    args.insert(args.begin(), aer::ProgramDir() + "/aerdrvmgr");
    return Run(args);
  }

  std::string Tty(const std::string& name) { return aer::DevDir() + "/" + name; }

  std::string scratch_;
  pid_t device_ = -1;
};

TEST_F(SearchSystemTest, FoundDevicePortsAreMappedAndTalkThroughTheirTtys) {
  ASSERT_TRUE(StartDevice()) << aer::test::ReadWholeFile(scratch_ + "/device.err");
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  ProgramResult add = Mgr({"add", "--search"});
  ASSERT_EQ(add.exit_code, 0) << add.err << Diagnostics();
  // The registry keeps the MAC of the Auto IP report in upper case.
  EXPECT_EQ(Mgr({"list"}).out,
            "COM1\tPipelink LAN\t10.77.0.2\t-\t950\t966\t00:A0:B1:00:00:07\toff\tunchanged\n"
            "COM2\tPipelink LAN\t10.77.0.2\t-\t951\t967\t00:A0:B1:00:00:07\toff\tunchanged\n");
  for (const char* name : {"COM1", "COM2"}) {
    struct stat info;
    ASSERT_TRUE(WaitUntil([&] { return stat(Tty(name).c_str(), &info) == 0; })) << name << Diagnostics();
    ProgramResult client = Run({"/usr/bin/python3", std::string(AER_SOURCE_DIR) + "/tests/e2e/serial_client.py",
                                Tty(name), "--bytes", "4096"});
    EXPECT_EQ(client.exit_code, 0) << name << client.out << client.err << Diagnostics();
  }
  // A second search finds the device with both ports mapped: nothing left to add.
  ProgramResult again = Mgr({"add", "--search"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "error 221: No Aerlo is Selected.\n");
}

}  // namespace
