// Device interfaces: a registered interface is a name derived from the device instance and the
// interface class ("\??\ROOT#PORTS#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}"); enabling it
// makes that name a symbolic link to the physical device object, so it can be opened like a port
// name, and disabling it removes the link.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "platform/kernel/internal.h"

namespace aer::kernel {
namespace {

// The physical device object an interface was registered for, and whether its symbolic link exists
// now.
struct Interface {
  DEVICE_OBJECT* pdo;
  bool enabled;
};

std::mutex g_interfaceLock;
// Registering a name that already exists keeps the first entry, because emplace does not
// overwrite.
std::map<std::string, Interface> g_interfaces;  // by name (g_interfaceLock)

std::string GuidText(const GUID& g) {
  char text[40];
  // Lowercase hex in the usual GUID layout: 38 characters plus the terminator fit in 40.
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

}  // namespace

// Only enabled interfaces have a link to delete. The links are collected under the lock and
// deleted after it is released, so g_interfaceLock is never held across IoDeleteSymbolicLink.
void InterfacesRemoveFor(DEVICE_OBJECT* pdo) {
  std::vector<std::string> links;
  {
    std::lock_guard<std::mutex> lock(g_interfaceLock);
    for (auto it = g_interfaces.begin(); it != g_interfaces.end();) {
      if (it->second.pdo != pdo) {
        ++it;
        continue;
      }
      if (it->second.enabled) links.push_back(it->first);
      it = g_interfaces.erase(it);
    }
  }
  for (const std::string& link : links) IoDeleteSymbolicLink(link.c_str());
}

// Forgets every registration without deleting any link.
void InterfacesClear() {
  std::lock_guard<std::mutex> lock(g_interfaceLock);
  g_interfaces.clear();
}

}  // namespace aer::kernel

using namespace aer::kernel;

NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* physicalDeviceObject, const GUID* interfaceClassGuid,
                                   const char* referenceString, ANSI_STRING* symbolicLinkName) {
  std::string instance = PnpInstancePath(physicalDeviceObject);
  if (instance.empty()) return STATUS_INVALID_DEVICE_REQUEST;  // not a physical device object
  for (char& c : instance)
    if (c == '\\') c = '#';
  std::string name = "\\??\\" + instance + "#" + GuidText(*interfaceClassGuid);
  if (referenceString != nullptr && referenceString[0] != '\0') name += std::string("\\") + referenceString;
  // The name buffer comes from paged pool and goes to the caller. Length excludes the terminator;
  // MaximumLength includes it.
  auto* buffer = static_cast<CHAR*>(ExAllocatePoolWithTag(PagedPool, name.size() + 1, 0));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  symbolicLinkName->Buffer = buffer;
  symbolicLinkName->Length = static_cast<USHORT>(name.size());
  symbolicLinkName->MaximumLength = static_cast<USHORT>(name.size() + 1);
  // The interface starts disabled and has no link until IoSetDeviceInterfaceState enables it.
  std::lock_guard<std::mutex> lock(g_interfaceLock);
  g_interfaces.emplace(name, Interface{physicalDeviceObject, false});
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(const ANSI_STRING* symbolicLinkName, BOOLEAN enable) {
  std::string name(symbolicLinkName->Buffer, symbolicLinkName->Length);
  std::string target;
  {
    std::lock_guard<std::mutex> lock(g_interfaceLock);
    auto it = g_interfaces.find(name);
    if (it == g_interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Asking for the state the interface already has succeeds without touching the link.
    if (it->second.enabled == (enable != FALSE)) return STATUS_SUCCESS;
    it->second.enabled = enable != FALSE;
    // The target name is copied under the lock, so the link can be created after the lock is
    // released.
    target = DeviceOf(it->second.pdo)->name;
  }
  if (!enable) return IoDeleteSymbolicLink(name.c_str());
  return IoCreateSymbolicLink(name.c_str(), target.c_str());
}
