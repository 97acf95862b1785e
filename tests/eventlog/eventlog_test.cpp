/*
 * Checks the event log end to end. EventLogReport fills a message-table entry with its insertion
 * strings and appends one line per event to the file at SystemLogPath, and EventLogWriteText
 * appends a given text. EventLogReadAll, EventLogParseLine and EventLogReader read the lines back.
 * Each case runs on a fresh temporary root from the fixture, so its log starts empty.
 */
#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "platform/sysroot/sysroot.h"
#include "tests/support/temp_root.h"

namespace {

// A trailing CR LF is dropped from the log text. %1 takes the source, %2 and %3 take the two
// arguments, and %% becomes one percent sign.
const aer::MessageTableEntry kTable[] = {
    {0xC0070001, "Can not find TCP/IP driver.\r\n"},
    {0x40070002, "Registry information total read/require COMs = %2/%3.\r\n"},
    {0x40070004, "Success to create %2 with high performance mode.\r\n"},
    {0x80070019, "Unable to create the symbolic link for %2.\r\n"},
    {0x00070020, "Loaded by %1, 100%% done.\r\n"},
    {0, nullptr},
};

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  aer::test::TempRoot root_;
};

TEST_F(EventLogTest, EntriesCarryTimeSourceCodeSeverityAndFilledText) {
  aer::EventLogReport("aerdrv", kTable, 0x40070004, "COM5", nullptr);
  aer::EventLogReport("aerdrv", kTable, 0x40070002, "3", "4");
  aer::EventLogReport("aercom", kTable, 0xC0070001, nullptr, nullptr);
  aer::EventLogReport("aerdrv", kTable, 0x80070019, nullptr, nullptr);
  aer::EventLogReport("aerdrv", kTable, 0x00070020, nullptr, nullptr);

  std::ifstream in(aer::SystemLogPath());
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  int year, month, day, hour, minute, second, millis;
  char zone = 0;
  // A line opens with a 24-character UTC timestamp ending in Z. After it come a space, the source,
  // the hex code, the severity and the text.
  EXPECT_EQ(std::sscanf(lines[0].c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &month, &day, &hour, &minute, &second,
                        &millis, &zone),
            8)
      << lines[0];
  EXPECT_EQ(zone, 'Z');
  EXPECT_EQ(lines[0].substr(24), " aerdrv 0x40070004 Information Success to create COM5 with high performance mode.");

  std::vector<aer::EventEntry> entries = aer::EventLogReadAll();
  ASSERT_EQ(entries.size(), 5u);
  struct Expected {
    const char* source;
    ULONG code;
    const char* severity;
    const char* text;
  };
  // Severity follows the code's top hex digit: C is Error, 8 Warning, 4 Information, 0 Success. An
  // insertion whose argument is null stays as written, like %2 for 0x80070019.
  const Expected expected[] = {
      {"aerdrv", 0x40070004, "Information", "Success to create COM5 with high performance mode."},
      {"aerdrv", 0x40070002, "Information", "Registry information total read/require COMs = 3/4."},
      {"aercom", 0xC0070001, "Error", "Can not find TCP/IP driver."},
      {"aerdrv", 0x80070019, "Warning", "Unable to create the symbolic link for %2."},
      {"aerdrv", 0x00070020, "Success", "Loaded by aerdrv, 100% done."},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].source, expected[i].source);
    EXPECT_EQ(entries[i].code, expected[i].code);
    EXPECT_EQ(entries[i].severity, expected[i].severity);
    EXPECT_EQ(entries[i].text, expected[i].text);
  }
}

// An unknown code still gives one entry, with a text holding the code in hex and the argument. A
// space in a source becomes an underscore. An inner CR LF becomes two spaces, and the trailing one
// is dropped.
TEST_F(EventLogTest, UnknownCodeAndOddTextsStillGiveOneLine) {
  aer::EventLogReport("aerdrv", kTable, 0xC0071234, "COM7", nullptr);
  aer::EventLogWriteText("my source", 0x40000001, "two\r\nlines\r\n");
  std::vector<aer::EventEntry> entries = aer::EventLogReadAll();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].code, 0xC0071234u);
  EXPECT_EQ(entries[0].severity, "Error");
  EXPECT_NE(entries[0].text.find("0xC0071234"), std::string::npos) << entries[0].text;
  EXPECT_NE(entries[0].text.find("COM7"), std::string::npos) << entries[0].text;
  EXPECT_EQ(entries[1].source, "my_source");
  EXPECT_EQ(entries[1].text, "two  lines");
}

// Every line must parse with its text whole, and all 800 source/code pairs must be distinct, so no
// write was split, merged or lost.
TEST_F(EventLogTest, WritersInSeveralProcessesDoNotInterleave) {
  constexpr int kProcesses = 4, kEach = 200;
  std::string longText(300, 'x');
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string source = "writer" + std::to_string(p);
      for (int i = 0; i < kEach; ++i)
        aer::EventLogWriteText(source.c_str(), 0x40000000u + static_cast<ULONG>(i), longText.c_str());
      // _exit ends the child without returning into gtest or running destructors, so the child
      // cannot tear down the parent's fixture.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(aer::SystemLogPath());
  std::string line;
  std::set<std::string> seen;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    aer::EventEntry entry;
    ASSERT_TRUE(aer::EventLogParseLine(line, &entry)) << line;
    EXPECT_EQ(entry.text, longText);
    seen.insert(entry.source + "/" + std::to_string(entry.code));
  }
  EXPECT_EQ(lines, kProcesses * kEach);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kEach));
}

TEST_F(EventLogTest, ReaderFollowsAppendsAndRestartsAfterTruncation) {
  aer::EventLogReader reader(aer::SystemLogPath());
  std::vector<std::string> lines;
  // ReadNew returns false while the log file does not exist.
  EXPECT_FALSE(reader.ReadNew(&lines)) << "no log yet";
  aer::EventLogWriteText("a", 0x40000001, "first");
  ASSERT_TRUE(reader.ReadNew(&lines));
  ASSERT_EQ(lines.size(), 1u);
  {
    std::ofstream partial(aer::SystemLogPath(), std::ios::app);
    partial << "half a li";
  }
  lines.clear();
  ASSERT_TRUE(reader.ReadNew(&lines));
  EXPECT_TRUE(lines.empty()) << "an unfinished line is held back";
  {
    std::ofstream partial(aer::SystemLogPath(), std::ios::app);
    partial << "ne\n";
  }
  ASSERT_TRUE(reader.ReadNew(&lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "half a line");

  // After truncation below its position, the reader starts again from the top, so the next line is
  // not skipped.
  std::ofstream(aer::SystemLogPath(), std::ios::trunc) << "";
  aer::EventLogWriteText("b", 0x40000002, "after");
  lines.clear();
  ASSERT_TRUE(reader.ReadNew(&lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("after"), std::string::npos);
}

}  // namespace
