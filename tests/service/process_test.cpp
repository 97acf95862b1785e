// The aerdrvsvc program itself.
#include <gtest/gtest.h>

#include "tests/service/service_harness.h"
#include "tests/support/run_program.h"

namespace aer::svc {
namespace {

// Started from a console the dispatcher cannot connect: the program initialises (including the
// write-back of a moved listener) and ends.
TEST(ServiceProgram, ConsoleStartInitialisesWritesBackAndExits) {
  // The program runs against the temporary root and its registry.
  aer::test::TempRoot root;
  test::FakeDevice device;
  test::ProvisionPort("0005", 5, device);
  // Binding to loopback port 0 takes a free port from the system. Its number becomes RawPort, so
  // the program finds that port taken.
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const uint32_t configured = ntohs(address.sin_port);
  HKEY key = test::CreateKey(test::kParametersKey);
  // The other two listeners get free ports, so only the raw listener has to move.
  aer::test::SetDword(key, "RedundantPort", test::FreePort());
  aer::test::SetDword(key, "SecureTCPPort", test::FreePort());
  aer::test::SetDword(key, "RawPort", configured);
  RegCloseKey(key);

  // Run without arguments, as from a console.
  aer::test::ProgramResult result = aer::test::RunProgram({aer::test::BinPath("aerdrvsvc")});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  const DWORD moved = test::QueryDword(test::kParametersKey, "RawPort");
  // The port written back lies above the configured one by a whole number of steps of 10, for
  // example 40000 moved to 40010.
  EXPECT_GT(moved, configured);
  EXPECT_EQ((moved - configured) % 10, 0u);
  // The socket stays open until the program has ended, so the port is taken for its whole run.
  close(taken);
}

// A start-up step that fails ends the program with a failure before the dispatcher, and writes
// nothing back.
TEST(ServiceProgram, FailedStartUpEndsWithFailure) {
  aer::test::TempRoot root;
  const uint32_t base = test::FreePort();
  std::vector<int> taken;
  // The test holds base, base+10 and so on up to base+90. If any of these cannot be bound, the
  // test is skipped rather than failed.
  for (uint32_t i = 0; i < 10; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(base + 10 * i));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 1) != 0) {
      close(s);
      for (int t : taken) close(t);
      GTEST_SKIP() << "port " << base + 10 * i << " is in use by someone else";
    }
    taken.push_back(s);
  }
  HKEY key = test::CreateKey(test::kParametersKey);
  // Every port the redundant listener could step to within those ten is held, so start-up fails
  // with exit code 1.
  aer::test::SetDword(key, "RedundantPort", base);
  RegCloseKey(key);
  aer::test::ProgramResult result = aer::test::RunProgram({aer::test::BinPath("aerdrvsvc")});
  EXPECT_EQ(result.exit_code, 1);
  // RedundantPort keeps the configured base, and RawPort is never created.
  EXPECT_EQ(test::QueryDword(test::kParametersKey, "RedundantPort"), base);
  EXPECT_EQ(test::QueryDword(test::kParametersKey, "RawPort"), 0xFFFFFFFFu);
  for (int s : taken) close(s);
}

}  // namespace
}  // namespace aer::svc
