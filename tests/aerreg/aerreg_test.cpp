/*
 * Runs the aerreg program as a separate process against a temporary system root. Its effects are
 * checked by reading the registry directly through the registry library, so the stored bytes and
 * types are verified apart from aerreg's own query output. The tests cover adding each value type,
 * the query, export and delete output formats, and refusing malformed input without writing
 * anything. They also check that a missing system root is an error and is not created.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace {

using aer::test::ProgramResult;

// Puts the aerreg binary in front of the arguments and runs it to completion, returning its exit
// code, stdout and stderr.
ProgramResult Aerreg(std::vector<std::string> args) {
  args.insert(args.begin(), aer::test::BinPath("aerreg"));
  return aer::test::RunProgram(args);
}

// The "<no key>" and "<no value>" markers tell a missing key apart from a missing value. The
// string is built from the returned size, so embedded and trailing NULs are kept, and the cases
// can compare the exact stored bytes.
std::string Stored(const char* path, const char* name, DWORD* type) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  char data[256];
  DWORD size = sizeof data;
  LONG status = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? std::string(data, size) : "<no value>";
}

// kPort is the form typed on aerreg's command line. kPortPath drops the "HKLM\\" prefix because
// RegOpenKeyExA takes it relative to HKEY_LOCAL_MACHINE.
const char kPort[] = "HKLM\\System\\CurrentControlSet\\Enum\\Root\\PORTS\\0000";
const char kPortPath[] = "System\\CurrentControlSet\\Enum\\Root\\PORTS\\0000";

class AerregTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  aer::test::TempRoot root_;
};

TEST_F(AerregTest, AddStoresTheBytesOfEachType) {
  struct Case {
    const char* name;
    const char* type;
    const char* data;
    DWORD storedType;
    std::string bytes;
    const char* shown;
  };
  // Worked values: "5" is stored little-endian as 05 00 00 00 and shown as 0x5. Hex "0xF9EE" is
  // also accepted and becomes EE F9 00 00. REG_SZ keeps its NUL, 5+1=6 bytes. MULTI_SZ splits on
  // commas and ends with a double NUL: 13+1+6+1+1=22. Binary hex is accepted in mixed case and
  // shown in upper case. The type name is matched regardless of case.
  const Case cases[] = {
      {"Class", "REG_SZ", "Ports", REG_SZ, std::string("Ports\0", 6), "Ports"},
      {"ImagePath", "reg_expand_sz", "/x/aerdrv.sys", REG_EXPAND_SZ, std::string("/x/aerdrv.sys\0", 14), "/x/aerdrv.sys"},
      {"COMNO", "REG_DWORD", "5", REG_DWORD, std::string("\x05\0\0\0", 4), "0x5"},
      {"DataPort", "REG_DWORD", "0xF9EE", REG_DWORD, std::string("\xEE\xF9\0\0", 4), "0xf9ee"},
      {"Max", "REG_DWORD", "4294967295", REG_DWORD, std::string("\xff\xff\xff\xff", 4), "0xffffffff"},
      {"Caps", "REG_BINARY", "1400a0FF", REG_BINARY, std::string("\x14\x00\xa0\xff", 4), "1400A0FF"},
      {"HardwareID", "REG_MULTI_SZ", "AERDRVPort001,Second", REG_MULTI_SZ,
       std::string("AERDRVPort001\0Second\0\0", 22), "AERDRVPort001,Second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = Aerreg({"add", kPort, "--value", c.name, "--type", c.type, "--data", c.data});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    DWORD type = 0;
    EXPECT_EQ(Stored(kPortPath, c.name, &type), c.bytes);
    EXPECT_EQ(type, c.storedType);
    r = Aerreg({"query", kPort, "--value", c.name});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // In query output the value name has four spaces on each side, and the shown data ends the
    // line.
    EXPECT_NE(r.out.find(std::string("    ") + c.name + "    "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("    ") + c.shown + "\n"), std::string::npos) << r.out;
  }
}

TEST_F(AerregTest, QueryExportAndDelete) {
  ASSERT_EQ(Aerreg({"add", std::string(kPort) + "\\Device Parameters", "--value", "COMNO", "--type", "REG_DWORD",
                    "--data", "5"}).exit_code, 0);
  ASSERT_EQ(Aerreg({"add", kPort, "--value", "Service", "--data", "aerdrv"}).exit_code, 0);

  // The lower-case path still finds the key. Output uses the stored case, lists the key's own
  // values first, and after a blank line names the subkey.
  ProgramResult r = Aerreg({"query", "hklm\\system\\currentcontrolset\\enum\\root\\ports\\0000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kPort) + "\n    Service    REG_SZ    aerdrv\n\n" + kPort + "\\Device Parameters\n");

  // Export is recursive and starts at the named key. Intermediate keys created implicitly by the
  // adds appear as sections with no values.
  r = Aerreg({"export", "HKLM\\System\\CurrentControlSet\\Enum\\Root"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "REGEDIT4\n\n"
            "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\Root]\n\n"
            "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\Root\\PORTS]\n\n"
            "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\Root\\PORTS\\0000]\n"
            "\"Service\"=\"aerdrv\"\n\n"
            "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\Root\\PORTS\\0000\\Device Parameters]\n"
            "\"COMNO\"=dword:00000005\n");

  EXPECT_EQ(Aerreg({"delete", kPort, "--value", "Service"}).exit_code, 0);
  // Deleting a value that is already gone fails and names ERROR_FILE_NOT_FOUND.
  r = Aerreg({"delete", kPort, "--value", "Service"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("ERROR_FILE_NOT_FOUND"), std::string::npos) << r.err;
  // Deleting Enum removes its whole subtree, so the later query of kPort fails and prints nothing
  // on stdout.
  EXPECT_EQ(Aerreg({"delete", "HKLM\\System\\CurrentControlSet\\Enum"}).exit_code, 0);
  r = Aerreg({"query", kPort});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(r.out.empty());
}

TEST_F(AerregTest, BadInputWritesNothing) {
  ASSERT_EQ(Aerreg({"add", "HKLM\\Software\\Kept", "--value", "v", "--data", "1"}).exit_code, 0);
  // A snapshot of the whole HKLM export. Every refused case below must leave it byte for byte the
  // same.
  std::string before = Aerreg({"export", "HKLM"}).out;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Bounds for DWORD: "-1" and "0x100000000" (one past 32 bits) are refused, as is trailing junk
  // in "12abc". The odd digit count "ABC" is not binary. HKCU and missing hive prefixes are
  // malformed. A doubled backslash makes an empty key name. Deleting the HKLM root is refused. The
  // unknown command's empty message matches any stderr, so that case only needs a failing exit and
  // some error text.
  const Case cases[] = {
      {{"add", "HKCU\\Software\\X"}, "malformed key"},
      {{"add", "Software\\X"}, "malformed key"},
      {{"add", "HKLM\\Software\\\\X"}, "empty key name"},
      {{"add", "HKLM\\Software\\X", "--value", "v", "--type", "REG_QWORD", "--data", "1"}, "unknown type"},
      {{"add", "HKLM\\Software\\X", "--value", "v", "--type", "REG_DWORD", "--data", "12abc"}, "not a DWORD"},
      {{"add", "HKLM\\Software\\X", "--value", "v", "--type", "REG_DWORD", "--data", "-1"}, "not a DWORD"},
      {{"add", "HKLM\\Software\\X", "--value", "v", "--type", "REG_DWORD", "--data", "0x100000000"}, "not a DWORD"},
      {{"add", "HKLM\\Software\\X", "--value", "v", "--type", "REG_DWORD"}, "needs --data"},
      {{"add", "HKLM\\Software\\X", "--value", "v", "--type", "REG_BINARY", "--data", "ABC"}, "not binary"},
      {{"add", "HKLM\\Software\\X", "--data", "1"}, "--value"},
      {{"delete", "HKLM"}, "refusing"},
      {{"query", "HKLM\\Software\\Missing"}, "ERROR_FILE_NOT_FOUND"},
      {{"frobnicate", "HKLM"}, ""},
  };
  for (const Case& c : cases) {
    ProgramResult r = Aerreg(c.args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(Aerreg({"export", "HKLM"}).out, before);
}

// The pid in the path keeps parallel runs apart. AERLO_ROOT is unset straight after the one run,
// so later tests in this process see the normal root. The final stat proves that aerreg did not
// create the missing root.
TEST(AerregRoot, MissingRootIsAnErrorAndIsNotCreated) {
  std::string missing = "/tmp/aerlo-no-such-root-" + std::to_string(getpid());
  setenv("AERLO_ROOT", missing.c_str(), 1);
  ProgramResult r = Aerreg({"add", "HKLM\\Software\\X", "--value", "v", "--data", "1"});
  unsetenv("AERLO_ROOT");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("no system root at " + missing), std::string::npos) << r.err;
  struct stat st;
  EXPECT_NE(stat(missing.c_str(), &st), 0);
}

}  // namespace
