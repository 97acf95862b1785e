/*
 * Tests the emulated GetProfileStringA and WriteProfileStringA, which keep win.ini under a
 * temporary root. Lookups ignore case and return values with trailing blanks trimmed and single
 * quotes stripped, while the file keeps the text as written. A null key deletes or lists a
 * section's keys, a null section lists sections, short buffers are cut to fit, and two processes
 * writing at once keep both sets of keys.
 */
#include "platform/profile/profile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/sysroot/sysroot.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  // The buffer is pre-filled with 0x7f so that bytes the call did not write differ from NUL; only
  // the count it reports is kept.
  static std::string Get(const char* section, const char* key, const char* fallback, DWORD size = 81) {
    std::string buffer(size, '\x7f');
    DWORD got = GetProfileStringA(section, key, fallback, buffer.data(), size);
    return buffer.substr(0, got);
  }
  aer::test::TempRoot root_;
};

TEST_F(ProfileTest, PortsEntriesRoundTrip) {
  EXPECT_EQ(Get("Ports", "COM5:", ""), "");
  ASSERT_TRUE(WriteProfileStringA("Ports", "COM5:", "9600,n,8,1 "));
  ASSERT_TRUE(WriteProfileStringA("Ports", "COM6:", "19200,e,7,2 ,x"));
  EXPECT_EQ(Get("ports", "com5:", "x"), "9600,n,8,1");
  EXPECT_EQ(Get("Ports", "COM6:", "x"), "19200,e,7,2 ,x");
  EXPECT_EQ(aer::test::ReadWholeFile(aer::WinIniPath()), "[Ports]\nCOM5:=9600,n,8,1 \nCOM6:=19200,e,7,2 ,x\n")
      << "the stored entry keeps its trailing blank";

  // A null value deletes the key; the fallback "gone  " comes back trimmed like a stored value.
  ASSERT_TRUE(WriteProfileStringA("Ports", "COM5:", nullptr));
  EXPECT_EQ(Get("Ports", "COM5:", "gone  "), "gone");
  // A null key deletes the whole section.
  ASSERT_TRUE(WriteProfileStringA("Ports", nullptr, nullptr));
  EXPECT_EQ(Get("Ports", "COM6:", ""), "");
  EXPECT_FALSE(WriteProfileStringA("Ports", "COM7:", "two\nlines"));
}

TEST_F(ProfileTest, ShortBuffersAndLists) {
  ASSERT_TRUE(WriteProfileStringA("Ports", "COM1:", "115200,n,8,1"));
  ASSERT_TRUE(WriteProfileStringA("Ports", "COM2:", "'quoted'"));
  ASSERT_TRUE(WriteProfileStringA("Other", "k", "v"));

  char small[5];
  // A 5-byte buffer holds 4 characters and a NUL, so the call returns 4.
  EXPECT_EQ(GetProfileStringA("Ports", "COM1:", "", small, sizeof small), 4u);
  EXPECT_STREQ(small, "1152");
  EXPECT_EQ(Get("Ports", "COM2:", ""), "quoted");

  char list[64];
  // Keys come back NUL-separated, followed by one extra NUL, and the count 12 leaves that final
  // NUL out.
  DWORD got = GetProfileStringA("Ports", nullptr, "", list, sizeof list);
  EXPECT_EQ(got, 12u);
  EXPECT_EQ(std::string(list, 13), std::string("COM1:\0COM2:\0\0", 13));
  got = GetProfileStringA(nullptr, nullptr, "", list, sizeof list);
  EXPECT_EQ(std::string(list, got), std::string("Ports\0Other\0", 12));
  // In 8 bytes, "COM1:" and its NUL fit along with the closing NULs, and COM2: is left out
  // entirely; the call returns 6, which is 8 minus 2.
  got = GetProfileStringA("Ports", nullptr, "", list, 8);
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(std::string(list, 8), std::string("COM1:\0\0\0", 8));
}

// The child writes COM1000: to COM1059: while the parent writes COM1: to COM60: in the same file;
// a writer that rewrote the file from a stale copy would drop the other's keys.
TEST_F(ProfileTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  constexpr int kEach = 60;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    for (int i = 0; i < kEach; ++i)
      ok = WriteProfileStringA("Ports", ("COM" + std::to_string(1000 + i) + ":").c_str(), "9600,n,8,1") && ok;
    // _exit keeps the forked child from going on into the rest of the test and the fixture
    // teardown.
    _exit(ok ? 0 : 1);
  }
  for (int i = 0; i < kEach; ++i)
    EXPECT_TRUE(WriteProfileStringA("Ports", ("COM" + std::to_string(i + 1) + ":").c_str(), "4800,n,8,1"));
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(Get("Ports", ("COM" + std::to_string(i + 1) + ":").c_str(), "lost"), "4800,n,8,1");
    EXPECT_EQ(Get("Ports", ("COM" + std::to_string(1000 + i) + ":").c_str(), "lost"), "9600,n,8,1");
  }
}

}  // namespace
