// aermode on a real port: what it shows, what it sets reaches the device, --save writes the
// port's defaults, and the port stays exclusive while aermode holds it.
#include <sys/wait.h>

#include <regex>

#include "platform/sysroot/sysroot.h"
#include "tests/e2e/system.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;

// Fixture whose Mode puts the aermode binary's path in front of the arguments, so {"COM5"} runs
// `aermode COM5` through SystemTest's Run.
class AermodeTest : public SystemTest {
 protected:
  aer::test::ProgramResult Mode(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), aer::test::BinPath("aermode"));
    return Run(arguments);
  }
};

// The value of the `Name:` line of aermode's output, "" when there is none.
std::string Item(const std::string& output, const std::string& name) {
  std::smatch match;
  // Matches a line indented exactly four spaces, the name, a colon, one or more spaces, and
  // captures the rest of the line. Both surrounding newlines are required, so a line at the very
  // start of the output or one without a trailing newline is not found.
  std::regex line("\\n {4}" + name + ": +([^\\n]*)\\n");
  return std::regex_search(output, match, line) ? match[1].str() : "";
}

TEST_F(AermodeTest, ShowsSetsAndSavesThePortsSettings) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  ASSERT_EQ(sim->Control("modem 0 cts=1 dsr=0 dcd=1 ri=0").substr(0, 2), "ok");

  aer::test::ProgramResult shown;
  // aermode is retried for up to 20 s until it succeeds and reports CTS ON, which shows that the
  // modem lines set on the device have reached the port.
  ASSERT_TRUE(WaitUntil([&] {
    shown = Mode({"COM5"});
    return shown.exit_code == 0 && Item(shown.out, "CTS") == "ON";
  }, 20s)) << shown.out << shown.err << Diagnostics();
  const char* contract[] = {"Baud", "Parity", "Data Bits", "Stop Bits", "XON/XOFF", "CTS handshaking",
                            "DSR handshaking", "DTR circuit", "RTS circuit", "CTS", "DSR", "RING", "DCD",
                            "Errors", "In queue", "Out queue", "Received", "Transmitted"};
  // Each label of the contract must appear with a non-empty value.
  for (const char* name : contract) EXPECT_NE(Item(shown.out, name), "") << name << " missing in\n" << shown.out;
  EXPECT_EQ(Item(shown.out, "DSR"), "OFF");
  EXPECT_EQ(Item(shown.out, "DCD"), "ON");

  aer::test::ProgramResult set =
      Mode({"COM5", "BAUD=14400", "PARITY=E", "DATA=7", "STOP=1", "XON=ON", "DTR=OFF", "RTS=ON", "OCTS=ON", "--save"});
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err << Diagnostics();
  struct {
    const char* name;
    const char* value;
  } const expected[] = {{"Baud", "14400"},        {"Parity", "Even"},          {"Data Bits", "7"},
                        {"Stop Bits", "1"},        {"XON/XOFF", "ON"},          {"CTS handshaking", "ON"},
                        {"DTR circuit", "OFF"},    {"RTS circuit", "ON"},       {"XON character", "0x11"}};
  for (const auto& e : expected) EXPECT_EQ(Item(set.out, e.name), e.value) << e.name << " in\n" << set.out;
  // The saved line must name the same fields that later appear in the ini file.
  EXPECT_NE(set.out.find("Saved as the defaults of COM5: 14400,e,7,1,p\n"), std::string::npos) << set.out;

  // The device saw the settings arrive.
  EXPECT_TRUE(sim->WaitLog("port=0 0x17 len=4 rate=14400 answer=ok")) << sim->Log();
  // The device's own status must reflect the new rate, format and DTR.
  std::string status = sim->Control("status 0");
  EXPECT_NE(status.find(" baud=14400 "), std::string::npos) << status;
  EXPECT_NE(status.find(" data_bits=7 parity=even stop=1 "), std::string::npos) << status;
  EXPECT_NE(status.find(" dtr=0 "), std::string::npos) << status;
  // --save writes the defaults into the file at WinIniPath as a `COM5:=` line.
  EXPECT_NE(aer::test::ReadWholeFile(aer::WinIniPath()).find("COM5:=14400,e,7,1,p\n"), std::string::npos);
}

TEST_F(AermodeTest, ThePortIsExclusiveWhileHeldEitherWay) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();

  // While the test holds the port, aermode must fail with exit code 1 and "in use", and its --save
  // must write nothing for COM5.
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  aer::test::ProgramResult busy = Mode({"COM5", "BAUD=1200", "--save"});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_NE(busy.err.find("COM5 is in use"), std::string::npos) << busy.err;
  EXPECT_EQ(aer::test::ReadWholeFile(aer::WinIniPath()).find("COM5:"), std::string::npos);
  ASSERT_TRUE(CloseHandle(port));

  std::string out = aer::SystemRoot() + "/hold.out";
  // `--hold 3` keeps aermode holding the port in the background, with its output going to files
  // under the system root.
  pid_t holder = aer::test::StartProgram({aer::test::BinPath("aermode"), "COM5", "--hold", "3"}, out,
                                         aer::SystemRoot() + "/hold.err");
  ASSERT_GT(holder, 0);
  // "Transmitted" is the last label of the contract, so its appearance means aermode has printed
  // its report and holds the port.
  ASSERT_TRUE(WaitUntil([&] { return aer::test::ReadWholeFile(out).find("Transmitted") != std::string::npos; }))
      << Diagnostics();
  HANDLE second = OpenPort("COM5");
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // WaitProgram reaps the holder, which must end with exit code 0.
  EXPECT_EQ(aer::test::WaitProgram(holder), 0);
  // The open is retried for up to 10 s, because the port may become free shortly after the holder
  // exits.
  ASSERT_TRUE(WaitUntil([&] {
    second = OpenPort("COM5");
    return second != INVALID_HANDLE_VALUE;
  }, 10s)) << "the port opens again once aermode has let go";
  EXPECT_TRUE(CloseHandle(second));
}

}  // namespace
}  // namespace e2etest
