/*
 * Implements the two profile calls over the win.ini file of the system root, loading it afresh
 * into an IniFile on every call. Reads return a trimmed value, the fallback, or a NUL-separated
 * list of section or key names, copied into the caller's buffer and cut to fit. Writes take an
 * exclusive flock on a sibling .lock file, reload the file, apply one change (set a key, delete a
 * key or erase a section) and save the whole file before releasing the lock, so writers that take
 * the same lock see each other's changes.
 */
#include "platform/profile/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/inifile/inifile.h"
#include "platform/sysroot/sysroot.h"

namespace {

std::string TrimBlanks(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Copies at most size - 1 characters and ends with a NUL; needs size of at least 1, which
// GetProfileStringA checks. With size 4, "9600" is stored as "960" and 3 is returned.
DWORD CopyText(const std::string& text, LPSTR buffer, DWORD size) {
  DWORD length = static_cast<DWORD>(std::min<size_t>(text.size(), size - 1));
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return length;
}

// Names each ended by NUL, the list by one more NUL.
DWORD CopyList(const std::vector<std::string>& names, LPSTR buffer, DWORD size) {
  // Two places are needed for one name's NUL plus the list's closing NUL; anything smaller stores
  // only an empty list.
  if (size < 2) {
    buffer[0] = '\0';
    return 0;
  }
  DWORD used = 0;
  for (const std::string& name : names) {
    // A name needs its characters plus its NUL, and one more place stays reserved for the NUL that
    // ends the list.
    if (used + name.size() + 1 > size - 1) {
      // Cut: keep what fits of this name, end it and the list.
      DWORD room = size - 2 - used;
      std::memcpy(buffer + used, name.data(), room);
      buffer[size - 2] = '\0';
      buffer[size - 1] = '\0';
      return size - 2;
    }
    std::memcpy(buffer + used, name.c_str(), name.size() + 1);
    used += static_cast<DWORD>(name.size() + 1);
  }
  buffer[used] = '\0';
  return used;
}

}  // namespace

DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR fallback, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  aer::IniFile ini;
  if (!ini.LoadFromFile(aer::WinIniPath())) std::fprintf(stderr, "profile: cannot read %s\n", aer::WinIniPath().c_str());
  if (section == nullptr) return CopyList(ini.ReadSections(), buffer, size);
  if (key == nullptr) return CopyList(ini.ReadSection(section), buffer, size);
  if (ini.ValueExists(section, key)) {
    std::string value = TrimBlanks(ini.ReadString(section, key, ""));
    // One matching pair of quotes is removed, so 'COM1' reads as COM1; a lone quote or a
    // mismatched pair is kept as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return CopyText(value, buffer, size);
  }
  std::string text = fallback != nullptr ? fallback : "";
  // Only trailing spaces are cut from the fallback, not tabs and not leading blanks.
  size_t end = text.find_last_not_of(' ');
  text.erase(end == std::string::npos ? 0 : end + 1);
  return CopyText(text, buffer, size);
}

BOOL WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value) {
  if (section == nullptr) return FALSE;
  std::string path = aer::WinIniPath();
  std::string lockPath = path + ".lock";
  // The lock is held on a separate file rather than on win.ini itself, so it stays on the same
  // file however win.ini is saved.
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    std::fprintf(stderr, "profile: cannot lock %s: %s\n", lockPath.c_str(), std::strerror(errno));
    if (lock >= 0) close(lock);
    return FALSE;
  }
  aer::IniFile ini;
  // Loading after the lock is taken makes the change apply to the latest content; a failed load
  // skips the change and the save.
  bool ok = ini.LoadFromFile(path);
  if (!ok) std::fprintf(stderr, "profile: cannot read %s\n", path.c_str());
  // A null key erases the whole section; a null value deletes only that key.
  if (ok && key == nullptr) {
    ini.EraseSection(section);
  } else if (ok && value == nullptr) {
    ini.DeleteKey(section, key);
  } else if (ok && !ini.WriteString(section, key, value)) {
    std::fprintf(stderr, "profile: [%s] %s cannot be stored (empty name or line break)\n", section, key);
    ok = false;
  }
  if (ok && !ini.SaveToFile(path)) {
    std::fprintf(stderr, "profile: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    ok = false;
  }
  // Closing the descriptor releases the flock, after the save has finished.
  close(lock);
  return ok ? TRUE : FALSE;
}
