// The Plug and Play manager and the root bus driver.
//
// The device tree is flat: every root-enumerated device instance (a key
// HKLM\System\CurrentControlSet\Enum\Root\<class>\<NNNN>) with a `Service` value is one node; its
// stack is a physical device object made by the root bus driver below the function device that
// the service's driver adds. All Plug and Play work (start, rescan, stop and restart, removal,
// surprise removal, power transitions, WMI queries) runs in the calling host thread under
// g_pnpLock, one operation at a time, with requests sent and waited for at PASSIVE_LEVEL.
//
// Node states and their transitions:
//   NotStarted -> Started (start) | Failed (AddDevice or start failed; retried by a rescan)
//   Started -> Stopped (query stop, stop) -> Started (start) | Failed (start failed; the stack is
//   removed)
//   Started -> Removed (query remove, remove; the node goes away)
//   Started|Stopped -> SurpriseRemoved (surprise removal) -> Removed (when the last file closes)
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/kernel/internal.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"

namespace aer::kernel {

// There is no Removed value. A removed node is taken out of g_nodes and deleted, so no pointer to
// it may be used after EraseNodeLocked.
enum class PnpState { NotStarted, Started, Stopped, SurpriseRemoved, Failed };

// Each node stands for one root-enumerated instance that names a service. KernelPnpRescan
// allocates it and g_nodes owns it. pdo is non-null only while a stack exists: a NotStarted or
// Failed node has none, while a SurpriseRemoved node keeps its stack until its last file closes.
struct PnpNode {
  std::string instance;    // "ROOT\PORTS\0000"
  std::string hardwareId;  // the first hardware id
  std::string service;
  DEVICE_OBJECT* pdo = nullptr;
  PnpState state = PnpState::NotStarted;
  DEVICE_CAPABILITIES capabilities{};
};

// This lock has external linkage so that callers of PnpForEachStarted can hold it. Where both
// locks are held, g_pnpLock is taken first and g_ioLock inside it, as in PnpFileClosed and
// KernelPnpDevices.
std::mutex g_pnpLock;

namespace {

constexpr char kEnumRoot[] = "System\\CurrentControlSet\\Enum\\Root";
// An instance path such as "ROOT\PORTS\0000" is appended to this to reach the instance key.
constexpr char kEnumKey[] = "System\\CurrentControlSet\\Enum";

std::vector<PnpNode*> g_nodes;  // g_pnpLock
KDriver* g_rootDriver = nullptr;  // g_pnpLock
// The counter only grows until PnpReset, so PDO names stay unique. After a reset the first PDO is
// "\Device\00000001".
ULONG g_pdoNumber = 0;            // g_pnpLock

// A snapshot of one instance key, taken in a single EnumerateRoot pass.
struct RegistryDevice {
  std::string instance;
  std::string hardwareId;
  std::string service;  // "" when no driver is bound
};

// The first call only sizes the value. The buffer gets one extra byte, which is set to zero, so a
// string stored without a terminator still ends. Reading up to the first zero yields the first
// string of a multi-string. A missing value, a failing read or any other type gives "".
std::string QueryText(HKEY key, const char* name) {
  DWORD size = 0, type = REG_NONE;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "";
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return "";
  std::vector<BYTE> data(size + 1);
  if (RegQueryValueExA(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return "";
  data[size] = 0;
  return reinterpret_cast<const char*>(data.data());  // the first string of a multi-string
}

// Returns `missing` unless the value is a REG_DWORD of exactly four bytes.
DWORD QueryDword(HKEY key, const char* name, DWORD missing) {
  DWORD value = 0, size = sizeof value, type = REG_NONE;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return missing;
  return value;
}

std::vector<std::string> Subkeys(HKEY key) {
  std::vector<std::string> names;
  char name[AER_MAX_KEY_NAME + 1];
  for (DWORD index = 0;; ++index) {
    // chars is in and out, so it is reset to the buffer size before each call. The loop ends at
    // the first error, which includes running out of subkeys.
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  return names;
}

// Walks two levels, Root\<class>\<number>. A missing Root key gives an empty list, and a class or
// instance key that cannot be opened is skipped. Class PORTS with number 0000 becomes
// "ROOT\PORTS\0000", spelled as the registry stores it, so later comparisons ignore case.
std::vector<RegistryDevice> EnumerateRoot() {
  std::vector<RegistryDevice> devices;
  HKEY root;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEnumRoot, 0, KEY_READ, &root) != ERROR_SUCCESS) return devices;
  for (const std::string& deviceClass : Subkeys(root)) {
    HKEY classKey;
    if (RegOpenKeyExA(root, deviceClass.c_str(), 0, KEY_READ, &classKey) != ERROR_SUCCESS) continue;
    for (const std::string& number : Subkeys(classKey)) {
      HKEY instanceKey;
      if (RegOpenKeyExA(classKey, number.c_str(), 0, KEY_READ, &instanceKey) != ERROR_SUCCESS) continue;
      // A phantom is a device the installer made and has not registered yet: known, not present.
      if (QueryDword(instanceKey, "Phantom", 0) != 0) {
        RegCloseKey(instanceKey);
        continue;
      }
      // HardwareID is usually a multi-string, so only its first id is kept. An instance without a
      // Service value is still listed, with service "".
      devices.push_back(RegistryDevice{"ROOT\\" + deviceClass + "\\" + number,
                                       QueryText(instanceKey, "HardwareID"),
                                       QueryText(instanceKey, "Service")});
      RegCloseKey(instanceKey);
    }
    RegCloseKey(classKey);
  }
  RegCloseKey(root);
  return devices;
}

// Matches ignoring case and returns the first match, or nullptr.
PnpNode* FindNodeLocked(const char* instance) {
  for (PnpNode* node : g_nodes)
    if (strcasecmp(node->instance.c_str(), instance) == 0) return node;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Root bus driver: completes what reaches the bottom of a stack.

void FillCapabilities(DEVICE_CAPABILITIES* capabilities, PnpNode* node) {
  // The trailing instance number becomes the address: "ROOT\PORTS\0003" gives 3. A tail with no
  // leading digits gives 0.
  ULONG number = static_cast<ULONG>(std::strtoul(node->instance.substr(node->instance.rfind('\\') + 1).c_str(), nullptr, 10));
  capabilities->Address = number;
  capabilities->UINumber = number;
  capabilities->SilentInstall = TRUE;
  capabilities->UniqueID = FALSE;
  capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  // The device is D0 only in the working state and D3 in every sleeping state and beyond.
  for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) capabilities->DeviceState[s] = PowerDeviceD3;
  capabilities->SystemWake = PowerSystemUnspecified;
  capabilities->DeviceWake = PowerDeviceUnspecified;
}

// The PDO is the bottom of every stack, so each request is completed here. The listed minor
// functions succeed. Any other minor function completes with the status already in the IRP, so
// what upper drivers set is kept.
NTSTATUS RootDispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_CAPABILITIES:
      FillCapabilities(stack->Parameters.DeviceCapabilities.Capabilities, DeviceOf(device)->node);
      status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS RootDispatchPower(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  // This is called before completing, so the next power request for the device is not held up.
  PoStartNextPowerIrp(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      // Records the new system or device state for the PDO.
      PoSetPowerState(device, stack->Parameters.Power.Type, stack->Parameters.Power.State);
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_POWER:
      status = STATUS_SUCCESS;
      break;
    default:  // root devices cannot wake the system
      status = STATUS_NOT_SUPPORTED;
      break;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Requests such as WMI that no upper driver handled end here with their status unchanged.
NTSTATUS RootDispatchOther(DEVICE_OBJECT*, IRP* irp) {
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Requests to a stack

NTSTATUS SendPnp(PnpNode* node, UCHAR minor) {
  // Callers send requests only while node->pdo is non-null. That holds for Started, Stopped and
  // SurpriseRemoved nodes.
  return SendSynchronousIrp(node->pdo, IRP_MJ_PNP, minor, nullptr, nullptr, nullptr);
}

void SetCapabilitiesParameter(IO_STACK_LOCATION* stack, void* capabilities) {
  // SendSynchronousIrp calls this to put the caller's capabilities buffer, passed as its context,
  // into the request.
  stack->Parameters.DeviceCapabilities.Capabilities = static_cast<DEVICE_CAPABILITIES*>(capabilities);
}

// Safe to repeat. Device interfaces registered on the PDO are dropped before the PDO is deleted,
// and the cleared pointer marks the node as having no stack.
void DeletePdoLocked(PnpNode* node) {
  if (node->pdo == nullptr) return;
  InterfacesRemoveFor(node->pdo);
  IoDeleteDevice(node->pdo);
  node->pdo = nullptr;
}

// A Plug and Play driver goes when its last device has gone.
void UnloadIfUnused(const std::string& service) {
  KDriver* driver = DriverFind(service.c_str());
  // Only drivers that StartNodeLocked loaded are unloaded. A driver loaded as a legacy driver or
  // in process stays. A driver serving several nodes stays until its last device is deleted.
  if (driver == nullptr || !driver->loadedByPnp || driver->object.DeviceObject != nullptr) return;
  KernelUnloadDriver(&driver->object);
}

// The order matters. The remove request lets the function driver detach and delete its device
// first. Then the PDO goes, and the driver can unload only once no device of its own remains.
// Status values are ignored, and the caller sets the node's state or erases it.
void RemoveStackLocked(PnpNode* node) {
  SendPnp(node, IRP_MN_REMOVE_DEVICE);
  DeletePdoLocked(node);
  UnloadIfUnused(node->service);
}

void EraseNodeLocked(PnpNode* node) {
  // Deletes the node too, so callers that loop over g_nodes must stop after this.
  g_nodes.erase(std::remove(g_nodes.begin(), g_nodes.end(), node), g_nodes.end());
  delete node;
}

// Loads the service's image if needed, creates a PDO, lets the driver's AddDevice build the stack
// on it, queries capabilities, then starts. Every failure leaves the node Failed. Failures after
// the PDO exists also tear it down and may unload the driver, so a later rescan starts from
// scratch.
NTSTATUS StartNodeLocked(PnpNode* node) {
  KDriver* driver = DriverFind(node->service.c_str());
  if (driver == nullptr) {
    DRIVER_OBJECT* loaded = nullptr;
    NTSTATUS status = KernelLoadDriverImage(node->service.c_str(), &loaded);
    if (!NT_SUCCESS(status)) {
      node->state = PnpState::Failed;
      return status;
    }
    driver = DriverOf(loaded);
    driver->loadedByPnp = true;
  }
  if (driver->object.AddDevice == nullptr) {
    KernelEventLog(kMsgDeviceNotStarted, node->instance.c_str(), "its driver is not a Plug and Play driver");
    node->state = PnpState::Failed;
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  char name[32];
  // The buffer holds "\Device\" plus eight hex digits plus a terminator, so the first PDO becomes
  // "\Device\00000001".
  std::snprintf(name, sizeof name, "\\Device\\%08X", static_cast<unsigned>(++g_pdoNumber));
  DEVICE_OBJECT* pdo;
  NTSTATUS status = IoCreateDevice(&g_rootDriver->object, 0, name, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo);
  if (!NT_SUCCESS(status)) {
    node->state = PnpState::Failed;
    return status;
  }
  // The back pointer must be set before any request is sent, because the root dispatch routines
  // read it, for instance in FillCapabilities.
  DeviceOf(pdo)->node = node;
  // Cleared before AddDevice, so the PDO is ready when a function device attaches above it.
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  node->pdo = pdo;
  status = driver->object.AddDevice(&driver->object, pdo);
  if (NT_SUCCESS(status)) {
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof capabilities;
    capabilities.Version = 1;
    // Address and UINumber start out as MAXULONG, meaning unknown, until the root bus fills them.
    capabilities.Address = capabilities.UINumber = MAXULONG;
    status = SendSynchronousIrp(pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, SetCapabilitiesParameter,
                                &capabilities, nullptr);
    // If the query fails, the capabilities stored earlier are kept. For a new node these are all
    // zero.
    if (NT_SUCCESS(status)) node->capabilities = capabilities;
    status = SendPnp(node, IRP_MN_START_DEVICE);
    if (NT_SUCCESS(status)) {
      node->state = PnpState::Started;
      return STATUS_SUCCESS;
    }
    // A stack whose start failed is torn down as on Windows: with a remove request.
    KernelEventLog(kMsgDeviceNotStarted, node->instance.c_str(), NtStatusName(status));
    SendPnp(node, IRP_MN_REMOVE_DEVICE);
  } else {
    KernelEventLog(kMsgDeviceNotStarted, node->instance.c_str(), NtStatusName(status));
  }
  DeletePdoLocked(node);
  UnloadIfUnused(node->service);
  node->state = PnpState::Failed;
  return status;
}

// Query remove, then remove; a refusal leaves the device as it was.
NTSTATUS QueryRemoveLocked(PnpNode* node) {
  if (node->state == PnpState::Started || node->state == PnpState::Stopped) {
    NTSTATUS status = SendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(status)) {
      SendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE);
      return status;
    }
    RemoveStackLocked(node);
  } else if (node->state == PnpState::SurpriseRemoved) {
    return STATUS_DELETE_PENDING;  // goes when its last file closes
  }
  EraseNodeLocked(node);
  return STATUS_SUCCESS;
}

void LoadLegacyDrivers() {
  HKEY services;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS) return;
  for (const std::string& name : Subkeys(services)) {
    HKEY key;
    if (RegOpenKeyExA(services, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    // A missing Type reads as 0 and a missing Start as 4. Neither passes the test below, so such
    // services are not loaded.
    const DWORD type = QueryDword(key, "Type", 0);
    const DWORD start = QueryDword(key, "Start", 4);
    RegCloseKey(key);
    // Kernel drivers that start with the system (boot, system, automatic).
    if (type == 1 && start <= 2 && DriverFind(name.c_str()) == nullptr)
      KernelLoadDriverImage(name.c_str(), nullptr);
  }
  RegCloseKey(services);
}

const char* StateName(PnpState state) {
  switch (state) {
    case PnpState::NotStarted: return "not started";
    case PnpState::Started: return "started";
    case PnpState::Stopped: return "stopped";
    case PnpState::SurpriseRemoved: return "surprise removed";
    case PnpState::Failed: return "failed";
  }
  return "";
}

}  // namespace

void PnpReset() {
  std::lock_guard<std::mutex> lock(g_pnpLock);
  g_nodes.clear();
  g_pdoNumber = 0;
  // The root bus driver owns every PDO. It handles only Plug and Play, power and system control
  // requests.
  g_rootDriver = CreateDriverObject("PnpManager");
  g_rootDriver->object.MajorFunction[IRP_MJ_PNP] = RootDispatchPnp;
  g_rootDriver->object.MajorFunction[IRP_MJ_POWER] = RootDispatchPower;
  g_rootDriver->object.MajorFunction[IRP_MJ_SYSTEM_CONTROL] = RootDispatchOther;
}

void PnpStopAll() {
  std::lock_guard<std::mutex> lock(g_pnpLock);
  // Works back to front, the reverse of creation order. No query is sent, so no driver can refuse,
  // and nodes with open files are removed as well.
  while (!g_nodes.empty()) {
    PnpNode* node = g_nodes.back();
    if (node->pdo != nullptr) RemoveStackLocked(node);
    EraseNodeLocked(node);
  }
}

void PnpFileClosed(DEVICE_OBJECT* named) {
  std::lock_guard<std::mutex> lock(g_pnpLock);
  DEVICE_OBJECT* pdo;
  {
    std::lock_guard<std::mutex> ioLock(g_ioLock);
    // named may be any device of a stack. The bottom device, the PDO, is what identifies the node.
    pdo = BottomDeviceLocked(named);
  }
  for (PnpNode* node : g_nodes)
    if (node->pdo == pdo && node->state == PnpState::SurpriseRemoved && FilesOpenOnStack(pdo) == 0) {
      RemoveStackLocked(node);
      EraseNodeLocked(node);
      // Returning right away is required, because erasing invalidates the loop over g_nodes.
      return;
    }
}

std::string PnpInstancePath(DEVICE_OBJECT* pdo) {
  PnpNode* node = DeviceOf(pdo)->node;
  // Gives "" for any device without a node, such as a function device or a device outside Plug and
  // Play.
  return node != nullptr ? node->instance : "";
}

// Runs `action` on every started node (power transitions), under g_pnpLock.
void PnpForEachStarted(void (*action)(DEVICE_OBJECT* pdo, void* context), void* context) {
  // No lock is taken here, and the loop runs over g_nodes directly, so `action` must not add or
  // remove nodes.
  for (PnpNode* node : g_nodes)
    if (node->state == PnpState::Started && node->pdo != nullptr) action(node->pdo, context);
}

DEVICE_OBJECT* PnpFindPdoLocked(const char* instance) {
  PnpNode* node = FindNodeLocked(instance);
  // Gives nullptr both for an unknown instance and for a node that has no stack.
  return node != nullptr ? node->pdo : nullptr;
}

NTSTATUS KernelPnpStart() {
  // Plug and Play devices come first, so drivers they load are skipped by the legacy pass. Only
  // the rescan's status is returned.
  NTSTATUS status = KernelPnpRescan();
  LoadLegacyDrivers();
  return status;
}

// Runs in two phases. Nodes whose key is gone, or whose Service value changed, are query-removed,
// and a refusal keeps them. Then every listed instance with a service is started when it is new,
// or retried when it is NotStarted or Failed. Started, Stopped and SurpriseRemoved nodes are left
// alone.
NTSTATUS KernelPnpRescan() {
  std::lock_guard<std::mutex> lock(g_pnpLock);
  std::vector<RegistryDevice> present = EnumerateRoot();
  // True only when the instance is still listed with the same service, ignoring case. A node whose
  // Service was deleted reads as "" and so counts as unbound.
  auto bound = [&present](const PnpNode* node) {
    for (const RegistryDevice& d : present)
      if (strcasecmp(d.instance.c_str(), node->instance.c_str()) == 0)
        return strcasecmp(d.service.c_str(), node->service.c_str()) == 0;
    return false;
  };
  std::vector<PnpNode*> vanished;
  for (PnpNode* node : g_nodes)
    if (!bound(node)) vanished.push_back(node);
  for (PnpNode* node : vanished) QueryRemoveLocked(node);
  NTSTATUS result = STATUS_SUCCESS;
  for (const RegistryDevice& d : present) {
    if (d.service.empty()) continue;
    PnpNode* node = FindNodeLocked(d.instance.c_str());
    // A node whose service changed and whose removal succeeded is no longer found here. It is
    // recreated with the new service, so rebinding happens in one rescan.
    if (node == nullptr) {
      node = new PnpNode;
      node->instance = d.instance;
      node->hardwareId = d.hardwareId;
      node->service = d.service;
      g_nodes.push_back(node);
    } else if (node->state != PnpState::Failed && node->state != PnpState::NotStarted) {
      continue;
    }
    NTSTATUS status = StartNodeLocked(node);
    // Only the last failure is reported, so earlier ones are overwritten.
    if (!NT_SUCCESS(status)) result = status;
  }
  return result;
}

// Reports every instance in the registry. One with no node shows "no driver" when no service is
// named, otherwise "not started". A node with a stack adds its DOS name and the power state of the
// top device.
std::vector<KernelPnpDevice> KernelPnpDevices() {
  std::vector<KernelPnpDevice> devices;
  std::lock_guard<std::mutex> lock(g_pnpLock);
  for (const RegistryDevice& d : EnumerateRoot()) {
    KernelPnpDevice device{d.instance, d.hardwareId, d.service, "no driver", "", ""};
    if (PnpNode* node = FindNodeLocked(d.instance.c_str())) {
      device.state = StateName(node->state);
      if (node->pdo != nullptr) {
        std::lock_guard<std::mutex> ioLock(g_ioLock);
        device.portName = NameLinkToLocked(node->pdo);
        DEVICE_POWER_STATE power = DeviceOf(AttachedDeviceLocked(node->pdo))->devicePower;
        // DEVICE_POWER_STATE counts D0 as 1, so subtracting one names the state: PowerDeviceD3,
        // which is 4, becomes "D3".
        device.power = "D" + std::to_string(static_cast<int>(power) - 1);
      }
    } else if (!d.service.empty()) {
      device.state = StateName(PnpState::NotStarted);
    }
    devices.push_back(device);
  }
  // Surprise-removed devices may have lost their key already.
  for (PnpNode* node : g_nodes)
    if (std::none_of(devices.begin(), devices.end(), [node](const KernelPnpDevice& d) {
          return strcasecmp(d.instanceId.c_str(), node->instance.c_str()) == 0;
        }))
      devices.push_back(KernelPnpDevice{node->instance, node->hardwareId, node->service, StateName(node->state), "", ""});
  return devices;
}

// Only a Started or Stopped node can be surprise-removed, and the request cannot be refused. With
// no file open the stack goes at once. Otherwise PnpFileClosed removes it at the last close.
// Either way the result is STATUS_SUCCESS.
NTSTATUS KernelPnpSurpriseRemove(const char* instanceId) {
  std::lock_guard<std::mutex> lock(g_pnpLock);
  PnpNode* node = FindNodeLocked(instanceId);
  if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
  if (node->state != PnpState::Started && node->state != PnpState::Stopped) return STATUS_INVALID_DEVICE_STATE;
  SendPnp(node, IRP_MN_SURPRISE_REMOVAL);
  node->state = PnpState::SurpriseRemoved;
  if (FilesOpenOnStack(node->pdo) == 0) {
    RemoveStackLocked(node);
    EraseNodeLocked(node);
  }
  return STATUS_SUCCESS;
}

// Only a Started node restarts. If it refuses the query stop, a cancel is sent, it stays Started,
// and the refusal status is returned.
NTSTATUS KernelPnpRestart(const char* instanceId) {
  std::lock_guard<std::mutex> lock(g_pnpLock);
  PnpNode* node = FindNodeLocked(instanceId);
  if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
  if (node->state != PnpState::Started) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = SendPnp(node, IRP_MN_QUERY_STOP_DEVICE);
  if (!NT_SUCCESS(status)) {
    SendPnp(node, IRP_MN_CANCEL_STOP_DEVICE);
    return status;
  }
  SendPnp(node, IRP_MN_STOP_DEVICE);
  node->state = PnpState::Stopped;
  status = SendPnp(node, IRP_MN_START_DEVICE);
  if (!NT_SUCCESS(status)) {
    // As after a failed first start: the stack is removed, and a rescan tries again.
    KernelEventLog(kMsgDeviceNotStarted, node->instance.c_str(), NtStatusName(status));
    RemoveStackLocked(node);
    node->state = PnpState::Failed;
    return status;
  }
  node->state = PnpState::Started;
  return STATUS_SUCCESS;
}

}  // namespace aer::kernel

using namespace aer::kernel;

NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* deviceObject, ULONG devInstKeyType, ULONG desiredAccess,
                                 HANDLE* devInstRegKey) {
  std::string instance = PnpInstancePath(deviceObject);
  // Only a PDO that has a node has an instance path.
  if (instance.empty()) return STATUS_INVALID_DEVICE_REQUEST;  // not a physical device object
  std::string instanceKey = std::string(kEnumKey) + "\\" + instance;
  if (devInstKeyType == PLUGPLAY_REGKEY_DEVICE)
    return RegistryOpenHandle(instanceKey + "\\Device Parameters", desiredAccess, true, devInstRegKey);
  if (devInstKeyType != PLUGPLAY_REGKEY_DRIVER) return STATUS_INVALID_PARAMETER;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, instanceKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  // The driver key is found through the instance's Driver value, which names a subkey of
  // Control\Class. An instance without that value fails with STATUS_OBJECT_NAME_NOT_FOUND.
  std::string driverKey = QueryText(key, "Driver");
  RegCloseKey(key);
  if (driverKey.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  return RegistryOpenHandle("System\\CurrentControlSet\\Control\\Class\\" + driverKey, desiredAccess, true,
                            devInstRegKey);
}
