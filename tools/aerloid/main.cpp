// aerloid: the device model table AerloID.dat from and to its readable form.
//   aerloid build CSV DAT   CSV lines apid,hwid,ports,name -> enciphered table
//   aerloid dump DAT        the table as CSV on stdout
//   aerloid check DAT       exit 0 when the manager would load it, 1 with the reason
// --key HEX (32 hex digits) gives the key material of an installation whose ModelKey setting
// differs from the built-in default.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "manager/discovery/modelcodec.h"

namespace {

using aer::disc::ModelEntry;
using aer::disc::ModelKeyMaterial;

// Each of the 16 bytes comes from one pair of hex digits, so "00ff…" gives bytes[0] = 0x00 and
// bytes[1] = 0xFF. Bytes are written as they are parsed, so a failing key leaves `material` partly
// overwritten. Main then exits with 2 and does not use it.
bool ParseKey(const std::string& hex, ModelKeyMaterial* material) {
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    unsigned byte = 0;
    // The isxdigit checks reject pairs that "%2x" would still accept, such as " 5" or "+5",
    // because %x skips leading white space and takes a sign.
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &byte) != 1 || !std::isxdigit(hex[2 * i]) ||
        !std::isxdigit(hex[2 * i + 1]))
      return false;
    material->bytes[i] = uint8_t(byte);
  }
  return true;
}

// Only spaces and tabs are stripped, and an all-blank string becomes empty.
std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Decimal or 0x hexadecimal, at most `limit`.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* value) {
  // Surrounding blanks are allowed, so " 7 " parses as 7.
  std::string t = Trim(text);
  if (t.empty()) return false;
  int base = 10;
  size_t start = 0;
  // The size check means "0x" alone is read as decimal and fails on the 'x'. "0x1F" takes the hex
  // branch and yields 31.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    start = 2;
  }
  uint64_t v = 0;
  for (size_t i = start; i < t.size(); ++i) {
    int digit;
    char c = t[i];
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    v = v * uint64_t(base) + uint64_t(digit);
    // Checking after every digit keeps v at or below limit before the next multiply, so the
    // uint64_t never overflows. For example, hwid "65536" fails on its last digit.
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

// One table line "apid,hwid,ports,name"; the name is everything after the third comma.
bool ParseLine(const std::string& line, ModelEntry* entry, std::string* why) {
  // The first three commas are found in order, so the name may itself contain commas.
  size_t c1 = line.find(',');
  size_t c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
  size_t c3 = c2 == std::string::npos ? c2 : line.find(',', c2 + 1);
  if (c3 == std::string::npos) {
    *why = "expected apid,hwid,ports,name";
    return false;
  }
  uint64_t apid, hwid, ports;
  // `why` must be empty on entry: the checks below set it only on failure, and the emptiness test
  // decides the result.
  if (!ParseNumber(line.substr(0, c1), 0xFFFFFFFFu, &apid)) *why = "bad apid";
  else if (!ParseNumber(line.substr(c1 + 1, c2 - c1 - 1), 0xFFFFu, &hwid)) *why = "bad hwid";
  else if (!ParseNumber(line.substr(c2 + 1, c3 - c2 - 1), 0xFFFFFFFFu, &ports)) *why = "bad ports";
  if (!why->empty()) return false;
  entry->apid = uint32_t(apid);
  entry->hwid = uint16_t(hwid);
  entry->portCount = uint32_t(ports);
  // The name is not trimmed, so spaces after the third comma stay part of it.
  entry->name = line.substr(c3 + 1);
  // The limit is in bytes, not characters.
  if (entry->name.size() > aer::disc::kModelNameBytes) {
    *why = "name longer than 48 bytes";
    return false;
  }
  return true;
}

// The whole CSV is parsed before anything is written. The first bad line stops the build with
// "file:line: reason", and no table is produced.
int Build(const std::string& csv, const std::string& dat, const ModelKeyMaterial& key) {
  std::ifstream in(csv);
  if (!in) {
    std::fprintf(stderr, "aerloid: %s: %s\n", csv.c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<ModelEntry> entries;
  std::string line;
  for (unsigned number = 1; std::getline(in, line); ++number) {
    // A trailing carriage return is dropped so files with CRLF line endings parse the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = Trim(line);
    // Blank lines, '#' comments and a header starting "apid," are skipped, so the output of `dump`
    // can be built again unchanged.
    if (trimmed.empty() || trimmed[0] == '#' || trimmed.rfind("apid,", 0) == 0) continue;
    ModelEntry entry;
    std::string why;
    // The untrimmed line is passed on, and ParseNumber trims each number itself.
    if (!ParseLine(line, &entry, &why)) {
      std::fprintf(stderr, "aerloid: %s:%u: %s\n", csv.c_str(), number, why.c_str());
      return 1;
    }
    entries.push_back(std::move(entry));
  }
  std::vector<uint8_t> image;
  if (aer::disc::EncodeModelTable(entries, key, &image) != aer::disc::kModelOk) {
    std::fprintf(stderr, "aerloid: the cipher library failed\n");
    return 1;
  }
  // Written under a temporary name and renamed, so that a reader never sees half a table.
  std::string tmp = dat + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  out.close();
  // The stream state is tested after close(), so a failed write or flush also counts. On any
  // failure the temporary file is removed and `dat` keeps its old contents.
  if (!out || std::rename(tmp.c_str(), dat.c_str()) != 0) {
    std::fprintf(stderr, "aerloid: %s: %s\n", dat.c_str(), std::strerror(errno));
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}

int Load(const std::string& dat, const ModelKeyMaterial& key, std::vector<ModelEntry>* entries) {
  std::ifstream in(dat, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "aerloid: %s: %s\n", dat.c_str(), std::strerror(errno));
    return 1;
  }
  // The whole file is read into memory before decoding.
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int status = aer::disc::DecodeModelTable(image.data(), image.size(), key, entries);
  if (status != aer::disc::kModelOk) {
    std::fprintf(stderr, "aerloid: %s: %s\n", dat.c_str(), aer::disc::ModelStatusText(status));
    return 1;
  }
  return 0;
}

// Exit codes are 0 on success, 1 for a file or table failure and 2 for a bad --key. CLI11_PARSE
// returns the library's own code for parse errors and --help.
int Main(int argc, char** argv) {
  CLI::App app{"aerloid - build, dump and check the device model table AerloID.dat"};
  // Exactly one subcommand must be given.
  app.require_subcommand(1);
  // `dat` is bound to all three subcommands, which works because only one of them is ever parsed.
  std::string keyHex, csv, dat;
  app.add_option("--key", keyHex,
                 "Key material as 32 hex digits (default: the built-in key, as the manager uses "
                 "when ModelKey is not set)");
  CLI::App* build = app.add_subcommand("build", "Make DAT from CSV lines apid,hwid,ports,name");
  build->add_option("CSV", csv, "The readable table")->required();
  build->add_option("DAT", dat, "The model table to write")->required();
  CLI::App* dump = app.add_subcommand("dump", "Print DAT as CSV lines apid,hwid,ports,name");
  dump->add_option("DAT", dat, "The model table")->required();
  CLI::App* check = app.add_subcommand("check", "Exit 0 when DAT loads, 1 with the reason");
  check->add_option("DAT", dat, "The model table")->required();
  CLI11_PARSE(app, argc, argv);

  ModelKeyMaterial key = aer::disc::DefaultModelKey();
  if (!keyHex.empty() && !ParseKey(keyHex, &key)) {
    std::fprintf(stderr, "aerloid: --key: expected 32 hexadecimal digits\n");
    return 2;
  }
  // Both `dump` and `check` load and decode the table; `check` only reports the entry count.
  if (*build) return Build(csv, dat, key);
  std::vector<ModelEntry> entries;
  if (Load(dat, key, &entries) != 0) return 1;
  if (*check) {
    std::printf("%s: %zu entries\n", dat.c_str(), entries.size());
    return 0;
  }
  std::printf("apid,hwid,ports,name\n");
  for (const ModelEntry& e : entries)
    std::printf("0x%x,0x%x,%u,%s\n", e.apid, unsigned(e.hwid), e.portCount, e.name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
