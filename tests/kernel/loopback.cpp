// The loop-back data path of a ktest device and its timer request (see ktest_device.h). Pending
// reads and writes and the timer request are kept under the I/O cancel lock with cancel routines,
// the way serial drivers keep their queues.
#include <cstring>

#include "tests/kernel/ktest_device.h"

namespace {

// Called with the cancel spin lock held, so it can unlink the IRP from the reads list without a
// race. It releases the lock at the IRQL saved in the IRP and only then completes the request.
// When ServeReads has already taken the IRP off the list, it leaves a self-linked entry, so this
// RemoveEntryList changes nothing.
void CancelRead(DEVICE_OBJECT*, IRP* irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KtestComplete(irp, STATUS_CANCELLED, 0);
}

// Takes reads that can be served, under the cancel lock, and completes them outside it.
void ServeReads(KtestDevice* device) {
  // Each pass takes at most one read under the lock and completes it after releasing the lock. The
  // loop stops once no read is queued or the buffer is empty, so one call can drain several reads.
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (IsListEmpty(&device->reads) || device->dataLength == 0) {
      IoReleaseCancelSpinLock(irql);
      return;
    }
    // Reads are served oldest first, because KtestRead appends at the tail.
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(&device->reads), IRP, Tail.Overlay.ListEntry);
    // Clearing the cancel routine returns the old one. A null result means cancellation has
    // already claimed this IRP, so it must not be completed here.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
      // Its cancel routine waits for the lock and will unlink it: leave it an empty entry.
      InitializeListHead(&irp->Tail.Overlay.ListEntry);
      IoReleaseCancelSpinLock(irql);
      continue;
    }
    ULONG wanted = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    // The read gets min(requested, held). Example: a 16-byte read with 5 bytes held takes all 5
    // and empties the buffer. A 3-byte read with 5 held takes 3 and leaves 2.
    ULONG count = wanted < device->dataLength ? wanted : device->dataLength;
    std::memcpy(irp->AssociatedIrp.SystemBuffer, device->data, count);
    // The source and destination overlap, so memmove is needed. This keeps the remaining bytes at
    // the start of data, which every other routine assumes.
    std::memmove(device->data, device->data + count, device->dataLength - count);
    device->dataLength -= count;
    device->readsCompleted++;
    IoReleaseCancelSpinLock(irql);
    KtestComplete(irp, STATUS_SUCCESS, count);
  }
}

// Moves bytes of pending writes into the buffer as room appears; each completes with what it got.
void ServeWrites(KtestDevice* device) {
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Capacity comes from the size of the data array, so room is whatever the array does not yet
    // hold.
    ULONG room = sizeof device->data - device->dataLength;
    if (IsListEmpty(&device->writes) || room == 0) {
      IoReleaseCancelSpinLock(irql);
      return;
    }
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(&device->writes), IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
      InitializeListHead(&irp->Tail.Overlay.ListEntry);
      IoReleaseCancelSpinLock(irql);
      continue;
    }
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    // A write larger than the room takes only what fits and completes with that count. Example:
    // room 4 and a 10-byte write gives 4 bytes stored and Information 4. The other 6 bytes are not
    // kept.
    ULONG count = length < room ? length : room;
    std::memcpy(device->data + device->dataLength, irp->AssociatedIrp.SystemBuffer, count);
    device->dataLength += count;
    IoReleaseCancelSpinLock(irql);
    KtestComplete(irp, STATUS_SUCCESS, count);
  }
}

// g_ktestSerial is set only by the DriverEntry of the serial image. Without it, arriving data
// notifies nothing.
void DataArrived(KtestDevice* device) {
  if (g_ktestSerial != nullptr) g_ktestSerial->DataArrived(device);
}

// The order matters: reads drain data first, then a pending serial wait learns what is left.
// Writes then fill the room the reads made.
void WriteDpc(KDPC*, void* context, void*, void*) {
  auto* device = static_cast<KtestDevice*>(context);
  ServeReads(device);
  // Runs after the reads, so SERIAL_EV_RXCHAR is raised only if bytes are still left after the
  // waiting reads were served.
  DataArrived(device);
  ServeWrites(device);
  // Room made by the reads may have let more bytes in.
  ServeReads(device);
  DataArrived(device);
}

}  // namespace

NTSTATUS KtestRead(KtestDevice* device, IRP* irp) {
  ULONG wanted = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Data is handed over at once only when no earlier read is queued. A new read therefore never
  // overtakes reads that are already waiting.
  if (device->dataLength > 0 && IsListEmpty(&device->reads)) {
    ULONG count = wanted < device->dataLength ? wanted : device->dataLength;
    std::memcpy(irp->AssociatedIrp.SystemBuffer, device->data, count);
    std::memmove(device->data, device->data + count, device->dataLength - count);
    device->dataLength -= count;
    device->readsCompleted++;
    // Read under the lock. The DPC is queued after the lock is released, and only when a write is
    // waiting for the room this read has just freed.
    bool writers = !IsListEmpty(&device->writes);
    IoReleaseCancelSpinLock(irql);
    if (writers) KeInsertQueueDpc(&device->writeDpc, nullptr, nullptr);
    return KtestComplete(irp, STATUS_SUCCESS, count);
  }
  // Serial timeouts can ask for an immediate return. Such a read completes with 0 bytes when no
  // earlier read is queued; otherwise it still queues behind them.
  bool immediate = g_ktestSerial != nullptr && g_ktestSerial->ReadReturnsAtOnce(device);
  // A cancel requested before a cancel routine is set would never call one, so it is honoured here
  // while the lock is still held.
  if (irp->Cancel || (immediate && IsListEmpty(&device->reads))) {
    IoReleaseCancelSpinLock(irql);
    return KtestComplete(irp, irp->Cancel ? STATUS_CANCELLED : STATUS_SUCCESS, 0);
  }
  // Marking pending, setting the cancel routine and linking the IRP all happen under the cancel
  // lock. CancelRead needs that lock, so it cannot run before the IRP is on the list.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelRead);
  InsertTailList(&device->reads, &irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

namespace {

// Same pattern as CancelRead, for the writes list.
void CancelWrite(DEVICE_OBJECT*, IRP* irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KtestComplete(irp, STATUS_CANCELLED, 0);
}

}  // namespace

// Takes what fits; a write that finds no room at all waits for a read to make some.
NTSTATUS KtestWrite(KtestDevice* device, IRP* irp) {
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ULONG room = sizeof device->data - device->dataLength;
  // A zero-length write never waits; it completes with 0 at once. A write with data queues when
  // the buffer is full, or when other writes are queued, so writes keep their order. Example: room
  // 3, no queue, and a 5-byte write stores 3 bytes and completes with 3.
  if (length > 0 && (room == 0 || !IsListEmpty(&device->writes))) {
    if (irp->Cancel) {
      IoReleaseCancelSpinLock(irql);
      return KtestComplete(irp, STATUS_CANCELLED, 0);
    }
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelWrite);
    InsertTailList(&device->writes, &irp->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
  }
  ULONG count = length < room ? length : room;
  std::memcpy(device->data + device->dataLength, irp->AssociatedIrp.SystemBuffer, count);
  device->dataLength += count;
  IoReleaseCancelSpinLock(irql);
  // Queued after every write that completes here, so that reads waiting for these bytes are served
  // by WriteDpc.
  KeInsertQueueDpc(&device->writeDpc, nullptr, nullptr);
  return KtestComplete(irp, STATUS_SUCCESS, count);
}

namespace {

// Moves the requests of one file (all when `file` is nullptr) from `queue` to `cancelled`.
// Cancel lock held.
void TakeQueuedLocked(LIST_ENTRY* queue, FILE_OBJECT* file, LIST_ENTRY* cancelled) {
  // The next link is saved before the current IRP may be unlinked, so the walk survives the
  // removal.
  LIST_ENTRY* entry = queue->Flink;
  while (entry != queue) {
    IRP* irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    entry = entry->Flink;
    if (file != nullptr && IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
    // Such an IRP stays linked, because its cancel routine is waiting for the lock and will unlink
    // it itself.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;  // being cancelled already
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    // The IRP's own list entry is reused to chain it into the caller's local list.
    InsertTailList(cancelled, &irp->Tail.Overlay.ListEntry);
  }
}

}  // namespace

// `which` is a bit set of queues to drain. IRPs are gathered under the lock and completed with
// STATUS_CANCELLED after the lock is released.
void KtestCancelRequests(KtestDevice* device, FILE_OBJECT* file, ULONG which) {
  LIST_ENTRY cancelled;
  InitializeListHead(&cancelled);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (which & kKtestReads) TakeQueuedLocked(&device->reads, file, &cancelled);
  if (which & kKtestWrites) TakeQueuedLocked(&device->writes, file, &cancelled);
  if ((which & kKtestWait) && g_ktestSerial != nullptr) g_ktestSerial->TakeWaitLocked(device, file, &cancelled);
  IoReleaseCancelSpinLock(irql);
  while (!IsListEmpty(&cancelled))
    KtestComplete(CONTAINING_RECORD(RemoveHeadList(&cancelled), IRP, Tail.Overlay.ListEntry), STATUS_CANCELLED, 0);
}

// Emptying the buffer frees room, so the write DPC is queued to move waiting writes in.
void KtestDropData(KtestDevice* device) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  device->dataLength = 0;
  IoReleaseCancelSpinLock(irql);
  KeInsertQueueDpc(&device->writeDpc, nullptr, nullptr);
}

// The output is one ULONG: the number of reads queued at the time of the count.
NTSTATUS KtestPendingReads(KtestDevice* device, IRP* irp) {
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength < 4)
    return KtestComplete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  ULONG count = 0;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  for (LIST_ENTRY* e = device->reads.Flink; e != &device->reads; e = e->Flink) ++count;
  IoReleaseCancelSpinLock(irql);
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &count, sizeof count);
  return KtestComplete(irp, STATUS_SUCCESS, sizeof count);
}

// ---------------------------------------------------------------------------------------------
// Timer request

namespace {

// Clearing timerIrp lets a new timer request start. If the timer has already fired, TimerDpc finds
// timerIrp null and leaves the IRP to this routine.
void CancelTimer(DEVICE_OBJECT* deviceObject, IRP* irp) {
  auto* device = static_cast<KtestDevice*>(deviceObject->DeviceExtension);
  device->timerIrp = nullptr;
  KeCancelTimer(&device->timer);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KtestComplete(irp, STATUS_CANCELLED, 0);
}

void TimerDpc(KDPC*, void* context, void*, void*) {
  auto* device = static_cast<KtestDevice*>(context);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IRP* irp = device->timerIrp;
  // A null IRP means the request was cancelled. A null old cancel routine means cancellation is
  // claiming the IRP right now. Either way the cancel path completes it.
  if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  device->timerIrp = nullptr;
  IoReleaseCancelSpinLock(irql);
  // Interrupt time counts in 100-ns units, so dividing by 10000 gives milliseconds. Example:
  // 600000 units is 60 ms.
  ULONG elapsed = static_cast<ULONG>((KeQueryInterruptTime() - device->timerStart) / 10000);
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &elapsed, sizeof elapsed);
  KtestComplete(irp, STATUS_SUCCESS, sizeof elapsed);
}

}  // namespace

NTSTATUS KtestStartTimer(KtestDevice* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < 4 ||
      stack->Parameters.DeviceIoControl.OutputBufferLength < 4)
    return KtestComplete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  ULONG milliseconds;
  std::memcpy(&milliseconds, irp->AssociatedIrp.SystemBuffer, 4);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Only one timer request at a time; a second one gets STATUS_DEVICE_BUSY until the first
  // completes.
  if (device->timerIrp != nullptr) {
    IoReleaseCancelSpinLock(irql);
    return KtestComplete(irp, STATUS_DEVICE_BUSY, 0);
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelTimer);
  device->timerIrp = irp;
  // The start time and the timer are set while the cancel lock is held. TimerDpc takes that lock,
  // so it cannot read timerStart before it is set.
  device->timerStart = KeQueryInterruptTime();
  LARGE_INTEGER due;
  // A negative due time is relative, in 100-ns units. Example: 60 ms becomes -600000.
  due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  KeSetTimer(&device->timer, due, &device->timerDpc);
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

// Must run before any read, write or timer request, because they use these lists, DPCs and the
// timer.
void KtestLoopbackInit(KtestDevice* device) {
  InitializeListHead(&device->reads);
  InitializeListHead(&device->writes);
  KeInitializeDpc(&device->writeDpc, WriteDpc, device);
  KeInitializeTimer(&device->timer);
  KeInitializeDpc(&device->timerDpc, TimerDpc, device);
}

// Stops the timer and takes a queued write DPC out of the queue. A DPC that is already running is
// not waited for.
void KtestLoopbackStop(KtestDevice* device) {
  KeCancelTimer(&device->timer);
  KeRemoveQueueDpc(&device->writeDpc);
}
