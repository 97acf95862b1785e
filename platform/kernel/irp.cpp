// I/O request packets: allocation, passing down a stack, completion with completion routines,
// cancellation, and the requests the I/O manager builds for drivers.
//
// An IRP and its stack locations are one allocation; KIrp (KernelPrivate) says who made it and
// therefore how it ends once its last stack location is completed (see IrpOrigin). Completion
// walks up the stack exactly as on Windows: each location's completion routine runs when its
// Control flags ask for the final status; STATUS_MORE_PROCESSING_REQUIRED stops the walk and
// hands the request back to the routine's owner.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "platform/kernel/internal.h"

namespace aer::kernel {
namespace {

std::unordered_set<IRP*> g_hostIrps;  // host requests not yet finished (g_ioLock)

void FreeIrpMemory(IRP* irp) {
  delete IrpPrivate(irp);
  std::free(irp);
}

// The last reference of a host request frees it (KernelCancel may hold one for a moment).
void HostIrpRelease(IRP* irp) {
  bool last;
  {
    std::lock_guard<std::mutex> lock(g_ioLock);
    last = --IrpPrivate(irp)->references == 0;
  }
  if (last) {
    ExFreePool(irp->AssociatedIrp.SystemBuffer);
    FreeIrpMemory(irp);
  }
}

// The I/O manager's part of completion, after every stack location has been completed.
void FinishIrp(IRP* irp) {
  KIrp* k = IrpPrivate(irp);
  switch (k->origin) {
    case IrpOrigin::Driver:
      // Its owner should have taken it back with STATUS_MORE_PROCESSING_REQUIRED; nobody else
      // will free it.
      IoFreeIrp(irp);
      break;
    case IrpOrigin::Synchronous: {
      // Output is copied back for success and warnings (a partial result), not for errors.
      const bool error = (static_cast<ULONG>(irp->IoStatus.Status) >> 30) == 3;
      if (k->userOutput != nullptr && !error) {
        ULONG_PTR bytes = irp->IoStatus.Information;
        if (bytes > k->userOutputLength) bytes = k->userOutputLength;
        std::memcpy(k->userOutput, irp->AssociatedIrp.SystemBuffer, bytes);
      }
      if (k->userStatus != nullptr) *k->userStatus = irp->IoStatus;
      KEVENT* event = k->userEvent;
      ExFreePool(irp->AssociatedIrp.SystemBuffer);
      FreeIrpMemory(irp);
      if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
      break;
    }
    case IrpOrigin::Host:
      if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
        HostCompletionQueue(irp);
      else
        HostIrpDeliver(irp);
      break;
    case IrpOrigin::Power: {
      IO_STATUS_BLOCK status = irp->IoStatus;
      REQUEST_POWER_COMPLETE* done = k->powerDone;
      DEVICE_OBJECT* target = k->powerTarget;
      UCHAR minor = k->powerMinor;
      POWER_STATE state = k->powerState;
      void* context = k->powerContext;
      FreeIrpMemory(irp);
      if (done != nullptr) done(target, minor, state, context, &status);
      PowerRequestFinished(target);
      break;
    }
  }
}

NTSTATUS SynchronousDone(DEVICE_OBJECT*, IRP*, void* context) {
  KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

void HostIrpDeliver(IRP* irp) {
  KIrp* k = IrpPrivate(irp);
  ULONG_PTR information = irp->IoStatus.Information;
  const void* output = nullptr;
  if (k->hasOutput) {
    if (information > k->outputLength) information = k->outputLength;
    output = irp->AssociatedIrp.SystemBuffer;
  }
  k->done(k->doneContext, irp->IoStatus.Status, information, output);
  KFile* file = k->file;
  {
    std::lock_guard<std::mutex> lock(g_ioLock);
    g_hostIrps.erase(irp);
    if (--file->inFlight == 0) file->idle.notify_all();
  }
  HostIrpRelease(irp);
}

IRP* AllocateIrp(CCHAR stackSize, IrpOrigin origin) {
  KASSERT(stackSize > 0);
  size_t bytes = sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
  auto* irp = static_cast<IRP*>(ExAllocatePoolWithTag(NonPagedPool, bytes, 0));
  if (irp == nullptr) return nullptr;
  auto* k = new KIrp;
  k->origin = origin;
  irp->KernelPrivate = k;
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
  irp->CurrentStackLocation = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1) + stackSize;
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
  return irp;
}

void HostIrpTrack(IRP* irp) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  g_hostIrps.insert(irp);
}

BOOLEAN HostIrpCancel(IRP* irp) {
  {
    std::lock_guard<std::mutex> lock(g_ioLock);
    if (g_hostIrps.count(irp) == 0) return FALSE;
    IrpPrivate(irp)->references++;
  }
  BOOLEAN cancelled = IoCancelIrp(irp);
  HostIrpRelease(irp);
  return cancelled;
}

NTSTATUS SendIrpAndWait(DEVICE_OBJECT* target, UCHAR major, UCHAR minor,
                        void (*setup)(IO_STACK_LOCATION* stack, void* context), void* context,
                        ULONG_PTR* information) {
  KASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  IRP* irp = AllocateIrp(target->StackSize, IrpOrigin::Driver);
  // Closing a file cannot fail: a cleanup or close that found no memory would leave the file
  // open for good, so its request waits for memory instead.
  while (irp == nullptr && (major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    irp = AllocateIrp(target->StackSize, IrpOrigin::Driver);
  }
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Plug and Play, power and WMI requests start as "not supported" so that a stack that ignores
  // one says so.
  const bool system = major == IRP_MJ_PNP || major == IRP_MJ_POWER || major == IRP_MJ_SYSTEM_CONTROL;
  irp->IoStatus.Status = system ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  IO_STACK_LOCATION* stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  stack->MinorFunction = minor;
  if (setup != nullptr) setup(stack, context);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SynchronousDone, &done, TRUE, TRUE, TRUE);
  // The completion routine runs whether the request pends or not.
  IoCallDriver(target, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  if (information != nullptr) *information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  return status;
}

NTSTATUS SendSynchronousIrp(DEVICE_OBJECT* device, UCHAR major, UCHAR minor,
                            void (*setup)(IO_STACK_LOCATION* stack, void* context), void* context,
                            ULONG_PTR* information) {
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
  NTSTATUS status = SendIrpAndWait(top, major, minor, setup, context, information);
  ObDereferenceObject(top);
  return status;
}

}  // namespace aer::kernel

using namespace aer::kernel;

IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN) { return AllocateIrp(stackSize, IrpOrigin::Driver); }

void IoFreeIrp(IRP* irp) { FreeIrpMemory(irp); }

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
  IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}

void IoSetCompletionRoutine(IRP* irp, IO_COMPLETION_ROUTINE* routine, void* context,
                            BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* deviceObject, IRP* irp) {
  // Sending a request further than its stack reaches is a driver bug.
  KASSERT(irp->CurrentLocation > 1);
  irp->CurrentLocation--;
  irp->CurrentStackLocation--;
  IO_STACK_LOCATION* stack = irp->CurrentStackLocation;
  stack->DeviceObject = deviceObject;
  KASSERT(stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION);
  return deviceObject->DriverObject->MajorFunction[stack->MajorFunction](deviceObject, irp);
}

void IoCompleteRequest(IRP* irp, CCHAR) {
  // A request completed twice, still pending, or with a cancel routine set is a driver bug.
  KASSERT(irp->CurrentLocation <= irp->StackCount);
  KASSERT(irp->IoStatus.Status != STATUS_PENDING);
  // Atomic: a cancel may exchange the (empty) routine while the request completes.
  KASSERT(__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) == nullptr);
  while (irp->CurrentLocation <= irp->StackCount) {
    IO_STACK_LOCATION* stack = irp->CurrentStackLocation;
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    IO_COMPLETION_ROUTINE* routine = stack->CompletionRoutine;
    void* context = stack->Context;
    const UCHAR control = stack->Control;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    stack->Control = 0;
    irp->CurrentLocation++;
    irp->CurrentStackLocation++;
    const NTSTATUS status = irp->IoStatus.Status;
    const bool invoke = routine != nullptr &&
                        ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                         (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                         (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    const bool above = irp->CurrentLocation <= irp->StackCount;
    if (invoke) {
      DEVICE_OBJECT* device = above ? irp->CurrentStackLocation->DeviceObject : nullptr;
      if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && above) {
      IoMarkIrpPending(irp);
    }
  }
  FinishIrp(irp);
}

BOOLEAN IoCancelIrp(IRP* irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->Cancel = TRUE;
  DRIVER_CANCEL* routine = IoSetCancelRoutine(irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  irp->CancelIrql = irql;
  DEVICE_OBJECT* device = irp->CurrentLocation <= irp->StackCount
                              ? irp->CurrentStackLocation->DeviceObject
                              : nullptr;
  routine(device, irp);  // releases the cancel lock
  return TRUE;
}

IRP* IoBuildDeviceIoControlRequest(ULONG ioControlCode, DEVICE_OBJECT* deviceObject,
                                   void* inputBuffer, ULONG inputBufferLength,
                                   void* outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, KEVENT* event,
                                   IO_STATUS_BLOCK* ioStatusBlock) {
  IRP* irp = AllocateIrp(deviceObject->StackSize, IrpOrigin::Synchronous);
  if (irp == nullptr) return nullptr;
  ULONG size = inputBufferLength > outputBufferLength ? inputBufferLength : outputBufferLength;
  if (size > 0) {
    irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, size, 0);
    if (irp->AssociatedIrp.SystemBuffer == nullptr) {
      FreeIrpMemory(irp);
      return nullptr;
    }
    if (inputBuffer != nullptr && inputBufferLength > 0)
      std::memcpy(irp->AssociatedIrp.SystemBuffer, inputBuffer, inputBufferLength);
  }
  KIrp* k = IrpPrivate(irp);
  k->userEvent = event;
  k->userStatus = ioStatusBlock;
  k->userOutput = outputBuffer;
  k->userOutputLength = outputBuffer != nullptr ? outputBufferLength : 0;
  IO_STACK_LOCATION* stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  stack->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  stack->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
  stack->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
  stack->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
  return irp;
}
