// Inside the test driver "ktest" (see testdrv.h): the device record and the routines its parts
// share. testdrv.cpp is the driver frame (entry points, Plug and Play, power, WMI, error log, load);
// loopback.cpp the loop-back data path and the timer request; serialport.cpp the model of a serial
// port, linked into the image ktest.sys only, where the tty front and the API tests open a device
// as a serial port. The kernel tests link the frame and the loop-back path, and no serial model.
#pragma once

#include "platform/base/serial.h"
#include "platform/kernel/kernel.h"

enum class KtestState { NotStarted, Started, StopPending, Stopped, RemovePending, SurpriseRemoved, Removed };

// The serial settings and the record of control requests (serialport.cpp).
struct KtestSerial {
  // Under the cancel lock.
  ULONG baudRate;
  SERIAL_LINE_CONTROL lineControl;
  SERIAL_HANDFLOW handflow;
  SERIAL_CHARS chars;
  SERIAL_TIMEOUTS timeouts;
  ULONG waitMask;
  ULONG pendingEvents;
  IRP* pendingWait;
  ULONG refuseBaud;  // read at every open
  // Guarded by logMutex, which orders the record's appends and its writes to the registry.
  KMUTEX logMutex;
  char controlLog[4096];
  ULONG controlLogLength;
};

struct KtestDevice {
  DEVICE_OBJECT* self;
  DEVICE_OBJECT* lower;  // nullptr for the legacy device
  DEVICE_OBJECT* pdo;
  ULONG number;
  char deviceName[48];
  char linkName[48];
  char portName[16];
  ANSI_STRING interfaceName;
  bool published;
  // Changed under the cancel lock.
  KtestState state;
  LONG openCount;
  LIST_ENTRY reads;   // pending reads
  LIST_ENTRY writes;  // pending writes: no room for any of their bytes
  UCHAR data[4096];   // written and not yet read
  ULONG dataLength;
  ULONG readsCompleted;
  IRP* timerIrp;
  ULONGLONG timerStart;
  KtestSerial serial;
  // Written by the power path only.
  DEVICE_POWER_STATE power;
  KDPC writeDpc;
  KTIMER timer;
  KDPC timerDpc;
  WMILIB_CONTEXT wmi;
};

inline KtestDevice* KtestDeviceOf(DEVICE_OBJECT* deviceObject) {
  return static_cast<KtestDevice*>(deviceObject->DeviceExtension);
}

NTSTATUS KtestComplete(IRP* irp, NTSTATUS status, ULONG_PTR information);

// loopback.cpp. What is written can be read back; reads wait for data, writes for room.
enum : ULONG { kKtestReads = 1, kKtestWrites = 2, kKtestWait = 4, kKtestAll = 7 };
void KtestLoopbackInit(KtestDevice* device);
NTSTATUS KtestRead(KtestDevice* device, IRP* irp);
NTSTATUS KtestWrite(KtestDevice* device, IRP* irp);
// Cancels the chosen requests of one file (of every file when `file` is nullptr).
void KtestCancelRequests(KtestDevice* device, FILE_OBJECT* file, ULONG which);
// Drops the bytes written and not yet read; writes waiting for room go on.
void KtestDropData(KtestDevice* device);
NTSTATUS KtestPendingReads(KtestDevice* device, IRP* irp);
NTSTATUS KtestStartTimer(KtestDevice* device, IRP* irp);
// Stops the timer and the data path's DPC (removal, unload).
void KtestLoopbackStop(KtestDevice* device);

// The serial side of a port; none in the kernel tests' driver, which then answers serial control
// codes with STATUS_INVALID_DEVICE_REQUEST and reads that find no data by waiting.
struct KtestSerialModel {
  void (*Init)(KtestDevice* device);  // the defaults, at device creation
  void (*Open)(KtestDevice* device);  // every open: wait state and record start over
  // Cancel lock held: a read that finds no data completes at once with none.
  bool (*ReadReturnsAtOnce)(KtestDevice* device);
  // Data arrived: completes a pending wait for received characters.
  void (*DataArrived)(KtestDevice* device);
  // Moves the pending wait of `file` (of any file when nullptr) to `cancelled`. Cancel lock held.
  void (*TakeWaitLocked)(KtestDevice* device, FILE_OBJECT* file, LIST_ENTRY* cancelled);
  NTSTATUS (*Control)(KtestDevice* device, IRP* irp);
};
extern const KtestSerialModel* g_ktestSerial;
