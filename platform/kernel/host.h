// The kernel stand-in as its host sees it: `aersys`, the platform API server, the tty front and
// in-process tests. Drivers never include this file; they see only kernel.h.
#pragma once

#include "platform/kernel/kernel.h"

namespace aer {
struct MessageTableEntry;  // platform/eventlog: {code, text}, ended by {0, nullptr}
}

namespace aer::kernel {

// Life of the one kernel instance of a process: DPC and timer threads, object name space.
// KernelStop unloads every driver (shutdown notifications first) and ends the kernel threads.
NTSTATUS KernelStart();
void KernelStop();

// Loads a driver: either the image named by the service key's ImagePath (dlopen, exported
// `DriverEntry` and `AerMessageTable`) or, for drivers linked into the calling program, the
// given entry and message table. The driver object is named "\Driver\<serviceName>" and
// DriverEntry receives "\Registry\Machine\System\CurrentControlSet\Services\<serviceName>".
// A failure is also written to the event log; the system goes on.
NTSTATUS KernelLoadDriverImage(const char* serviceName, DRIVER_OBJECT** driverObject);
NTSTATUS KernelLoadDriverInProcess(const char* serviceName, DRIVER_INITIALIZE* driverEntry,
                                   const MessageTableEntry* messageTable,
                                   DRIVER_OBJECT** driverObject);
void KernelUnloadDriver(DRIVER_OBJECT* driverObject);

// ---------------------------------------------------------------------------------------------
// File I/O: what the user-mode API does to a device, with asynchronous completion.
//
// A name is "COM5", "\\.\COM5", "\DosDevices\COM5" or "\Device\aerdrv5"; links are followed and
// the request goes to the top of the device's stack. KernelOpenFile sends IRP_MJ_CREATE and
// waits for it; an exclusive device that is already open gives STATUS_ACCESS_DENIED.

NTSTATUS KernelOpenFile(const char* name, FILE_OBJECT** file);

// Called once per submitted request, in whatever thread completes it, never with a kernel lock
// held. `output` holds the bytes the driver returned (buffered I/O), `information` of them.
typedef void KernelIoDone(void* context, NTSTATUS status, ULONG_PTR information,
                          const void* output);

// Builds and sends one request on an open file: IRP_MJ_READ (outputLength bytes wanted),
// IRP_MJ_WRITE (input), IRP_MJ_DEVICE_CONTROL / IRP_MJ_INTERNAL_DEVICE_CONTROL (ioControlCode,
// input, outputLength), IRP_MJ_FLUSH_BUFFERS, IRP_MJ_QUERY_INFORMATION / IRP_MJ_SET_INFORMATION
// (information class in ioControlCode). The request keeps its own copy of the input. `irp`
// receives the request so that it can be cancelled while it is pending; it stays valid until
// `done` has been called.
NTSTATUS KernelSubmit(FILE_OBJECT* file, UCHAR majorFunction, ULONG ioControlCode,
                      const void* input, ULONG inputLength, ULONG outputLength,
                      KernelIoDone* done, void* context, IRP** irp);
BOOLEAN KernelCancel(IRP* irp);

// IRP_MJ_CLEANUP, then IRP_MJ_CLOSE once every request of the file has completed.
void KernelCloseFile(FILE_OBJECT* file);

}  // namespace aer::kernel
