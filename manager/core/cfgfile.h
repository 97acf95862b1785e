// The export file of the COM mapping: an INI file with a [Parameters] section and one [Port<n>]
// section per port, read with the fallbacks and fix-ups the manager has always applied.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "manager/core/cominfo.h"
#include "manager/core/dslist.h"
#include "platform/inifile/inifile.h"

class TCfgFile {
 public:
  bool Load(const std::string& path) { return ini_.LoadFromFile(path); }
  void LoadFromString(const std::string& text) { ini_.LoadFromString(text); }
  bool Save(const std::string& path) const { return ini_.SaveToFile(path); }
  std::string ToString() const { return ini_.ToString(); }

  // The text of the key with the default's "%X" form as fallback: that text gives the default,
  // anything else its leading decimal integer (0 when there is none).
  int64_t ReadInt(const std::string& section, const std::string& key, int64_t fallback) const;
  // The text of the key, "0" when it is missing.
  std::string ReadText(const std::string& section, const std::string& key) const;
  // The IP key: 0 for empty, invalid, 0.0.0.0 and 255.255.255.255 (network byte order).
  uint32_t ReadAddress(const std::string& section, const std::string& key) const;
  bool HasSection(const std::string& section) const { return ini_.SectionExists(section); }

  void WriteInt(const std::string& section, const std::string& key, int64_t value);
  void WriteText(const std::string& section, const std::string& key, const std::string& value);

 private:
  aer::IniFile ini_;
};

// Writes the current records as the export file; false when the file cannot be written.
bool ExportMapping(TDsList& model, const std::string& path);

// One [Port<n>] section as read: the record with the fix-ups and serial defaults applied, and
// the COM number as written (which may lie outside any COM index).
struct ImportedPort {
  COMINFO record;
  int64_t comNumber;
};
void ReadPortSection(const TCfgFile& file, int index, ImportedPort* port);

// The outcome of an import, for the caller's messages.
struct ImportReport {
  bool formatError = false;                  // no [Parameters] section: text 201
  std::vector<std::string> duplicates;       // text 202 warnings, one per port
  bool aboveLimit = false;                   // text 203; the sections after it were not read
  std::vector<uint32_t> refusedComNumbers;   // text 230, increasing
  struct Line {
    int section;
    int64_t comNumber;
    ImportResult result;
  };
  std::vector<Line> lines;                   // one per section read
  bool Clean() const { return !formatError && duplicates.empty() && !aboveLimit && refusedComNumbers.empty(); }
};
void ImportMapping(TDsList& model, const TCfgFile& file, ImportReport* report);
