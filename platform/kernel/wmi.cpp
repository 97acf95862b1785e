// The WMI library calls of drivers, and the host's query of one data block of a device.
//
// A WMI request is an IRP_MJ_SYSTEM_CONTROL sent to the top of a device's stack; ProviderId names
// the device that registered, DataPath the block's GUID. Blocks travel as their plain data, of one
// instance each: the WNODE headers of Windows have no reader here.
#include "platform/kernel/internal.h"

namespace aer::kernel {
namespace {

// Carries KernelWmiQuery's arguments to SetWmiParameters through the void* context of
// SendSynchronousIrp. It lives on the caller's stack, which is enough because the send is
// synchronous.
struct WmiQuery {
  DEVICE_OBJECT* provider;
  const GUID* guid;
  void* buffer;
  ULONG size;
};

// ProviderId carries the provider's address as an integer. WmiSystemControl compares it with its
// own device object to decide whether to handle the IRP or forward it.
void SetWmiParameters(IO_STACK_LOCATION* stack, void* context) {
  auto* query = static_cast<WmiQuery*>(context);
  stack->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(query->provider);
  stack->Parameters.WMI.DataPath = const_cast<GUID*>(query->guid);
  stack->Parameters.WMI.BufferSize = query->size;
  stack->Parameters.WMI.Buffer = query->buffer;
}

// Completes with zero Information. It serves the results that return no data: a missing GUID, a
// missing callback, registration info, and the requests that have nothing to collect.
NTSTATUS Complete(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

NTSTATUS KernelWmiQuery(const char* instanceId, const GUID& guid, void* buffer, ULONG bufferSize,
                        ULONG* bytesReturned) {
  *bytesReturned = 0;
  // g_pnpLock stays held for the whole query, including the synchronous IRP send below.
  std::lock_guard<std::mutex> lock(g_pnpLock);
  DEVICE_OBJECT* pdo = PnpFindPdoLocked(instanceId);
  if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
  DEVICE_OBJECT* provider = nullptr;
  {
    std::lock_guard<std::mutex> ioLock(g_ioLock);
    // Walks up the stack from the PDO, and the lowest device that registered becomes the provider.
    // g_ioLock guards wmiRegistered, which IoWMIRegistrationControl writes under the same lock.
    for (DEVICE_OBJECT* d = pdo; d != nullptr && provider == nullptr; d = d->AttachedDevice)
      if (DeviceOf(d)->wmiRegistered) provider = d;
  }
  if (provider == nullptr) return STATUS_WMI_GUID_NOT_FOUND;
  WmiQuery query{provider, &guid, buffer, bufferSize};
  ULONG_PTR information = 0;
  // Information becomes *bytesReturned. After WmiCompleteRequest with STATUS_BUFFER_TOO_SMALL, it
  // is the size the caller needs.
  NTSTATUS status = SendSynchronousIrp(pdo, IRP_MJ_SYSTEM_CONTROL, IRP_MN_QUERY_SINGLE_INSTANCE,
                                       SetWmiParameters, &query, &information);
  *bytesReturned = static_cast<ULONG>(information);
  return status;
}

}  // namespace aer::kernel

using namespace aer::kernel;

NTSTATUS IoWMIRegistrationControl(DEVICE_OBJECT* deviceObject, ULONG action) {
  // Register sets the flag and deregister clears it. Repeating either one leaves the flag as it
  // is.
  if (action != WMIREG_ACTION_REGISTER && action != WMIREG_ACTION_DEREGISTER) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_ioLock);
  DeviceOf(deviceObject)->wmiRegistered = action == WMIREG_ACTION_REGISTER;
  return STATUS_SUCCESS;
}

NTSTATUS WmiSystemControl(WMILIB_CONTEXT* wmiLibInfo, DEVICE_OBJECT* deviceObject, IRP* irp,
                          SYSCTL_IRP_DISPOSITION* irpDisposition) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  // The IRP is addressed to another device, so it is left uncompleted with its status unchanged,
  // for the caller to pass down.
  if (stack->Parameters.WMI.ProviderId != reinterpret_cast<ULONG_PTR>(deviceObject)) {
    *irpDisposition = IrpForward;
    return irp->IoStatus.Status;
  }
  const UCHAR minor = stack->MinorFunction;
  // Codes above IRP_MN_REGINFO_EX, and the single code just below it, are reported as not WMI.
  if (minor > IRP_MN_REGINFO_EX || minor == IRP_MN_REGINFO_EX - 1) {
    *irpDisposition = IrpNotWmi;
    return irp->IoStatus.Status;
  }
  *irpDisposition = IrpProcessed;
  // QueryWmiRegInfo is called only for its status. The flags, name, paths and PDO it returns are
  // discarded, and a missing callback counts as success.
  if (minor == IRP_MN_REGINFO || minor == IRP_MN_REGINFO_EX) {
    ULONG flags = 0;
    UNICODE_STRING instanceName{};
    const char* registryPath = nullptr;
    const char* mofResource = nullptr;
    DEVICE_OBJECT* pdo = nullptr;
    NTSTATUS status = wmiLibInfo->QueryWmiRegInfo != nullptr
                          ? wmiLibInfo->QueryWmiRegInfo(deviceObject, &flags, &instanceName, &registryPath,
                                                        &mofResource, &pdo)
                          : STATUS_SUCCESS;
    return Complete(irp, status);
  }
  // Linear search of GuidList for DataPath's GUID. A null DataPath matches nothing, so index
  // reaches GuidCount and the request fails. The index found is the GuidIndex passed to the
  // callbacks.
  ULONG index = 0;
  const auto* guid = static_cast<const GUID*>(stack->Parameters.WMI.DataPath);
  while (index < wmiLibInfo->GuidCount && !(guid != nullptr && *wmiLibInfo->GuidList[index].Guid == *guid)) index++;
  if (index == wmiLibInfo->GuidCount) return Complete(irp, STATUS_WMI_GUID_NOT_FOUND);
  const ULONG size = stack->Parameters.WMI.BufferSize;
  auto* buffer = static_cast<UCHAR*>(stack->Parameters.WMI.Buffer);
  // Every block has exactly one instance: instance index 0, and a query of all data asks for 1
  // instance like a single query. The callbacks complete the IRP themselves, so their status is
  // returned as is.
  switch (minor) {
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
      if (wmiLibInfo->QueryWmiDataBlock == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      ULONG instanceLength = 0;
      return wmiLibInfo->QueryWmiDataBlock(deviceObject, irp, index, 0, 1, &instanceLength, size, buffer);
    }
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
      if (wmiLibInfo->SetWmiDataBlock == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      return wmiLibInfo->SetWmiDataBlock(deviceObject, irp, index, 0, size, buffer);
    case IRP_MN_CHANGE_SINGLE_ITEM:
      if (wmiLibInfo->SetWmiDataItem == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      return wmiLibInfo->SetWmiDataItem(deviceObject, irp, index, 0, 0, size, buffer);
    case IRP_MN_EXECUTE_METHOD:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    default:  // enabling and disabling events and collection: nothing to collect
      return Complete(irp, STATUS_SUCCESS);
  }
}

// bufferUsed becomes Information, which KernelWmiQuery reports as bytesReturned.
NTSTATUS WmiCompleteRequest(DEVICE_OBJECT*, IRP* irp, NTSTATUS status, ULONG bufferUsed, CCHAR priorityBoost) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = bufferUsed;  // for STATUS_BUFFER_TOO_SMALL: the size needed
  IoCompleteRequest(irp, priorityBoost);
  return status;
}
