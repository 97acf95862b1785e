// aermode's refusals, through the program itself. Showing and setting a real port's settings is
// tested end to end with the port driver and the device simulator (tests/e2e).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

namespace {

using aer::test::ProgramResult;
using aer::test::RunProgram;

class AermodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ProgramResult install = RunProgram({aer::test::BinPath("aersys"), "install"});
    ASSERT_EQ(install.exit_code, 0) << install.err;
  }

  static ProgramResult Mode(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), aer::test::BinPath("aermode"));
    return RunProgram(arguments);
  }

  aer::test::TempRoot root_;
};

TEST_F(AermodeTest, BadArgumentsAreRefusedBeforeAnyPortIsOpened) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{"COM5", "BAUD=fast"}, "\"BAUD=fast\": BAUD must be"},
      {{"COM5", "DATA=8", "FOO=1"}, "\"FOO=1\": unknown setting"},
      {{"LPT1"}, "\"LPT1\" is not a port name"},
      {{"COM0"}, "\"COM0\" is not a port name"},
      {{"COM05"}, "\"COM05\" is not a port name"},
  };
  // No system runs on the root: a message about the arguments proves they were checked first.
  for (const Case& c : cases) {
    ProgramResult result = Mode(c.arguments);
    EXPECT_EQ(result.exit_code, 1) << c.arguments[1];
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  ProgramResult none = Mode({});
  EXPECT_NE(none.exit_code, 0);
  EXPECT_NE(none.err.find("port"), std::string::npos) << none.err;
}

TEST_F(AermodeTest, SaysWhenNoSystemRunsOrThePortIsMissing) {
  ProgramResult stopped = Mode({"COM5:"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_NE(stopped.err.find("no system is running on " + aer::SystemRoot()), std::string::npos) << stopped.err;

  aer::test::RunningSystem system;
  ASSERT_TRUE(system.Start()) << system.Errors();
  ProgramResult missing = Mode({"com9", "--save"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("COM9: no such port"), std::string::npos) << missing.err;
  EXPECT_EQ(aer::test::ReadWholeFile(aer::WinIniPath()).find("COM9"), std::string::npos)
      << "nothing is saved for a port that could not be opened";
}

}  // namespace
