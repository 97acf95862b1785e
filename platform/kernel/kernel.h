// The kernel stand-in as drivers see it: the subset of the Windows driver model that the Aerlo
// port drivers call, with Windows names and semantics so that driver code reads like what it
// stands for. Everything here is implemented once, in the shared library aer_kernel; driver
// images link against it and never carry a copy (two copies would mean two cancel locks and two
// object name spaces).
//
// Differences from the Windows originals, all deliberate:
// - object names, registry paths and insertion strings are `const char*` (ASCII/UTF-8), not
//   UNICODE_STRING; UTF-16 appears only where a data format needs it (WMI blocks, host name);
// - there is no real interrupt level: KIRQL is tracked per thread so that code can assert where
//   it runs, spin locks are short mutexes, DPCs and timer DPCs run on the kernel's DPC thread;
// - a system thread ends by returning from its start routine (no PsTerminateSystemThread);
// - DriverEntry receives the registry path of its service key as text, e.g.
//   "\Registry\Machine\System\CurrentControlSet\Services\aerdrv".
#pragma once

#include <pthread.h>

#include "platform/base/ntstatus.h"
#include "platform/base/wintypes.h"

// ---------------------------------------------------------------------------------------------
// Interrupt level, lists, memory, interlocked operations

typedef UCHAR KIRQL;
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

KIRQL KeGetCurrentIrql();

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};

inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Blink = head;
  entry->Flink = head->Flink;
  head->Flink->Blink = entry;
  head->Flink = entry;
}
inline bool RemoveEntryList(LIST_ENTRY* entry) {
  LIST_ENTRY* next = entry->Flink;
  LIST_ENTRY* prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
  LIST_ENTRY* entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };
// Zero-filled memory; nullptr when the allocation fails (or a fault injection says so).
void* ExAllocatePoolWithTag(POOL_TYPE pool, SIZE_T bytes, ULONG tag);
void ExFreePool(void* block);
inline void ExFreePoolWithTag(void* block, ULONG) { ExFreePool(block); }

#define RtlZeroMemory(d, n) __builtin_memset((d), 0, (n))
#define RtlCopyMemory(d, s, n) __builtin_memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) __builtin_memmove((d), (s), (n))
#define RtlEqualMemory(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)

inline LONG InterlockedIncrement(volatile LONG* v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* v, LONG n) { return __atomic_exchange_n(v, n, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* v, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
template <typename T>
inline T* InterlockedExchangePointer(T* volatile* target, T* value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------------------------
// Strings

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  WCHAR* Buffer;
};

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  CHAR* Buffer;
};
void RtlFreeAnsiString(ANSI_STRING* string);

// ---------------------------------------------------------------------------------------------
// Spin locks (short critical sections; nothing may wait while holding one)

struct KSPIN_LOCK {
  pthread_mutex_t Mutex;
  KIRQL OwnerIrql;
};

void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);

// The one I/O cancel lock of the system. Cancel routines are called with it held and release it
// with IoReleaseCancelSpinLock(irp->CancelIrql).
void IoAcquireCancelSpinLock(KIRQL* oldIrql);
void IoReleaseCancelSpinLock(KIRQL oldIrql);

// ---------------------------------------------------------------------------------------------
// Dispatcher objects: events, semaphores, mutexes, timers, threads. All waits go through the
// kernel's dispatcher, so any of them can be waited for alone or together.

enum KOBJECTS { EventNotificationObject = 0, EventSynchronizationObject = 1, MutantObject = 2,
                SemaphoreObject = 5, ThreadObject = 6, TimerNotificationObject = 8 };

struct DISPATCHER_HEADER {
  LONG Type;         // KOBJECTS
  LONG SignalState;  // > 0 signalled; for a semaphore its count
  LIST_ENTRY WaitListHead;
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
struct KEVENT {
  DISPATCHER_HEADER Header;
};
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT* event, LONG increment, BOOLEAN wait);
LONG KeResetEvent(KEVENT* event);
void KeClearEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
void KeInitializeSemaphore(KSEMAPHORE* semaphore, LONG count, LONG limit);
// Returns the previous count. Releasing beyond the limit is a driver bug and asserts.
LONG KeReleaseSemaphore(KSEMAPHORE* semaphore, LONG increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(KSEMAPHORE* semaphore);

struct KTHREAD;
struct KMUTEX {
  DISPATCHER_HEADER Header;  // SignalState 1 free, <= 0 owned (recursion depth)
  KTHREAD* OwnerThread;
};
void KeInitializeMutex(KMUTEX* mutex, ULONG level);
LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN wait);

enum KWAIT_REASON { Executive = 0, UserRequest = 6 };
enum KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

// timeout: nullptr waits forever; a negative value is relative, in 100 ns units; a positive
// value is an absolute system time. Results: STATUS_SUCCESS / STATUS_WAIT_0 + index, or
// STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, LARGE_INTEGER* timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, void* objects[], WAIT_TYPE waitType,
                                  KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                  LARGE_INTEGER* timeout, void* waitBlockArray);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, LARGE_INTEGER* interval);

// ---------------------------------------------------------------------------------------------
// DPCs and timers. DPC routines run on the kernel's DPC thread at DISPATCH_LEVEL, one at a time.

struct KDPC;
typedef void KDEFERRED_ROUTINE(KDPC* dpc, void* deferredContext, void* systemArgument1,
                               void* systemArgument2);
struct KDPC {
  LIST_ENTRY DpcListEntry;
  KDEFERRED_ROUTINE* DeferredRoutine;
  void* DeferredContext;
  void* SystemArgument1;
  void* SystemArgument2;
  LONG Inserted;
};
void KeInitializeDpc(KDPC* dpc, KDEFERRED_ROUTINE* routine, void* context);
// FALSE when the DPC is already queued.
BOOLEAN KeInsertQueueDpc(KDPC* dpc, void* argument1, void* argument2);
// TRUE when the DPC was queued and is now removed.
BOOLEAN KeRemoveQueueDpc(KDPC* dpc);
// Returns once every DPC queued before the call has run (PASSIVE_LEVEL only).
void KeFlushQueuedDpcs();

enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };
struct KTIMER {
  DISPATCHER_HEADER Header;
  LONGLONG DueTime;  // absolute interrupt time, 100 ns units
  LONG Period;       // milliseconds, 0 for one-shot
  KDPC* Dpc;
  LIST_ENTRY TimerListEntry;
  LONG Inserted;
};
void KeInitializeTimer(KTIMER* timer);
void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE type);
// TRUE when the timer was already set (it is re-armed).
BOOLEAN KeSetTimer(KTIMER* timer, LARGE_INTEGER dueTime, KDPC* dpc);
BOOLEAN KeSetTimerEx(KTIMER* timer, LARGE_INTEGER dueTime, LONG period, KDPC* dpc);
// TRUE when the timer was set and is now cancelled (its DPC will not be queued by it).
BOOLEAN KeCancelTimer(KTIMER* timer);
BOOLEAN KeReadStateTimer(KTIMER* timer);

// Monotonic time since the kernel started, 100 ns units; and the wall clock, 100 ns units
// since 1601-01-01 as on Windows.
ULONGLONG KeQueryInterruptTime();
void KeQuerySystemTime(LARGE_INTEGER* currentTime);

// ---------------------------------------------------------------------------------------------
// System threads. The thread object is signalled when the start routine has returned.

typedef void KSTART_ROUTINE(void* startContext);
typedef LONG KPRIORITY;
#define LOW_REALTIME_PRIORITY 16

NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ULONG desiredAccess, void* objectAttributes,
                              HANDLE processHandle, void* clientId, KSTART_ROUTINE* startRoutine,
                              void* startContext);
KTHREAD* KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(KTHREAD* thread, KPRIORITY priority);

// Object references and handles: a handle from PsCreateSystemThread or a registry routine is
// closed with ZwClose; ObReferenceObjectByHandle turns a thread handle into a waitable KTHREAD*
// that must be released with ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG desiredAccess, void* objectType,
                                   KPROCESSOR_MODE accessMode, void** object, void* handleInfo);
void ObReferenceObject(void* object);
void ObDereferenceObject(void* object);
NTSTATUS ZwClose(HANDLE handle);

// ---------------------------------------------------------------------------------------------
// Driver and device objects

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;

typedef NTSTATUS DRIVER_INITIALIZE(DRIVER_OBJECT* driverObject, const char* registryPath);
typedef NTSTATUS DRIVER_DISPATCH(DEVICE_OBJECT* deviceObject, IRP* irp);
typedef NTSTATUS DRIVER_ADD_DEVICE(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject);
typedef void DRIVER_UNLOAD(DRIVER_OBJECT* driverObject);
typedef void DRIVER_CANCEL(DEVICE_OBJECT* deviceObject, IRP* irp);
typedef NTSTATUS IO_COMPLETION_ROUTINE(DEVICE_OBJECT* deviceObject, IRP* irp, void* context);

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_SURPRISE_REMOVAL 0x17

#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09
#define IRP_MN_REGINFO_EX 0x0b

struct DRIVER_OBJECT {
  const char* DriverName;  // "\Driver\aerdrv"
  DEVICE_OBJECT* DeviceObject;  // first of the driver's devices, chained by NextDevice
  DRIVER_DISPATCH* MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
  DRIVER_ADD_DEVICE* AddDevice;  // DriverExtension->AddDevice on Windows
  DRIVER_UNLOAD* DriverUnload;
  void* KernelPrivate;
};

#define DO_BUFFERED_IO 0x00000004u
#define DO_EXCLUSIVE 0x00000008u
#define DO_DEVICE_INITIALIZING 0x00000080u
#define DO_POWER_PAGABLE 0x00002000u
#define FILE_DEVICE_UNKNOWN 0x00000022u
#define FILE_DEVICE_BUS_EXTENDER 0x0000002Au
#define FILE_DEVICE_SECURE_OPEN 0x00000100u

struct DEVICE_OBJECT {
  DRIVER_OBJECT* DriverObject;
  DEVICE_OBJECT* NextDevice;      // next device of the same driver
  DEVICE_OBJECT* AttachedDevice;  // the device attached above this one, if any
  void* DeviceExtension;          // zero-filled, of the size given to IoCreateDevice
  ULONG DeviceType;
  ULONG Characteristics;
  ULONG Flags;
  CCHAR StackSize;
  ULONG AlignmentRequirement;
  void* KernelPrivate;
};

// Names are object-manager paths: "\Device\aerdrv5"; nullptr makes an unnamed device.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driverObject, ULONG deviceExtensionSize,
                        const char* deviceName, ULONG deviceType, ULONG characteristics,
                        BOOLEAN exclusive, DEVICE_OBJECT** deviceObject);
void IoDeleteDevice(DEVICE_OBJECT* deviceObject);
NTSTATUS IoCreateSymbolicLink(const char* symbolicLinkName, const char* deviceName);
NTSTATUS IoDeleteSymbolicLink(const char* symbolicLinkName);

// Returns the device that was on top of the target's stack (the one the new device sends to).
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* sourceDevice, DEVICE_OBJECT* targetDevice);
void IoDetachDevice(DEVICE_OBJECT* targetDevice);
// The top of the device's stack, referenced (release with ObDereferenceObject).
DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* deviceObject);

NTSTATUS IoRegisterShutdownNotification(DEVICE_OBJECT* deviceObject);
void IoUnregisterShutdownNotification(DEVICE_OBJECT* deviceObject);

struct CONFIGURATION_INFORMATION {
  ULONG SerialCount;
};
CONFIGURATION_INFORMATION* IoGetConfigurationInformation();

// ---------------------------------------------------------------------------------------------
// Requests

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};

struct FILE_OBJECT {
  DEVICE_OBJECT* DeviceObject;
  void* FsContext;
  void* FsContext2;
  ULONG Flags;
};

enum FILE_INFORMATION_CLASS {
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FilePositionInformation = 14,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20,
};

enum SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0, PowerSystemWorking = 1, PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3, PowerSystemSleeping3 = 4, PowerSystemHibernate = 5,
  PowerSystemShutdown = 6, PowerSystemMaximum = 7
};
enum DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0, PowerDeviceD0 = 1, PowerDeviceD1 = 2, PowerDeviceD2 = 3,
  PowerDeviceD3 = 4, PowerDeviceMaximum = 5
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};
enum POWER_ACTION { PowerActionNone = 0, PowerActionSleep = 2, PowerActionHibernate = 3,
                    PowerActionShutdown = 4, PowerActionShutdownReset = 5, PowerActionShutdownOff = 6 };

struct DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  BOOLEAN DeviceD1, DeviceD2, LockSupported, EjectSupported, Removable, DockDevice, UniqueID,
      SilentInstall, RawDeviceOK, SurpriseRemovalOK, WakeFromD0, WakeFromD1, WakeFromD2,
      WakeFromD3;
  ULONG Address;
  ULONG UINumber;
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency, D2Latency, D3Latency;
};

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ULONG Length;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      void* Type3InputBuffer;
    } DeviceIoControl;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
    } SetFile;
    struct {
      DEVICE_CAPABILITIES* Capabilities;
    } DeviceCapabilities;
    struct {
      SYSTEM_POWER_STATE PowerState;
    } WaitWake;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE Type;
      POWER_STATE State;
      POWER_ACTION ShutdownType;
    } Power;
    struct {
      ULONG_PTR ProviderId;  // the device object the request is for
      void* DataPath;        // const GUID* of the data block
      ULONG BufferSize;
      void* Buffer;
    } WMI;
    struct {
      void* Argument1;
      void* Argument2;
      void* Argument3;
      void* Argument4;
    } Others;
  } Parameters;
  DEVICE_OBJECT* DeviceObject;
  FILE_OBJECT* FileObject;
  IO_COMPLETION_ROUTINE* CompletionRoutine;
  void* Context;
};

#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

struct IRP {
  IO_STATUS_BLOCK IoStatus;
  union {
    void* SystemBuffer;  // buffered I/O: input copied in, output copied back on completion
  } AssociatedIrp;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  BOOLEAN PendingReturned;
  CCHAR StackCount;
  CCHAR CurrentLocation;  // 1-based, counts down as the request travels down the stack
  DRIVER_CANCEL* volatile CancelRoutine;
  struct {
    struct {
      LIST_ENTRY ListEntry;
      void* DriverContext[4];
    } Overlay;
  } Tail;
  IO_STACK_LOCATION* CurrentStackLocation;
  void* KernelPrivate;
};

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return irp->CurrentStackLocation; }
inline IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) { return irp->CurrentStackLocation - 1; }
inline void IoSkipCurrentIrpStackLocation(IRP* irp) {
  irp->CurrentLocation++;
  irp->CurrentStackLocation++;
}
void IoCopyCurrentIrpStackLocationToNext(IRP* irp);
void IoSetCompletionRoutine(IRP* irp, IO_COMPLETION_ROUTINE* routine, void* context,
                            BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError, BOOLEAN invokeOnCancel);
inline void IoMarkIrpPending(IRP* irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
// Returns the previous cancel routine (atomic exchange).
inline DRIVER_CANCEL* IoSetCancelRoutine(IRP* irp, DRIVER_CANCEL* routine) {
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

#define IO_NO_INCREMENT 0
#define IO_SERIAL_INCREMENT 2

NTSTATUS IoCallDriver(DEVICE_OBJECT* deviceObject, IRP* irp);
void IoCompleteRequest(IRP* irp, CCHAR priorityBoost);
BOOLEAN IoCancelIrp(IRP* irp);

IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(IRP* irp);
// A synchronous control request for a device (internal or not): the caller sends it with
// IoCallDriver and, on STATUS_PENDING, waits for the event; the kernel frees it after completion.
IRP* IoBuildDeviceIoControlRequest(ULONG ioControlCode, DEVICE_OBJECT* deviceObject,
                                   void* inputBuffer, ULONG inputBufferLength,
                                   void* outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, KEVENT* event,
                                   IO_STATUS_BLOCK* ioStatusBlock);

// ---------------------------------------------------------------------------------------------
// Registry for drivers. Absolute paths start with "\Registry\Machine\" (HKLM).

// Spelled exactly as in platform/registry/registry.h so that a file may include both.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#define STANDARD_RIGHTS_ALL 0x001F0000u

enum KEY_VALUE_INFORMATION_CLASS { KeyValuePartialInformation = 2 };
struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};

NTSTATUS ZwOpenKey(HANDLE* keyHandle, ULONG desiredAccess, const char* path);
NTSTATUS ZwCreateKey(HANDLE* keyHandle, ULONG desiredAccess, const char* path, ULONG* disposition);
// STATUS_OBJECT_NAME_NOT_FOUND for a missing value; STATUS_BUFFER_OVERFLOW (partial data) or
// STATUS_BUFFER_TOO_SMALL (not even the header fits) with the needed size in resultLength.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, const char* valueName,
                         KEY_VALUE_INFORMATION_CLASS informationClass, void* keyValueInformation,
                         ULONG length, ULONG* resultLength);
NTSTATUS ZwSetValueKey(HANDLE keyHandle, const char* valueName, ULONG titleIndex, ULONG type,
                       const void* data, ULONG dataSize);
NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, const char* valueName);

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, const char* path, const char* valueName,
                               ULONG valueType, const void* valueData, ULONG valueLength);
NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, const char* path, const char* valueName);

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
// The "Device Parameters" key of the device instance behind a physical device object.
NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* deviceObject, ULONG devInstKeyType,
                                 ULONG desiredAccess, HANDLE* devInstRegKey);

// ---------------------------------------------------------------------------------------------
// Plug and Play and power

// Interface names are returned as text ("\??\ROOT#PORTS#0000#{86e0d1e0-...}"), freed with
// RtlFreeAnsiString.
NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* physicalDeviceObject, const GUID* interfaceClassGuid,
                                   const char* referenceString, ANSI_STRING* symbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(const ANSI_STRING* symbolicLinkName, BOOLEAN enable);

typedef void REQUEST_POWER_COMPLETE(DEVICE_OBJECT* deviceObject, UCHAR minorFunction,
                                    POWER_STATE powerState, void* context,
                                    IO_STATUS_BLOCK* ioStatus);
NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           REQUEST_POWER_COMPLETE* completionFunction, void* context, IRP** irp);
void PoStartNextPowerIrp(IRP* irp);
NTSTATUS PoCallDriver(DEVICE_OBJECT* deviceObject, IRP* irp);
POWER_STATE PoSetPowerState(DEVICE_OBJECT* deviceObject, POWER_STATE_TYPE type, POWER_STATE state);

// ---------------------------------------------------------------------------------------------
// WMI library

#define WMIREG_ACTION_REGISTER 1
#define WMIREG_ACTION_DEREGISTER 2
#define WMIREG_FLAG_INSTANCE_PDO 0x00000020u

struct WMIGUIDREGINFO {
  const GUID* Guid;
  ULONG InstanceCount;
  ULONG Flags;
};

typedef NTSTATUS WMI_QUERY_REGINFO_CALLBACK(DEVICE_OBJECT* deviceObject, ULONG* regFlags,
                                            UNICODE_STRING* instanceName, const char** registryPath,
                                            const char** mofResourceName, DEVICE_OBJECT** pdo);
typedef NTSTATUS WMI_QUERY_DATABLOCK_CALLBACK(DEVICE_OBJECT* deviceObject, IRP* irp, ULONG guidIndex,
                                              ULONG instanceIndex, ULONG instanceCount,
                                              ULONG* instanceLengthArray, ULONG bufferAvail,
                                              UCHAR* buffer);
typedef NTSTATUS WMI_SET_DATABLOCK_CALLBACK(DEVICE_OBJECT* deviceObject, IRP* irp, ULONG guidIndex,
                                            ULONG instanceIndex, ULONG bufferSize, UCHAR* buffer);
typedef NTSTATUS WMI_SET_DATAITEM_CALLBACK(DEVICE_OBJECT* deviceObject, IRP* irp, ULONG guidIndex,
                                           ULONG instanceIndex, ULONG dataItemId, ULONG bufferSize,
                                           UCHAR* buffer);

struct WMILIB_CONTEXT {
  ULONG GuidCount;
  WMIGUIDREGINFO* GuidList;
  WMI_QUERY_REGINFO_CALLBACK* QueryWmiRegInfo;
  WMI_QUERY_DATABLOCK_CALLBACK* QueryWmiDataBlock;
  WMI_SET_DATABLOCK_CALLBACK* SetWmiDataBlock;
  WMI_SET_DATAITEM_CALLBACK* SetWmiDataItem;
  void* ExecuteWmiMethod;
  void* WmiFunctionControl;
};

enum SYSCTL_IRP_DISPOSITION { IrpProcessed = 0, IrpNotCompleted = 1, IrpNotWmi = 2, IrpForward = 3 };

NTSTATUS IoWMIRegistrationControl(DEVICE_OBJECT* deviceObject, ULONG action);
NTSTATUS WmiSystemControl(WMILIB_CONTEXT* wmiLibInfo, DEVICE_OBJECT* deviceObject, IRP* irp,
                          SYSCTL_IRP_DISPOSITION* irpDisposition);
NTSTATUS WmiCompleteRequest(DEVICE_OBJECT* deviceObject, IRP* irp, NTSTATUS status,
                            ULONG bufferUsed, CCHAR priorityBoost);

// ---------------------------------------------------------------------------------------------
// Error log. The kernel turns an entry into one event-log line, with the text from the message
// table of the driver that wrote it (the image's exported `AerMessageTable`, see aer_kernel's
// host interface for drivers linked in-process). Insertion strings are UTF-16 with their
// terminating zero, after the fixed part, at StringOffset; the first one fills %2.

struct IO_ERROR_LOG_PACKET {
  UCHAR MajorFunctionCode;
  UCHAR RetryCount;
  USHORT DumpDataSize;
  USHORT NumberOfStrings;
  USHORT StringOffset;
  USHORT EventCategory;
  NTSTATUS ErrorCode;
  ULONG UniqueErrorValue;
  NTSTATUS FinalStatus;
  ULONG SequenceNumber;
  ULONG IoControlCode;
  LARGE_INTEGER DeviceOffset;
  ULONG DumpData[1];
};
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);
#define ERROR_LOG_MAXIMUM_SIZE 240

// ioObject is the driver object or a device object of the writing driver. Zero-filled;
// nullptr when no entry can be had.
void* IoAllocateErrorLogEntry(void* ioObject, UCHAR entrySize);
void IoWriteErrorLogEntry(void* elEntry);
