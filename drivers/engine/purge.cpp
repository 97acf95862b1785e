// Purge (IOCTL_SERIAL_PURGE, run in the requesting thread, one at a time through the purge
// queue) and cleanup.
#include "drivers/engine/engine.h"

namespace {

// Queue drain rule over 0x35: repeats the clean-buffer query until the chosen count settles.
// `clearRx` clears the receive ring after each query.
void DrainCleanBuffer(PortExtension* ext, UCHAR direction, bool clearRx) {
  // Carries the settling state across queries; a query that fails keeps the previous count, which
  // starts at 0.
  SioDrain drain{};
  LONG value = 0;
  // The loop also ends when the data channel is no longer connected, so a lost link cannot hold
  // the purge here.
  while (AsppIsConnected(&ext->DataChannel)) {
    USHORT a, b;
    // The output direction uses the first count the query returns and the input direction the
    // second.
    if (SioCleanBufferStart(ext, direction, &a, &b)) value = direction == SIO_FLUSH_OUTPUT ? a : b;
    if (clearRx) {
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      // The cancel lock guards the receive ring; clearing it also wakes the receiver thread if
      // enough room has opened.
      LibRxClearLocked(ext);
      IoReleaseCancelSpinLock(irql);
    }
    if (SioDrainSettled(&drain, value)) break;
    LibSleepMs(10);
  }
}


// Handles the mask bits in a fixed order, transmit abort, transmit clear, receive abort, then
// receive clear, each independent of the others.
void Purge(PortExtension* ext, ULONG mask) {
  KIRQL irql;
  if (mask & SERIAL_PURGE_TXABORT) TavoCancelAllWrites(ext);
  if (mask & SERIAL_PURGE_TXCLEAR) {
    IoAcquireCancelSpinLock(&irql);
    LibRingClear(&ext->Tx);
    ext->TxHeld = 0;
    ext->TxPurgeCount++;
    IoReleaseCancelSpinLock(irql);
    // The device output count is guarded by the control lock, not the cancel lock that guards the
    // transmit ring.
    KeAcquireSpinLock(&ext->ControlLock, &irql);
    ext->DeviceOutputCount = 0;
    KeReleaseSpinLock(&ext->ControlLock, irql);
    // With FastFlush set only the local buffers are cleared and the device is not asked to flush.
    if (ext->Config.FastFlush == 0) {
      if (SioExtended(ext)) {
        DrainCleanBuffer(ext, SIO_FLUSH_OUTPUT, false);
        // Clean-buffer mode is stopped even when the drain ended because the link was lost.
        SioCleanBufferStop(ext);
      } else {
        SioFlush(ext, SIO_FLUSH_OUTPUT);
      }
    }
  }
  if (mask & SERIAL_PURGE_RXABORT) LibCancelAll(ext, &ext->ReadQueue, &ext->CurrentRead);
  if (mask & SERIAL_PURGE_RXCLEAR) {
    bool cleanLoop = false;
    if (ext->Config.FastFlush == 0) {
      if (SioExtended(ext)) {
        DrainCleanBuffer(ext, SIO_FLUSH_INPUT, true);
        cleanLoop = true;
      } else {
        SioFlush(ext, SIO_FLUSH_INPUT);
      }
    }
    // Bytes still on their way from the device are cleared too, until the ring stays empty.
    for (int emptyInARow = 0; emptyInARow < 2;) {
      IoAcquireCancelSpinLock(&irql);
      if (LibRingCount(&ext->Rx) != 0) {
        LibRxClearLocked(ext);
        emptyInARow = 0;
      } else {
        ++emptyInARow;
      }
      IoReleaseCancelSpinLock(irql);
      if (emptyInARow < 2) LibSleepMs(10);
    }
    // On the input side clean-buffer mode is stopped only after the trailing clears, so the device
    // is still in that mode while they run.
    if (cleanLoop) SioCleanBufferStop(ext);
    // Lets the receiver resume into the emptied ring.
    ThreadWakeupReadPoll(ext);
  }
}

// Runs queued purges one after another in the thread that started the first; Purge runs without
// the cancel lock held.
void StartPurge(PortExtension* ext) {
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IRP* irp = ext->CurrentPurge;
    IoReleaseCancelSpinLock(irql);
    if (irp == nullptr) return;
    // The purge mask is the first ULONG of the request's system buffer.
    Purge(ext, *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer));
    IoAcquireCancelSpinLock(&irql);
    // The next request is made current before this one completes, so a new purge arriving
    // meanwhile is queued behind it rather than started.
    SerialGetNextIrpLocked(ext, &ext->PurgeQueue, &ext->CurrentPurge);
    IoReleaseCancelSpinLock(irql);
    LibCompleteRequest(ext, irp, STATUS_SUCCESS, 0);
  }
}

}  // namespace

// With an empty queue and no current purge, the purge runs now in this thread; otherwise it is
// queued with SerialCancelQueued and picked up by the loop already running.
NTSTATUS IoctlStartPurge(PortExtension* ext, IRP* irp) {
  return SerialStartOrQueue(ext, irp, &ext->PurgeQueue, &ext->CurrentPurge, SerialCancelQueued, StartPurge);
}

NTSTATUS MainCleanup(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  // With no open handle the request is completed directly, without the prologue, so the pending
  // I/O count is not touched.
  if (__atomic_load_n(&ext->OpenCount, __ATOMIC_SEQ_CST) == 0) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  NTSTATUS status = LibIrpPrologue(ext, irp);
  if (status != STATUS_SUCCESS) return status;
  // Writes, reads and the wait are cancelled for every port; the legacy branch below adds more.
  TavoCancelAllWrites(ext);
  LibCancelAll(ext, &ext->ReadQueue, &ext->CurrentRead);
  SerialCancelWait(ext);
  if (ext->Legacy) {
    // A legacy port also drops its queued purge and wait requests and its XOFF counter.
    LibCancelAll(ext, &ext->PurgeQueue, &ext->CurrentPurge);
    LibCancelAll(ext, &ext->WaitQueue, &ext->CurrentWaitIrp);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The counter request is taken out under the lock and completed after release, with the status
    // it already carries.
    IRP* counter = TavoCounterEndLocked(ext, STATUS_CANCELLED);
    IoReleaseCancelSpinLock(irql);
    if (counter != nullptr) LibCompleteRequest(ext, counter, counter->IoStatus.Status, 0);
  }
  LibCompleteRequest(ext, irp, STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}
