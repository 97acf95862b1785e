// `make install` with DESTDIR: what lands where, that the installed programs run from there (the
// installed aersys on a temporary root, with its service), the systemd unit, and the manual pages
// against the programs' --help.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/install/staged_install.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using aer::test::ProgramResult;
using aer::test::Shell;
using aer::test::StagedInstall;

// The shared libraries of the system an ELF file loads, as the loader resolves them: name ->
// path ("not found" when it does not).
std::vector<std::pair<std::string, std::string>> SystemLibraries(const std::string& file) {
  ProgramResult ldd = aer::test::RunProgram({"/usr/bin/ldd", file});
  std::vector<std::pair<std::string, std::string>> libraries;
  std::istringstream lines(ldd.out);
  std::string line;
  static const std::regex kLine(R"(^\s*(libaer_\S+) => (.*?)( \(0x[0-9a-f]+\))?$)");
  std::smatch match;
  while (std::getline(lines, line))
    if (std::regex_match(line, match, kLine)) libraries.emplace_back(match[1], match[2]);
  return libraries;
}

// Every library of the system that `file` loads comes from `dir` (links resolved).
void ExpectLibrariesFrom(const std::string& file, const std::string& dir) {
  auto libraries = SystemLibraries(file);
  EXPECT_FALSE(libraries.empty()) << file << " loads no library of the system";
  std::error_code error;
  std::string expected = fs::canonical(dir, error).string();
  for (const auto& [name, path] : libraries)
    EXPECT_EQ(fs::weakly_canonical(path, error).string(), expected + "/" + name)
        << file << " loads " << name << " from " << path;
}

TEST(Install, PlacesProgramsLibrariesUnitAndPagesUnderThePrefix) {
  StagedInstall staged;
  ASSERT_TRUE(staged.ok()) << staged.result().out << staged.result().err;
  for (const char* file :
       {"usr/bin/aersys", "usr/bin/aerreg", "usr/bin/aersc", "usr/bin/aermode", "usr/bin/aerlosim",
        "usr/lib/aerlo/aerdrv.sys", "usr/lib/aerlo/aerdrvsvc", "usr/lib/aerlo/libaer_kernel.so",
        "usr/lib/aerlo/libaer_sysroot.so", "usr/lib/aerlo/libaer_api.so", "usr/lib/systemd/system/aersys.service",
        "usr/share/man/man8/aersys.8", "usr/share/man/man1/aerreg.1", "usr/share/man/man1/aerlosim.1"})
    EXPECT_TRUE(fs::is_regular_file(staged.Path(file))) << file;

  // Only the product: no test drivers, test services, tests or benchmarks, nothing outside /usr.
  std::vector<std::string> stray;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(staged.destdir())) {
    std::string relative = entry.path().string().substr(staged.destdir().size() + 1);
    std::string name = entry.path().filename().string();
    if (relative.rfind("usr", 0) != 0 || name == "ktest.sys" || name == "aer_testsvc" ||
        name == "registry_writer" || name.find("_test") != std::string::npos ||
        name.find("_bench") != std::string::npos || entry.path().extension() == ".a")
      stray.push_back(relative);
  }
  EXPECT_TRUE(stray.empty()) << stray.front();

  // The installed files load the installed libraries, not the build tree's.
  std::string libDir = staged.Path("usr/lib/aerlo");
  for (const char* program : {"usr/bin/aersys", "usr/bin/aermode", "usr/lib/aerlo/aerdrvsvc", "usr/lib/aerlo/aerdrv.sys",
                              "usr/lib/aerlo/libaer_tty.so"})
    ExpectLibrariesFrom(staged.Path(program), libDir);
}

std::string ServiceState(const std::string& aersc) {
  ProgramResult query = aer::test::RunProgram({aersc, "query", "aerdrvsvc"});
  std::smatch match;
  static const std::regex kState(R"(STATE\s*:\s*\d+\s+(\S+))");
  return std::regex_search(query.out, match, kState) ? match[1].str() : query.err;
}

TEST(Install, InstalledSystemInstallsStartsAndStopsATemporaryRoot) {
  StagedInstall staged;
  ASSERT_TRUE(staged.ok()) << staged.result().out << staged.result().err;
  aer::test::TempRoot root;
  ASSERT_TRUE(root.ok());
  std::string aersys = staged.Path("usr/bin/aersys"), aersc = staged.Path("usr/bin/aersc");

  ProgramResult install = aer::test::RunProgram({aersys, "install"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  EXPECT_NE(install.out.find("copied Windows/System32/drivers/aerdrv.sys"), std::string::npos) << install.out;
  EXPECT_NE(install.out.find("copied Program/aerdrvsvc"), std::string::npos) << install.out;
  std::error_code error;
  EXPECT_EQ(fs::read_symlink(root.path() + "/lib", error).string(), staged.Path("usr/lib/aerlo"));
  // The root's copies find the installed libraries through the root's link.
  ExpectLibrariesFrom(root.path() + "/Program/aerdrvsvc", root.path() + "/lib");

  ProgramResult start = aer::test::RunProgram({aersys, "start"});
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
  // The auto-start service runs from the root's copy.
  std::string state;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((state = ServiceState(aersc)) != "RUNNING" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(state, "RUNNING") << aer::test::ReadWholeFile(root.path() + "/log/system.log");

  ProgramResult stop = aer::test::RunProgram({aersys, "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_EQ(aer::test::RunProgram({aersys, "status"}).exit_code, 3);
}

TEST(Install, UnitIsAHardenedNotifyServiceThatSystemdAccepts) {
  StagedInstall staged;
  ASSERT_TRUE(staged.ok()) << staged.result().out << staged.result().err;
  std::string unit = aer::test::ReadWholeFile(staged.Path("usr/lib/systemd/system/aersys.service"));
  for (const char* line : {"Type=notify\n", "ExecStart=/usr/bin/aersys run\n", "Group=aerlo\n",
                           "StateDirectory=aerlo\n", "ProtectSystem=strict\n", "PrivateTmp=yes\n",
                           "NoNewPrivileges=yes\n", "Environment=AERLO_ROOT=/var/lib/aerlo\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // A unit of its own can not take the ptys away from the users of the ports.
  EXPECT_EQ(unit.find("PrivateDevices=yes"), std::string::npos);

  if (Shell("command -v systemd-analyze").exit_code != 0) GTEST_SKIP() << "systemd-analyze is not on this machine";
  // systemd-analyze checks that ExecStart exists: point it at the staged program.
  std::string dir = staged.Path("verify");
  fs::create_directories(dir);
  std::string staged_unit = std::regex_replace(unit, std::regex("ExecStart=/usr/bin/"),
                                               "ExecStart=" + staged.Path("usr/bin/"));
  std::ofstream(dir + "/aersys.service") << staged_unit;
  // Documentation= names the page, which it finds in the staged pages.
  ProgramResult verify = Shell("MANPATH='" + staged.Path("usr/share/man") + "' systemd-analyze verify '" + dir +
                               "/aersys.service'");
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  // It warns about unknown or malformed settings without failing.
  EXPECT_EQ(verify.err.find("aersys.service"), std::string::npos) << verify.err;
}

// Long options (--name) in a text.
std::set<std::string> LongOptions(const std::string& text) {
  std::set<std::string> options;
  static const std::regex kOption(R"((^|[^A-Za-z0-9-])(--[a-z][a-z0-9-]*))");
  for (std::sregex_iterator it(text.begin(), text.end(), kOption), end; it != end; ++it) options.insert((*it)[2]);
  return options;
}

// The subcommands a CLI11 help text lists.
std::set<std::string> Subcommands(const std::string& help) {
  std::set<std::string> names;
  size_t start = help.find("\nSubcommands:\n");
  if (start == std::string::npos) return names;
  std::istringstream lines(help.substr(start + 14));
  std::string line;
  static const std::regex kLine(R"(^  ([a-z][a-z0-9-]*)\s.*)");
  std::smatch match;
  while (std::getline(lines, line) && !line.empty())
    if (std::regex_match(line, match, kLine)) names.insert(match[1]);
  return names;
}

// The commands of a page: the first word after each .TP of its COMMANDS section.
std::set<std::string> PageCommands(const std::string& source) {
  std::set<std::string> names;
  size_t start = source.find("\n.SH COMMANDS\n");
  if (start == std::string::npos) return names;
  size_t end = source.find("\n.SH ", start + 1);
  std::istringstream lines(source.substr(start, end - start));
  std::string line;
  static const std::regex kItem(R"(^\.B[IR]? ([a-z][a-z0-9\\-]*).*)");
  std::smatch match;
  bool item = false;
  while (std::getline(lines, line)) {
    if (item && std::regex_match(line, match, kItem)) names.insert(std::regex_replace(match[1].str(), std::regex(R"(\\-)"), "-"));
    item = line == ".TP";
  }
  return names;
}

std::string Joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

// Every page renders without warnings, and names exactly the options (and commands) that its
// program's --help and its commands' --help show: a page cannot drift from the program.
TEST(Install, EveryPageRendersAndNamesTheOptionsOfItsProgram) {
  StagedInstall staged;
  ASSERT_TRUE(staged.ok()) << staged.result().out << staged.result().err;
  int pages = 0;
  for (const char* section : {"man1", "man8"}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(staged.Path("usr/share/man/") + section)) {
      std::string page = entry.path().string(), program = entry.path().stem().string();
      SCOPED_TRACE(page);
      ++pages;
      ProgramResult shown = Shell("MANWIDTH=100 man --warnings -l '" + page + "'");
      EXPECT_EQ(shown.exit_code, 0);
      EXPECT_EQ(shown.err, "");
      EXPECT_NE(shown.out.find("NAME"), std::string::npos);
      EXPECT_NE(shown.out.find(program), std::string::npos);
      std::string source = aer::test::ReadWholeFile(page);
      std::string title = program;
      for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(source.rfind(".TH " + title + " " + std::string(section).substr(3) + " ", 0), 0u);

      // Programs for users are in bin, the setup tools with the libraries.
      std::string binary = staged.Path("usr/bin/" + program);
      if (!fs::exists(binary)) binary = staged.Path("usr/lib/aerlo/" + program);
      ASSERT_TRUE(fs::exists(binary)) << "a page without its program";
      ProgramResult help = aer::test::RunProgram({binary, "--help"});
      ASSERT_EQ(help.exit_code, 0) << help.err;
      std::set<std::string> helpOptions = LongOptions(help.out), commands = Subcommands(help.out);
      for (const std::string& command : commands) {
        ProgramResult commandHelp = aer::test::RunProgram({binary, command, "--help"});
        EXPECT_EQ(commandHelp.exit_code, 0) << command;
        for (const std::string& option : LongOptions(commandHelp.out)) helpOptions.insert(option);
      }
      ProgramResult plain = Shell("groff -man -Tascii -P-cbou '" + page + "'");
      EXPECT_EQ(Joined(LongOptions(plain.out)), Joined(helpOptions));
      EXPECT_EQ(Joined(PageCommands(source)), Joined(commands));
    }
  }
  EXPECT_GE(pages, 5);
}

}  // namespace
