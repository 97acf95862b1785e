/*
 * Keeps an INI file as an ordered list of sections, each an ordered list of lines. LoadFromString
 * fills the list, the Read, Write, Erase and Delete methods edit it, and ToString writes it back.
 * Every lookup goes through Find and FindKey, which take the first name that IniNamesEqual
 * matches. Comments and lines without '=' are stored with an empty key, so key lookups skip them
 * and ToString writes them unchanged. Find returns pointers into sections_ that a push_back may
 * move, so code that adds a section takes back() again.
 */
#include "platform/inifile/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace aer {
namespace {

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

bool IniNamesEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool IniFile::LoadFromFile(const std::string& path) {
  sections_.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file counts as an empty INI. A read error after the open returns false with
  // sections_ already cleared, and the part read is not parsed.
  if (fd < 0) return errno == ENOENT;
  std::string text;
  char buffer[8192];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  close(fd);
  if (got < 0) return false;
  LoadFromString(text);
  return true;
}

void IniFile::LoadFromString(const std::string& text) {
  sections_.clear();
  std::istringstream in(text);
  std::string raw;
  Section* current = nullptr;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = Trim(raw);
    if (line.empty()) continue;
    // A header such as "[ Main ]" names the section Main. A later header matching an earlier name
    // in any case continues that section, so the lines merge there and the earlier spelling stays.
    if (line.front() == '[' && line.back() == ']') {
      std::string name = Trim(line.substr(1, line.size() - 2));
      current = Find(name);
      if (current == nullptr) {
        sections_.push_back(Section{name, {}});
        current = &sections_.back();
      }
      continue;
    }
    // Lines before any header go into a nameless section, which ToString writes without a header.
    if (current == nullptr) {
      sections_.push_back(Section{"", {}});
      current = &sections_.back();
    }
    size_t equals = line.find('=');
    // Comments and lines without '=' are kept whole, trimmed, as keyless lines.
    if (line.front() == ';' || line.front() == '#' || equals == std::string::npos) {
      current->lines.push_back(Line{"", line});
      continue;
    }
    // The key and value are cut at the first '=' of the untrimmed line: the key is trimmed and the
    // value kept as written, so "Baud = 9600 " gives key Baud and value " 9600 "; any later '='
    // stays in the value.
    size_t rawEquals = raw.find('=');
    current->lines.push_back(Line{Trim(raw.substr(0, rawEquals)), raw.substr(rawEquals + 1)});
  }
}

std::string IniFile::ToString() const {
  std::string text;
  for (const Section& section : sections_) {
    if (!section.name.empty()) {
      // A blank line separates sections, but none comes before the first text written.
      if (!text.empty()) text += "\n";
      text += "[" + section.name + "]\n";
    }
    for (const Line& line : section.lines)
      text += line.key.empty() ? line.value + "\n" : line.key + "=" + line.value + "\n";
  }
  return text;
}

bool IniFile::SaveToFile(const std::string& path) const {
  std::string temp = path + ".XXXXXX";
  // mkstemp turns XXXXXX into a unique name beside path, so the rename stays within one directory.
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  fchmod(fd, 0644);
  std::string text = ToString();
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // fsync puts the data on disk before the rename makes it visible. It is written before && ok so
  // that fsync and close still run after a failed write, and on any failure the temporary is
  // removed and path is untouched.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

IniFile::Section* IniFile::Find(const std::string& section) {
  for (Section& s : sections_)
    if (IniNamesEqual(s.name, section)) return &s;
  return nullptr;
}

const IniFile::Section* IniFile::Find(const std::string& section) const {
  for (const Section& s : sections_)
    if (IniNamesEqual(s.name, section)) return &s;
  return nullptr;
}

const IniFile::Line* IniFile::FindKey(const Section& section, const std::string& key) {
  for (const Line& line : section.lines)
    if (!line.key.empty() && IniNamesEqual(line.key, key)) return &line;
  return nullptr;
}

IniFile::Line* IniFile::FindKey(Section& section, const std::string& key) {
  for (Line& line : section.lines)
    if (!line.key.empty() && IniNamesEqual(line.key, key)) return &line;
  return nullptr;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& fallback) const {
  const Section* s = Find(section);
  const Line* line = s != nullptr ? FindKey(*s, key) : nullptr;
  return line != nullptr ? line->value : fallback;
}

bool IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  std::string trimmedKey = Trim(key);
  // Rejects what would not read back as this key: a key starting with ';', '#' or '[' would load
  // as a comment or header, and a '=' in it would split the line elsewhere. The key is stored
  // trimmed, the value as given.
  if (section.empty() || trimmedKey.empty() || HasLineBreak(section) || HasLineBreak(key) ||
      HasLineBreak(value) || section.find(']') != std::string::npos || key.find('=') != std::string::npos ||
      trimmedKey.front() == ';' || trimmedKey.front() == '#' || trimmedKey.front() == '[')
    return false;
  Section* s = Find(section);
  if (s == nullptr) {
    sections_.push_back(Section{section, {}});
    s = &sections_.back();
  }
  Line* line = FindKey(*s, trimmedKey);
  // An existing key keeps its place and spelling and gets the new value; a new key goes to the
  // section's end.
  if (line != nullptr)
    line->value = value;
  else
    s->lines.push_back(Line{trimmedKey, value});
  return true;
}

long IniFile::ReadInteger(const std::string& section, const std::string& key, long fallback) const {
  std::string text = Trim(ReadString(section, key, ""));
  if (text.empty()) return fallback;
  bool negative = false;
  size_t pos = 0;
  if (text[pos] == '-' || text[pos] == '+') negative = text[pos++] == '-';
  int base = 10;
  if (text.compare(pos, 2, "0x") == 0 || text.compare(pos, 2, "0X") == 0) {
    base = 16;
    pos += 2;
  } else if (text.compare(pos, 1, "$") == 0) {
    base = 16;
    pos += 1;
  }
  // The sign is taken above, and the first remaining character must be a hex digit, so strtol
  // cannot skip blanks or read a second sign. "0x" alone or "- 5" gives the fallback; "-$1F" reads
  // as -31.
  if (pos >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[pos]))) return fallback;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str() + pos, &end, base);
  // Trailing text such as "12abc", or a value beyond the range of long, gives the fallback rather
  // than a partial number.
  if (*end != '\0' || errno == ERANGE) return fallback;
  return negative ? -value : value;
}

bool IniFile::WriteInteger(const std::string& section, const std::string& key, long value) {
  return WriteString(section, key, std::to_string(value));
}

bool IniFile::SectionExists(const std::string& section) const { return Find(section) != nullptr; }

bool IniFile::ValueExists(const std::string& section, const std::string& key) const {
  const Section* s = Find(section);
  return s != nullptr && FindKey(*s, key) != nullptr;
}

std::vector<std::string> IniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const Section& s : sections_)
    if (!s.name.empty()) names.push_back(s.name);
  return names;
}

std::vector<std::string> IniFile::ReadSection(const std::string& section) const {
  std::vector<std::string> keys;
  const Section* s = Find(section);
  if (s == nullptr) return keys;
  for (const Line& line : s->lines)
    if (!line.key.empty()) keys.push_back(line.key);
  return keys;
}

void IniFile::EraseSection(const std::string& section) {
  for (auto it = sections_.begin(); it != sections_.end(); ++it) {
    if (IniNamesEqual(it->name, section)) {
      sections_.erase(it);
      return;
    }
  }
}

void IniFile::DeleteKey(const std::string& section, const std::string& key) {
  Section* s = Find(section);
  if (s == nullptr) return;
  for (auto it = s->lines.begin(); it != s->lines.end(); ++it) {
    // Only the first matching key goes, so with two Baud lines loaded the later one remains and
    // ReadString then returns it.
    if (!it->key.empty() && IniNamesEqual(it->key, key)) {
      s->lines.erase(it);
      return;
    }
  }
}

}  // namespace aer
