// The failure switch: which call it fails, its log, re-arming, and the sites that ask it (registry
// writes, kernel pool allocations, and socket calls through the preloaded shim). Each case runs
// in a process of its own, so each one arms the switch afresh.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/fault/fault.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace {

using aer::fault::Hit;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = root_.path() + "/fault";
    setenv("AER_FAULT_FILE", file_.c_str(), 1);
  }

  // Writes the arming; a switch that has started already (an earlier case in this process)
  // reads it again on SIGUSR2.
  void Arm(const std::string& line) {
    std::ofstream(file_) << line << "\n";
    struct sigaction current {};
    sigaction(SIGUSR2, nullptr, &current);
    if (current.sa_handler != SIG_DFL) raise(SIGUSR2);
  }

  std::string Log() {
    std::ifstream in(file_ + ".log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  aer::test::TempRoot root_;
  std::string file_;
};

TEST_F(FaultTest, FailsOnlyTheNthCallOfItsSiteAndLogsIt) {
  Arm(std::string(program_invocation_short_name) + " regwrite 3");
  bool hits[5];
  for (bool& hit : hits) hit = Hit(aer::fault::kRegistryWrite);
  EXPECT_FALSE(hits[0]);
  EXPECT_FALSE(hits[1]);
  EXPECT_TRUE(hits[2]);
  EXPECT_FALSE(hits[3]);
  EXPECT_FALSE(hits[4]);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Hit(aer::fault::kSend));
  // One failure logged: its line, then where it came from.
  const std::string log = Log();
  const std::string line = std::string(program_invocation_short_name) + " regwrite 3 " +
                           std::to_string(getpid()) + "\n";
  EXPECT_EQ(log.substr(0, line.size()), line);
  EXPECT_EQ(log.find(" regwrite ", line.size()), std::string::npos);
  EXPECT_NE(log.find("aer5fault3Hit", line.size()), std::string::npos);
}

TEST_F(FaultTest, AnotherProgramsLineOrNoFileFailsNothing) {
  Arm("aerdrvsvc send 1");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Hit(aer::fault::kSend));
  EXPECT_EQ(Log(), "");
}

TEST_F(FaultTest, SigUsr2ReadsTheFileAgainAndStartsTheCountsAfresh) {
  const std::string self = program_invocation_short_name;
  Arm(self + " alloc 2");
  EXPECT_FALSE(Hit(aer::fault::kAlloc));
  Arm(self + " alloc 1");
  EXPECT_TRUE(Hit(aer::fault::kAlloc));
  EXPECT_FALSE(Hit(aer::fault::kAlloc));
}

TEST_F(FaultTest, RegistryWriteAndPoolAllocationFailWhenArmed) {
  const std::string self = program_invocation_short_name;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\FaultTest", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  Arm(self + " regwrite 1");
  DWORD value = 7;
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&value);
  EXPECT_NE(RegSetValueExA(key, "V", 0, REG_DWORD, bytes, sizeof value), ERROR_SUCCESS);
  DWORD size = sizeof value;
  EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetValueExA(key, "V", 0, REG_DWORD, bytes, sizeof value), ERROR_SUCCESS);
  RegCloseKey(key);

  Arm(self + " alloc 2");
  void* first = ExAllocatePoolWithTag(NonPagedPool, 16, 0);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, 0), nullptr);
  ExFreePool(first);
}

// A real program with the shim preloaded: its first connect is refused, its second gets through.
TEST_F(FaultTest, ShimFailsTheArmedSocketCallOfAPreloadedProgram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer build's shim needs the sanitizer's runtime first in the process, which an
  // uninstrumented python3 does not load; the system's own programs, built alike, do.
  GTEST_SKIP() << "the shim of a sanitizer build goes only into programs of that build";
#endif
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), size), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
  Arm("python3 connect 1");
  const std::string script =
      "import socket\n"
      "for i in range(2):\n"
      "    try:\n"
      "        socket.create_connection(('127.0.0.1', " + std::to_string(ntohs(at.sin_port)) + "))\n"
      "        print('connected')\n"
      "    except ConnectionRefusedError:\n"
      "        print('refused')\n";
  const std::string scriptFile = root_.path() + "/connect.py";
  std::ofstream(scriptFile) << script;
  const std::string out = root_.path() + "/out";
  const std::string command = "LD_PRELOAD=" AER_LIB_DIR "/libaerfaultshim.so python3 " +
                              scriptFile + " > " + out;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "refused\nconnected\n");
  EXPECT_NE(Log().find("python3 connect 1 "), std::string::npos);
  close(listener);
}

}  // namespace
