// The object name space: named devices ("\Device\aerdrv5") and symbolic links
// ("\DosDevices\COM5" -> "\Device\aerdrv5"). "\??\" is another spelling of "\DosDevices\", and
// what a host opens may be a bare DOS name ("COM5") or a Win32 device path ("\\.\COM5").
// Everything here runs under g_ioLock.
#include <cctype>
#include <map>

#include "platform/kernel/internal.h"

namespace aer::kernel {
namespace {

struct NameEntry {
  std::string name;               // as created, canonical prefix
  DEVICE_OBJECT* device;          // a device, or nullptr for a link
  std::string target;             // a link's target, canonical prefix
};

// Keyed by the upper-case canonical name.
std::map<std::string, NameEntry> g_names;

constexpr char kDosDevices[] = "\\DosDevices\\";
constexpr size_t kDosDevicesLength = sizeof(kDosDevices) - 1;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// One spelling for each object: "\??\X", "\\.\X", "\\?\X", "\GLOBAL??\X" and a name without a
// leading backslash all become "\DosDevices\X".
std::string Canonical(const char* name) {
  std::string text(name);
  for (const char* prefix : {"\\??\\", "\\\\.\\", "\\\\?\\", "\\GLOBAL??\\"})
    if (StartsWith(text, prefix)) return kDosDevices + text.substr(std::char_traits<char>::length(prefix));
  if (text.empty() || text[0] != '\\') return kDosDevices + text;
  return text;
}

std::string Key(const std::string& canonical) {
  std::string key(canonical);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

NTSTATUS NameInsertDeviceLocked(const std::string& name, DEVICE_OBJECT* device) {
  std::string canonical = Canonical(name.c_str());
  auto inserted = g_names.emplace(Key(canonical), NameEntry{canonical, device, ""});
  return inserted.second ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

void NameRemoveDeviceLocked(const std::string& name) {
  auto it = g_names.find(Key(Canonical(name.c_str())));
  if (it != g_names.end() && it->second.device != nullptr) g_names.erase(it);
}

DEVICE_OBJECT* NameLookupLocked(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  std::string canonical = Canonical(name);
  // Links may lead to links; a bounded walk also ends a cycle.
  for (int hop = 0; hop < 16; ++hop) {
    auto it = g_names.find(Key(canonical));
    if (it == g_names.end()) return nullptr;
    if (it->second.device != nullptr) return it->second.device;
    canonical = it->second.target;
  }
  return nullptr;
}

std::string NameLinkToLocked(DEVICE_OBJECT* device) {
  for (auto& entry : g_names) {
    const NameEntry& e = entry.second;
    if (e.device != nullptr || !StartsWith(e.name, kDosDevices)) continue;
    if (e.name.find('#') != std::string::npos) continue;  // a device interface
    DEVICE_OBJECT* target = NameLookupLocked(e.name.c_str());
    if (target == nullptr) continue;
    for (DEVICE_OBJECT* d = target; d != nullptr; d = d->AttachedDevice)
      if (d == device) return e.name.substr(kDosDevicesLength);
    for (DEVICE_OBJECT* d = DeviceOf(target)->lower; d != nullptr; d = DeviceOf(d)->lower)
      if (d == device) return e.name.substr(kDosDevicesLength);
  }
  return "";
}

void NamesClearLocked() { g_names.clear(); }

}  // namespace aer::kernel

using namespace aer::kernel;

NTSTATUS IoCreateSymbolicLink(const char* symbolicLinkName, const char* deviceName) {
  if (symbolicLinkName == nullptr || deviceName == nullptr || symbolicLinkName[0] == '\0')
    return STATUS_OBJECT_NAME_INVALID;
  std::string canonical = Canonical(symbolicLinkName);
  std::lock_guard<std::mutex> lock(g_ioLock);
  auto inserted = g_names.emplace(Key(canonical), NameEntry{canonical, nullptr, Canonical(deviceName)});
  return inserted.second ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS IoDeleteSymbolicLink(const char* symbolicLinkName) {
  if (symbolicLinkName == nullptr) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> lock(g_ioLock);
  auto it = g_names.find(Key(Canonical(symbolicLinkName)));
  if (it == g_names.end() || it->second.device != nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  g_names.erase(it);
  return STATUS_SUCCESS;
}
