// Driver loading and unloading. An image is an ELF shared object named by the service key's
// ImagePath, exporting `extern "C" DriverEntry` and, optionally, `AerMessageTable`; it links
// against this library, so drivers and host share one kernel. Images are unmapped only at
// KernelStop, after every system thread has ended.
#include <dlfcn.h>
#include <strings.h>

#include <vector>

#include "platform/kernel/internal.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"

namespace aer::kernel {
namespace {

// The image path of a service: absolute, or relative to the system root (either separator).
bool ServiceImagePath(const char* serviceName, std::string* path, std::string* reason) {
  std::string subkey = std::string(kServicesKey) + "\\" + serviceName;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    *reason = "the service key does not exist";
    return false;
  }
  std::vector<BYTE> data(1024);
  DWORD size = static_cast<DWORD>(data.size() - 1);
  DWORD type = REG_NONE;
  LONG error = RegQueryValueExA(key, "ImagePath", nullptr, &type, data.data(), &size);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) {
    *reason = "the service has no ImagePath";
    return false;
  }
  std::string image(reinterpret_cast<const char*>(data.data()), size);
  image.resize(image.find('\0') == std::string::npos ? image.size() : image.find('\0'));
  for (char& c : image)
    if (c == '\\') c = '/';
  *path = image[0] == '/' ? image : SystemRoot() + "/" + image;
  return true;
}

KDriver* DriverFindLocked(const char* serviceName) {
  for (KDriver* driver : DriversLocked())
    if (strcasecmp(driver->service.c_str(), serviceName) == 0) return driver;
  return nullptr;
}

}  // namespace

KDriver* DriverFind(const char* serviceName) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  return DriverFindLocked(serviceName);
}

NTSTATUS LoadDriver(const char* serviceName, DRIVER_INITIALIZE* driverEntry,
                    const MessageTableEntry* messageTable, void* image, DRIVER_OBJECT** driverObject) {
  KDriver* driver = CreateDriverObject(serviceName);
  driver->image = image;
  driver->messages = messageTable;
  KASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  NTSTATUS status = driverEntry(&driver->object, driver->registryPath.c_str());
  KASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  if (!NT_SUCCESS(status)) {
    KernelEventLog(kMsgDriverEntryFailed, serviceName, NtStatusName(status));
    // Devices a failing DriverEntry left behind go with it.
    while (driver->object.DeviceObject != nullptr) IoDeleteDevice(driver->object.DeviceObject);
    FreeDriverObject(driver);
    return status;
  }
  {
    // Devices made during DriverEntry are ready once it returns.
    std::lock_guard<std::mutex> lock(g_ioLock);
    for (DEVICE_OBJECT* d = driver->object.DeviceObject; d != nullptr; d = d->NextDevice)
      d->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  if (driverObject != nullptr) *driverObject = &driver->object;
  return STATUS_SUCCESS;
}

NTSTATUS KernelLoadDriverImage(const char* serviceName, DRIVER_OBJECT** driverObject) {
  {
    std::lock_guard<std::mutex> lock(g_ioLock);
    if (KDriver* loaded = DriverFindLocked(serviceName)) {
      if (driverObject != nullptr) *driverObject = &loaded->object;
      return STATUS_IMAGE_ALREADY_LOADED;
    }
  }
  std::string path, reason;
  if (!ServiceImagePath(serviceName, &path, &reason)) {
    KernelEventLog(kMsgDriverNotLoaded, serviceName, reason.c_str());
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  void* image = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (image == nullptr) {
    const char* error = dlerror();
    KernelEventLog(kMsgDriverNotLoaded, serviceName, error != nullptr ? error : path.c_str());
    return STATUS_DLL_NOT_FOUND;
  }
  auto* entry = reinterpret_cast<DRIVER_INITIALIZE*>(dlsym(image, "DriverEntry"));
  if (entry == nullptr) {
    dlclose(image);
    reason = path + " has no entry point DriverEntry";
    KernelEventLog(kMsgDriverNotLoaded, serviceName, reason.c_str());
    return STATUS_ENTRYPOINT_NOT_FOUND;
  }
  auto* messages = static_cast<const MessageTableEntry*>(dlsym(image, "AerMessageTable"));
  return LoadDriver(serviceName, entry, messages, image, driverObject);
}

NTSTATUS KernelLoadDriverInProcess(const char* serviceName, DRIVER_INITIALIZE* driverEntry,
                                   const MessageTableEntry* messageTable,
                                   DRIVER_OBJECT** driverObject) {
  {
    std::lock_guard<std::mutex> lock(g_ioLock);
    if (KDriver* loaded = DriverFindLocked(serviceName)) {
      if (driverObject != nullptr) *driverObject = &loaded->object;
      return STATUS_IMAGE_ALREADY_LOADED;
    }
  }
  return LoadDriver(serviceName, driverEntry, messageTable, nullptr, driverObject);
}

void KernelUnloadDriver(DRIVER_OBJECT* driverObject) {
  KDriver* driver = DriverOf(driverObject);
  if (driverObject->DriverUnload != nullptr) driverObject->DriverUnload(driverObject);
  KASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  // Whatever devices the driver did not delete cannot outlive it in the name space.
  while (driverObject->DeviceObject != nullptr) IoDeleteDevice(driverObject->DeviceObject);
  FreeDriverObject(driver);
}

}  // namespace aer::kernel
