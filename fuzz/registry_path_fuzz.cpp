// libFuzzer target of the registry's key paths: creates, opens and deletes keys by any path below
// a scratch key of a temporary root, and checks every result and the resulting tree against a
// model of the documented rules: backslash-separated names of 1 to 255 characters, compared
// case-insensitively (ASCII), each keeping the case it was created with; a key with subkeys is
// not deleted by RegDeleteKeyA; RegDeleteTreeA takes everything below.
//
// The input is a run of operations, each an operation byte and a path up to the next NUL.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.h"
#include "platform/registry/registry.h"

namespace {

HKEY gBase = nullptr;

void MakeRoot() {
  UseFuzzRoot();
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &gBase, nullptr) != ERROR_SUCCESS)
    abort();
}

std::string Folded(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The names of a path by the documented rules; false when the path is refused.
bool Split(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (name.empty() || name.size() > AER_MAX_KEY_NAME) return false;
    names->push_back(name);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The expected tree: folded path (names joined by '\') -> the name as first created.
using Model = std::map<std::string, std::string>;

std::string Join(const std::vector<std::string>& names, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "\\" : "") + Folded(names[i]);
  return out;
}

// The paths below a key follow it in the model's order, all starting with the key and a backslash.
bool HasChildren(const Model& model, const std::string& key) {
  std::string prefix = key + "\\";
  auto it = model.lower_bound(prefix);
  return it != model.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

void EraseTree(Model* model, const std::string& key) {
  model->erase(key);
  std::string prefix = key + "\\";
  auto it = model->lower_bound(prefix);
  while (it != model->end() && it->first.compare(0, prefix.size(), prefix) == 0) it = model->erase(it);
}

// Walks the real tree below `key` and checks it against the model, names and their case.
void Compare(HKEY key, const std::string& path, const Model& model, size_t* seen) {
  for (DWORD index = 0;; ++index) {
    char name[AER_MAX_KEY_NAME + 1];
    DWORD chars = sizeof name;
    LONG rc = RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return;
    if (rc != ERROR_SUCCESS || chars != strlen(name)) abort();
    std::string child = (path.empty() ? "" : path + "\\") + Folded(name);
    auto it = model.find(child);
    if (it == model.end() || it->second != name) abort();
    ++*seen;
    HKEY sub;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) abort();
    Compare(sub, child, model, seen);
    RegCloseKey(sub);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gBase == nullptr) MakeRoot();
  Model model;
  size_t pos = 0;
  while (pos < size) {
    uint8_t op = data[pos++] % 4;
    const void* nul = memchr(data + pos, 0, size - pos);
    size_t end = nul ? size_t(static_cast<const uint8_t*>(nul) - data) : size;
    std::string path(reinterpret_cast<const char*>(data + pos), end - pos);
    pos = end + 1;
    std::vector<std::string> names;
    bool valid = Split(path, &names);
    std::string key = Join(names, names.size());
    HKEY handle = nullptr;
    LONG rc;
    switch (op) {
      case 0: {  // create
        DWORD disposition = 0;
        rc = RegCreateKeyExA(gBase, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                             &disposition);
        if (!valid) {
          if (rc != ERROR_BAD_PATHNAME) abort();
          break;
        }
        if (rc != ERROR_SUCCESS) abort();
        bool existed = names.empty() || model.count(key);
        if (disposition != (existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY)) abort();
        for (size_t i = 1; i <= names.size(); ++i) model.emplace(Join(names, i), names[i - 1]);
        break;
      }
      case 1:  // open
        rc = RegOpenKeyExA(gBase, path.c_str(), 0, KEY_READ, &handle);
        if (rc != (!valid ? ERROR_BAD_PATHNAME
                          : names.empty() || model.count(key) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND))
          abort();
        break;
      case 2:  // delete a key without subkeys
        if (valid && names.empty()) break;  // that would be the scratch key itself
        rc = RegDeleteKeyA(gBase, path.c_str());
        if (!valid) {
          if (rc != ERROR_BAD_PATHNAME) abort();
        } else if (!model.count(key)) {
          if (rc != ERROR_FILE_NOT_FOUND) abort();
        } else if (HasChildren(model, key)) {
          if (rc != ERROR_ACCESS_DENIED) abort();
        } else {
          if (rc != ERROR_SUCCESS) abort();
          model.erase(key);
        }
        break;
      default:  // delete a tree
        if (valid && names.empty()) break;
        rc = RegDeleteTreeA(gBase, path.c_str());
        if (!valid) {
          if (rc != ERROR_BAD_PATHNAME) abort();
        } else if (!model.count(key)) {
          if (rc != ERROR_FILE_NOT_FOUND) abort();
        } else {
          if (rc != ERROR_SUCCESS) abort();
          EraseTree(&model, key);
        }
        break;
    }
    if (handle != nullptr) RegCloseKey(handle);
  }
  size_t seen = 0;
  Compare(gBase, "", model, &seen);
  if (seen != model.size()) abort();
  if (RegDeleteTreeA(gBase, nullptr) != ERROR_SUCCESS) abort();
  return 0;
}
