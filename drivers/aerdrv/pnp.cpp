// Plug and Play requests of a port device and the dispatch gate the engine calls for every
// other request.
//
// Outstanding requests: the engine raises PendingIoCount for each request that enters the port
// and lowers it at completion; the count starts at 1 for the device itself. Stop and surprise
// removal drop that reference to wait for the count to reach zero and take it back; removal
// drops it for good.
#include "drivers/aerdrv/aerdrv.h"

namespace {

NTSTATUS Complete(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS SignalEvent(DEVICE_OBJECT*, IRP*, void* event) {
  KeSetEvent(static_cast<KEVENT*>(event), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void SetState(AerDevice* dev, AerPnpState state) { __atomic_store_n(&dev->PnpState, state, __ATOMIC_SEQ_CST); }
LONG State(AerDevice* dev) { return __atomic_load_n(&dev->PnpState, __ATOMIC_SEQ_CST); }

// Gate flags change under the cancel lock, so that the gate's stall test and the start's
// re-dispatch see one order.
void SetGate(AerDevice* dev, LONG set, LONG clear) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  dev->GateFlags = (dev->GateFlags | set) & ~clear;
  IoReleaseCancelSpinLock(irql);
}

void CancelStalled(DEVICE_OBJECT*, IRP* irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED);
}

// Takes the stalled requests out of the queue (cancelled ones are left to their cancel routine).
void TakeStalled(AerDevice* dev, LIST_ENTRY* taken) {
  InitializeListHead(taken);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  while (!IsListEmpty(&dev->StallQueue)) {
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(&dev->StallQueue), IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
      InitializeListHead(&irp->Tail.Overlay.ListEntry);  // its cancel routine unlinks this
      continue;
    }
    InsertTailList(taken, &irp->Tail.Overlay.ListEntry);
  }
  IoReleaseCancelSpinLock(irql);
}

// Sends the requests held during a stop through their entry points again.
void RedispatchStalled(AerDevice* dev) {
  LIST_ENTRY taken;
  TakeStalled(dev, &taken);
  while (!IsListEmpty(&taken)) {
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    dev->Self->DriverObject->MajorFunction[major](dev->Self, irp);
  }
}

void CancelStalledAll(AerDevice* dev) {
  LIST_ENTRY taken;
  TakeStalled(dev, &taken);
  while (!IsListEmpty(&taken)) Complete(CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry),
                                        STATUS_CANCELLED);
}

// Every queued and current request of the port.
void CancelEverything(AerDevice* dev) {
  PortExtension* ext = &dev->Port;
  TavoCancelAllWrites(ext);
  LibCancelAll(ext, &ext->ReadQueue, &ext->CurrentRead);
  LibCancelAll(ext, &ext->PurgeQueue, &ext->CurrentPurge);
  LibCancelAll(ext, &ext->WaitQueue, &ext->CurrentWaitIrp);
  SerialCancelWait(ext);
  PowerCancelWaitWake(dev);
  CancelStalledAll(dev);
}

// Drops the device's own reference and waits until no request is outstanding.
void WaitOutstanding(AerDevice* dev, bool keepReference) {
  PortExtension* ext = &dev->Port;
  if (InterlockedDecrement(&ext->PendingIoCount) != 0)
    KeWaitForSingleObject(&ext->PendingIoEvent, Executive, KernelMode, FALSE, nullptr);
  if (keepReference) InterlockedIncrement(&ext->PendingIoCount);
}

void StopWorkers(AerDevice* dev) {
  if (dev->Stopped) return;
  PortExtension* ext = &dev->Port;
  LibCancelTimer(ext, &ext->ReadTotalTimer);
  LibCancelTimer(ext, &ext->WriteTotalTimer);
  for (KDPC* dpc : {&ext->ReadTimeoutDpc, &ext->WriteTimeoutDpc, &ext->WaitCompleteDpc})
    if (KeRemoveQueueDpc(dpc)) LibDpcDone(ext);
  KeFlushQueuedDpcs();
  EngineStopThreads(ext);
  dev->Stopped = TRUE;
}

void Deregister(AerDevice* dev) {
  if (!dev->WmiRegistered) return;
  IoWMIRegistrationControl(dev->Self, WMIREG_ACTION_DEREGISTER);
  IoGetConfigurationInformation()->SerialCount--;
  dev->WmiRegistered = FALSE;
}

NTSTATUS StartDevice(AerDevice* dev, IRP* irp) {
  NTSTATUS status = PnpForwardAndWait(dev, irp);
  if (!NT_SUCCESS(status)) return Complete(irp, status);
  AsppInit(dev->Port.Driver);
  if (__atomic_load_n(&dev->DevicePower, __ATOMIC_SEQ_CST) != PowerDeviceD0) PowerUpAndWait(dev);
  if (dev->Stopped) {
    // The threads already created are ended again; the device stays as it was before the start
    // (not started or stopped) and the Plug and Play manager removes it.
    status = EngineStartThreads(&dev->Port);
    if (!NT_SUCCESS(status)) return Complete(irp, status);
    dev->Stopped = FALSE;
  }
  if (!dev->ThreadsCreated) {
    dev->ThreadsCreated = TRUE;
    ConfigPublish(dev);
  }
  WmiFillCommData(dev);
  if (!dev->WmiRegistered) {
    IoGetConfigurationInformation()->SerialCount++;
    IoWMIRegistrationControl(dev->Self, WMIREG_ACTION_REGISTER);
    dev->WmiRegistered = TRUE;
  }
  SetState(dev, PNP_STARTED);
  SetGate(dev, 0, GATE_REJECT | GATE_STALL | GATE_SURPRISE);
  RedispatchStalled(dev);
  return Complete(irp, STATUS_SUCCESS);
}

// Query stop and query remove: refused while the port is open; the open mutex keeps an open
// from slipping in between the test and the state change.
NTSTATUS QueryLeave(AerDevice* dev, IRP* irp, AerPnpState pending, LONG gate) {
  PortExtension* ext = &dev->Port;
  KeWaitForSingleObject(&ext->OpenMutex, Executive, KernelMode, FALSE, nullptr);
  bool open = __atomic_load_n(&ext->OpenCount, __ATOMIC_SEQ_CST) != 0;
  if (!open) {
    SetState(dev, pending);
    SetGate(dev, gate, 0);
  }
  KeReleaseMutex(&ext->OpenMutex, FALSE);
  if (open) return Complete(irp, STATUS_DEVICE_BUSY);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PnpPassDown(dev, irp);
}

NTSTATUS RemoveDevice(AerDevice* dev, IRP* irp) {
  bool surprise = State(dev) == PNP_SURPRISE_REMOVED;
  SetGate(dev, GATE_REJECT, 0);
  CancelEverything(dev);
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = PnpPassDown(dev, irp);
  WaitOutstanding(dev, false);
  // After a surprise removal the workers may have been left for the application's close.
  StopWorkers(dev);
  PortExtension* ext = &dev->Port;
  if (InterlockedDecrement(&ext->PendingDpcCount) != 0)
    KeWaitForSingleObject(&ext->PendingDpcEvent, Executive, KernelMode, FALSE, nullptr);
  if (!surprise) {
    Deregister(dev);
    ConfigWithdraw(dev);
  }
  SetState(dev, PNP_REMOVED);
  IoDetachDevice(dev->Lower);
  IoDeleteDevice(dev->Self);
  return status;
}

NTSTATUS SurpriseRemoval(AerDevice* dev, IRP* irp) {
  SetState(dev, PNP_SURPRISE_REMOVED);
  SetGate(dev, GATE_SURPRISE, GATE_STALL);
  CancelEverything(dev);
  WaitOutstanding(dev, true);
  // An application that still has the port open closes it through the control thread, so the
  // workers stay until then; the removal that follows the last close stops them.
  if (__atomic_load_n(&dev->Port.OpenCount, __ATOMIC_SEQ_CST) == 0) StopWorkers(dev);
  Deregister(dev);
  ConfigWithdraw(dev);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PnpPassDown(dev, irp);
}

NTSTATUS QueryCapabilities(AerDevice* dev, IRP* irp) {
  NTSTATUS status = PnpForwardAndWait(dev, irp);
  if (NT_SUCCESS(status)) {
    DEVICE_CAPABILITIES* caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    for (int s = 0; s < PowerSystemMaximum; ++s) dev->SystemToDevice[s] = caps->DeviceState[s];
    dev->SystemWake = caps->SystemWake;
    dev->DeviceWake = caps->DeviceWake;
  }
  return Complete(irp, status);
}

}  // namespace

NTSTATUS PnpPassDown(AerDevice* dev, IRP* irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(dev->Lower, irp);
}

NTSTATUS PnpForwardAndWait(AerDevice* dev, IRP* irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  if (IoCallDriver(dev->Lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS PnpGateCheck(PortExtension* ext, IRP* irp) {
  AerDevice* dev = AerDev(ext);
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  LONG flags = dev->GateFlags;
  if (flags & (GATE_REJECT | GATE_SURPRISE)) {
    IoReleaseCancelSpinLock(irql);
    // A port left open at a surprise removal is still closed in order by its application.
    if ((flags & GATE_SURPRISE) && (major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE)) return STATUS_SUCCESS;
    return STATUS_DELETE_PENDING;
  }
  if ((flags & GATE_STALL) == 0) {
    IoReleaseCancelSpinLock(irql);
    return STATUS_SUCCESS;
  }
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    return STATUS_CANCELLED;
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelStalled);
  InsertTailList(&dev->StallQueue, &irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

NTSTATUS PnpDispatch(DEVICE_OBJECT* device, IRP* irp) {
  AerDevice* dev = AerDev(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return StartDevice(dev, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return QueryLeave(dev, irp, PNP_REMOVE_PENDING, GATE_REJECT);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      if (State(dev) == PNP_REMOVE_PENDING) SetState(dev, PNP_STARTED);
      SetGate(dev, 0, GATE_REJECT);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PnpPassDown(dev, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
      if (State(dev) == PNP_STARTED) return QueryLeave(dev, irp, PNP_STOP_PENDING, GATE_STALL);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PnpPassDown(dev, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
      if (State(dev) == PNP_STOP_PENDING) {
        SetState(dev, PNP_STARTED);
        SetGate(dev, 0, GATE_STALL);
        RedispatchStalled(dev);
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PnpPassDown(dev, irp);
    case IRP_MN_STOP_DEVICE:
      SetState(dev, PNP_STOPPED);
      WaitOutstanding(dev, true);
      StopWorkers(dev);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PnpPassDown(dev, irp);
    case IRP_MN_REMOVE_DEVICE:
      return RemoveDevice(dev, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      return SurpriseRemoval(dev, irp);
    case IRP_MN_QUERY_CAPABILITIES:
      return QueryCapabilities(dev, irp);
    default:
      return PnpPassDown(dev, irp);
  }
}
