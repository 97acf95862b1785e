// The tty front in the whole system (the e2e fixture: aersys with the port driver, the relay
// service and the simulated device): what an application writes reaches the device even when the
// application has gone before the front looked at its tty.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/sysroot/sysroot.h"
#include "tests/e2e/system.h"

namespace e2etest {
namespace {

class TtyDeviceTest : public SystemTest {};

// Programs that open the tty, write and close it at once (a shell's `printf ... > COM5`): every
// byte of every one reaches the device, also when the close came before the front noticed the
// open, and when the next one opens while the last one's session still closes. (The lines carry
// no line feed: the tty's output processing would make it two bytes.)
TEST_F(TtyDeviceTest, ShortLivedWritersReachTheDevice) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  const std::string tty = aer::DevDir() + "/COM5";
  struct stat info;
  ASSERT_TRUE(WaitUntil([&] { return stat(tty.c_str(), &info) == 0; })) << Diagnostics();
  size_t sent = 0;
  for (int writer = 0; writer < 40; ++writer) {
    const std::string text = "short-lived writer " + std::to_string(writer) + ";";
    int fd = open(tty.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << writer;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    sent += text.size();
    // Every fourth writer comes after the front has had time to finish the last session, the
    // others while it is still busy with it.
    if (writer % 4 == 3) {
      ASSERT_TRUE(WaitUntil([&] { return sim->StatusField("data_in", 0) == std::to_string(sent); }))
          << "after writer " << writer << ": " << sim->Control("status 0") << Diagnostics();
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return sim->StatusField("data_in", 0) == std::to_string(sent); }))
      << sim->Control("status 0") << Diagnostics();
}

}  // namespace
}  // namespace e2etest
