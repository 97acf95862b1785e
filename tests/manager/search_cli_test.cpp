// aerdrvmgr's search commands against simulated devices, each test in a private network of its
// own (tests/discovery/netns.h): the found list as text and JSON, and `add --search` choosing and
// mapping found devices on a root without a running system (--dry-run).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/aerlosim/simproc.h"
#include "tests/discovery/search_fixture.h"
#include "tests/support/run_program.h"

namespace {

using aer::test::kNetA;
using aer::test::kNetB;
using aer::test::ProgramResult;

ProgramResult Mgr(std::vector<std::string> args) {
  args.insert(args.begin(), aer::test::BinPath("aerdrvmgr"));
  return aer::test::RunProgram(args);
}

class SearchCliTest : public aer::test::SearchFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeNetwork({kNetA})); }

  // A 2-port device (the shipped table's "Aerlo C1-2") answering on kNetB, plus `more` options.
  static std::unique_ptr<simtest::SimProcess> Device(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--address", kNetB, "--ports", "2", "--search", "--hwid", "0x0102",
                                     "--mac", "00:A0:B1:00:00:07"};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<simtest::SimProcess>(args, 2);
  }
};

TEST_F(SearchCliTest, JsonListsTheSimulatedDevice) {
  auto sim = Device({"--wan", "192.0.2.9"});
  ASSERT_TRUE(sim->ok());
  ProgramResult search = Mgr({"search", "--json"});
  EXPECT_EQ(search.exit_code, 0) << search.err;
  EXPECT_EQ(search.out,
            "[\n  {\"no\": 1, \"model\": \"Aerlo C1-2\", \"lanMac\": \"00:A0:B1:00:00:07\", \"lanAddress\": "
            "\"10.77.0.2\", \"wanAddress\": \"192.0.2.9\", \"ports\": 2, \"apid\": \"80000001\", \"hwid\": \"102\"}\n]\n");
  // Not a terminal: no progress lines.
  EXPECT_EQ(search.err, "");
}

// Two devices behind one address: both listed, numbered, with the warning of the add dialog.
TEST_F(SearchCliTest, TextListsEveryDeviceAndWarnsOfASharedAddress) {
  auto sim = Device({"--search-count", "2"});
  ASSERT_TRUE(sim->ok());
  ProgramResult search = Mgr({"search"});
  EXPECT_EQ(search.exit_code, 0) << search.err;
  EXPECT_EQ(search.out,
            "1\tAerlo C1-2\t00:A0:B1:00:00:07\t10.77.0.2\t---\t2\n"
            "2\tAerlo C1-2\t00:A0:B1:00:00:08\t10.77.0.2\t---\t2\n");
  EXPECT_EQ(search.err,
            "warning 222: Duplicate Aerlo IPs are detected. Please make sure the Aerlo IP Address is unique.\n");
}

// What aerdrvmgr writes on its stderr when that is a terminal (a pty the test reads), and its
// exit status; stdout is left out.
std::pair<int, std::string> MgrOnTerminal(const std::vector<std::string>& args) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {-1, "no pty"};
  std::vector<std::string> argv = {aer::test::BinPath("aerdrvmgr")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, ptsname(master), O_RDWR | O_NOCTTY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string text;
  int status = -1;
  // Read while it runs, so that a full pty never holds it up; then what is left.
  for (bool running = spawned == 0; running;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      char buf[1024];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) text.append(buf, size_t(n));
    }
    running = waitpid(pid, &status, WNOHANG) == 0;
  }
  for (;;) {
    pollfd p{master, POLLIN, 0};
    char buf[1024];
    ssize_t n = poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? read(master, buf, sizeof buf) : 0;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(master);
  return {spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// On a terminal the search shows the searching dialog's line: the devices found, the seconds
// left before a search without new devices ends, and the cycles so far; five idle cycles end it.
TEST_F(SearchCliTest, ProgressOnATerminal) {
  auto sim = Device();
  ASSERT_TRUE(sim->ok());
  auto [status, err] = MgrOnTerminal({"search"});
  EXPECT_EQ(status, 0) << err;
  // The first tick after the device answered starts the countdown; a later one has counted down.
  EXPECT_NE(err.find("\rFound 1 Aerlo(s), remain timeout = 5 second(s), cycle 0 "), std::string::npos) << err;
  EXPECT_NE(err.find("\rFound 1 Aerlo(s), remain timeout = 4 second(s), cycle "), std::string::npos) << err;
  ASSERT_GE(err.size(), 12u);
  EXPECT_EQ(err.substr(err.size() - 12), ", cycle 5 \r\n") << err;
}

TEST_F(SearchCliTest, NobodyAnswersGivesAnEmptyList) {
  ProgramResult search = Mgr({"search", "--json"});
  EXPECT_EQ(search.exit_code, 0) << search.err;
  EXPECT_EQ(search.out, "[]\n");
  ProgramResult add = Mgr({"add", "--search", "--dry-run"});
  EXPECT_EQ(add.exit_code, 1);
  EXPECT_EQ(add.err, "error 221: No Aerlo is Selected.\n");
}

// Every serial port of the device becomes a COM port on its LAN address, with the device's MAC.
TEST_F(SearchCliTest, AddMapsEverySerialPortOfTheFoundDevice) {
  auto sim = Device();
  ASSERT_TRUE(sim->ok());
  ProgramResult add = Mgr({"add", "--search", "--dry-run"});
  EXPECT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.out,
            "COM1\tPipelink LAN\t10.77.0.2\t-\t950\t966\t00:a0:b1:00:00:07\toff\tadded\n"
            "COM2\tPipelink LAN\t10.77.0.2\t-\t951\t967\t00:a0:b1:00:00:07\toff\tadded\n");
}

// --select chooses rows by their number in the list; two devices at one address cannot both be
// chosen; a row the list does not have is a bad command line.
TEST_F(SearchCliTest, SelectChoosesRows) {
  auto sim = Device({"--search-count", "2"});
  ASSERT_TRUE(sim->ok());
  ProgramResult both = Mgr({"add", "--search", "--dry-run"});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_NE(both.err.find("error 220: Selected targets included the same IP Address.\n"), std::string::npos)
      << both.err;
  EXPECT_EQ(both.out, "");

  ProgramResult second = Mgr({"add", "--search", "--select", "2", "--dry-run"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out,
            "COM1\tPipelink LAN\t10.77.0.2\t-\t950\t966\t00:a0:b1:00:00:08\toff\tadded\n"
            "COM2\tPipelink LAN\t10.77.0.2\t-\t951\t967\t00:a0:b1:00:00:08\toff\tadded\n");

  ProgramResult missing = Mgr({"add", "--search", "--select", "3", "--dry-run"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err.substr(missing.err.find("aerdrvmgr:")), "aerdrvmgr: the found list has no row 3\n");
}

// A host whose name resolves to no address cannot search: said so, not an empty list.
class NoAddressTest : public aer::test::SearchFixture {};

TEST_F(NoAddressTest, NoAddressToSearchFrom) {
  ASSERT_NO_FATAL_FAILURE(MakeNetwork({}));
  ProgramResult search = Mgr({"search", "--json"});
  EXPECT_EQ(search.exit_code, 1);
  EXPECT_EQ(search.out, "");
  EXPECT_EQ(search.err, "aerdrvmgr: cannot search: this host has no address to search from, or no socket for one\n");
  ProgramResult add = Mgr({"add", "--search"});
  EXPECT_EQ(add.exit_code, 1);
  EXPECT_EQ(add.err, search.err);
}

TEST_F(SearchCliTest, BadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"add", "--select", "1", "--lan", "10.77.0.2"},
      {"add", "--search", "--lan", "10.77.0.2"},
      {"add", "--search", "--ports", "2"},
      {"add", "--search", "--select", "0"},
      {"add", "--search", "--select", "1,x"},
      {"search", "--select", "1"},
  };
  for (const auto& args : cases) {
    ProgramResult result = Mgr(args);
    EXPECT_EQ(result.exit_code, 2) << args[1] << " " << args[2] << "\n" << result.err;
    EXPECT_EQ(result.out.find("COM1"), std::string::npos);
  }
}

}  // namespace
