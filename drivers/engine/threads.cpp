// Creation of a port's record and of its five worker threads. The threads live from device
// start to stop; while the port is closed they sleep on their semaphores.
#include <cstdio>

#include "drivers/engine/engine.h"

namespace {

// Entry i runs in ext->Threads[i], so the order must match the THREAD_ indices; THREAD_WRITE is
// served by ThreadWrite.
KSTART_ROUTINE* const kThreadRoutines[THREAD_COUNT] = {ThreadCtrl, ThreadWrite, ThreadRead, ThreadReadPoll, ThreadPoll};
// This is the largest LONG, so releases never exceed the semaphore limit.
const LONG kSemaphoreLimit = 0x7FFFFFFF;

}  // namespace

void EngineInitPort(PortExtension* ext, DEVICE_OBJECT* device, EngineDriver* driver, const EngineFrame* frame,
                    ULONG comNumber) {
  ext->DeviceObject = device;
  ext->Driver = driver;
  ext->Frame = frame;
  snprintf(ext->PortName, sizeof(ext->PortName), "COM%u", comNumber);
  ext->Config.ComNo = comNumber;

  // Both pending counters start at one, not zero.
  ext->PendingIoCount = 1;
  KeInitializeEvent(&ext->PendingIoEvent, SynchronizationEvent, FALSE);
  ext->PendingDpcCount = 1;
  KeInitializeEvent(&ext->PendingDpcEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&ext->AnswerEvent, SynchronizationEvent, FALSE);

  KeInitializeSpinLock(&ext->ControlLock);
  KeInitializeSpinLock(&ext->SettingsLock);
  KeInitializeMutex(&ext->OpenMutex, 0);
  KeInitializeMutex(&ext->CloseMutex, 0);

  // Serial defaults; they outlive opens and closes of the port.
  ext->BaudRate = 1200;
  ext->LineControl = SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 8};
  ext->DtrRts = SERIAL_DTR_STATE | SERIAL_RTS_STATE;
  ext->HandFlow = SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
  ext->Chars = SERIAL_CHARS{0, 0, 0, 0, 0x11, 0x13};
  ext->Timeouts = SERIAL_TIMEOUTS{};
  ext->SettableBaud = 0x10066F7F;

  InitializeListHead(&ext->WaitQueue);
  InitializeListHead(&ext->WaitDoneList);
  InitializeListHead(&ext->ReadQueue);
  InitializeListHead(&ext->WriteQueue);
  InitializeListHead(&ext->PurgeQueue);
  KeInitializeDpc(&ext->WaitCompleteDpc, WaitComplete, ext);
  KeInitializeTimer(&ext->ReadTotalTimer);
  KeInitializeDpc(&ext->ReadTimeoutDpc, AsppReadTimeout, ext);
  KeInitializeTimer(&ext->WriteTotalTimer);
  KeInitializeDpc(&ext->WriteTimeoutDpc, TavoWriteTimeout, ext);
  TavoCounterInit(ext);

  for (EngineThread& t : ext->Threads) {
    // Both semaphores start at zero, so each thread blocks until its first release.
    KeInitializeSemaphore(&t.Request, 0, kSemaphoreLimit);
    KeInitializeSemaphore(&t.Done, 0, kSemaphoreLimit);
  }
}

NTSTATUS EngineStartThreads(PortExtension* ext) {
  for (int i = 0; i < THREAD_COUNT; ++i) {
    EngineThread& t = ext->Threads[i];
    // Terminate is cleared before each thread starts, so a restarted port does not see an earlier
    // stop request.
    __atomic_store_n(&t.Terminate, 0, __ATOMIC_SEQ_CST);
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, kThreadRoutines[i], ext);
    if (NT_SUCCESS(status)) {
      // The thread object is kept by reference and the handle is closed at once; EngineStopThreads
      // waits on this reference.
      status = ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, reinterpret_cast<void**>(&t.Thread), nullptr);
      ZwClose(handle);
    }
    if (!NT_SUCCESS(status)) {
      // The threads already created are stopped before the failure is returned.
      EngineStopThreads(ext);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

void EngineStopThreads(PortExtension* ext) {
  for (EngineThread& t : ext->Threads) {
    if (t.Thread == nullptr) continue;
    // Terminate is set before the release, so the woken thread sees it and returns. The threads
    // are stopped one at a time in table order.
    __atomic_store_n(&t.Terminate, 1, __ATOMIC_SEQ_CST);
    KeReleaseSemaphore(&t.Request, 0, 1, FALSE);
    KeWaitForSingleObject(t.Thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(t.Thread);
    // A later call finds Thread null and skips this entry.
    t.Thread = nullptr;
  }
}
