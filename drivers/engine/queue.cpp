// Request handling shared by every entry point: the dispatch gate, the error-abort and
// return-error checks, queue-or-start with cancellation, reference reasons and DPC accounting.
#include <cstdio>
#include <cstdlib>

#include "drivers/engine/engine.h"

[[noreturn]] void EngineAssertFailed(const char* what, const char* file, int line) {
  // Prints the failed expression and where it is, then ends the process.
  fprintf(stderr, "aer_engine: assertion failed: %s (%s:%d)\n", what, file, line);
  abort();
}

NTSTATUS LibIrpPrologue(PortExtension* ext, IRP* irp) {
  // Counted before the gate check; on success the caller must finish the request through
  // LibCompleteRequest, which drops the count again.
  InterlockedIncrement(&ext->PendingIoCount);
  NTSTATUS status = ext->Frame->GateCheck(ext, irp);
  if (status == STATUS_SUCCESS) return STATUS_SUCCESS;
  if (status == STATUS_PENDING) {
    // The frame keeps the request and dispatches it again, which counts it again.
    if (InterlockedDecrement(&ext->PendingIoCount) == 0) KeSetEvent(&ext->PendingIoEvent, 0, FALSE);
    return STATUS_PENDING;
  }
  // Any other gate status completes the request here, and LibCompleteRequest balances the count
  // taken above.
  LibCompleteRequest(ext, irp, status, 0);
  return status;
}

void LibCompleteRequest(PortExtension* ext, IRP* irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
  // The last counted request out sets PendingIoEvent.
  if (InterlockedDecrement(&ext->PendingIoCount) == 0) KeSetEvent(&ext->PendingIoEvent, 0, FALSE);
}

NTSTATUS LibSerialCompleteIfError(PortExtension* ext, IRP* irp) {
  KIRQL irql;
  // The two locks are taken one after the other, never nested.
  KeAcquireSpinLock(&ext->SettingsLock, &irql);
  bool abortOnError = (ext->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) != 0;
  KeReleaseSpinLock(&ext->SettingsLock, irql);
  if (!abortOnError) return STATUS_SUCCESS;
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  bool errors = ext->ErrorFlags != 0;
  KeReleaseSpinLock(&ext->ControlLock, irql);
  if (!errors) return STATUS_SUCCESS;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  // Under error-abort with errors pending, the comm-status query is the only request let through.
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
      stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_GET_COMMSTATUS)
    return STATUS_SUCCESS;
  LibCompleteRequest(ext, irp, STATUS_CANCELLED, 0);
  return STATUS_CANCELLED;
}

// Down unless both connections are up.
bool LibLinkDown(PortExtension* ext) { return !AsppBothConnected(ext); }

namespace {

// Bytes that came in before the link was lost are still the reader's: a read fails for the lost
// link only once the receive ring is empty and the device's last bytes are all in it.
bool ReadableAfterLoss(PortExtension* ext, IRP* irp) {
  // Only reads may still succeed after the link is lost.
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) return false;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool left = ext->Rx.Data != nullptr && LibRingCount(&ext->Rx) != 0;
  IoReleaseCancelSpinLock(irql);
  return left || AsppDataEnding(ext);
}

}  // namespace

NTSTATUS LibSerialCompleteIfDisconnect(PortExtension* ext, IRP* irp) {
  // With ReturnError at 0 this check is off; otherwise a request fails only when the link is down
  // and nothing is left to read.
  if (ext->Config.ReturnError == 0 || !LibLinkDown(ext) || ReadableAfterLoss(ext, irp)) return STATUS_SUCCESS;
  LibCompleteRequest(ext, irp, STATUS_NETWORK_UNREACHABLE, 0);
  return STATUS_NETWORK_UNREACHABLE;
}

// Each check completes the request itself when it fails, so the caller only returns the status.
NTSTATUS LibSerialChecks(PortExtension* ext, IRP* irp) {
  NTSTATUS status = LibIrpPrologue(ext, irp);
  if (status != STATUS_SUCCESS) return status;
  status = LibSerialCompleteIfError(ext, irp);
  if (status != STATUS_SUCCESS) return status;
  return LibSerialCompleteIfDisconnect(ext, irp);
}

// Returns true only when the caller should go on; on false the request is already completed and
// *status holds what to return, STATUS_SUCCESS for a zero length.
bool LibTransferPrologue(PortExtension* ext, IRP* irp, ULONG length, NTSTATUS* status) {
  *status = LibSerialChecks(ext, irp);
  if (*status != STATUS_SUCCESS) return false;
  if (length == 0) {
    LibCompleteRequest(ext, irp, STATUS_SUCCESS, 0);
    return false;
  }
  if (irp->Cancel) {
    *status = STATUS_CANCELLED;
    LibCompleteRequest(ext, irp, STATUS_CANCELLED, 0);
    return false;
  }
  return true;
}

bool LibBuffersEnter(PortExtension* ext) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool live = ext->BuffersLive;
  // A user is counted only while the buffers are live, under the same lock that reads the flag;
  // LibBuffersLeave must follow only a true result.
  if (live) ext->BufferUsers++;
  IoReleaseCancelSpinLock(irql);
  return live;
}

void LibBuffersLeave(PortExtension* ext) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ext->BufferUsers--;
  IoReleaseCancelSpinLock(irql);
}

// The first driver-context slot holds a bit set of reference reasons.
static ULONG_PTR* RefsOf(IRP* irp) { return reinterpret_cast<ULONG_PTR*>(&irp->Tail.Overlay.DriverContext[0]); }

ULONG_PTR LibIrpRefs(IRP* irp) { return *RefsOf(irp); }

void LibIrpRefSet(IRP* irp, ULONG reason) {
  // Each reason bit may be set once: setting 2 on 1 gives 3, setting 2 again asserts.
  ENGINE_ASSERT((*RefsOf(irp) & reason) == 0);
  *RefsOf(irp) |= reason;
}

ULONG_PTR LibIrpRefClear(IRP* irp, ULONG reason) {
  ENGINE_ASSERT((*RefsOf(irp) & reason) == reason);
  *RefsOf(irp) &= ~static_cast<ULONG_PTR>(reason);
  // Returns the bits still set, so the caller can see when the last reason is gone.
  return *RefsOf(irp);
}

NTSTATUS SerialStartOrQueue(PortExtension* ext, IRP* irp, LIST_ENTRY* queue, IRP** current,
                            DRIVER_CANCEL* cancel, EngineStartRoutine* start) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Starts at once only when nothing is queued or current; the start routine then runs in this
  // thread after the lock is released.
  if (IsListEmpty(queue) && *current == nullptr) {
    IoMarkIrpPending(irp);
    *RefsOf(irp) = 0;
    *current = irp;
    IoReleaseCancelSpinLock(irql);
    start(ext);
    return STATUS_PENDING;
  }
  // Only the queuing path checks the cancel flag; a request that is started at once goes ahead
  // even if flagged.
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    LibCompleteRequest(ext, irp, STATUS_CANCELLED, 0);
    return STATUS_CANCELLED;
  }
  IoMarkIrpPending(irp);
  *RefsOf(irp) = 0;
  InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
  // Only queued requests get the cancel routine; a request made current is given none here.
  IoSetCancelRoutine(irp, cancel);
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

IRP* SerialGetNextIrpLocked(PortExtension*, LIST_ENTRY* queue, IRP** current) {
  // Clears current first, so an empty queue leaves it null.
  ENGINE_ASSERT_LOCKED();
  *current = nullptr;
  if (IsListEmpty(queue)) return nullptr;
  IRP* irp = CONTAINING_RECORD(RemoveHeadList(queue), IRP, Tail.Overlay.ListEntry);
  // Under the cancel lock a queued request still has its cancel routine: nobody else owns it.
  IoSetCancelRoutine(irp, nullptr);
  *current = irp;
  return irp;
}

// Entered with the cancel lock held; it is released with the level saved in the request before
// completing.
void SerialCancelQueued(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  LibCompleteRequest(ext, irp, STATUS_CANCELLED, 0);
}

void LibCancelAll(PortExtension* ext, LIST_ENTRY* queue, IRP** current) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Calls each queued request's cancel routine the way the I/O manager would, with Cancel set and
  // CancelIrql holding the held level; the routine releases the lock, so it is taken again.
  while (!IsListEmpty(queue)) {
    IRP* irp = CONTAINING_RECORD(queue->Flink, IRP, Tail.Overlay.ListEntry);
    DRIVER_CANCEL* cancel = IoSetCancelRoutine(irp, nullptr);
    ENGINE_ASSERT(cancel != nullptr);
    irp->Cancel = TRUE;
    irp->CancelIrql = irql;
    cancel(ext->DeviceObject, irp);  // unlinks it and releases the cancel lock
    IoAcquireCancelSpinLock(&irql);
  }
  if (*current != nullptr) {
    IRP* irp = *current;
    DRIVER_CANCEL* cancel = IoSetCancelRoutine(irp, nullptr);
    // The current request is cancelled only if it still has a cancel routine; that routine
    // releases the lock, hence the early return.
    if (cancel != nullptr) {
      irp->Cancel = TRUE;
      irp->CancelIrql = irql;
      cancel(ext->DeviceObject, irp);
      return;
    }
  }
  IoReleaseCancelSpinLock(irql);
}

void LibCompleteList(PortExtension* ext, LIST_ENTRY* done) {
  while (!IsListEmpty(done)) {
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
    // Completes each request with the status and information already stored in it.
    LibCompleteRequest(ext, irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

void LibSleepMs(ULONG ms) {
  LARGE_INTEGER interval;
  // A negative value in 100 ns units is a relative delay: 10 ms gives -100000.
  interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void LibQueueDpc(PortExtension* ext, KDPC* dpc) {
  InterlockedIncrement(&ext->PendingDpcCount);
  // The count is dropped again when the DPC was already queued, so each queued DPC carries one
  // count, which its routine drops with LibDpcDone.
  if (!KeInsertQueueDpc(dpc, nullptr, nullptr)) LibDpcDone(ext);
}

void LibDpcDone(PortExtension* ext) {
  if (InterlockedDecrement(&ext->PendingDpcCount) == 0) KeSetEvent(&ext->PendingDpcEvent, 0, FALSE);
}

void LibSetTimerMs(PortExtension* ext, KTIMER* timer, KDPC* dpc, ULONG ms) {
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  InterlockedIncrement(&ext->PendingDpcCount);
  if (KeSetTimer(timer, due, dpc)) LibDpcDone(ext);  // it was armed already: counted once
}

bool LibCancelTimer(PortExtension* ext, KTIMER* timer) {
  // True only when the timer was still pending; its count is then dropped here, while a timer that
  // already fired leaves the count to its DPC.
  if (!KeCancelTimer(timer)) return false;
  LibDpcDone(ext);
  return true;
}
