// Open, close, keep-alive and reconnection of a port.
//
// Threads: MainOpen and MainClose run in the application's thread and hand the connect and
// disconnect work to the control thread (ThreadCtrl), waiting for it with the open or close
// mutex held. The poll thread (ThreadPoll) answers alive checks, probes an idle link and
// reconnects after a loss; it is woken by the transport's disconnect callbacks, by alive checks
// and by TavoClose, and otherwise looks every 6 seconds.
#include <initializer_list>

#include "drivers/engine/engine.h"

#define ENGINE_LOOPBACK 0x7F000001u
#define ENGINE_POOL_TAG 0x6F766154u  // "Tavo"

namespace {

LONG Flags(PortExtension* ext) { return __atomic_load_n(&ext->PortFlags, __ATOMIC_SEQ_CST); }
void SetFlag(PortExtension* ext, LONG f) { __atomic_or_fetch(&ext->PortFlags, f, __ATOMIC_SEQ_CST); }
void ClearFlag(PortExtension* ext, LONG f) { __atomic_and_fetch(&ext->PortFlags, ~f, __ATOMIC_SEQ_CST); }

void Complete(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Destination port of both channels on the local host.
USHORT AsppDestinationPort(PortExtension* ext) {
  EngineDriver* d = ext->Driver;
  ULONG* port = ext->Config.EnableRedundant == 3 ? &d->RedundantPort
                : ext->Config.EnableSecure != 0  ? &d->SecureTCPPort
                                                 : &d->RawPort;
  return static_cast<USHORT>(__atomic_load_n(port, __ATOMIC_SEQ_CST));
}

// Both preambles (open or reconnection rows) and the "OK" acknowledgement.
bool AsppSendPreambles(PortExtension* ext, bool reconnection) {
  bool redundant = ext->Config.EnableRedundant == 3;
  bool longForm = redundant || ext->Config.EnableSecure != 0;
  ULONG flag = 0;
  if (!reconnection) flag = redundant ? 1 : (ext->Config.EnableRedundant != 1 ? 1 : 0);
  UCHAR cmd[ASPP_PREAMBLE_MAX], data[ASPP_PREAMBLE_MAX];
  ULONG n = AsppBuildPreamble(cmd, ASPP_CHANNEL_COMMAND, ext->Config.ComNo, longForm, flag);
  AsppBuildPreamble(data, ASPP_CHANNEL_DATA, ext->Config.ComNo, longForm, flag);
  bool dataFirst = reconnection && redundant;
  bool ok = dataFirst ? AsppSendPreamble(ext, true, data, n) && AsppSendPreamble(ext, false, cmd, n)
                      : AsppSendPreamble(ext, false, cmd, n) && AsppSendPreamble(ext, true, data, n);
  return ok && AsppReceiveAck(ext);
}

// Both channels of the port: a legacy port straight to its device, which wants no preamble;
// otherwise to the local relay, with the preambles and the relay's "OK".
bool ConnectChannels(PortExtension* ext, bool reconnection) {
  if (ext->Legacy) return AsppConnectDevice(ext);
  return AsppConnect(ext, ENGINE_LOOPBACK, AsppDestinationPort(ext)) && AsppSendPreambles(ext, reconnection);
}

void *Allocate(ULONG bytes) { return ExAllocatePoolWithTag(NonPagedPool, bytes, ENGINE_POOL_TAG); }

void FreeBuffers(PortExtension* ext) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ext->BuffersLive = FALSE;
  IoReleaseCancelSpinLock(irql);
  // Threads that took a buffer before it went away finish with it first.
  for (;;) {
    IoAcquireCancelSpinLock(&irql);
    LONG users = ext->BufferUsers;
    IoReleaseCancelSpinLock(irql);
    if (users == 0) break;
    LibSleepMs(10);
  }
  IoAcquireCancelSpinLock(&irql);
  UCHAR* rx = ext->Rx.Data;
  UCHAR* tx = ext->Tx.Data;
  ext->Rx.Data = nullptr;
  ext->Tx.Data = nullptr;
  IoReleaseCancelSpinLock(irql);
  for (void* p : {static_cast<void*>(rx), static_cast<void*>(tx), static_cast<void*>(ext->RxTcpBuffer),
                  static_cast<void*>(ext->TxStaging)})
    if (p != nullptr) ExFreePool(p);
  ext->RxTcpBuffer = nullptr;
  ext->TxStaging = nullptr;
}

bool ThreadStopping(PortExtension* ext, EngineThreadIndex which) {
  return __atomic_load_n(&ext->Threads[which].Terminate, __ATOMIC_SEQ_CST) != 0;
}

// Sleeps `ms`, returning early when the thread is told to end or the port is closing (a close
// waits for a reconnection to give up).
void PollSleep(PortExtension* ext, ULONG ms) {
  for (ULONG slept = 0; slept < ms && !ThreadStopping(ext, THREAD_POLL) && !(Flags(ext) & PORT_FLAG_CLOSING);
       slept += 50)
    LibSleepMs(50);
}

}  // namespace

NTSTATUS MainOpen(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  if (!ext->Frame->IsStarted(ext)) {
    Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The configuration is read at every open so that changes take effect now; it replaces the
  // copy only once the open is known to be the port's only one.
  PortConfig config{};
  ext->Frame->ReadConfig(ext, &config);
  if (AsppInit(ext->Driver) == 0) {
    Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeWaitForSingleObject(&ext->OpenMutex, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = LibIrpPrologue(ext, irp);
  if (status != STATUS_SUCCESS) {
    KeReleaseMutex(&ext->OpenMutex, FALSE);
    return status;
  }
  if (InterlockedIncrement(&ext->OpenCount) != 1) {
    InterlockedDecrement(&ext->OpenCount);
    KeReleaseMutex(&ext->OpenMutex, FALSE);
    LibCompleteRequest(ext, irp, STATUS_ACCESS_DENIED, 0);
    return STATUS_ACCESS_DENIED;
  }
  ext->Config = config;
  ext->AnswerWaitCount = config.NetTimeOut / 10;
  KIRQL irql;
  KeAcquireSpinLock(&ext->SettingsLock, &irql);
  ext->Fifo = config.Fifo;
  KeReleaseSpinLock(&ext->SettingsLock, irql);
  for (ULONG i = 0; i < config.NetTimeOut / 10 && !ext->Frame->IsFullPower(ext); ++i) LibSleepMs(10);
  if (!ext->Frame->IsFullPower(ext)) {
    InterlockedDecrement(&ext->OpenCount);
    KeReleaseMutex(&ext->OpenMutex, FALSE);
    LibCompleteRequest(ext, irp, STATUS_ACCESS_DENIED, 0);
    return STATUS_ACCESS_DENIED;
  }
  SetFlag(ext, PORT_FLAG_OPENING);
  ext->CtrlRequest = CTRL_OPEN;
  KeReleaseSemaphore(&ext->Threads[THREAD_CTRL].Request, 0, 1, FALSE);
  KeWaitForSingleObject(&ext->Threads[THREAD_CTRL].Done, Executive, KernelMode, FALSE, nullptr);
  status = __atomic_load_n(&ext->PortOpen, __ATOMIC_SEQ_CST) == 1 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  if (status != STATUS_SUCCESS) InterlockedDecrement(&ext->OpenCount);
  KeReleaseMutex(&ext->OpenMutex, FALSE);
  LibCompleteRequest(ext, irp, status, 0);
  ClearFlag(ext, PORT_FLAG_OPENING);
  return status;
}

NTSTATUS MainClose(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension* ext = EngineExt(device);
  SetFlag(ext, PORT_FLAG_CLOSING);
  KeWaitForSingleObject(&ext->CloseMutex, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = LibIrpPrologue(ext, irp);
  if (status != STATUS_SUCCESS) {
    KeReleaseMutex(&ext->CloseMutex, FALSE);
    ClearFlag(ext, PORT_FLAG_CLOSING);
    return status;
  }
  if (ext->OpenCount != 1) {
    KeReleaseMutex(&ext->CloseMutex, FALSE);
    LibCompleteRequest(ext, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    ClearFlag(ext, PORT_FLAG_CLOSING);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // Let the transmit ring drain while it makes progress (about 3 s of patience).
  ULONG lowest = MAXULONG;
  for (ULONG idle = 0; idle < 152;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ULONG count = LibRingCount(&ext->Tx);
    IoReleaseCancelSpinLock(irql);
    if (count == 0) break;
    LibSleepMs(20);
    if (count < lowest) {
      lowest = count;
      idle = 0;
    } else {
      ++idle;
    }
  }
  ext->CtrlRequest = CTRL_CLOSE;
  KeReleaseSemaphore(&ext->Threads[THREAD_CTRL].Request, 0, 1, FALSE);
  KeWaitForSingleObject(&ext->Threads[THREAD_CTRL].Done, Executive, KernelMode, FALSE, nullptr);
  InterlockedDecrement(&ext->OpenCount);
  KeReleaseMutex(&ext->CloseMutex, FALSE);
  LibCompleteRequest(ext, irp, STATUS_SUCCESS, 0);
  ClearFlag(ext, PORT_FLAG_CLOSING);
  return STATUS_SUCCESS;
}

LONG TavoOpen(PortExtension* ext) {
  UCHAR* rx = static_cast<UCHAR*>(Allocate(LIB_RING_SIZE));
  UCHAR* tx = static_cast<UCHAR*>(Allocate(LIB_RING_SIZE));
  ext->TxStaging = static_cast<UCHAR*>(Allocate(ext->Legacy ? ENGINE_TX_CHUNK_LEGACY : ENGINE_TX_CHUNK));
  ext->RxTcpBuffer = static_cast<UCHAR*>(Allocate(ENGINE_RX_RECEIVE));
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ext->Rx = LibRing{rx, 0, 0};
  ext->Tx = LibRing{tx, 0, 0};
  ext->BuffersLive = TRUE;
  ext->EscapeChar = 0;
  ext->WaitMask = 0;
  ext->PendingEvents = 0;
  ext->ImmediateCount = 0;
  ext->QuickReadCount = 0;
  ext->QueuedBytes = 0;
  ext->RemainingBytes = 0;
  // A chunk the last session's loss left held went with that session's staging buffer.
  ext->TxHeld = 0;
  ext->TxHeldOffset = 0;
  IoReleaseCancelSpinLock(irql);
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  ext->ErrorFlags = 0;
  ext->HoldReasons = 0;
  ext->AliveValue = 0;
  ext->Request[0] = 0;
  ext->AnswerLength = 0;
  KeReleaseSpinLock(&ext->ControlLock, irql);
  if (rx == nullptr || tx == nullptr || ext->TxStaging == nullptr || ext->RxTcpBuffer == nullptr) return -1;

  if (!AsppOpen(ext) || !AsppSetEvent(ext)) return -1;
  if (!ConnectChannels(ext, false)) return -1;
  __atomic_store_n(&ext->PortOpen, 1, __ATOMIC_SEQ_CST);
  IoAcquireCancelSpinLock(&irql);
  ext->QueuedBytes = 0;
  IoReleaseCancelSpinLock(irql);
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  ext->DeviceOutputCount = 0;
  KeReleaseSpinLock(&ext->ControlLock, irql);
  ULONG modem;
  if (SioPortInit(ext, &modem) < 0) {
    AsppDisconnect(ext);
    AsppClose(ext);
    __atomic_store_n(&ext->PortOpen, 0, __ATOMIC_SEQ_CST);
    return -1;
  }
  KeAcquireSpinLock(&ext->ControlLock, &irql);
  ext->ModemStatus = modem;
  KeReleaseSpinLock(&ext->ControlLock, irql);
  SioTxFifo(ext);
  SioXonXoff(ext);
  ext->Frame->SetBusy(ext, TRUE);
  ThreadWakeupReadPoll(ext);
  ThreadWakeupPoll(ext);  // its keep-alive rounds start with the session
  return 0;
}

void TavoClose(PortExtension* ext) {
  while (Flags(ext) & PORT_FLAG_RECONNECTING) {
    ThreadWakeupPoll(ext);
    LibSleepMs(20);
  }
  SioFlush(ext, SIO_FLUSH_INPUT);
  for (int i = 0; i < 10 && AsppIsConnected(&ext->DataChannel); ++i) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    bool any = LibRingCount(&ext->Rx) != 0;
    IoReleaseCancelSpinLock(irql);
    if (!any) break;
    LibSleepMs(20);
    IoAcquireCancelSpinLock(&irql);
    LibRxClearLocked(ext);
    IoReleaseCancelSpinLock(irql);
  }
  LONG last = 0;
  if (AsppIsConnected(&ext->DataChannel)) last = SioDrainOQueue(ext);
  if (ext->Legacy) {
    // Bytes the device did not take before the drain gave up are not sent after the close.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    LibRingClear(&ext->Tx);
    ext->TxHeld = 0;
    ext->TxPurgeCount++;
    IoReleaseCancelSpinLock(irql);
  }
  if (last > 0) {
    SioFlush(ext, SIO_FLUSH_BOTH);
    for (int i = 0; i < 5; ++i) {
      if (SioWaitOQueue(ext, 100, true, false) < 1) break;
      SioFlush(ext, SIO_FLUSH_BOTH);
    }
  }
  AsppDisconnect(ext);
  AsppClose(ext);
  __atomic_store_n(&ext->PortOpen, 0, __ATOMIC_SEQ_CST);
  ext->ResumeReconnect = 0;
  FreeBuffers(ext);
  ext->Frame->SetBusy(ext, FALSE);
}

void ThreadCtrl(void* context) {
  auto* ext = static_cast<PortExtension*>(context);
  // Runs the connect and disconnect work of MainOpen and MainClose, one request at a time.
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  for (;;) {
    KeWaitForSingleObject(&ext->Threads[THREAD_CTRL].Request, Executive, KernelMode, FALSE, nullptr);
    if (ThreadStopping(ext, THREAD_CTRL)) return;
    if (ext->CtrlRequest == CTRL_OPEN) {
      if (TavoOpen(ext) < 0) TavoClose(ext);
    } else if (ext->CtrlRequest == CTRL_CLOSE) {
      TavoClose(ext);
    }
    ext->CtrlRequest = CTRL_NONE;
    KeReleaseSemaphore(&ext->Threads[THREAD_CTRL].Done, 0, 1, FALSE);
  }
}

void ThreadWakeupPoll(PortExtension* ext) {
  KSEMAPHORE* s = &ext->Threads[THREAD_POLL].Request;
  if (KeReadStateSemaphore(s) == 0) KeReleaseSemaphore(s, 0, 1, FALSE);
}

bool TavoReconnect(PortExtension* ext) {
  SetFlag(ext, PORT_FLAG_RECONNECTING);
  AsppDisconnect(ext);
  AsppDataBeginPreamble(ext);
  bool ok = ConnectChannels(ext, true);
  if (!ok) AsppDisconnect(ext);
  AsppDataEndPreamble(ext);
  if (!ok) return false;
  KIRQL irql;
  if (TavoClassical(ext)) {
    KeAcquireSpinLock(&ext->ControlLock, &irql);
    ext->QueueCountFlag = 1;  // a write waiting for the device's output queue asks again
    KeReleaseSpinLock(&ext->ControlLock, irql);
  }
  ULONG modem;
  if (SioPortInit(ext, &modem) >= 0 || SioPortInit(ext, &modem) >= 0) {
    KeAcquireSpinLock(&ext->ControlLock, &irql);
    ext->ModemStatus = modem;
    KeReleaseSpinLock(&ext->ControlLock, irql);
  }
  SioXonXoff(ext);
  SioTxFifo(ext);
  SioFlush(ext, SIO_FLUSH_BOTH);
  ThreadWakeupReadPoll(ext);
  ThreadWakeupWrite(ext);
  return true;
}

void ThreadPoll(void* context) {
  auto* ext = static_cast<PortExtension*>(context);
  // Keep-alive probe, alive answers and reconnection of the port.
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  for (;; InterlockedIncrement(&ext->PollRounds)) {
    if ((Flags(ext) & PORT_FLAG_RECONNECTING) == 0) {
      // A closed port has nothing to probe: its thread sleeps until the open wakes it.
      LARGE_INTEGER sixSeconds;
      sixSeconds.QuadPart = -60000000LL;
      const bool open = __atomic_load_n(&ext->PortOpen, __ATOMIC_SEQ_CST) == 1;
      KeWaitForSingleObject(&ext->Threads[THREAD_POLL].Request, Executive, KernelMode, FALSE,
                            open ? &sixSeconds : nullptr);
    }
    if (ThreadStopping(ext, THREAD_POLL)) return;
    if (__atomic_load_n(&ext->PortOpen, __ATOMIC_SEQ_CST) != 1) {
      ClearFlag(ext, PORT_FLAG_RECONNECTING);
      continue;
    }
    if (!ext->Frame->IsFullPower(ext)) {
      ClearFlag(ext, PORT_FLAG_RECONNECTING);
      PollSleep(ext, 1000);
      continue;
    }
    if (ext->Config.SessionRecovery != 0) {
      if (Flags(ext) & (PORT_FLAG_OPENING | PORT_FLAG_CLOSING)) {
        ClearFlag(ext, PORT_FLAG_RECONNECTING);
        if (LibLinkDown(ext)) {
          PollSleep(ext, 1000);
          continue;
        }
      } else if (AsppBothConnected(ext)) {
        if (InterlockedExchange(&ext->Activity, 0) == 0) {
          ULONG modem;
          SioLstatus(ext, &modem);  // the answer only shows that the link is alive
          InterlockedExchange(&ext->Activity, 0);
        }
        ClearFlag(ext, PORT_FLAG_RECONNECTING);
      } else if (AsppDataEnding(ext)) {
        // A reconnection would drop the last bytes of the device that ended the link; the data
        // channel's own loss, reported once they are in the ring, wakes this thread again.
        continue;
      } else {
        if (TavoReconnect(ext)) {
          ClearFlag(ext, PORT_FLAG_RECONNECTING);
        } else {
          PollSleep(ext, 1000);
        }
        continue;
      }
    } else if (LibLinkDown(ext)) {
      continue;
    }
    KIRQL irql;
    KeAcquireSpinLock(&ext->ControlLock, &irql);
    UCHAR alive = ext->AliveValue;
    ext->AliveValue = 0;
    KeReleaseSpinLock(&ext->ControlLock, irql);
    if (alive != 0 && (Flags(ext) & (PORT_FLAG_OPENING | PORT_FLAG_CLOSING)) == 0) SioAliveAnswer(ext, alive);
  }
}
