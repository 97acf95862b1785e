// What the pieces of aer_kernel share among themselves. Nothing here is seen by drivers or hosts.
//
// Locks, from outermost to innermost (a lock is never taken while an inner one is held):
//   g_pnpLock (pnp.cpp)  - the device tree; held across Plug and Play and power requests
//   driver spin locks, the cancel spin lock
//   g_ioLock             - name space, device stacks, device references, files, drivers
//   g_dispatcherLock     - every dispatcher object, the timer queue and the DPC queue
// No driver routine and no host callback is ever called with g_ioLock or g_dispatcherLock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/host.h"

namespace aer::kernel {

// A driver bug or a broken kernel invariant: the message names the check, then the process ends
// (the stand-in for a Windows bug check). Always on, also in release builds.
[[noreturn]] void BugCheck(const char* what, const char* file, int line);
#define KASSERT(condition) \
  do { \
    if (!(condition)) ::aer::kernel::BugCheck(#condition, __FILE__, __LINE__); \
  } while (0)

// ---------------------------------------------------------------------------------------------
// Interrupt level (sync.cpp)

void SetCurrentIrql(KIRQL irql);

// ---------------------------------------------------------------------------------------------
// Dispatcher (sync.cpp)

extern std::mutex g_dispatcherLock;

// Extra dispatcher object type of the synchronization flavour of timers.
constexpr LONG kTimerSynchronizationObject = 9;

void InitializeDispatcherHeader(DISPATCHER_HEADER* header, LONG type, LONG signalState);
// After an object's signal state rose: satisfies the waits that can now be satisfied.
void WakeWaitersLocked(DISPATCHER_HEADER* header);

// Fault injection (KernelFailPoolAllocation, KernelFailThreadCreation): counts one call down and
// tells whether this call is the one that fails.
bool FaultCountdownHit(std::atomic<LONG>* countdown);

// Interrupt time of a wait or timer due time as given by a driver (negative relative, positive
// absolute system time).
LONGLONG DueInterruptTime(LONGLONG dueTime);

// ---------------------------------------------------------------------------------------------
// Threads and handles (thread.cpp)

}  // namespace aer::kernel

// The thread object. Reference counted: the running thread, the creator's handle and every
// ObReferenceObjectByHandle each hold one.
struct KTHREAD {
  DISPATCHER_HEADER Header;  // signalled when the start routine has returned
  LONG RefCount;
  KPRIORITY Priority;
  bool SystemThread;  // made by PsCreateSystemThread (else a host thread seen by the kernel)
  KSTART_ROUTINE* StartRoutine;
  void* StartContext;
};

namespace aer::kernel {

enum class HandleKind { Thread, Key };
HANDLE HandleCreate(HandleKind kind, void* object);
// The object of a live handle of that kind, or nullptr.
void* HandleObject(HANDLE handle, HandleKind kind);
// Removes the handle; the object it held, or nullptr when the handle is not live.
void* HandleRemove(HANDLE handle, HandleKind* kind);
void ThreadDereference(KTHREAD* thread);
// Waits until every system thread has ended; false when some are still running at the deadline.
bool ThreadsWaitAllEnded(int milliseconds);
// Number of system threads running now.
LONG ThreadsRunning();

// Registry handles are closed by regroutines.cpp.
void RegistryCloseKeyObject(void* key);
// A key handle on an HKLM subkey, opened or created.
NTSTATUS RegistryOpenHandle(const std::string& subkey, ULONG access, bool create, HANDLE* handle);

// ---------------------------------------------------------------------------------------------
// The kernel's own event log entries (errlog.cpp), source "kernel".

constexpr ULONG kMsgDriverNotLoaded = 0xC0000101u;    // %2 service, %3 reason
constexpr ULONG kMsgDriverEntryFailed = 0xC0000102u;  // %2 service, %3 status
constexpr ULONG kMsgDeviceNotStarted = 0xC0000103u;   // %2 instance, %3 status
void KernelEventLog(ULONG code, const char* insert2, const char* insert3);

// ---------------------------------------------------------------------------------------------
// DPCs and timers (dpc.cpp)

NTSTATUS DpcThreadStart();
void DpcThreadStop();

// ---------------------------------------------------------------------------------------------
// Drivers and devices (iomgr.cpp, names.cpp, loader.cpp)

extern std::mutex g_ioLock;

struct PnpNode;

struct KDriver {
  DRIVER_OBJECT object;
  std::string name;          // "\Driver\aerdrv"
  std::string service;       // "aerdrv"
  std::string registryPath;  // "\Registry\Machine\System\CurrentControlSet\Services\aerdrv"
  void* image = nullptr;     // dlopen handle; nullptr for drivers linked into the host
  const MessageTableEntry* messages = nullptr;
  bool loadedByPnp = false;  // loaded for a device; unloaded with its last device
};

struct KDevice {
  DEVICE_OBJECT* object = nullptr;
  KDriver* driver = nullptr;
  std::string name;                  // "" for unnamed devices
  DEVICE_OBJECT* lower = nullptr;    // the device this one is attached to (guarded by g_ioLock)
  LONG references = 1;               // creation + open files + requests in flight (g_ioLock)
  bool deleted = false;              // IoDeleteDevice was called (g_ioLock)
  ULONG openCount = 0;               // files opened by this device's name (g_ioLock)
  bool shutdownNotification = false; // g_ioLock
  bool wmiRegistered = false;        // g_ioLock
  PnpNode* node = nullptr;           // for a root bus PDO: its node in the device tree
  DEVICE_POWER_STATE devicePower = PowerDeviceD0;  // as told by PoSetPowerState
  SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
};

inline KDevice* DeviceOf(DEVICE_OBJECT* device) { return static_cast<KDevice*>(device->KernelPrivate); }
inline KDriver* DriverOf(DRIVER_OBJECT* driver) { return static_cast<KDriver*>(driver->KernelPrivate); }

// Top of the stack the device belongs to (g_ioLock held).
DEVICE_OBJECT* AttachedDeviceLocked(DEVICE_OBJECT* device);
// Bottom of the stack (the PDO for Plug and Play stacks) (g_ioLock held).
DEVICE_OBJECT* BottomDeviceLocked(DEVICE_OBJECT* device);
void DeviceReferenceLocked(DEVICE_OBJECT* device);
void DeviceDereference(DEVICE_OBJECT* device);
// Every driver in load order (g_ioLock held).
std::vector<KDriver*>& DriversLocked();
// The driver object that owns a pointer given as an error log "io object", or nullptr.
KDriver* DriverOfIoObject(void* ioObject);
KDriver* CreateDriverObject(const char* serviceName);
void FreeDriverObject(KDriver* driver);
// A loaded driver by service name (case-insensitive), or nullptr.
KDriver* DriverFind(const char* serviceName);
// Calls DriverEntry of a new driver object; on failure logs it and retires the object.
NTSTATUS LoadDriver(const char* serviceName, DRIVER_INITIALIZE* driverEntry,
                    const MessageTableEntry* messageTable, void* image, DRIVER_OBJECT** driverObject);
// Devices registered for shutdown notification, referenced; the caller dereferences them.
std::vector<DEVICE_OBJECT*> ShutdownDevicesTake();

// Name space (names.cpp). Names are stored as given and compared without regard to case.
NTSTATUS NameInsertDeviceLocked(const std::string& name, DEVICE_OBJECT* device);
void NameRemoveDeviceLocked(const std::string& name);
// Resolves what a host opens ("COM5", "\\.\COM5", "\DosDevices\COM5", "\Device\x") to the
// named device, following links (g_ioLock held).
DEVICE_OBJECT* NameLookupLocked(const char* name);
// The first \DosDevices link name (without prefix, e.g. "COM5") that leads to `device`, not
// counting device interface links (g_ioLock held).
std::string NameLinkToLocked(DEVICE_OBJECT* device);
void NamesClearLocked();

// ---------------------------------------------------------------------------------------------
// Requests (irp.cpp, file.cpp)

// How the I/O manager ends a request once every stack location has been completed.
enum class IrpOrigin {
  Driver,       // IoAllocateIrp: its owner frees it in a completion routine
  Synchronous,  // IoBuildDeviceIoControlRequest: copies back, sets the event, frees
  Host,         // KernelSubmit / KernelOpenFile: calls the host, frees
  Power,        // PoRequestPowerIrp: calls the requester's routine, frees
};

struct KIrp {
  IrpOrigin origin = IrpOrigin::Driver;
  LONG references = 1;  // the request itself + KernelCancel calls in progress (g_ioLock)
  // Synchronous: where results go.
  KEVENT* userEvent = nullptr;
  IO_STATUS_BLOCK* userStatus = nullptr;
  void* userOutput = nullptr;
  ULONG userOutputLength = 0;
  // Host requests.
  struct KFile* file = nullptr;
  KernelIoDone* done = nullptr;
  void* doneContext = nullptr;
  ULONG outputLength = 0;
  bool hasOutput = false;
  // Power requests.
  REQUEST_POWER_COMPLETE* powerDone = nullptr;
  void* powerContext = nullptr;
  UCHAR powerMinor = 0;
  POWER_STATE powerState{};
  DEVICE_OBJECT* powerTarget = nullptr;  // the device named in PoRequestPowerIrp
  DEVICE_OBJECT* powerTop = nullptr;     // where the request goes (referenced until sent)
};

inline KIrp* IrpPrivate(IRP* irp) { return static_cast<KIrp*>(irp->KernelPrivate); }
IRP* AllocateIrp(CCHAR stackSize, IrpOrigin origin);
// Host requests are tracked from sending to their end so that KernelCancel never touches a
// request that is gone.
void HostIrpTrack(IRP* irp);
BOOLEAN HostIrpCancel(IRP* irp);
// Calls the host back for a finished request and lets it go (PASSIVE_LEVEL, no lock held).
void HostIrpDeliver(IRP* irp);
// The completion thread (completion.cpp) delivers what finished at DISPATCH_LEVEL.
void HostCompletionQueue(IRP* irp);
void CompletionThreadStart();
void CompletionThreadStop();
// Sends a request to `target` itself and waits for its completion (PASSIVE_LEVEL only).
NTSTATUS SendIrpAndWait(DEVICE_OBJECT* target, UCHAR major, UCHAR minor,
                        void (*setup)(IO_STACK_LOCATION* stack, void* context), void* context,
                        ULONG_PTR* information);
// Sends a request to the top of the device's stack and waits for its completion; the request is
// prepared by `setup` on its first stack location. For Plug and Play, power and shutdown.
NTSTATUS SendSynchronousIrp(DEVICE_OBJECT* device, UCHAR major, UCHAR minor,
                            void (*setup)(IO_STACK_LOCATION* stack, void* context), void* context,
                            ULONG_PTR* information);

struct KFile {
  FILE_OBJECT object;
  DEVICE_OBJECT* named = nullptr;  // the device the name led to (referenced)
  LONG inFlight = 0;               // host requests sent and not yet completed (g_ioLock)
  bool closing = false;            // cleanup started: no new requests (g_ioLock)
  std::condition_variable idle;    // inFlight fell to zero
};
// Closes every file the host left open (KernelStop).
void FilesCloseAll();
// Number of open files whose named device sits in the stack of `pdo`.
ULONG FilesOpenOnStack(DEVICE_OBJECT* pdo);

// ---------------------------------------------------------------------------------------------
// Plug and Play, power, WMI (pnp.cpp, power.cpp, wmi.cpp)

extern std::mutex g_pnpLock;
void PnpReset();
void PowerReset();
void PnpStopAll();
// Runs `action` on the physical device object of every started device (g_pnpLock held).
void PnpForEachStarted(void (*action)(DEVICE_OBJECT* pdo, void* context), void* context);
// The physical device object of a device instance, or nullptr (g_pnpLock held).
DEVICE_OBJECT* PnpFindPdoLocked(const char* instance);
// Called after a file on a stack was closed: finishes a surprise removal.
void PnpFileClosed(DEVICE_OBJECT* named);
// The instance path below HKLM\System\CurrentControlSet\Enum of a root PDO, or "".
std::string PnpInstancePath(DEVICE_OBJECT* pdo);
void InterfacesClear();
// Forgets the interfaces of a physical device object that goes away (and their links).
void InterfacesRemoveFor(DEVICE_OBJECT* pdo);
// A power request made by PoRequestPowerIrp for `device` has ended.
void PowerRequestFinished(DEVICE_OBJECT* device);

}  // namespace aer::kernel
