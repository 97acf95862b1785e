// Driver and device objects, device stacks, shutdown notification, and the life of the kernel
// instance (KernelStart/KernelStop).
//
// A device object lives in one allocation with its extension; its KDevice (KernelPrivate) holds
// what only the kernel sees. Device objects are reference counted (creation, open files, explicit
// ObReferenceObject): IoDeleteDevice takes the name away and drops the creation reference, the
// memory goes with the last reference, so a close that arrives after a removal still finds the
// device. Driver objects and images stay until KernelStop, because a request can still be on its
// way to an unloaded driver's device.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/internal.h"

namespace aer::kernel {
namespace {

std::vector<KDriver*> g_drivers;  // loaded, in load order (g_ioLock)
std::vector<KDriver*> g_retired;  // unloaded, freed at KernelStop (g_ioLock)
CONFIGURATION_INFORMATION g_configuration;
bool g_started = false;           // only KernelStart/KernelStop touch it, from one thread

constexpr size_t kDeviceObjectSpace = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};

NTSTATUS InvalidDeviceRequest(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

void FreeDeviceLocked(DEVICE_OBJECT* device) {
  delete DeviceOf(device);
  std::free(device);
}

}  // namespace

std::mutex g_ioLock;

DEVICE_OBJECT* AttachedDeviceLocked(DEVICE_OBJECT* device) {
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

DEVICE_OBJECT* BottomDeviceLocked(DEVICE_OBJECT* device) {
  while (DeviceOf(device)->lower != nullptr) device = DeviceOf(device)->lower;
  return device;
}

void DeviceReferenceLocked(DEVICE_OBJECT* device) { DeviceOf(device)->references++; }

void DeviceDereference(DEVICE_OBJECT* device) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  KDevice* k = DeviceOf(device);
  KASSERT(k->references > 0);
  if (--k->references == 0) FreeDeviceLocked(device);
}

std::vector<KDriver*>& DriversLocked() { return g_drivers; }

KDriver* DriverOfIoObject(void* ioObject) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  for (KDriver* driver : g_drivers)
    if (&driver->object == ioObject) return driver;
  auto* device = static_cast<DEVICE_OBJECT*>(ioObject);
  for (KDriver* driver : g_drivers)
    if (device->DriverObject == &driver->object) return driver;
  return nullptr;
}

KDriver* CreateDriverObject(const char* serviceName) {
  auto* driver = new KDriver{};
  driver->service = serviceName;
  driver->name = std::string("\\Driver\\") + serviceName;
  driver->registryPath =
      std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + serviceName;
  driver->object.DriverName = driver->name.c_str();
  for (auto& dispatch : driver->object.MajorFunction) dispatch = InvalidDeviceRequest;
  driver->object.KernelPrivate = driver;
  std::lock_guard<std::mutex> lock(g_ioLock);
  g_drivers.push_back(driver);
  return driver;
}

// Takes the driver out of the loaded list; the object itself stays until KernelStop.
void FreeDriverObject(KDriver* driver) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  g_drivers.erase(std::remove(g_drivers.begin(), g_drivers.end(), driver), g_drivers.end());
  g_retired.push_back(driver);
}

std::vector<DEVICE_OBJECT*> ShutdownDevicesTake() {
  std::vector<DEVICE_OBJECT*> devices;
  std::lock_guard<std::mutex> lock(g_ioLock);
  for (KDriver* driver : g_drivers)
    for (DEVICE_OBJECT* d = driver->object.DeviceObject; d != nullptr; d = d->NextDevice)
      if (DeviceOf(d)->shutdownNotification) {
        DeviceOf(d)->shutdownNotification = false;
        DeviceReferenceLocked(d);
        devices.push_back(d);
      }
  return devices;
}

NTSTATUS KernelStart() {
  if (g_started) return STATUS_INVALID_DEVICE_STATE;
  g_configuration = CONFIGURATION_INFORMATION{};
  {
    std::lock_guard<std::mutex> lock(g_ioLock);
    NamesClearLocked();
  }
  PnpReset();
  PowerReset();
  CompletionThreadStart();
  NTSTATUS status = DpcThreadStart();
  if (!NT_SUCCESS(status)) return status;
  g_started = true;
  return STATUS_SUCCESS;
}

void KernelStop() {
  if (!g_started) return;
  // System shutdown as drivers know it: notification first, then the files and the devices go.
  for (DEVICE_OBJECT* device : ShutdownDevicesTake()) {
    SendIrpAndWait(device, IRP_MJ_SHUTDOWN, 0, nullptr, nullptr, nullptr);
    DeviceDereference(device);
  }
  FilesCloseAll();
  PnpStopAll();
  for (;;) {
    KDriver* driver;
    {
      std::lock_guard<std::mutex> lock(g_ioLock);
      if (g_drivers.empty()) break;
      driver = g_drivers.back();
    }
    KernelUnloadDriver(&driver->object);
  }
  // An image may only go once no thread runs its code any more.
  bool threadsEnded = ThreadsWaitAllEnded(10000);
  if (!threadsEnded)
    std::fprintf(stderr, "aer_kernel: %d system threads still running at stop; driver images stay mapped\n",
                 static_cast<int>(ThreadsRunning()));
  DpcThreadStop();
  CompletionThreadStop();
  std::vector<KDriver*> retired;
  {
    std::lock_guard<std::mutex> lock(g_ioLock);
    retired.swap(g_retired);
    NamesClearLocked();
  }
  InterfacesClear();
  for (KDriver* driver : retired) {
    if (driver->image != nullptr && threadsEnded) dlclose(driver->image);
    delete driver;
  }
  g_started = false;
}

}  // namespace aer::kernel

using namespace aer::kernel;

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driverObject, ULONG deviceExtensionSize,
                        const char* deviceName, ULONG deviceType, ULONG characteristics,
                        BOOLEAN exclusive, DEVICE_OBJECT** deviceObject) {
  *deviceObject = nullptr;
  if (deviceName != nullptr && deviceName[0] != '\\') return STATUS_OBJECT_NAME_INVALID;
  auto* device = static_cast<DEVICE_OBJECT*>(
      ExAllocatePoolWithTag(NonPagedPool, kDeviceObjectSpace + deviceExtensionSize, 0));
  if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* k = new KDevice{};
  k->object = device;
  k->driver = DriverOf(driverObject);
  if (deviceName != nullptr) k->name = deviceName;
  device->DriverObject = driverObject;
  device->DeviceExtension =
      deviceExtensionSize > 0 ? reinterpret_cast<char*>(device) + kDeviceObjectSpace : nullptr;
  device->DeviceType = deviceType;
  device->Characteristics = characteristics;
  device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0u);
  device->StackSize = 1;
  device->KernelPrivate = k;
  std::lock_guard<std::mutex> lock(g_ioLock);
  if (!k->name.empty()) {
    NTSTATUS status = NameInsertDeviceLocked(k->name, device);
    if (!NT_SUCCESS(status)) {
      FreeDeviceLocked(device);
      return status;
    }
  }
  device->NextDevice = driverObject->DeviceObject;
  driverObject->DeviceObject = device;
  *deviceObject = device;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* deviceObject) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  KDevice* k = DeviceOf(deviceObject);
  KASSERT(!k->deleted);
  k->deleted = true;
  // A driver should have detached first; a stack must never point at freed memory.
  if (k->lower != nullptr && k->lower->AttachedDevice == deviceObject) k->lower->AttachedDevice = nullptr;
  if (deviceObject->AttachedDevice != nullptr) DeviceOf(deviceObject->AttachedDevice)->lower = nullptr;
  k->lower = nullptr;
  k->shutdownNotification = false;
  if (!k->name.empty()) NameRemoveDeviceLocked(k->name);
  DRIVER_OBJECT* driver = deviceObject->DriverObject;
  for (DEVICE_OBJECT** link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice)
    if (*link == deviceObject) {
      *link = deviceObject->NextDevice;
      break;
    }
  deviceObject->NextDevice = nullptr;
  if (--k->references == 0) FreeDeviceLocked(deviceObject);
}

DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* sourceDevice, DEVICE_OBJECT* targetDevice) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  DEVICE_OBJECT* top = AttachedDeviceLocked(targetDevice);
  if (DeviceOf(top)->deleted) return nullptr;
  top->AttachedDevice = sourceDevice;
  DeviceOf(sourceDevice)->lower = top;
  sourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  sourceDevice->AlignmentRequirement = top->AlignmentRequirement;
  return top;
}

void IoDetachDevice(DEVICE_OBJECT* targetDevice) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  DEVICE_OBJECT* above = targetDevice->AttachedDevice;
  if (above == nullptr) return;
  DeviceOf(above)->lower = nullptr;
  targetDevice->AttachedDevice = nullptr;
}

DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* deviceObject) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  DEVICE_OBJECT* top = AttachedDeviceLocked(deviceObject);
  DeviceReferenceLocked(top);
  return top;
}

NTSTATUS IoRegisterShutdownNotification(DEVICE_OBJECT* deviceObject) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  DeviceOf(deviceObject)->shutdownNotification = true;
  return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(DEVICE_OBJECT* deviceObject) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  DeviceOf(deviceObject)->shutdownNotification = false;
}

CONFIGURATION_INFORMATION* IoGetConfigurationInformation() { return &g_configuration; }
