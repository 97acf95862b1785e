// aerloid: build, dump and check, and the table the build ships.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "manager/discovery/model.h"
#include "manager/discovery/search.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace aer::test {
namespace {

// Each test runs the aerloid program from the binary directory on files it writes into its own
// temporary root, then checks the exit code and output. Some tests also load the result into the
// model table through disc::ModelLoadPath.
class AerloidTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return root_.path() + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const { return ReadWholeFile(Path(name)); }
  ProgramResult Aerloid(std::vector<std::string> args) {
    args.insert(args.begin(), BinPath("aerloid"));
    return RunProgram(args);
  }
  TempRoot root_;
};

TEST_F(AerloidTest, BuildDumpCheckRoundTrip) {
  // The input has a comment line, a header, a blank line, a CRLF ending, hex and decimal numbers,
  // and a name containing commas. The name is taken as the rest of the line.
  Write("t.csv",
        "# comment\napid,hwid,ports,name\n0x80000001,0x0102,2,Aerlo C1-2\n\n"
        "0,258,1,Name, with commas\r\n");
  ProgramResult built = Aerloid({"build", Path("t.csv"), Path("t.dat")});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  // Two entries of 64 bytes each, plus 16 bytes more.
  EXPECT_EQ(Read("t.dat").size(), 16u + 2 * 64);
  ProgramResult dumped = Aerloid({"dump", Path("t.dat")});
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  // dump writes numbers in lower-case hex without leading zeros. Both 0x0102 and 258 come out as
  // 0x102, and 0 comes out as 0x0.
  EXPECT_EQ(dumped.out,
            "apid,hwid,ports,name\n0x80000001,0x102,2,Aerlo C1-2\n0x0,0x102,1,Name, with commas\n");
  ProgramResult checked = Aerloid({"check", Path("t.dat")});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_NE(checked.out.find("2 entries"), std::string::npos) << checked.out;
  // The manager reads what aerloid wrote.
  ASSERT_EQ(disc::ModelLoadPath(Path("t.dat")), disc::kModelOk);
  // 0x1234 is not in the table, yet the name of the entry with apid 0 is returned, so that entry
  // answers for other apids with the same hwid.
  EXPECT_EQ(model_name(0x1234, 0x102), "Name, with commas");
  EXPECT_EQ(model_port_count(0x80000001, 0x102), 2u);
}

TEST_F(AerloidTest, CheckRefusesDamagedTables) {
  Write("t.csv", "1,2,3,One\n4,5,6,Two\n");
  ASSERT_EQ(Aerloid({"build", Path("t.csv"), Path("t.dat")}).exit_code, 0);
  std::string good = Read("t.dat");
  std::string flipped = good;
  // Flipping one bit at byte 40 keeps the size valid, so only the checksum can catch the damage.
  flipped[40] = char(flipped[40] ^ 0x10);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "empty"},
      {"17 bytes", good.substr(0, 17), "multiple of 16"},
      {"checksum", flipped, "checksum"},
      {"cut inside an entry", good.substr(0, 40), "multiple of 16"},
  };
  for (const Case& c : cases) {
    Write("bad.dat", c.bytes);
    ProgramResult r = Aerloid({"check", Path("bad.dat")});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
  }
  // A table made with another key does not check with the default one.
  ASSERT_EQ(Aerloid({"--key", "000102030405060708090a0b0c0d0e0f", "build", Path("t.csv"),
                     Path("k.dat")}).exit_code, 0);
  EXPECT_EQ(Aerloid({"check", Path("k.dat")}).exit_code, 1);
  EXPECT_EQ(Aerloid({"--key", "000102030405060708090a0b0c0d0e0f", "check", Path("k.dat")})
                .exit_code, 0);
}

TEST_F(AerloidTest, BuildRefusesBadLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"1,2,3\n", "apid,hwid,ports,name"},
      {"x,2,3,n\n", "bad apid"},
      {"1,0x10000,3,n\n", "bad hwid"},
      {"1,2,-3,n\n", "bad ports"},
      {"1,2,3,0123456789012345678901234567890123456789012345678\n", "48 bytes"},
  };
  for (const auto& [line, reason] : cases) {
    Write("bad.csv", std::string("1,2,3,fine\n") + line);
    ProgramResult r = Aerloid({"build", Path("bad.csv"), Path("bad.dat")});
    EXPECT_EQ(r.exit_code, 1) << line;
    EXPECT_NE(r.err.find(":2: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
  }
}

// The table the build makes beside the programs names the simulator's models.
TEST_F(AerloidTest, ShippedTable) {
  // The table is read from beside the built programs, not from the temporary root.
  std::string shipped = std::string(AER_BIN_DIR) + "/AerloID.dat";
  ProgramResult r = Aerloid({"dump", shipped});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("0x80000001,0x101,1,Aerlo C1-1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0x80000001,0x102,2,Aerlo C1-2\n"), std::string::npos) << r.out;
  ASSERT_EQ(disc::ModelLoadPath(shipped), disc::kModelOk);
  EXPECT_EQ(model_port_count(0x80000001, 0x102), 2u);
}

// search_init loads the table that lies beside the running program (this test is in build/bin).
TEST_F(AerloidTest, SearchInitLoadsTheTableBesideTheProgram) {
  // A missing file gives kModelNoFile and leaves no model loaded, so the lookups below can only
  // succeed through search_init.
  ASSERT_EQ(disc::ModelLoadPath(Path("missing.dat")), disc::kModelNoFile);
  ASSERT_EQ(model_find(0x80000001, 0x102), -1);
  EXPECT_TRUE(search_init());
  EXPECT_EQ(model_name(0x80000001, 0x102), "Aerlo C1-2");
  EXPECT_EQ(model_port_count(0x80000001, 0x101), 1u);
}

}  // namespace
}  // namespace aer::test
