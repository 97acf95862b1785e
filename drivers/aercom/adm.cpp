// The administrative device \AerComControl (\\.\Aercomadm): add and remove requests with the
// 36-byte record, pended and carried out in order by the administrative worker thread, and the
// slot table that makes a remove and an open of the same port exclusive.
#include <cstdio>

#include "drivers/aercom/aercom.h"

namespace {

// Takes add and remove requests on the control device, checks their control code and 36-byte
// length, queues them on Requests under RequestLock and counts each with one release of the
// Pending semaphore. AdmCtrl takes them off one at a time, turns the record into a PortRecord and
// creates or deletes the port. The slot table under SlotLock keeps removal and port opens apart: a
// remove sets SLOT_DELETING only while SLOT_OPEN is clear, and an open sets SLOT_OPEN only while
// neither mark is set. AdmDevCanOpen and AdmDevMarkClose use g_Aercom.Adm, which only
// AdmControlInit sets, and AdmControlStop stops the worker before deleting the device.
constexpr char kControlName[] = "\\AerComControl";
constexpr char kControlLink[] = "\\DosDevices\\Aercomadm";

// No request here returns data, so Information is always zero.
void Complete(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Tells the event log why a request was refused: "Tavo Delvan (<port>) (<reason>) ???.".
void LogRefused(const char* port, const char* reason) {
  LibErrorLog(g_Aercom.Control, AERCOM_MSG_DIAGNOSTIC, port, reason);
}

// The lock is dropped before AdmAddOneDevice because that call takes SlotLock itself to mark the
// slot, and a spin lock cannot be taken twice.
NTSTATUS AdmAdd(AdmExtension* adm, const PortRecord* record) {
  ULONG slot = AdmSlotOf(record->Config.ComNo);
  KIRQL irql;
  KeAcquireSpinLock(&adm->SlotLock, &irql);
  bool taken = adm->Slots[slot].Flags != 0;
  KeReleaseSpinLock(&adm->SlotLock, irql);
  if (taken) {
    char portName[16];
    std::snprintf(portName, sizeof portName, "COM%u", record->Config.ComNo);
    LibErrorLog(g_Aercom.Control, AERCOM_MSG_REDEFINED, portName, nullptr);
    return STATUS_INVALID_PARAMETER;
  }
  // Only this thread fills a free slot, so it is still free.
  return AdmAddOneDevice(record);
}

// AdmDevCanDelete and the removal.
NTSTATUS AdmRemove(AdmExtension* adm, const PortRecord* record) {
  char portName[16];
  std::snprintf(portName, sizeof portName, "COM%u", record->Config.ComNo);
  ULONG slot = AdmSlotOf(record->Config.ComNo);
  KIRQL irql;
  KeAcquireSpinLock(&adm->SlotLock, &irql);
  ULONG flags = adm->Slots[slot].Flags;
  DEVICE_OBJECT* device = adm->Slots[slot].Device;
  // Flags of SLOT_IN_USE|SLOT_OPEN (0x11) are refused with the open reason, and flags 0 with the
  // missing-port reason.
  bool removable = (flags & SLOT_IN_USE) && !(flags & (SLOT_OPEN | SLOT_DELETING));
  if (removable) adm->Slots[slot].Flags |= SLOT_DELETING;
  KeReleaseSpinLock(&adm->SlotLock, irql);
  if (!removable) {
    LogRefused(portName, (flags & SLOT_IN_USE) ? "remove refused: the port is open" : "remove refused: no such port");
    return STATUS_INVALID_PARAMETER;
  }
  LibErrorLog(g_Aercom.Control, AERCOM_MSG_REMOVED, portName, nullptr);
  // The device is deleted outside the lock because stopping its threads waits. Meanwhile
  // SLOT_DELETING makes AdmDevCanOpen refuse opens.
  ConfigCloseDevice(device);
  KeAcquireSpinLock(&adm->SlotLock, &irql);
  // Clearing both flags and the device frees the slot for a later add of the same COM number.
  adm->Slots[slot] = AdmSlot{};
  KeReleaseSpinLock(&adm->SlotLock, irql);
  return STATUS_SUCCESS;
}

NTSTATUS AdmCarryOut(AdmExtension* adm, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  AercomAdminRecord input = AercomDecodeAdminRecord(static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer));
  PortRecord record{};
  PortConfig* c = &record.Config;
  c->IPAddress = input.address;
  c->DataPort = input.dataPort;
  c->CmdPort = input.cmdPort;
  // An input of 0 becomes 256, which AdmSlotOf puts in slot 0. Its names then end in 256.
  c->ComNo = input.comNo == 0 ? AERCOM_MAX_COMNO : input.comNo;
  c->TransmissionMode = input.transmissionMode;
  c->Fifo = input.fifo;
  c->FastFlush = input.fastFlush;
  c->NetTimeOut = input.netTimeOut;
  c->SessionRecovery = input.sessionRecovery;
  c->ReturnError = input.returnError;
  if (c->ComNo > AERCOM_MAX_COMNO || !ConfigBuildNames(&record)) {
    char number[16];
    std::snprintf(number, sizeof number, "COM%u", input.comNo);
    LogRefused(number, "no such COM number");
    return STATUS_INVALID_PARAMETER;
  }
  // Any other code is a remove, because AdmDeviceControl only queues these two codes.
  if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_AERCOM_ADD_PORT) return AdmAdd(adm, &record);
  return AdmRemove(adm, &record);
}

void AdmCtrl(void* context) {
  auto* adm = static_cast<AdmExtension*>(context);
  // Carries out the pended add and remove requests one after another, in arrival order.
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  for (;;) {
    // Each queued IRP added one count. AdmControlStop adds one more so that the wait ends.
    KeWaitForSingleObject(&adm->Pending, Executive, KernelMode, FALSE, nullptr);
    KIRQL irql;
    KeAcquireSpinLock(&adm->RequestLock, &irql);
    IRP* irp = nullptr;
    // The list can be empty when the wake came from AdmControlStop's extra count.
    if (!IsListEmpty(&adm->Requests))
      irp = CONTAINING_RECORD(RemoveHeadList(&adm->Requests), IRP, Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&adm->RequestLock, irql);
    if (irp != nullptr) {
      // Requests still queued when the driver unloads are refused, not carried out.
      bool ending = __atomic_load_n(&adm->Terminate, __ATOMIC_SEQ_CST) != 0;
      Complete(irp, ending ? STATUS_CANCELLED : AdmCarryOut(adm, irp));
      continue;
    }
    // Terminate is only checked here once the queue is empty, so every IRP queued before the stop
    // still gets completed.
    if (__atomic_load_n(&adm->Terminate, __ATOMIC_SEQ_CST)) return;
  }
}

NTSTATUS AdmDeviceControl(AdmExtension* adm, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  if (code != IOCTL_AERCOM_ADD_PORT && code != IOCTL_AERCOM_REMOVE_PORT) {
    Complete(irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  // Any length other than 36, longer or shorter, gets STATUS_BUFFER_TOO_SMALL.
  if (stack->Parameters.DeviceIoControl.InputBufferLength != AERCOM_ADMIN_RECORD_SIZE) {
    LogRefused("Aercomadm", "request record is not 36 bytes");
    Complete(irp, STATUS_BUFFER_TOO_SMALL);
    return STATUS_BUFFER_TOO_SMALL;
  }
  // The IRP is marked pending before the worker can reach it, because the worker may complete it
  // as soon as it is queued.
  IoMarkIrpPending(irp);
  KIRQL irql;
  KeAcquireSpinLock(&adm->RequestLock, &irql);
  InsertTailList(&adm->Requests, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&adm->RequestLock, irql);
  // This is one count per queued IRP, matching the one IRP the worker takes per wake.
  KeReleaseSemaphore(&adm->Pending, 0, 1, FALSE);
  return STATUS_PENDING;
}

}  // namespace

// COM1 to COM255 map to slots 1 to 255, and COM256 maps to slot 0. That fills the 257 entries of
// Slots.
ULONG AdmSlotOf(ULONG comNo) { return comNo == AERCOM_MAX_COMNO ? 0 : comNo; }

NTSTATUS AdmControlInit(DRIVER_OBJECT* driver) {
  DEVICE_OBJECT* control;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(AdmExtension), kControlName, FILE_DEVICE_SERIAL_PORT, 0, TRUE, &control);
  if (!NT_SUCCESS(status)) {
    LibErrorLog(driver, AERCOM_MSG_NO_RESOURCES, nullptr, nullptr);
    return status;
  }
  auto* adm = static_cast<AdmExtension*>(control->DeviceExtension);
  KeInitializeSpinLock(&adm->SlotLock);
  KeInitializeSpinLock(&adm->RequestLock);
  InitializeListHead(&adm->Requests);
  KeInitializeSemaphore(&adm->Pending, 0, 0x7FFFFFFF);
  status = IoCreateSymbolicLink(kControlLink, kControlName);
  HANDLE handle = nullptr;
  // The worker gets the extension as its context. It runs until Terminate is set and the queue is
  // empty.
  if (NT_SUCCESS(status)) status = PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, AdmCtrl, adm);
  if (NT_SUCCESS(status)) {
    // The thread object reference lets AdmControlStop wait for the thread to exit.
    status = ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, reinterpret_cast<void**>(&adm->Worker), nullptr);
    ZwClose(handle);
  }
  if (!NT_SUCCESS(status)) {
    // A thread that started without its reference is not waited for: it ends with the process.
    IoDeleteSymbolicLink(kControlLink);
    IoDeleteDevice(control);
    LibErrorLog(driver, AERCOM_MSG_NO_RESOURCES, nullptr, nullptr);
    return status;
  }
  // Buffered I/O puts the 36-byte input into SystemBuffer, where AdmCarryOut decodes it. The
  // globals are set last.
  control->Flags |= DO_BUFFERED_IO;
  g_Aercom.Control = control;
  g_Aercom.Adm = adm;
  return STATUS_SUCCESS;
}

void AdmControlStop() {
  AdmExtension* adm = g_Aercom.Adm;
  if (adm == nullptr) return;
  // Terminate is stored before the semaphore is released, so the woken worker sees it.
  __atomic_store_n(&adm->Terminate, 1, __ATOMIC_SEQ_CST);
  KeReleaseSemaphore(&adm->Pending, 0, 1, FALSE);
  // The worker must have exited before its extension goes away with the device below.
  KeWaitForSingleObject(adm->Worker, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(adm->Worker);
  IoDeleteSymbolicLink(kControlLink);
  IoDeleteDevice(g_Aercom.Control);
  g_Aercom.Control = nullptr;
  g_Aercom.Adm = nullptr;
}

bool AdmDevCanOpen(AercomDevice* dev, NTSTATUS* status) {
  AdmExtension* adm = g_Aercom.Adm;
  KIRQL irql;
  KeAcquireSpinLock(&adm->SlotLock, &irql);
  ULONG flags = adm->Slots[dev->Slot].Flags;
  // A port already marked open gives false with STATUS_SUCCESS. Only a deleting slot sets
  // STATUS_INSUFFICIENT_RESOURCES.
  bool marked = !(flags & (SLOT_DELETING | SLOT_OPEN));
  if (marked) adm->Slots[dev->Slot].Flags |= SLOT_OPEN;
  KeReleaseSpinLock(&adm->SlotLock, irql);
  *status = (flags & SLOT_DELETING) ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
  return marked;
}

void AdmDevMarkClose(AercomDevice* dev) {
  AdmExtension* adm = g_Aercom.Adm;
  KIRQL irql;
  KeAcquireSpinLock(&adm->SlotLock, &irql);
  // Only the open mark is cleared. SLOT_IN_USE and any SLOT_DELETING stay.
  adm->Slots[dev->Slot].Flags &= ~SLOT_OPEN;
  KeReleaseSpinLock(&adm->SlotLock, irql);
}

NTSTATUS AdmDispatch(DEVICE_OBJECT* device, IRP* irp) {
  auto* adm = static_cast<AdmExtension*>(device->DeviceExtension);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
      return AdmDeviceControl(adm, irp);
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION:
      Complete(irp, STATUS_INVALID_PARAMETER);
      return STATUS_INVALID_PARAMETER;
    // Every other major function completes successfully without doing anything.
    default:  // open, close, cleanup, read, write, flush, shutdown
      Complete(irp, STATUS_SUCCESS);
      return STATUS_SUCCESS;
  }
}
