// The kernel stand-in as its host sees it: `aersys`, the platform API server, the tty front and
// in-process tests. Drivers never include this file; they see only kernel.h.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/kernel.h"

namespace aer {
struct MessageTableEntry;  // platform/eventlog: {code, text}, ended by {0, nullptr}
}

namespace aer::kernel {

// Life of the one kernel instance of a process: DPC and timer threads, object name space.
// KernelStop unloads every driver (shutdown notifications first) and ends the kernel threads.
// KernelStart fails with STATUS_INVALID_DEVICE_STATE when the kernel runs already; a stopped
// kernel can be started again.
NTSTATUS KernelStart();
void KernelStop();

// Fault injection for tests: the nth pool allocation from now on fails (0: none fails).
void KernelFailPoolAllocation(ULONG nth);
// Fault injection for tests: the nth PsCreateSystemThread from now on fails with
// STATUS_INSUFFICIENT_RESOURCES (0: none fails).
void KernelFailThreadCreation(ULONG nth);

// Loads a driver: either the image named by the service key's ImagePath (dlopen; the image
// exports the `extern "C"` symbols `DriverEntry` and, optionally, `AerMessageTable`) or, for
// drivers linked into the calling program, the given entry and message table. The driver object is named "\Driver\<serviceName>" and
// DriverEntry receives "\Registry\Machine\System\CurrentControlSet\Services\<serviceName>".
// ImagePath is an absolute path or one relative to the system root. A failure is also written to
// the event log (source "kernel"); the system goes on. A service that is loaded already gives
// STATUS_IMAGE_ALREADY_LOADED and its driver object.
NTSTATUS KernelLoadDriverImage(const char* serviceName, DRIVER_OBJECT** driverObject);
NTSTATUS KernelLoadDriverInProcess(const char* serviceName, DRIVER_INITIALIZE* driverEntry,
                                   const MessageTableEntry* messageTable,
                                   DRIVER_OBJECT** driverObject);
// Calls the driver's Unload routine and deletes the devices it left. Its Plug and Play devices
// must have been removed first.
void KernelUnloadDriver(DRIVER_OBJECT* driverObject);

// ---------------------------------------------------------------------------------------------
// File I/O: what the user-mode API does to a device, with asynchronous completion.
//
// A name is "COM5", "\\.\COM5", "\DosDevices\COM5" or "\Device\aerdrv5"; links are followed and
// the request goes to the top of the device's stack. KernelOpenFile sends IRP_MJ_CREATE and
// waits for it; an exclusive device that is already open gives STATUS_ACCESS_DENIED.

NTSTATUS KernelOpenFile(const char* name, FILE_OBJECT** file);

// Called once per submitted request, at PASSIVE_LEVEL and never with a kernel lock held: in the
// thread that completes the request when that runs at PASSIVE_LEVEL (possibly inside
// KernelSubmit), else (a completion from a DPC or under a spin lock) in the kernel's completion
// thread. `output` holds the bytes the driver returned (buffered I/O), `information` of them.
typedef void KernelIoDone(void* context, NTSTATUS status, ULONG_PTR information,
                          const void* output);

// Builds and sends one request on an open file: IRP_MJ_READ (outputLength bytes wanted),
// IRP_MJ_WRITE (input), IRP_MJ_DEVICE_CONTROL / IRP_MJ_INTERNAL_DEVICE_CONTROL (ioControlCode,
// input, outputLength), IRP_MJ_FLUSH_BUFFERS, IRP_MJ_QUERY_INFORMATION / IRP_MJ_SET_INFORMATION
// (information class in ioControlCode). The request keeps its own copy of the input. `irp`
// receives the request so that it can be cancelled while it is pending; it stays valid until
// `done` has been called. The result is what the driver's dispatch routine returned
// (STATUS_PENDING for a request that completes later); when the request could not be sent at all
// (a closed file: STATUS_INVALID_HANDLE; no memory; a bad major function) `done` is not called.
NTSTATUS KernelSubmit(FILE_OBJECT* file, UCHAR majorFunction, ULONG ioControlCode,
                      const void* input, ULONG inputLength, ULONG outputLength,
                      KernelIoDone* done, void* context, IRP** irp);
BOOLEAN KernelCancel(IRP* irp);

// IRP_MJ_CLEANUP, then IRP_MJ_CLOSE once every request of the file has completed (and its
// `done` has returned). Blocks until then.
void KernelCloseFile(FILE_OBJECT* file);

// ---------------------------------------------------------------------------------------------
// Plug and Play manager: the root-enumerated devices of the registry
// (HKLM\System\CurrentControlSet\Enum\Root\<class>\<NNNN>; a device whose key has `Service` is
// bound to that service's driver). Instance ids are "ROOT\<class>\<NNNN>". Every call runs the
// whole operation in the calling thread and returns when the devices have answered.

// Starts every bound device (loading its driver once, AddDevice, start), then loads the kernel
// drivers whose service has Type 1 and Start 0, 1 or 2. A device that cannot be started is
// logged and left failed; the result is then the last failure.
NTSTATUS KernelPnpStart();
// Starts bound devices that are new (or failed before) and removes the devices whose key or
// `Service` has gone: query remove, then remove; a device whose driver refuses stays.
NTSTATUS KernelPnpRescan();

struct KernelPnpDevice {
  std::string instanceId;
  std::string hardwareId;  // the first hardware id
  std::string service;     // "" when no driver is bound
  std::string state;       // "started", "stopped", "surprise removed", "failed", "not started", "no driver"
  std::string portName;    // the DOS name ("COM5") linked to the device, "" when none is published
  std::string power;       // device power state of the function device: "D0" ... "D3", "" when none
};
std::vector<KernelPnpDevice> KernelPnpDevices();

// The device disappears without asking its driver; its stack is removed when the last file on
// it has been closed (at once when none is open). A rescan brings it back while its key exists.
NTSTATUS KernelPnpSurpriseRemove(const char* instanceId);
// A property change: query stop, stop, start. A refused query stop (STATUS_DEVICE_BUSY while the
// port is open, for instance) leaves the device running and is the result. A failed start is
// logged and removes the stack, as a failed first start does; a rescan starts it again.
NTSTATUS KernelPnpRestart(const char* instanceId);

// Simulated system sleep and wake: a system power request (S3, then S0) to every started device;
// returns when the device power requests the drivers made have completed.
// STATUS_INVALID_DEVICE_STATE when the system is already in the state asked for.
NTSTATUS KernelPowerSuspend();
NTSTATUS KernelPowerResume();

// Queries one WMI data block of a device (its plain data, instance 0) from the driver that
// registered for WMI in its stack. bytesReturned is the size of the data, or the size needed
// with STATUS_BUFFER_TOO_SMALL.
NTSTATUS KernelWmiQuery(const char* instanceId, const GUID& guid, void* buffer, ULONG bufferSize,
                        ULONG* bytesReturned);

}  // namespace aer::kernel
