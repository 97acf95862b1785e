// The aersys command line: one system per root, start and stop in the background.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

namespace aer {
namespace {

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Each test starts with a root holding one ktest device, instance 0000, which `aersys devices`
// lists as KTEST1.
class AersysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(test::AddKtestDevice("0000", 1));
  }
  test::TempRoot root_;
};

TEST_F(AersysTest, SecondRunOnOneRootRefuses) {
  test::RunningSystem first;
  ASSERT_TRUE(first.Start()) << first.Errors();
  // Both "run" and "start" must refuse with exit 1 while the first system is up. The message names
  // the root and the pid of the one already running.
  for (const char* command : {"run", "start"}) {
    test::ProgramResult second = test::RunProgram({test::BinPath("aersys"), command});
    EXPECT_EQ(second.exit_code, 1) << command;
    EXPECT_NE(second.err.find("already running on " + root_.path() + " (pid " + std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.err;
  }
  // The first one is unharmed: its socket still answers.
  EXPECT_EQ(test::RunProgram({test::BinPath("aersys"), "status"}).exit_code, 0);
  EXPECT_EQ(first.Stop(), 0);
}

TEST_F(AersysTest, StartAndStopLeaveNothingBehind) {
  test::ProgramResult status = test::RunProgram({test::BinPath("aersys"), "status"});
  // `status` exits 3 when no system runs on the root, and 0 when one does.
  EXPECT_EQ(status.exit_code, 3);
  EXPECT_NE(status.out.find("not running"), std::string::npos);

  test::ProgramResult start = test::RunProgram({test::BinPath("aersys"), "start"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  size_t at = start.out.find("(pid ");
  ASSERT_NE(at, std::string::npos) << start.out;
  // std::stol reads the digits after "(pid " and stops at the first non-digit, so "(pid 4321)"
  // gives 4321.
  pid_t pid = static_cast<pid_t>(std::stol(start.out.substr(at + 5)));
  // Ready means ready: the devices are up and the socket answers at once.
  test::ProgramResult devices = test::RunProgram({test::BinPath("aersys"), "devices"});
  EXPECT_EQ(devices.exit_code, 0) << devices.err;
  EXPECT_NE(devices.out.find("ROOT\\PORTS\\0000\t"), std::string::npos) << devices.out;
  EXPECT_NE(devices.out.find("\tKTEST1\t"), std::string::npos) << devices.out;
  EXPECT_EQ(test::RunProgram({test::BinPath("aersys"), "status"}).exit_code, 0);
  // The API socket exists while the system runs. After `stop`, both it and the pid file must be
  // gone.
  EXPECT_TRUE(Exists(ApiSocketPath()));

  test::ProgramResult stop = test::RunProgram({test::BinPath("aersys"), "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_FALSE(Exists(ApiSocketPath()));
  EXPECT_FALSE(Exists(PidFilePath()));
  // Gone, or a zombie its adoptive parent has yet to reap.
  std::string state = test::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // /proc/<pid>/stat reads as empty once the process is gone. For a zombie, the state letter after
  // the ")" that ends the command name is Z.
  EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << state;
  EXPECT_EQ(test::RunProgram({test::BinPath("aersys"), "status"}).exit_code, 3);
  // A second `stop` is not an error: it exits 0 and reports "not running".
  test::ProgramResult again = test::RunProgram({test::BinPath("aersys"), "stop"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.out.find("not running"), std::string::npos);
}

// The line of `aersys devices` for one instance, "" when it is not listed.
std::string DeviceLine(const std::string& instance) {
  // The match starts at the instance name followed by a tab and runs to the next newline, or to
  // the end when the line is the last one without a newline. A failed `devices` run also gives "".
  test::ProgramResult devices = test::RunProgram({test::BinPath("aersys"), "devices"});
  size_t at = devices.out.find(instance + "\t");
  if (devices.exit_code != 0 || at == std::string::npos) return "";
  return devices.out.substr(at, devices.out.find('\n', at) - at);
}

TEST_F(AersysTest, DeviceCommandsReachThePlugAndPlayManager) {
  test::RunningSystem system;
  ASSERT_TRUE(system.Start()) << system.Errors();
  EXPECT_EQ(DeviceLine("ROOT\\PORTS\\0001"), "");
  ASSERT_TRUE(test::AddKtestDevice("0001", 2));
  test::ProgramResult rescan = test::RunProgram({test::BinPath("aersys"), "rescan"});
  EXPECT_EQ(rescan.exit_code, 0) << rescan.err;
  // Tab-separated fields: instance, hardware id, service, state, name, power state. The second
  // device becomes KTEST2 after a rescan, without a restart.
  EXPECT_EQ(DeviceLine("ROOT\\PORTS\\0001"), "ROOT\\PORTS\\0001\tKTESTPort0001\tktest\tstarted\tKTEST2\tD0");

  // A device the installer has made but not registered yet is known, not present: no start even
  // with a service bound; registering it (the marker goes) starts it.
  const std::string phantom = "System\\CurrentControlSet\\Enum\\Root\\PORTS\\0002";
  // The "Phantom" DWORD marks the device as made but not registered. While it is 1, a rescan must
  // not list the device. Setting it to 0 and rescanning starts it as KTEST3.
  ASSERT_TRUE(test::AddKtestDevice("0002", 3) && test::SetDword(phantom, "Phantom", 1));
  EXPECT_EQ(test::RunProgram({test::BinPath("aersys"), "rescan"}).exit_code, 0);
  EXPECT_EQ(DeviceLine("ROOT\\PORTS\\0002"), "");
  ASSERT_TRUE(test::SetDword(phantom, "Phantom", 0));
  EXPECT_EQ(test::RunProgram({test::BinPath("aersys"), "rescan"}).exit_code, 0);
  EXPECT_EQ(DeviceLine("ROOT\\PORTS\\0002"), "ROOT\\PORTS\\0002\tKTESTPort0002\tktest\tstarted\tKTEST3\tD0");

  // Suspend puts 0000 into D3. A second suspend fails with exit 1 and "suspend failed", and resume
  // brings it back to D0.
  EXPECT_EQ(test::RunProgram({test::BinPath("aersys"), "power", "suspend"}).exit_code, 0);
  EXPECT_NE(DeviceLine("ROOT\\PORTS\\0000").find("\tD3"), std::string::npos);
  test::ProgramResult again = test::RunProgram({test::BinPath("aersys"), "power", "suspend"});
  EXPECT_EQ(again.exit_code, 1);  // already asleep
  EXPECT_NE(again.err.find("suspend failed"), std::string::npos) << again.err;
  EXPECT_EQ(test::RunProgram({test::BinPath("aersys"), "power", "resume"}).exit_code, 0);
  EXPECT_NE(DeviceLine("ROOT\\PORTS\\0000").find("\tD0"), std::string::npos);

  // After a surprise removal, 0001 must no longer show as started. Restarting an instance that was
  // never added (0009) fails.
  EXPECT_EQ(test::RunProgram({test::BinPath("aersys"), "surprise-remove", "ROOT\\PORTS\\0001"}).exit_code, 0);
  EXPECT_EQ(DeviceLine("ROOT\\PORTS\\0001").find("\tstarted\t"), std::string::npos);
  EXPECT_NE(test::RunProgram({test::BinPath("aersys"), "restart", "ROOT\\PORTS\\0009"}).exit_code, 0);
  EXPECT_EQ(system.Stop(), 0) << system.Errors();
}

TEST_F(AersysTest, CommandsWithoutASystemSaySo) {
  // Without a running system, each of these exits 1 and names the root it looked at.
  for (const char* command : {"rescan", "devices"}) {
    test::ProgramResult result = test::RunProgram({test::BinPath("aersys"), command});
    EXPECT_EQ(result.exit_code, 1) << command;
    EXPECT_NE(result.err.find("not running on " + root_.path()), std::string::npos) << result.err;
  }
  // This runs with no system up, so the only check is that "power hibernate" exits nonzero.
  test::ProgramResult bad = test::RunProgram({test::BinPath("aersys"), "power", "hibernate"});
  EXPECT_NE(bad.exit_code, 0);
}

TEST(AersysRoot, RunWithoutARootRefuses) {
  // This test uses a bare TempRoot with no fixture, so nothing is installed on it, and `run`
  // reports that there is no system at the root's path.
  test::TempRoot root;
  test::ProgramResult run = test::RunProgram({test::BinPath("aersys"), "run"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("no system at " + root.path()), std::string::npos) << run.err;
}

}  // namespace
}  // namespace aer
