/*
 * Runs aersys install and aersys events as processes against a temporary root. Install must write
 * the platform ini and log an event. An unknown version name must be refused and leave the ini
 * unchanged. `events --follow` must stream entries written afterwards and exit 0 on SIGTERM.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/eventlog/eventlog.h"
#include "platform/sysroot/sysroot.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace {

using aer::test::RunProgram;

TEST(AersysInstall, InstallsAndLogsAndRefusesUnknownVersions) {
  aer::test::TempRoot root;
  std::string aersys = aer::test::BinPath("aersys");
  aer::test::ProgramResult r = RunProgram({aersys, "install", "--windows", "5.2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("(Windows 5.2)"), std::string::npos) << r.out;
  EXPECT_EQ(aer::test::ReadWholeFile(aer::PlatformIniPath()), "[System]\nVersion=5.2\n");

  r = RunProgram({aersys, "install", "--windows", "XP"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unknown Windows version \"XP\""), std::string::npos) << r.err;
  // The refused install must leave the ini exactly as the earlier successful one wrote it.
  EXPECT_EQ(aer::test::ReadWholeFile(aer::PlatformIniPath()), "[System]\nVersion=5.2\n");

  r = RunProgram({aersys, "events"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  aer::EventEntry entry;
  // The first line of `events` must be the entry logged by the install.
  ASSERT_TRUE(aer::EventLogParseLine(r.out.substr(0, r.out.find('\n')), &entry)) << r.out;
  EXPECT_EQ(entry.source, "aersys");
  EXPECT_EQ(entry.text, "System root installed for Windows 5.2.");
}

TEST(AersysEvents, FollowPrintsNewEntriesUntilInterrupted) {
  aer::test::TempRoot root;
  std::string outPath = root.path() + "/follow.out", errPath = root.path() + "/follow.err";
  pid_t pid = aer::test::StartProgram({aer::test::BinPath("aersys"), "events", "--follow"}, outPath, errPath);
  ASSERT_GT(pid, 0);
  // Written from the test process through the event-log library. The follower prints the
  // 0x80000001 code as a Warning entry.
  aer::EventLogWriteText("tester", 0x80000001u, "watch this");
  // Polls the output file every 50 ms for up to 20 s, because the follower sees the entry only
  // after some delay.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (aer::test::ReadWholeFile(outPath).find("watch this") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(aer::test::ReadWholeFile(outPath).find("tester 0x80000001 Warning watch this"), std::string::npos);
  // SIGTERM is the normal way to end --follow, so the exit code must be 0.
  kill(pid, SIGTERM);
  EXPECT_EQ(aer::test::WaitProgram(pid), 0);
}

TEST(AersysEvents, MissingRootIsAnError) {
  setenv("AERLO_ROOT", "/nonexistent/aerlo", 1);
  aer::test::ProgramResult r = RunProgram({aer::test::BinPath("aersys"), "events"});
  unsetenv("AERLO_ROOT");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no system root at /nonexistent/aerlo"), std::string::npos) << r.err;
}

}  // namespace
