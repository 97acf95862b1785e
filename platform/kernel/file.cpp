// File I/O for the host: open by name, asynchronous requests with buffered I/O, cancel, close.
//
// A file holds a reference on the device its name led to and counts its requests in flight.
// Requests complete in whatever thread the driver completes them; the host's callback runs there,
// after the driver let go of the request and with no kernel lock held. Closing sends
// IRP_MJ_CLEANUP (the driver completes or cancels what is pending for the file), waits until the
// last request of the file has called back, then sends IRP_MJ_CLOSE.
#include <cstring>
#include <unordered_set>

#include "platform/kernel/internal.h"

namespace aer::kernel {
namespace {

std::unordered_set<KFile*> g_files;  // open files (g_ioLock)

KFile* FileOf(FILE_OBJECT* file) { return CONTAINING_RECORD(file, KFile, object); }

void SetFileObject(IO_STACK_LOCATION* stack, void* file) {
  stack->FileObject = static_cast<FILE_OBJECT*>(file);
}

// Holds a reference on the device at the top of the stack above the named one while the request
// waits, and drops it afterwards. The file object reaches the request's stack location through
// SetFileObject.
NTSTATUS SendFileRequest(KFile* file, UCHAR major) {
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(file->named);
  NTSTATUS status = SendIrpAndWait(top, major, 0, SetFileObject, &file->object, nullptr);
  ObDereferenceObject(top);
  return status;
}

// A stack is delete-pending when IoDeleteDevice was called on the named device, on any device
// attached above it, or on any device below it (following KDevice::lower). Both fields are guarded
// by g_ioLock, so the caller holds it.
bool StackDeletePendingLocked(DEVICE_OBJECT* device) {
  for (DEVICE_OBJECT* d = device; d != nullptr; d = d->AttachedDevice)
    if (DeviceOf(d)->deleted) return true;
  for (DEVICE_OBJECT* d = DeviceOf(device)->lower; d != nullptr; d = DeviceOf(d)->lower)
    if (DeviceOf(d)->deleted) return true;
  return false;
}

}  // namespace

// The scan restarts after every close because KernelCloseFile erases from g_files, which would
// leave a held iterator dangling. Files already closing are skipped; otherwise the loop would spin
// on a file that another thread is still closing.
void FilesCloseAll() {
  for (;;) {
    KFile* file;
    {
      std::lock_guard<std::mutex> lock(g_ioLock);
      auto it = g_files.begin();
      while (it != g_files.end() && (*it)->closing) ++it;
      if (it == g_files.end()) return;
      file = *it;
    }
    KernelCloseFile(&file->object);
  }
}

// Two files opened on "COM5", whose stack bottom is `pdo`, give 2.
ULONG FilesOpenOnStack(DEVICE_OBJECT* pdo) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  ULONG count = 0;
  for (KFile* file : g_files)
    if (BottomDeviceLocked(file->named) == pdo) count++;
  return count;
}

// The open count and the device reference are taken under the lock before IRP_MJ_CREATE is sent,
// so a concurrent open of an exclusive device already sees this one. Both are undone if the driver
// fails the create.
NTSTATUS KernelOpenFile(const char* name, FILE_OBJECT** fileObject) {
  *fileObject = nullptr;
  DEVICE_OBJECT* named;
  {
    std::lock_guard<std::mutex> lock(g_ioLock);
    named = NameLookupLocked(name);
    if (named == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (StackDeletePendingLocked(named)) return STATUS_DELETE_PENDING;
    if (named->Flags & DO_DEVICE_INITIALIZING) return STATUS_NO_SUCH_DEVICE;
    KDevice* k = DeviceOf(named);
    if ((named->Flags & DO_EXCLUSIVE) && k->openCount > 0) return STATUS_ACCESS_DENIED;
    k->openCount++;
    DeviceReferenceLocked(named);
  }
  auto* file = new KFile;
  file->object.DeviceObject = named;
  file->named = named;
  NTSTATUS status = SendFileRequest(file, IRP_MJ_CREATE);
  if (!NT_SUCCESS(status)) {
    {
      std::lock_guard<std::mutex> lock(g_ioLock);
      DeviceOf(named)->openCount--;
    }
    DeviceDereference(named);
    delete file;
    return status;
  }
  {
    std::lock_guard<std::mutex> lock(g_ioLock);
    // The file becomes usable only after the create succeeded. Until then KernelSubmit and
    // KernelCloseFile do not accept it.
    g_files.insert(file);
  }
  *fileObject = &file->object;
  return status;
}

NTSTATUS KernelSubmit(FILE_OBJECT* fileObject, UCHAR majorFunction, ULONG ioControlCode,
                      const void* input, ULONG inputLength, ULONG outputLength,
                      KernelIoDone* done, void* context, IRP** irpOut) {
  *irpOut = nullptr;
  ULONG bufferSize;
  bool hasOutput = false;
  // One system buffer serves both directions. For a device control with an inputLength of 8 and an
  // outputLength of 64, it is 64 bytes long, with the input copied to its start.
  switch (majorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_QUERY_INFORMATION:
      bufferSize = outputLength;
      hasOutput = true;
      break;
    case IRP_MJ_WRITE:
    case IRP_MJ_SET_INFORMATION:
      bufferSize = inputLength;
      break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      bufferSize = inputLength > outputLength ? inputLength : outputLength;
      hasOutput = true;
      break;
    case IRP_MJ_FLUSH_BUFFERS:
      bufferSize = 0;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (inputLength > 0 && input == nullptr) return STATUS_INVALID_PARAMETER;
  KFile* file = FileOf(fileObject);
  DEVICE_OBJECT* top;
  {
    std::lock_guard<std::mutex> lock(g_ioLock);
    // inFlight is raised under the same lock that checks `closing`. Once KernelCloseFile has set
    // `closing`, every request that got past this check is counted, and the close waits for it.
    if (g_files.count(file) == 0 || file->closing) return STATUS_INVALID_HANDLE;
    top = AttachedDeviceLocked(file->named);
    file->inFlight++;
  }
  IRP* irp = AllocateIrp(top->StackSize, IrpOrigin::Host);
  void* buffer = nullptr;
  if (irp != nullptr && bufferSize > 0) {
    buffer = ExAllocatePoolWithTag(NonPagedPool, bufferSize, 0);
    if (buffer == nullptr) {
      IoFreeIrp(irp);
      irp = nullptr;
    }
  }
  // Undoes the count and wakes a waiting close. `done` is not called for a request that was never
  // sent.
  if (irp == nullptr) {
    std::lock_guard<std::mutex> lock(g_ioLock);
    if (--file->inFlight == 0) file->idle.notify_all();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Read and query requests only receive data, so any input given with them is not copied.
  if (inputLength > 0 && majorFunction != IRP_MJ_READ && majorFunction != IRP_MJ_QUERY_INFORMATION)
    std::memcpy(buffer, input, inputLength);
  irp->AssociatedIrp.SystemBuffer = buffer;
  KIrp* k = IrpPrivate(irp);
  k->file = file;
  k->done = done;
  k->doneContext = context;
  // Write, set information and flush requests report no output, so the host receives 0 here.
  k->outputLength = hasOutput ? outputLength : 0;
  k->hasOutput = hasOutput;

  IO_STACK_LOCATION* stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = majorFunction;
  stack->FileObject = fileObject;
  switch (majorFunction) {
    case IRP_MJ_READ:
      stack->Parameters.Read.Length = outputLength;
      break;
    case IRP_MJ_WRITE:
      stack->Parameters.Write.Length = inputLength;
      break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      stack->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
      stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
      stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
      break;
    case IRP_MJ_QUERY_INFORMATION:
      stack->Parameters.QueryFile.Length = outputLength;
      stack->Parameters.QueryFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(ioControlCode);
      break;
    case IRP_MJ_SET_INFORMATION:
      stack->Parameters.SetFile.Length = inputLength;
      stack->Parameters.SetFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(ioControlCode);
      break;
    default:
      break;
  }
  // The request is tracked and handed to the caller before IoCallDriver, because the driver may
  // complete it, and the request may be freed, before IoCallDriver returns.
  HostIrpTrack(irp);
  *irpOut = irp;
  return IoCallDriver(top, irp);
}

BOOLEAN KernelCancel(IRP* irp) { return HostIrpCancel(irp); }

// The steps run in order. Setting `closing` stops new submits. Cleanup lets the driver end what is
// pending. The wait lasts until every callback has returned. Only then are close, erase and the
// open count done. A second close, or a close of a file that is not open, returns at once.
void KernelCloseFile(FILE_OBJECT* fileObject) {
  KFile* file = FileOf(fileObject);
  {
    std::lock_guard<std::mutex> lock(g_ioLock);
    if (g_files.count(file) == 0 || file->closing) return;
    file->closing = true;
  }
  SendFileRequest(file, IRP_MJ_CLEANUP);
  {
    std::unique_lock<std::mutex> lock(g_ioLock);
    file->idle.wait(lock, [file] { return file->inFlight == 0; });
  }
  SendFileRequest(file, IRP_MJ_CLOSE);
  DEVICE_OBJECT* named = file->named;
  {
    std::lock_guard<std::mutex> lock(g_ioLock);
    g_files.erase(file);
    DeviceOf(named)->openCount--;
  }
  delete file;
  // Called while `named` is still referenced, so finishing a surprise removal sees a live device.
  // The reference is dropped last.
  PnpFileClosed(named);
  DeviceDereference(named);
}

}  // namespace aer::kernel
