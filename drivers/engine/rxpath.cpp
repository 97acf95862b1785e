// Receive path: the data receiver thread fills the receive ring from the data channel; reads are
// served at once in the caller's thread when the ring can satisfy them, otherwise by the read
// thread, which polls the ring every 10 ms and applies the read time-outs.
//
// Threads: ThreadReadPoll (the only receiver on the data channel and the only writer of the
// receive ring's write index), ThreadRead (queued reads and the vendor line-input and view
// requests), application threads in MainRead, AsppReadTimeout on the DPC thread.
#include "drivers/engine/engine.h"

namespace {

ULONG BufferLength(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  return stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length
                                             : stack->Parameters.DeviceIoControl.OutputBufferLength;
}

// Takes up to `length` bytes from the ring into `out`. Cancel lock held.
ULONG TakeLocked(PortExtension* ext, UCHAR* out, ULONG length) {
  ENGINE_ASSERT_LOCKED();
  if (ext->Rx.Data == nullptr) return 0;
  ULONG n = LibRingCopyOut(&ext->Rx, out, length, true);
  ext->ReceivedCount += n;
  return n;
}

void ThreadWakeupReadPollLocked(PortExtension* ext) {
  ENGINE_ASSERT_LOCKED();
  if (LibRingFree(&ext->Rx) < ENGINE_RX_RECEIVE) return;
  KSEMAPHORE* s = &ext->Threads[THREAD_READPOLL].Request;
  if (KeReadStateSemaphore(s) == 0) KeReleaseSemaphore(s, 0, 1, FALSE);
}

SERIAL_TIMEOUTS CopyTimeouts(PortExtension* ext) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->SettingsLock, &irql);
  SERIAL_TIMEOUTS t = ext->Timeouts;
  KeReleaseSpinLock(&ext->SettingsLock, irql);
  return t;
}

ULONG TotalMs(ULONG length, ULONG multiplier, ULONG constant) {
  ULONGLONG total = static_cast<ULONGLONG>(length) * multiplier + constant;
  return total > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<ULONG>(total);
}

// Stops the read's total time-out timer. Only the read thread arms and stops it, once per read,
// so that neither a late cancel routine nor the DPC of a timer that just expired can reach the
// time-out of the next read.
void StopReadTimer(PortExtension* ext) {
  // A timer that already expired has queued its DPC, which marks the time-out; the next read
  // clears the mark, so the DPC must have run by then.
  if (!LibCancelTimer(ext, &ext->ReadTotalTimer)) KeFlushQueuedDpcs();
}

// Serves one read as the current read of the read thread.
void ServeRead(PortExtension* ext, IRP* irp) {
  SERIAL_TIMEOUTS t = CopyTimeouts(ext);
  ULONG wanted = BufferLength(irp);
  bool interval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXULONG;
  bool anyData = false, immediate = false, useTotal = false;
  ULONG total = 0;
  if (t.ReadIntervalTimeout == MAXULONG) {
    if (t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
      immediate = true;
    } else if (t.ReadTotalTimeoutMultiplier != MAXULONG && t.ReadTotalTimeoutConstant != MAXULONG) {
      anyData = useTotal = true;
      total = TotalMs(wanted, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant);
    } else if (t.ReadTotalTimeoutMultiplier == MAXULONG && t.ReadTotalTimeoutConstant != MAXULONG) {
      anyData = useTotal = true;
      total = t.ReadTotalTimeoutConstant;
    }
  } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
    useTotal = true;
    total = TotalMs(wanted, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant);
  }
  ULONG intervalLimit = interval ? t.ReadIntervalTimeout / 10 + 1 : 0;
  if (useTotal) {
    InterlockedExchange(&ext->ReadTimedOut, 0);
    LibSetTimerMs(ext, &ext->ReadTotalTimer, &ext->ReadTimeoutDpc, total);
  }
  // Once its cancel routine is set, the request is touched only under the cancel lock while it is
  // still current.
  auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (irp->Cancel) {
    ext->CurrentRead = nullptr;
    IoReleaseCancelSpinLock(irql);
    if (useTotal) StopReadTimer(ext);
    LibCompleteRequest(ext, irp, STATUS_CANCELLED, 0);
    return;
  }
  IoSetCancelRoutine(irp, CancelCurrentRead);
  IoReleaseCancelSpinLock(irql);

  bool firstSeen = false;
  ULONG polls = 0;
  for (;;) {
    LibSleepMs(10);
    IoAcquireCancelSpinLock(&irql);
    if (ext->CurrentRead != irp) {  // cancelled: CancelCurrentRead completed it
      IoReleaseCancelSpinLock(irql);
      if (useTotal) StopReadTimer(ext);
      return;
    }
    bool finished = false;
    NTSTATUS status = STATUS_SUCCESS;
    if (ext->Rx.Data != nullptr && LibRingCount(&ext->Rx) != 0) {
      if (interval) {
        if (firstSeen) polls = 0;
        firstSeen = true;
      }
      ext->ReadDone += TakeLocked(ext, out + ext->ReadDone, ext->ReadWanted - ext->ReadDone);
      ThreadWakeupReadPollLocked(ext);
      if (anyData || immediate) finished = true;
    } else if (interval && firstSeen && ++polls >= intervalLimit) {
      finished = true;
      status = STATUS_TIMEOUT;
    }
    if (!finished && ext->ReadDone == ext->ReadWanted) finished = true;
    if (!finished && useTotal && __atomic_load_n(&ext->ReadTimedOut, __ATOMIC_SEQ_CST) != 0) {
      finished = true;
      status = STATUS_TIMEOUT;
    }
    if (!finished) {
      IoReleaseCancelSpinLock(irql);
      continue;
    }
    // Still current under the cancel lock, so its cancel routine has not been taken.
    ENGINE_ASSERT(IoSetCancelRoutine(irp, nullptr) != nullptr);
    ext->CurrentRead = nullptr;
    ULONG done = ext->ReadDone;
    IoReleaseCancelSpinLock(irql);
    if (useTotal) StopReadTimer(ext);
    LibCompleteRequest(ext, irp, status, done);
    return;
  }
}

// Vendor line input: bytes up to and including the end-of-line byte, or a full buffer.
void TavoLineInput(PortExtension* ext, IRP* irp) {
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  UCHAR eol = buffer[0];
  ULONG length = BufferLength(irp);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ULONG n = 0;
  if (ext->Rx.Data != nullptr) {
    ULONG count = LibRingCount(&ext->Rx);
    ULONG position = LibRingFind(&ext->Rx, eol);
    if (position != 0)
      n = position < length ? position : length;
    else if (count >= length)
      n = length;
    n = TakeLocked(ext, buffer, n);
    ThreadWakeupReadPollLocked(ext);
  }
  ext->CurrentRead = nullptr;
  IoReleaseCancelSpinLock(irql);
  LibCompleteRequest(ext, irp, STATUS_SUCCESS, n);
}

void TavoView(PortExtension* ext, IRP* irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ULONG n = 0;
  if (ext->Rx.Data != nullptr)
    n = LibRingCopyOut(&ext->Rx, static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer), BufferLength(irp), false);
  ext->CurrentRead = nullptr;
  IoReleaseCancelSpinLock(irql);
  LibCompleteRequest(ext, irp, STATUS_SUCCESS, n);
}

}  // namespace

void ThreadWakeupReadPoll(PortExtension* ext) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ThreadWakeupReadPollLocked(ext);
  IoReleaseCancelSpinLock(irql);
}

void LibRxClearLocked(PortExtension* ext) {
  ENGINE_ASSERT_LOCKED();
  LibRingClear(&ext->Rx);
  ThreadWakeupReadPollLocked(ext);
}

void LibRxBufferSaveData(PortExtension* ext, const UCHAR* bytes, ULONG length) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->SettingsLock, &irql);
  bool stripNulls = (ext->HandFlow.FlowReplace & SERIAL_NULL_STRIPPING) != 0;
  KeReleaseSpinLock(&ext->SettingsLock, irql);
  IoAcquireCancelSpinLock(&irql);
  if (ext->Rx.Data == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  ULONG events = 0;
  ULONG stored = 0;
  for (ULONG i = 0; i < length && LibRingFree(&ext->Rx) != 0; ++i) {
    UCHAR b = bytes[i];
    if (b == 0 && stripNulls) continue;
    LibRingPutByte(&ext->Rx, b);
    ++stored;
    if ((ext->WaitMask & SERIAL_EV_RXFLAG) && b == ext->Chars.EventChar) events |= SERIAL_EV_RXFLAG;
  }
  if (stored != 0) events |= SERIAL_EV_RXCHAR;
  if (LibRingCount(&ext->Rx) > 3275) events |= SERIAL_EV_RX80FULL;
  LIST_ENTRY done;
  InitializeListHead(&done);
  SerialRaiseEventsLocked(ext, events, &done);
  IRP* counter = TavoCounterReceivedLocked(ext, length);
  IoReleaseCancelSpinLock(irql);
  LibCompleteList(ext, &done);
  if (counter != nullptr) LibCompleteRequest(ext, counter, counter->IoStatus.Status, 0);
}

void ThreadReadPoll(void* context) {
  auto* ext = static_cast<PortExtension*>(context);
  // The data receiver: one receive of at most 1280 bytes at a time, only while the ring has
  // room for all of them, so the ring never overflows and unread data waits in TCP.
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  for (;;) {
    if (__atomic_load_n(&ext->Threads[THREAD_READPOLL].Terminate, __ATOMIC_SEQ_CST)) return;
    bool usable = !(__atomic_load_n(&ext->PortFlags, __ATOMIC_SEQ_CST) & PORT_FLAG_CLOSING) &&
                  __atomic_load_n(&ext->PortOpen, __ATOMIC_SEQ_CST) == 1;
    if (usable) {
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      usable = ext->Rx.Data != nullptr && LibRingFree(&ext->Rx) >= ENGINE_RX_RECEIVE;
      IoReleaseCancelSpinLock(irql);
    }
    // A receive that began before a reconnection could otherwise take the new connection's "OK".
    if (usable && LibBuffersEnter(ext)) {
      ULONG n = 0;
      if (AsppDataEnter(ext)) {
        n = AsppReadData(ext, ENGINE_RX_RECEIVE);
        AsppDataLeave(ext);
      }
      LibBuffersLeave(ext);
      if (n != 0) continue;
    }
    KeWaitForSingleObject(&ext->Threads[THREAD_READPOLL].Request, Executive, KernelMode, FALSE, nullptr);
  }
}

NTSTATUS MainRead(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  NTSTATUS status;
  if (!LibTransferPrologue(ext, irp, length, &status)) return status;
  SERIAL_TIMEOUTS t = CopyTimeouts(ext);
  bool immediate = t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == 0 &&
                   t.ReadTotalTimeoutConstant == 0;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool queue = true;
  if (ext->QuickReadCount >= 1024) {
    // A poller of 80-byte reads goes through the read thread once per 1024 bytes.
  } else if (!IsListEmpty(&ext->ReadQueue) || ext->CurrentRead != nullptr) {
  } else if (LibRingCount(&ext->Rx) >= length || immediate) {
    queue = false;
  }
  if (!queue) {
    ULONG n = TakeLocked(ext, static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer), length);
    ext->QuickReadCount = length == 80 ? ext->QuickReadCount + n : 0;
    ThreadWakeupReadPollLocked(ext);
    IoReleaseCancelSpinLock(irql);
    LibCompleteRequest(ext, irp, STATUS_SUCCESS, n);
    return STATUS_SUCCESS;
  }
  ext->QuickReadCount = 0;
  IoReleaseCancelSpinLock(irql);
  return LibQueueRead(ext, irp);
}

NTSTATUS LibQueueRead(PortExtension* ext, IRP* irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    LibCompleteRequest(ext, irp, STATUS_CANCELLED, 0);
    return STATUS_CANCELLED;
  }
  IoMarkIrpPending(irp);
  InsertTailList(&ext->ReadQueue, &irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(irp, CancelRead);
  IoReleaseCancelSpinLock(irql);
  KeReleaseSemaphore(&ext->Threads[THREAD_READ].Request, 0, 1, FALSE);
  return STATUS_PENDING;
}

void ThreadRead(void* context) {
  auto* ext = static_cast<PortExtension*>(context);
  // Serves the read queue in order: reads with their time-outs, line input and view.
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  for (;;) {
    KeWaitForSingleObject(&ext->Threads[THREAD_READ].Request, Executive, KernelMode, FALSE, nullptr);
    if (__atomic_load_n(&ext->Threads[THREAD_READ].Terminate, __ATOMIC_SEQ_CST)) return;
    for (;;) {
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      IRP* irp = ext->CurrentRead == nullptr ? SerialGetNextIrpLocked(ext, &ext->ReadQueue, &ext->CurrentRead) : nullptr;
      if (irp != nullptr) {
        ext->ReadDone = 0;
        ext->ReadWanted = BufferLength(irp);
      }
      IoReleaseCancelSpinLock(irql);
      if (irp == nullptr) break;
      IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
      if (stack->MajorFunction == IRP_MJ_READ) {
        ServeRead(ext, irp);
      } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
                 stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_AER_LINE_INPUT) {
        TavoLineInput(ext, irp);
      } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
                 stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_AER_VIEW_INPUT) {
        TavoView(ext, irp);
      } else {
        IoAcquireCancelSpinLock(&irql);
        ext->CurrentRead = nullptr;
        IoReleaseCancelSpinLock(irql);
        LibCompleteRequest(ext, irp, STATUS_CANCELLED, 0);
      }
    }
  }
}

void CancelRead(DEVICE_OBJECT* device, IRP* irp) { SerialCancelQueued(device, irp); }

void CancelCurrentRead(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  ENGINE_ASSERT(ext->CurrentRead == irp);
  ext->CurrentRead = nullptr;  // the read thread sees this within 10 ms and stops the timer
  IoReleaseCancelSpinLock(irp->CancelIrql);
  LibCompleteRequest(ext, irp, STATUS_CANCELLED, 0);
}

void AsppReadTimeout(KDPC*, void* context, void*, void*) {
  auto* ext = static_cast<PortExtension*>(context);
  // Only marks the time-out; the read thread notices it within 10 ms.
  InterlockedExchange(&ext->ReadTimedOut, 1);
  LibDpcDone(ext);
}
