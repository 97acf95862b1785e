// An INI file held in memory: sections and keys keep the order they were first written in, names
// compare case-insensitively (ASCII) and keep their case. Values are kept as written (everything
// after the first '='). Comment lines (';' or '#') stay where they were when the file is saved
// again; blank lines are not kept, sections are separated by one blank line.
#pragma once

#include <string>
#include <vector>

namespace aer {

class IniFile {
 public:
  // Replaces the contents with those of a file; a missing file gives an empty INI and true,
  // a file that exists but cannot be read gives false.
  bool LoadFromFile(const std::string& path);
  void LoadFromString(const std::string& text);
  // Writes the contents to a temporary file beside `path` and renames it over `path`, so that a
  // reader sees the old file or the new one, never half of one.
  bool SaveToFile(const std::string& path) const;
  std::string ToString() const;

  std::string ReadString(const std::string& section, const std::string& key, const std::string& fallback) const;
  // False (nothing written) when a name is empty or a text holds a line break, a section name a
  // ']' or a key a '='; those could not be read back.
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);
  // Decimal with an optional sign, or hexadecimal with 0x or $; the fallback for anything else.
  long ReadInteger(const std::string& section, const std::string& key, long fallback) const;
  bool WriteInteger(const std::string& section, const std::string& key, long value);

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  std::vector<std::string> ReadSections() const;
  // The keys of a section, in order.
  std::vector<std::string> ReadSection(const std::string& section) const;
  void EraseSection(const std::string& section);
  void DeleteKey(const std::string& section, const std::string& key);
  void Clear() { sections_.clear(); }

 private:
  struct Line {
    std::string key;  // empty for a comment line
    std::string value;
  };
  struct Section {
    std::string name;  // "" for the lines before the first section header
    std::vector<Line> lines;
  };

  Section* Find(const std::string& section);
  const Section* Find(const std::string& section) const;
  static const Line* FindKey(const Section& section, const std::string& key);
  static Line* FindKey(Section& section, const std::string& key);

  std::vector<Section> sections_;
};

// Case-insensitive (ASCII) equality of names.
bool IniNamesEqual(const std::string& a, const std::string& b);

}  // namespace aer
