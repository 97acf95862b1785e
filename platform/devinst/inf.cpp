/*
 * Parses INF text into named sections of key and field lines, then reads a driver's setup class
 * and models from the result. InfLoad reads the whole file through ReadAll, capped at
 * kMaxInfBytes. It cuts each line with StripComment and Trim and keeps raw key/value pairs per
 * section. A second pass fills [Strings] first, so Substitute can replace %name% in the keys and
 * fields of every other section. Find and Value scan sections and lines in order, ignoring case,
 * and return the first match. InfReadDriver follows [Manufacturer] entries to their models
 * sections.
 */
#include "platform/devinst/inf.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/devinst/devicedb.h"

namespace aer::devinst {
namespace {

// A file is refused only once its text grows past this many bytes, so a file of exactly 1 MiB
// still loads.
constexpr size_t kMaxInfBytes = 1 << 20;

// Anything not listed, such as EIO, becomes ERROR_CANTREAD; EISDIR, the error for reading a
// directory, counts as bad data.
DWORD ErrnoToWin32(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EISDIR:
      return ERROR_INVALID_DATA;
    default:
      return ERROR_CANTREAD;
  }
}

// Carriage returns are trimmed as well, so CRLF files parse like LF files; a blank or
// all-whitespace line gives an empty string.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// The line without its comment; a `;` inside quotes belongs to the text.
std::string StripComment(const std::string& line) {
  // An unbalanced quote leaves the rest of the line quoted, so nothing is stripped after it; `a =
  // "x;y" ; note` keeps `a = "x;y" `.
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ';' && !quoted) return line.substr(0, i);
  }
  return line;
}

// Splits on commas outside quotes; each field trimmed, one pair of quotes removed.
std::vector<std::string> SplitFields(const std::string& value) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  // The appended comma sends the last field through the same branch, so an empty value gives one
  // empty field and `a,,b` gives three, the middle one empty.
  for (char c : value + ",") {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      std::string text = Trim(field);
      // Quotes stay inside the field until trimming, and only a pair around the whole trimmed text
      // is removed.
      if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
      fields.push_back(text);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  return fields;
}

// Replaces %name% from [Strings]; %% is a percent sign; an unknown name stays as written.
std::string Substitute(const std::string& text, const InfSection* strings) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a `%` with a later `%` opens a name; a lone `%` is copied as it is. With Mfg = Acme,
    // `%Mfg% Ltd` becomes `Acme Ltd` and `100%%` becomes `100%`.
    size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      out.push_back(text[i]);
      continue;
    }
    std::string name = text.substr(i + 1, close - i - 1);
    const std::string* replacement = nullptr;
    if (strings != nullptr)
      for (const InfLine& line : strings->lines)
        if (!name.empty() && strcasecmp(line.key.c_str(), name.c_str()) == 0 && !line.fields.empty()) {
          replacement = &line.fields[0];
          break;
        }
    if (name.empty())
      out.push_back('%');
    else if (replacement != nullptr)
      out += *replacement;
    else
      out += text.substr(i, close - i + 1);
    // Jumping to the closing `%` keeps it from being read as the start of another name.
    i = close;
  }
  return out;
}

bool ReadAll(int fd, std::string* text, DWORD* error) {
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other error stops with the mapped code, and
    // the partial text is left in place.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = ErrnoToWin32(errno);
      return false;
    }
    if (got == 0) return true;
    text->append(buffer, static_cast<size_t>(got));
    // The check runs after each append, so at most one buffer beyond the cap is held before
    // failing.
    if (text->size() > kMaxInfBytes) {
      *error = ERROR_INVALID_DATA;
      return false;
    }
  }
}

}  // namespace

// With duplicate section headers, only the first section of that name is ever found.
const InfSection* InfFile::Find(const std::string& name) const {
  for (const InfSection& section : sections)
    if (strcasecmp(section.name.c_str(), name.c_str()) == 0) return &section;
  return nullptr;
}

std::string InfFile::Value(const std::string& sectionName, const std::string& key) const {
  const InfSection* section = Find(sectionName);
  // A missing section, a missing key and a key with an empty value all give the same empty string.
  if (section == nullptr) return "";
  for (const InfLine& line : section->lines)
    if (strcasecmp(line.key.c_str(), key.c_str()) == 0 && !line.fields.empty())
      return line.fields[0];
  return "";
}

DWORD InfLoad(const std::string& path, InfFile* inf) {
  *inf = InfFile();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoToWin32(errno);
  std::string text;
  DWORD error = ERROR_SUCCESS;
  bool read = ReadAll(fd, &text, &error);
  close(fd);
  if (!read) return error;
  // Names are later compared through c_str(), where an embedded NUL would silently cut the text
  // short.
  if (text.find('\0') != std::string::npos) return ERROR_INVALID_DATA;

  // First the raw lines by section, then the values with [Strings] known.
  struct RawLine {
    // An index, not a pointer, because pushing later sections can reallocate the vector.
    size_t section;
    std::string key, value;
  };
  std::vector<RawLine> raw;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a newline; setting pos past the end then ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(StripComment(text.substr(pos, end - pos)));
    pos = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // The name runs from after `[` to the first `]`, or to the end of the line when there is
      // none; text after `]` is dropped.
      inf->sections.push_back(InfSection{Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)), {}});
      continue;
    }
    if (inf->sections.empty()) continue;  // lines before the first section belong to none
    size_t equals = line.find('=');
    // A line without `=` keeps an empty key and the whole line as its value.
    RawLine entry{inf->sections.size() - 1, "", line};
    if (equals != std::string::npos) {
      entry.key = Trim(line.substr(0, equals));
      entry.value = Trim(line.substr(equals + 1));
      if (entry.key.size() >= 2 && entry.key.front() == '"' && entry.key.back() == '"')
        entry.key = entry.key.substr(1, entry.key.size() - 2);
    }
    raw.push_back(entry);
  }
  // Every section named Strings, in any case, gets its lines unsubstituted here, before any other
  // section is built.
  for (const RawLine& entry : raw)
    if (strcasecmp(inf->sections[entry.section].name.c_str(), "Strings") == 0)
      inf->sections[entry.section].lines.push_back(InfLine{entry.key, SplitFields(entry.value)});
  // Taken only after all sections exist, so the pointer stays valid while lines are appended
  // below.
  const InfSection* strings = inf->Find("Strings");
  for (const RawLine& entry : raw) {
    InfSection& section = inf->sections[entry.section];
    if (&section == strings) continue;
    // Keys are substituted as well as fields.
    InfLine line{Substitute(entry.key, strings), {}};
    for (const std::string& field : SplitFields(entry.value)) line.fields.push_back(Substitute(field, strings));
    section.lines.push_back(line);
  }
  return ERROR_SUCCESS;
}

DWORD InfReadDriver(const InfFile& inf, InfDriver* driver) {
  *driver = InfDriver();
  if (inf.Find("Version") == nullptr) return ERROR_WRONG_INF_STYLE;
  driver->className = inf.Value("Version", "Class");
  // The ClassGUID text, empty when the key is absent, must be accepted by ParseGuid, or the whole
  // read fails.
  if (!ParseGuid(inf.Value("Version", "ClassGUID").c_str(), &driver->classGuid))
    return ERROR_INVALID_CLASS;
  const InfSection* manufacturers = inf.Find("Manufacturer");
  // Without [Manufacturer] the read still succeeds, with the class and no models.
  if (manufacturers == nullptr) return ERROR_SUCCESS;
  for (const InfLine& manufacturer : manufacturers->lines) {
    if (manufacturer.fields.empty()) continue;
    // Only the first field of a manufacturer line names its models section; an entry naming a
    // missing section is skipped.
    const InfSection* models = inf.Find(manufacturer.fields[0]);
    if (models == nullptr) continue;
    for (const InfLine& line : models->lines) {
      // A models line needs an install section and at least one further field. Empty id fields are
      // dropped, so `desc = Install,` yields a model with no hardware ids.
      if (line.fields.size() < 2) continue;
      InfModel model{line.key, line.fields[0], {}, ""};
      for (size_t i = 1; i < line.fields.size(); ++i)
        if (!line.fields[i].empty()) model.hardwareIds.push_back(line.fields[i]);
      // With `AddService = Serial, 2, ...` in [Install.Services], the service is `Serial`; it is
      // empty when there is no such line.
      model.service = inf.Value(model.installSection + ".Services", "AddService");
      driver->models.push_back(model);
    }
  }
  return ERROR_SUCCESS;
}

bool InfIdMatches(const std::string& infId, const std::string& deviceId) {
  // The size check treats a lone `*` as a literal id. `ROOT\PORT*` matches `root\ports` because
  // its first 9 characters compare equal, ignoring case.
  if (infId.size() >= 2 && infId.back() == '*')
    return deviceId.size() >= infId.size() - 1 &&
           strncasecmp(infId.c_str(), deviceId.c_str(), infId.size() - 1) == 0;
  return strcasecmp(infId.c_str(), deviceId.c_str()) == 0;
}

}  // namespace aer::devinst
