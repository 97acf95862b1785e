// aerreg: the registry of the system root from the command line (query, add, delete, export).
// Every argument is checked before the registry is touched, so bad input writes nothing.
#include <strings.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/aerreg/regdata.h"
#include "platform/base/winerror.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"

namespace {

using aer::regtool::FormatData;
using aer::regtool::TypeName;

// One value as enumerated: `bytes` holds the raw data, terminating NULs of string types included.
struct Value {
  std::string name;
  DWORD type;
  std::string bytes;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "aerreg: %s\n", message.c_str());
  return 1;
}

// Adds the registry layer's own reason to the status name when it has one.
int FailRegistry(const std::string& what, LONG status) {
  std::string message = what + ": " + aer::Win32ErrorName(static_cast<DWORD>(status));
  std::string reason = aer::RegistryLastError();
  if (!reason.empty()) message += " (" + reason + ")";
  return Fail(message);
}

// Paths are kept relative to HKLM; the empty path is HKLM itself.
std::string Shown(const std::string& path) { return path.empty() ? "HKLM" : "HKLM\\" + path; }

// The root must exist already: aerreg never makes one by accident.
bool RootExists(std::string* error) {
  std::string root = aer::SystemRoot();
  struct stat st;
  // stat must succeed and the path must be a directory; a plain file at the root path counts as no
  // root.
  if (stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  *error = "no system root at " + root + " (set AERLO_ROOT, or create it with `aersys install`)";
  return false;
}

// Enumerates by index. ERROR_MORE_DATA grows the buffer to the size reported and retries the same
// index, which advances only after a success; the sizes are reset every pass because each call
// overwrites them.
LONG ReadValues(HKEY key, std::vector<Value>* values) {
  values->clear();
  std::vector<char> name(AER_MAX_VALUE_NAME + 1);
  std::string data(256, '\0');
  for (DWORD index = 0;;) {
    DWORD nameChars = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    LONG status = RegEnumValueA(key, index, name.data(), &nameChars, nullptr, &type,
                                reinterpret_cast<BYTE*>(data.data()), &size);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status == ERROR_MORE_DATA) {
      data.resize(size);
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    // substr keeps exactly the bytes the call wrote, not the rest of the buffer.
    values->push_back(Value{std::string(name.data(), nameChars), type, data.substr(0, size)});
    ++index;
  }
}

LONG ReadSubkeys(HKEY key, std::vector<std::string>* names) {
  names->clear();
  for (DWORD index = 0;; ++index) {
    char name[AER_MAX_KEY_NAME + 1];
    // Reset every pass, because the call overwrites it with the length of the name it returns.
    DWORD chars = sizeof name;
    LONG status = RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    names->push_back(name);
  }
}

// The path with the names as they are stored, for display; the given spelling where a key is
// missing.
std::string StoredPath(const std::string& path) {
  std::string stored;
  HKEY current = HKEY_LOCAL_MACHINE;
  size_t start = 0;
  // Walks one component at a time; each is replaced by the spelling found among the current key's
  // subkeys, so "system\currentcontrolset" prints as "System\CurrentControlSet" when stored that
  // way.
  while (start < path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    std::vector<std::string> subkeys;
    if (current != nullptr && ReadSubkeys(current, &subkeys) == ERROR_SUCCESS) {
      for (const std::string& subkey : subkeys)
        if (strcasecmp(subkey.c_str(), name.c_str()) == 0) name = subkey;
    }
    HKEY next = nullptr;
    // Once a component cannot be opened, `current` stays null, and every later component is kept
    // as typed with no more lookups.
    if (current != nullptr && RegOpenKeyExA(current, name.c_str(), 0, KEY_READ, &next) != ERROR_SUCCESS) next = nullptr;
    // The parent is closed after its child is opened; HKEY_LOCAL_MACHINE is a predefined key and
    // is never closed.
    if (current != nullptr && current != HKEY_LOCAL_MACHINE) RegCloseKey(current);
    current = next;
    stored += (stored.empty() ? "" : "\\") + name;
    start = end + 1;
  }
  if (current != nullptr && current != HKEY_LOCAL_MACHINE) RegCloseKey(current);
  return stored;
}

void PrintValue(const Value& value) {
  std::string scratch;
  std::printf("    %s    %s    %s\n", value.name.empty() ? "(Default)" : value.name.c_str(),
              TypeName(value.type, &scratch), FormatData(value.type, value.bytes).c_str());
}

// Values, and subkeys unless one value was asked for, are read in full before anything is printed,
// so a read error prints no partial listing. The value name matches in any case, and the output is
// the key, its values indented, then a blank line and the full path of each subkey.
int Query(const std::string& path, const std::string* valueName) {
  HKEY key;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return FailRegistry("cannot open " + Shown(path), status);
  std::vector<Value> values;
  std::vector<std::string> subkeys;
  status = ReadValues(key, &values);
  if (status == ERROR_SUCCESS && valueName == nullptr) status = ReadSubkeys(key, &subkeys);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return FailRegistry("cannot read " + Shown(path), status);

  // StoredPath opens the keys again only to get their stored spelling for the heading.
  std::string shown = Shown(StoredPath(path));
  std::printf("%s\n", shown.c_str());
  if (valueName != nullptr) {
    for (const Value& value : values) {
      if (strcasecmp(value.name.c_str(), valueName->c_str()) == 0) {
        PrintValue(value);
        return 0;
      }
    }
    return Fail("value \"" + *valueName + "\" not found in " + Shown(path));
  }
  for (const Value& value : values) PrintValue(value);
  if (!subkeys.empty()) std::printf("\n");
  for (const std::string& name : subkeys) std::printf("%s\\%s\n", shown.c_str(), name.c_str());
  return 0;
}

// RegCreateKeyExA opens the key or creates it along with missing parents; without --value only the
// key is made.
int Add(const std::string& path, const std::string* valueName, DWORD type, const std::string& bytes) {
  HKEY key;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return FailRegistry("cannot create " + Shown(path), status);
  if (valueName != nullptr)
    status = RegSetValueExA(key, valueName->c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
  // When no value was given, status is still the success of the create, so *valueName is only
  // reached after RegSetValueExA ran and failed.
  if (status != ERROR_SUCCESS) return FailRegistry("cannot write " + *valueName + " in " + Shown(path), status);
  return 0;
}

int Delete(const std::string& path, const std::string* valueName) {
  // Without --value the whole tree under the key goes; the empty path is refused so HKLM itself is
  // never emptied.
  if (valueName == nullptr) {
    if (path.empty()) return Fail("refusing to delete HKLM itself");
    LONG status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
    if (status != ERROR_SUCCESS) return FailRegistry("cannot delete " + Shown(path), status);
    return 0;
  }
  HKEY key;
  // Deleting one value needs only write access to its key.
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE, &key);
  if (status != ERROR_SUCCESS) return FailRegistry("cannot open " + Shown(path), status);
  status = RegDeleteValueA(key, valueName->c_str());
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return FailRegistry("cannot delete value \"" + *valueName + "\" of " + Shown(path), status);
  return 0;
}

// Depth-first: a key's section and values are printed before its subkeys, so each parent precedes
// its children. Each level keeps its handle open while the level below is exported, and the first
// error stops the walk and is passed up after the handle is closed.
LONG ExportKey(HKEY parent, const std::string& subkey, const std::string& shownPath) {
  HKEY key;
  LONG status = RegOpenKeyExA(parent, subkey.c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return status;
  std::vector<Value> values;
  std::vector<std::string> subkeys;
  status = ReadValues(key, &values);
  if (status == ERROR_SUCCESS) status = ReadSubkeys(key, &subkeys);
  if (status == ERROR_SUCCESS) {
    std::printf("\n[%s]\n", shownPath.c_str());
    for (const Value& value : values)
      std::printf("%s\n", aer::regtool::ExportLine(value.name, value.type, value.bytes).c_str());
    for (const std::string& name : subkeys) {
      status = ExportKey(key, name, shownPath + "\\" + name);
      if (status != ERROR_SUCCESS) break;
    }
  }
  RegCloseKey(key);
  return status;
}

// Only the top key gets its stored spelling from StoredPath; the names below come from enumeration
// and are already stored that way.
int Export(const std::string& path) {
  std::string stored = StoredPath(path);
  std::string shown = stored.empty() ? "HKEY_LOCAL_MACHINE" : "HKEY_LOCAL_MACHINE\\" + stored;
  HKEY key;
  // The key is opened once beforehand, so a missing key fails before the REGEDIT4 header is
  // printed.
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return FailRegistry("cannot open " + Shown(path), status);
  RegCloseKey(key);
  std::printf("REGEDIT4\n");
  status = ExportKey(HKEY_LOCAL_MACHINE, path, shown);
  if (status != ERROR_SUCCESS) return FailRegistry("cannot export " + Shown(path), status);
  return 0;
}

}  // namespace

// All subcommands share keyText, valueName, typeText and dataText; require_subcommand(1) makes
// exactly one of them run.
int main(int argc, char** argv) {
  CLI::App app{"aerreg: query and edit the registry of the system root in AERLO_ROOT"};
  app.require_subcommand(1);
  std::string keyText, valueName, typeText = "REG_SZ", dataText;

  CLI::App* query = app.add_subcommand("query", "list a key's values (NAME TYPE DATA) and subkeys");
  query->add_option("KEY", keyText, "e.g. HKLM\\System\\CurrentControlSet\\Services")->required();
  CLI::Option* queryValue = query->add_option("--value", valueName, "show only this value");

  CLI::App* add = app.add_subcommand("add", "create a key, and set a value in it");
  add->add_option("KEY", keyText, "the key; missing keys on the way are created")->required();
  CLI::Option* addValue = add->add_option("--value", valueName, "the value to set (\"\" is the default value)");
  CLI::Option* addType = add->add_option("--type", typeText, "REG_SZ (default), REG_EXPAND_SZ, REG_DWORD, REG_BINARY, REG_MULTI_SZ");
  CLI::Option* addData = add->add_option("--data", dataText, "DWORD decimal or 0x..; BINARY hex pairs; MULTI_SZ items split on ','");
  // --type and --data are accepted only together with --value.
  addType->needs(addValue);
  addData->needs(addValue);

  CLI::App* del = app.add_subcommand("delete", "delete a value, or a key with all its subkeys");
  del->add_option("KEY", keyText, "the key")->required();
  CLI::Option* deleteValue = del->add_option("--value", valueName, "delete only this value");

  CLI::App* exp = app.add_subcommand("export", "print a key and everything below it (REGEDIT4 text)");
  exp->add_option("KEY", keyText, "the key")->required();

  CLI11_PARSE(app, argc, argv);

  std::string path, error;
  // The key, type and data are all checked before RootExists and before any registry call, so bad
  // input never writes.
  if (!aer::regtool::ParseKey(keyText, &path, &error)) return Fail(error);
  DWORD type = REG_SZ;
  std::string bytes;
  if (add->parsed() && addValue->count() > 0) {
    if (!aer::regtool::ParseType(typeText, &type))
      return Fail("unknown type \"" + typeText + "\" (REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY, REG_MULTI_SZ)");
    // An empty --data would fail the DWORD check anyway; this gives the clearer message. A string
    // type without --data stores the empty string.
    if (type == REG_DWORD && addData->count() == 0) return Fail("a REG_DWORD needs --data");
    if (!aer::regtool::ParseData(type, dataText, &bytes, &error)) return Fail(error);
  }
  if (!RootExists(&error)) return Fail(error);

  if (query->parsed()) return Query(path, queryValue->count() > 0 ? &valueName : nullptr);
  if (add->parsed()) return Add(path, addValue->count() > 0 ? &valueName : nullptr, type, bytes);
  if (del->parsed()) return Delete(path, deleteValue->count() > 0 ? &valueName : nullptr);
  // With exactly one subcommand parsed, reaching here means export.
  return Export(path);
}
