// Transmit path: writes, immediate characters and flushes travel one write queue; the bytes of
// the current write are copied into the transmit ring and the write thread sends the ring on the
// data channel in chunks of up to 1024 bytes (legacy ports: 1460). A legacy port's XOFF counter
// request travels the write queue as a one-byte write of its XOFF character and then counts
// received bytes (TavoCounter*).
//
// Threads: TavoStartWrite runs in the caller's thread (or in whichever thread finished the
// previous write); ThreadWrite is the only taker of ring bytes and finishes pended writes itself;
// TavoWriteTimeout (timer DPC) and TavoCancelCurrentWrite (cancel
// routine) may finish the current write too. The reference reasons of the current write
// (REF_CANCEL, REF_TOTAL_TIMER, REF_THREAD) decide which of them completes it: the first to
// finish decides the status, the last to let go completes it.
#include <cstddef>

#include "drivers/engine/engine.h"

namespace {

enum WriteKind { KIND_WRITE, KIND_IMMEDIATE, KIND_FLUSH, KIND_COUNTER };

WriteKind KindOf(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_WRITE) return KIND_WRITE;
  if (stack->MajorFunction == IRP_MJ_FLUSH_BUFFERS) return KIND_FLUSH;
  if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_XOFF_COUNTER) return KIND_COUNTER;
  return KIND_IMMEDIATE;
}

ULONG BytesOf(IRP* irp) {
  switch (KindOf(irp)) {
    case KIND_WRITE: return IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    case KIND_IMMEDIATE:
    case KIND_COUNTER: return 1;
    default: return 0;
  }
}

// Where the bytes of a write start in its buffer: the XOFF character of a counter request.
ULONG SourceStartOf(IRP* irp) { return KindOf(irp) == KIND_COUNTER ? offsetof(SERIAL_XOFF_COUNTER, XoffChar) : 0; }

ULONG TxChunk(PortExtension* ext) { return ext->Legacy ? ENGINE_TX_CHUNK_LEGACY : ENGINE_TX_CHUNK; }

bool DataUsable(PortExtension* ext) {
  LONG state = __atomic_load_n(&ext->DataChannel.State, __ATOMIC_SEQ_CST);
  // No data may go out while a reconnection preamble is being sent on the channel.
  return (state & ASPP_EP_CONNECTED) && !(state & ASPP_EP_PREAMBLE);
}

void SetDeviceOutputCount(PortExtension* ext, ULONG count) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  ext->DeviceOutputCount = count;
  KeReleaseSpinLock(&ext->ControlLock, irql);
}

// Copies what fits of the current write into the ring. Cancel lock held.
void CopyToRingLocked(PortExtension* ext) {
  ENGINE_ASSERT_LOCKED();
  IRP* irp = ext->CurrentWrite;
  if (ext->Tx.Data == nullptr) return;
  ULONG n = LibRingFree(&ext->Tx);
  if (n > ext->RemainingBytes) n = ext->RemainingBytes;
  if (n == 0) return;
  const auto* source = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer) + ext->SourceOffset;
  LibRingPut(&ext->Tx, source, n);
  ext->SourceOffset += n;
  ext->RemainingBytes -= n;
  ext->TransmittedCount += n;
  SetDeviceOutputCount(ext, n);
  KeReleaseSemaphore(&ext->Threads[THREAD_WRITE].Request, 0, 1, FALSE);
}

// Raises SERIAL_EV_TXEMPTY when nothing is left to write. Cancel lock held.
void TavoProcessEmptyTransmitLocked(PortExtension* ext) {
  ENGINE_ASSERT_LOCKED();
  if (ext->QueuedBytes == 0 && ext->RemainingBytes == 0) SerialRaiseEventsLocked(ext, SERIAL_EV_TXEMPTY);
}

// The current write is finished: takes the next request (completing flushes at the head on the
// way) and collects the requests to complete into `done`. Cancel lock held.
void TavoGetNextWriteLocked(PortExtension* ext, LIST_ENTRY* done) {
  ENGINE_ASSERT_LOCKED();
  for (;;) {
    IRP* next = SerialGetNextIrpLocked(ext, &ext->WriteQueue, &ext->CurrentWrite);
    if (next == nullptr) {
      TavoProcessEmptyTransmitLocked(ext);
      return;
    }
    if (KindOf(next) != KIND_FLUSH) return;
    next->IoStatus.Status = STATUS_SUCCESS;
    next->IoStatus.Information = 0;
    InsertTailList(done, &next->Tail.Overlay.ListEntry);
    ext->CurrentWrite = nullptr;
  }
}

// Finishes the current write for `reason`, with `status` unless an earlier party decided.
// Cancel lock held on entry (taken at `irql`), released on return.
void TavoTryToCompleteCurrent(PortExtension* ext, ULONG reason, NTSTATUS status, KIRQL irql) {
  IRP* irp = ext->CurrentWrite;
  ENGINE_ASSERT(irp != nullptr);
  ULONG_PTR refs = LibIrpRefClear(irp, reason);
  if (!ext->WriteFinishing) {
    ext->WriteFinishing = TRUE;
    ext->WriteStatus = status;
    ULONG length = BytesOf(irp);
    ULONG information = KindOf(irp) == KIND_IMMEDIATE ? 0 : length - ext->RemainingBytes;
    ext->RemainingBytes = 0;
    irp->IoStatus.Information = status == STATUS_CANCELLED ? 0 : information;
  }
  if ((refs & REF_CANCEL) && IoSetCancelRoutine(irp, nullptr) != nullptr) refs = LibIrpRefClear(irp, REF_CANCEL);
  if ((refs & REF_TOTAL_TIMER) && LibCancelTimer(ext, &ext->WriteTotalTimer)) refs = LibIrpRefClear(irp, REF_TOTAL_TIMER);
  if ((refs & REF_THREAD) && ext->PendingCompletion) {
    ext->PendingCompletion = FALSE;
    refs = LibIrpRefClear(irp, REF_THREAD);
  }
  if (refs != 0) {  // a cancel routine, timer DPC or the write thread under way lets go last
    IoReleaseCancelSpinLock(irql);
    return;
  }
  if (KindOf(irp) == KIND_IMMEDIATE) ext->ImmediateCount--;
  SetDeviceOutputCount(ext, 0);
  irp->IoStatus.Status = ext->WriteStatus;
  LIST_ENTRY done;
  InitializeListHead(&done);
  bool counting = KindOf(irp) == KIND_COUNTER && ext->WriteStatus == STATUS_SUCCESS;
  if (!counting) InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
  TavoGetNextWriteLocked(ext, &done);
  if (counting) {
    // Its character is in the ring: the request now counts received bytes.
    IRP* now = TavoCounterStartLocked(ext, irp);
    if (now != nullptr) InsertTailList(&done, &now->Tail.Overlay.ListEntry);
  }
  bool more = ext->CurrentWrite != nullptr;
  IoReleaseCancelSpinLock(irql);
  LibCompleteList(ext, &done);
  if (more) TavoStartWrite(ext);
}

}  // namespace

bool TavoClassical(PortExtension* ext) { return (ext->Config.TransmissionMode & 1) != 0; }

void ThreadWakeupWrite(PortExtension* ext) { KeReleaseSemaphore(&ext->Threads[THREAD_WRITE].Request, 0, 1, FALSE); }

void TavoStartWrite(PortExtension* ext) {
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  while (ext->CurrentWrite != nullptr) {
    IRP* irp = ext->CurrentWrite;
    WriteKind kind = KindOf(irp);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG information = 0;
    if (kind != KIND_FLUSH) {
      // A pending XOFF counter ends with the start of the next write.
      IRP* counter = TavoCounterEndLocked(ext, STATUS_SERIAL_MORE_WRITES);
      if (counter != nullptr) InsertTailList(&done, &counter->Tail.Overlay.ListEntry);
    }
    if (kind != KIND_FLUSH) {
      ULONG length = BytesOf(irp);
      ext->QueuedBytes -= length;
      ext->RemainingBytes = length;
      ext->SourceOffset = SourceStartOf(irp);
      ext->WriteFinishing = FALSE;
      KIRQL settingsIrql;
      KeAcquireSpinLock(&ext->SettingsLock, &settingsIrql);
      ULONG multiplier = ext->Timeouts.WriteTotalTimeoutMultiplier;
      ULONG constant = ext->Timeouts.WriteTotalTimeoutConstant;
      KeReleaseSpinLock(&ext->SettingsLock, settingsIrql);
      ULONGLONG timeout = static_cast<ULONGLONG>(length) * multiplier + constant;
      if (irp->Cancel) {
        ext->RemainingBytes = 0;
        status = STATUS_CANCELLED;
      } else if (DataUsable(ext) || ext->Config.ReturnError == 0) {
        CopyToRingLocked(ext);
        if (kind == KIND_COUNTER && ext->RemainingBytes == 0) {
          SetDeviceOutputCount(ext, 0);
          TavoGetNextWriteLocked(ext, &done);
          IRP* now = TavoCounterStartLocked(ext, irp);
          if (now != nullptr) InsertTailList(&done, &now->Tail.Overlay.ListEntry);
          continue;
        }
        if (ext->RemainingBytes != 0 || TavoClassical(ext)) {
          LibIrpRefSet(irp, REF_CANCEL);
          IoSetCancelRoutine(irp, TavoCancelCurrentWrite);
          if (timeout != 0) {
            LibIrpRefSet(irp, REF_TOTAL_TIMER);
            LibSetTimerMs(ext, &ext->WriteTotalTimer, &ext->WriteTimeoutDpc,
                          timeout > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<ULONG>(timeout));
          }
          LibIrpRefSet(irp, REF_THREAD);
          ext->PendingCompletion = TRUE;
          break;  // the write thread finishes it
        }
        information = kind == KIND_IMMEDIATE ? 0 : length;
        SetDeviceOutputCount(ext, 0);
      } else {
        ext->RemainingBytes = 0;
        status = STATUS_NETWORK_UNREACHABLE;
      }
      if (kind == KIND_IMMEDIATE) ext->ImmediateCount--;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
    TavoGetNextWriteLocked(ext, &done);
  }
  IoReleaseCancelSpinLock(irql);
  LibCompleteList(ext, &done);
}

void TavoCancelCurrentWrite(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  ENGINE_ASSERT(ext->CurrentWrite == irp);
  TavoTryToCompleteCurrent(ext, REF_CANCEL, STATUS_CANCELLED, irp->CancelIrql);
}

void TavoCancelQueuedWrite(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  ext->QueuedBytes -= BytesOf(irp);
  if (KindOf(irp) == KIND_IMMEDIATE) ext->ImmediateCount--;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  LibCompleteRequest(ext, irp, STATUS_CANCELLED, 0);
}

void TavoWriteTimeout(KDPC*, void* context, void*, void*) {
  auto* ext = static_cast<PortExtension*>(context);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  TavoTryToCompleteCurrent(ext, REF_TOTAL_TIMER, STATUS_TIMEOUT, irql);
  LibDpcDone(ext);
}

namespace {

// Finishes the counter request `irp` for `reason` (0: none of its own), with `status` unless an
// earlier party decided; the last party to let go completes it. Cancel lock held.
IRP* CounterFinishLocked(PortExtension* ext, IRP* irp, ULONG reason, NTSTATUS status) {
  ENGINE_ASSERT_LOCKED();
  ULONG_PTR refs = reason != 0 ? LibIrpRefClear(irp, reason) : LibIrpRefs(irp);
  if (ext->CounterIrp == irp) {
    ext->CounterIrp = nullptr;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
  }
  if ((refs & REF_CANCEL) && IoSetCancelRoutine(irp, nullptr) != nullptr) refs = LibIrpRefClear(irp, REF_CANCEL);
  if ((refs & REF_TOTAL_TIMER) && LibCancelTimer(ext, &ext->CounterTimer)) {
    refs = LibIrpRefClear(irp, REF_TOTAL_TIMER);
    ext->CounterTimerIrp = nullptr;
  }
  return refs == 0 ? irp : nullptr;
}

void CounterCancel(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  IRP* done = CounterFinishLocked(ext, irp, REF_CANCEL, STATUS_CANCELLED);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  if (done != nullptr) LibCompleteRequest(ext, done, done->IoStatus.Status, 0);
}

void CounterTimeout(KDPC*, void* context, void*, void*) {
  auto* ext = static_cast<PortExtension*>(context);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IRP* irp = ext->CounterTimerIrp;
  ext->CounterTimerIrp = nullptr;
  IRP* done = CounterFinishLocked(ext, irp, REF_TOTAL_TIMER, STATUS_SERIAL_COUNTER_TIMEOUT);
  IoReleaseCancelSpinLock(irql);
  if (done != nullptr) LibCompleteRequest(ext, done, done->IoStatus.Status, 0);
  LibDpcDone(ext);
}

}  // namespace

void TavoCounterInit(PortExtension* ext) {
  KeInitializeTimer(&ext->CounterTimer);
  KeInitializeDpc(&ext->CounterTimeoutDpc, CounterTimeout, ext);
}

IRP* TavoCounterStartLocked(PortExtension* ext, IRP* irp) {
  ENGINE_ASSERT_LOCKED();
  const auto* counter = static_cast<const SERIAL_XOFF_COUNTER*>(irp->AssociatedIrp.SystemBuffer);
  irp->IoStatus.Information = 0;
  if (irp->Cancel) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    return irp;
  }
  ext->CounterIrp = irp;
  ext->CounterRemaining = counter->Counter;
  LibIrpRefSet(irp, REF_CANCEL);
  IoSetCancelRoutine(irp, CounterCancel);
  // The timer serves one request at a time: while the DPC of an earlier one is still on its
  // way, this one counts without a time limit.
  if (counter->Timeout != 0 && ext->CounterTimerIrp == nullptr) {
    LibIrpRefSet(irp, REF_TOTAL_TIMER);
    ext->CounterTimerIrp = irp;
    LibSetTimerMs(ext, &ext->CounterTimer, &ext->CounterTimeoutDpc, counter->Timeout);
  }
  return nullptr;
}

IRP* TavoCounterReceivedLocked(PortExtension* ext, ULONG bytes) {
  ENGINE_ASSERT_LOCKED();
  if (ext->CounterIrp == nullptr || bytes == 0) return nullptr;
  ext->CounterRemaining -= static_cast<LONG>(bytes > 0x7FFFFFFF ? 0x7FFFFFFF : bytes);
  if (ext->CounterRemaining > 0) return nullptr;
  return CounterFinishLocked(ext, ext->CounterIrp, 0, STATUS_SUCCESS);
}

IRP* TavoCounterEndLocked(PortExtension* ext, NTSTATUS status) {
  ENGINE_ASSERT_LOCKED();
  if (ext->CounterIrp == nullptr) return nullptr;
  return CounterFinishLocked(ext, ext->CounterIrp, 0, status);
}

void TavoCancelAllWrites(PortExtension* ext) { LibCancelAll(ext, &ext->WriteQueue, &ext->CurrentWrite); }

// Queue-or-start on the write queue for writes, flushes and immediate characters; `bytes` are
// counted as queued until the request starts.
NTSTATUS TavoQueueWrite(PortExtension* ext, IRP* irp, ULONG bytes, bool immediate) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ext->QueuedBytes += bytes;
  if (immediate) ext->ImmediateCount++;
  IoReleaseCancelSpinLock(irql);
  NTSTATUS status = SerialStartOrQueue(ext, irp, &ext->WriteQueue, &ext->CurrentWrite,
                                       TavoCancelQueuedWrite, TavoStartWrite);
  if (status == STATUS_CANCELLED) {
    IoAcquireCancelSpinLock(&irql);
    ext->QueuedBytes -= bytes;
    if (immediate) ext->ImmediateCount--;
    IoReleaseCancelSpinLock(irql);
  }
  return status;
}

NTSTATUS MainWrite(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  NTSTATUS status;
  if (!LibTransferPrologue(ext, irp, length, &status)) return status;
  return TavoQueueWrite(ext, irp, length, false);
}

NTSTATUS MainFlush(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  NTSTATUS status = LibSerialChecks(ext, irp);
  if (status != STATUS_SUCCESS) return status;
  return TavoQueueWrite(ext, irp, 0, false);
}

namespace {

enum ChunkResult { CHUNK_NONE, CHUNK_DONE, CHUNK_KEPT };

// Sends the held chunk (left by a send that the channel's loss cut short), else a new one from
// the ring. CHUNK_NONE: nothing to send; CHUNK_DONE: the chunk went out or was purged meanwhile;
// CHUNK_KEPT: the channel went down and the rest of the chunk waits for the reconnection.
ChunkResult SendChunk(PortExtension* ext) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (ext->TxHeld == 0 && ext->Tx.Data != nullptr) {
    ext->TxHeld = LibRingCopyOut(&ext->Tx, ext->TxStaging, TxChunk(ext), true);
    ext->TxHeldOffset = 0;
  }
  ULONG generation = ext->TxPurgeCount;
  ULONG held = ext->TxHeld;
  IoReleaseCancelSpinLock(irql);
  if (held == 0) return CHUNK_NONE;
  for (;;) {
    IoAcquireCancelSpinLock(&irql);
    ULONG offset = ext->TxHeldOffset;
    held = ext->TxPurgeCount == generation ? ext->TxHeld : 0;
    IoReleaseCancelSpinLock(irql);
    if (held == 0) return CHUNK_DONE;
    ULONG sent = 0;
    bool ok = false;
    if (AsppDataEnter(ext)) {  // never ahead of a reconnection's preamble
      ok = AsppWriteDataTcp1(ext, ext->TxStaging + offset, held, &sent);
      AsppDataLeave(ext);
    }
    IoAcquireCancelSpinLock(&irql);
    if (ext->TxPurgeCount == generation) {
      ext->TxHeld -= sent;
      ext->TxHeldOffset += sent;
    }
    IoReleaseCancelSpinLock(irql);
    if (ok) continue;
    if (!DataUsable(ext)) return CHUNK_KEPT;
    LibSleepMs(20);
  }
}

// No write is current and the ring was empty: the thread goes idle, with its pending wake-ups
// taken. True when a write filled the ring meanwhile (its wake-up was among those taken).
bool GoIdle(PortExtension* ext) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  while (KeWaitForSingleObject(&ext->Threads[THREAD_WRITE].Request, Executive, KernelMode, FALSE, &zero) ==
         STATUS_SUCCESS) {
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool filled = ext->Tx.Data != nullptr && LibRingCount(&ext->Tx) != 0;
  IoReleaseCancelSpinLock(irql);
  return filled;
}

// The pended current write's bytes are all sent: in Classical mode once the device's output
// queue is empty too, the write thread finishes it itself, at passive level, so that its
// completion reaches the caller without passing through the DPC and completion threads.
void FinishPendedWrite(PortExtension* ext) {
  KIRQL irql;
  if (TavoClassical(ext) && AsppIsConnected(&ext->CmdChannel)) {
    for (;;) {
      if (SioWaitOQueue(ext, 10000, false, true) == 0) break;
      IoAcquireCancelSpinLock(&irql);
      bool current = ext->CurrentWrite != nullptr;
      IoReleaseCancelSpinLock(irql);
      if (!current || (__atomic_load_n(&ext->PortFlags, __ATOMIC_SEQ_CST) & PORT_FLAG_CLOSING) ||
          !AsppIsConnected(&ext->DataChannel))
        break;
      LibSleepMs(20);
    }
  }
  IoAcquireCancelSpinLock(&irql);
  if (ext->CurrentWrite != nullptr && ext->PendingCompletion) {
    ext->PendingCompletion = FALSE;  // REF_THREAD is let go below
    TavoTryToCompleteCurrent(ext, REF_THREAD, ext->RemainingBytes == 0 ? STATUS_SUCCESS : STATUS_TIMEOUT, irql);
  } else {
    IoReleaseCancelSpinLock(irql);
  }
}

// With ReturnError the application learns of a lost data channel: the write pended to this
// thread fails, where it would otherwise wait for a reconnection that may never come (none does
// without SessionRecovery). What its bytes moved into the ring counts as written.
void FailPendedWriteOnLoss(PortExtension* ext) {
  if (ext->Config.ReturnError == 0) return;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (ext->CurrentWrite != nullptr && ext->PendingCompletion && !DataUsable(ext)) {
    ext->PendingCompletion = FALSE;  // REF_THREAD is let go below
    TavoTryToCompleteCurrent(ext, REF_THREAD, STATUS_NETWORK_UNREACHABLE, irql);
  } else {
    IoReleaseCancelSpinLock(irql);
  }
}

// One wake-up's work: send until the ring is empty, refill it from the current write, and
// finish that write when it was pended to this thread.
void SendAndFinish(PortExtension* ext) {
  for (;;) {
    ChunkResult chunk = SendChunk(ext);
    if (chunk == CHUNK_KEPT) {
      FailPendedWriteOnLoss(ext);
      return;
    }
    if (chunk == CHUNK_DONE) continue;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (ext->Tx.Data != nullptr && LibRingCount(&ext->Tx) != 0) {  // filled meanwhile
      IoReleaseCancelSpinLock(irql);
      continue;
    }
    if (ext->CurrentWrite == nullptr) {
      IoReleaseCancelSpinLock(irql);
      if (GoIdle(ext)) continue;
      return;
    }
    if (!ext->PendingCompletion) {
      IoReleaseCancelSpinLock(irql);
      return;
    }
    if (ext->RemainingBytes != 0 && DataUsable(ext)) {
      CopyToRingLocked(ext);
      IoReleaseCancelSpinLock(irql);
      continue;
    }
    IoReleaseCancelSpinLock(irql);
    FinishPendedWrite(ext);
    return;
  }
}

}  // namespace

void ThreadWrite(void* context) {
  auto* ext = static_cast<PortExtension*>(context);
  // Sends the transmit ring and finishes the writes the start routine pended.
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  for (;;) {
    KeWaitForSingleObject(&ext->Threads[THREAD_WRITE].Request, Executive, KernelMode, FALSE, nullptr);
    if (__atomic_load_n(&ext->Threads[THREAD_WRITE].Terminate, __ATOMIC_SEQ_CST)) return;
    if (!DataUsable(ext)) {
      FailPendedWriteOnLoss(ext);
      LibSleepMs(20);  // bytes stay in the ring until the channel is back
      continue;
    }
    if (!LibBuffersEnter(ext)) continue;
    SendAndFinish(ext);
    LibBuffersLeave(ext);
  }
}
