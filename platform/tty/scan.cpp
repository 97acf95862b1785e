// The front's look at SERIALCOMM and the profile, run by a worker (portjobs.cpp) every 200 ms:
// the key's last-write time and value count are compared first, and the values are read again
// only when they changed; the profile defaults of every port are read again when the names or
// win.ini changed.
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>

#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"
#include "platform/tty/ttyport.h"

namespace aer::tty {
namespace {

constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// A port name becomes a file name under dev/: only plain names are taken.
bool UsableName(const std::string& name) {
  if (name.empty() || name.size() > 32 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

timespec ProfileWritten() {
  struct stat info;
  return stat(WinIniPath().c_str(), &info) == 0 ? info.st_mtim : timespec{};
}

}  // namespace

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

void RunScan(ScanJob* scan) {
  scan->changed = false;
  timespec profileWritten = ProfileWritten();
  bool namesChanged = false;
  HKEY key = nullptr;
  bool present = false;
  FILETIME written = {};
  DWORD values = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    present = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, &written) == ERROR_SUCCESS;
  }
  if (!scan->scanned || present != scan->present || values != scan->values ||
      written.dwLowDateTime != scan->written.dwLowDateTime || written.dwHighDateTime != scan->written.dwHighDateTime) {
    std::map<std::string, std::string> names;
    bool complete = true;
    for (DWORD i = 0; present; ++i) {
      char valueName[256];
      DWORD valueNameLength = sizeof valueName;
      char data[64] = {};
      DWORD dataLength = sizeof data - 1;
      DWORD type = 0;
      LONG rc = RegEnumValueA(key, i, valueName, &valueNameLength, nullptr, &type, reinterpret_cast<BYTE*>(data),
                              &dataLength);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc == ERROR_MORE_DATA) continue;  // not a port name
      if (rc != ERROR_SUCCESS) {
        complete = false;  // a busy registry: try again at the next scan
        break;
      }
      std::string name(data, strnlen(data, dataLength));
      if (type == REG_SZ && UsableName(name)) names.emplace(Upper(name), name);
    }
    if (complete) {
      scan->present = present;
      scan->written = written;
      scan->values = values;
      scan->scanned = true;
      scan->names.swap(names);
      namesChanged = true;
    }
  }
  if (key != nullptr) RegCloseKey(key);
  if (!namesChanged && SameTime(profileWritten, scan->profileWritten)) return;
  scan->changed = true;
  scan->profileWritten = profileWritten;
  scan->defaults.clear();
  for (const auto& [upper, name] : scan->names) scan->defaults[upper] = ProfileDefaults(name);
}

}  // namespace aer::tty
