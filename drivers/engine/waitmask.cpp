// Wait for serial events: SET_WAIT_MASK and WAIT_ON_MASK travel the wait queue. Events are raised
// with the cancel lock held: the receive path and the command channel complete the pending wait
// themselves once they have let go of it, the transmit path (which may be in a DPC) through the
// WaitComplete DPC.
#include "drivers/engine/engine.h"

namespace {

// Runs the wait queue under the cancel spin lock and finishes every IRP it does not keep on a
// local list, which is completed only after the lock is released. SET_WAIT_MASK completes any
// pending wait with zero events. WAIT_ON_MASK is refused when no mask is set or a wait is already
// pending. Otherwise it returns the gathered events at once or parks as PendingWait.
void StartWaitMask(PortExtension* ext) {
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  while (ext->CurrentWaitIrp != nullptr) {
    IRP* irp = ext->CurrentWaitIrp;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    auto* buffer = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG information = 0;
    bool keep = false;
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_SET_WAIT_MASK) {
      ULONG mask = *buffer;
      IRP* pending = ext->PendingWait;
      // A null result means the cancel routine has already been claimed. The pending wait is then
      // left to WaitCancel, which clears PendingWait itself.
      if (pending != nullptr && IoSetCancelRoutine(pending, nullptr) != nullptr) {
        ext->PendingWait = nullptr;
        *static_cast<ULONG*>(pending->AssociatedIrp.SystemBuffer) = 0;
        pending->IoStatus.Status = STATUS_SUCCESS;
        pending->IoStatus.Information = sizeof(ULONG);
        InsertTailList(&done, &pending->Tail.Overlay.ListEntry);
      }
      // Events gathered before the new mask are kept only where it still covers them. For example,
      // pending 0x05 under mask 0x04 leaves 0x04.
      ext->PendingEvents &= mask;
      ext->WaitMask = mask;
    } else if (ext->WaitMask == 0 || ext->PendingWait != nullptr) {
      status = STATUS_INVALID_PARAMETER;
    } else if (irp->Cancel) {
      status = STATUS_CANCELLED;
    } else if (ext->PendingEvents != 0) {
      *buffer = ext->PendingEvents;
      ext->PendingEvents = 0;
      information = sizeof(ULONG);
    } else {
      // Irp->Cancel was checked under the same lock, so the cancel routine cannot miss a
      // cancellation that came first.
      ext->PendingWait = irp;
      IoSetCancelRoutine(irp, WaitCancel);
      keep = true;
    }
    if (!keep) {
      irp->IoStatus.Status = status;
      irp->IoStatus.Information = information;
      InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
    }
    // The loop runs until this leaves CurrentWaitIrp null.
    SerialGetNextIrpLocked(ext, &ext->WaitQueue, &ext->CurrentWaitIrp);
  }
  IoReleaseCancelSpinLock(irql);
  LibCompleteList(ext, &done);
}

}  // namespace

NTSTATUS IoctlStartWaitMask(PortExtension* ext, IRP* irp) {
  return SerialStartOrQueue(ext, irp, &ext->WaitQueue, &ext->CurrentWaitIrp, SerialCancelQueued, StartWaitMask);
}

// The caller must hold the cancel spin lock. When a done list is given, the caller completes the
// wait after letting go of the lock. With a null list, the wait goes through WaitDoneList and the
// WaitComplete DPC.
void SerialRaiseEventsLocked(PortExtension* ext, ULONG events, LIST_ENTRY* done) {
  ENGINE_ASSERT_LOCKED();
  events &= ext->WaitMask;
  if (events == 0) return;
  ext->PendingEvents |= events;
  IRP* wait = ext->PendingWait;
  // With no wait, or one whose cancellation has begun, the events stay in PendingEvents for the
  // next WAIT_ON_MASK.
  if (wait == nullptr || IoSetCancelRoutine(wait, nullptr) == nullptr) return;
  ext->PendingWait = nullptr;
  *static_cast<ULONG*>(wait->AssociatedIrp.SystemBuffer) = ext->PendingEvents;
  ext->PendingEvents = 0;
  wait->IoStatus.Status = STATUS_SUCCESS;
  wait->IoStatus.Information = sizeof(ULONG);
  if (done != nullptr) {
    InsertTailList(done, &wait->Tail.Overlay.ListEntry);
    return;
  }
  InsertTailList(&ext->WaitDoneList, &wait->Tail.Overlay.ListEntry);
  LibQueueDpc(ext, &ext->WaitCompleteDpc);
}

// Drains WaitDoneList under the cancel lock, then completes the IRPs outside it.
void WaitComplete(KDPC*, void* context, void*, void*) {
  auto* ext = static_cast<PortExtension*>(context);
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  while (!IsListEmpty(&ext->WaitDoneList)) InsertTailList(&done, RemoveHeadList(&ext->WaitDoneList));
  IoReleaseCancelSpinLock(irql);
  LibCompleteList(ext, &done);
  LibDpcDone(ext);
}

// Entered with the cancel lock held at irp->CancelIrql. It must release the lock before completing
// the IRP.
void WaitCancel(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  ENGINE_ASSERT(ext->PendingWait == irp);
  ext->PendingWait = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  LibCompleteRequest(ext, irp, STATUS_CANCELLED, 0);
}

// Claims the cancel routine and calls it as IoCancelIrp would: with the lock held and CancelIrql
// set, so the routine releases the lock at the right IRQL. If the routine is already claimed, the
// lock is simply released.
void SerialCancelWait(PortExtension* ext) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IRP* wait = ext->PendingWait;
  DRIVER_CANCEL* cancel = wait != nullptr ? IoSetCancelRoutine(wait, nullptr) : nullptr;
  if (cancel == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  wait->Cancel = TRUE;
  wait->CancelIrql = irql;
  cancel(ext->DeviceObject, wait);
}
