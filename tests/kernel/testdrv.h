// The kernel's test driver "ktest": a Plug and Play driver with a loop-back port per device (what
// is written can be read back; reads wait for data), a timer request completed by a DPC, error
// log entries on request, WMI blocks, and, when its Parameters key asks for it, a legacy device
// with a shutdown notification. Built into the kernel tests and as the image ktest.sys; the image
// adds the model of a serial port that the tty front and API tests open (serialport.cpp).
#pragma once

#include "platform/base/serial.h"
#include "platform/eventlog/eventlog.h"
#include "platform/kernel/kernel.h"

// Pends until the number of milliseconds in the input (ULONG) has passed, then completes from a
// timer DPC with the elapsed milliseconds (ULONG) as output.
#define KTEST_IOCTL_TIMER CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Writes an error log entry: input ULONG message code, then a zero-terminated insertion string.
#define KTEST_IOCTL_LOG CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)

// The number of reads waiting for data on the device (ULONG output), so that a test can see a
// read of another thread has arrived before it cancels it.
#define KTEST_IOCTL_PENDING_READS CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Messages of the driver's table.
#define KTEST_MSG_LOADED 0x40FF0001u    // "Test driver loaded from %2."
#define KTEST_MSG_TEXT 0x80FF0002u      // "Test message: %2."
#define KTEST_MSG_SHUTDOWN 0x40FF0003u  // "Shutdown of %2."

// WMI blocks: the port name (u16 length in bytes, then UTF-16 characters) and the number of
// reads completed (u32).
constexpr GUID kKtestPortNameGuid = {0xA0EC11A8, 0xB16C, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
constexpr GUID kKtestReadsGuid = {0x6B1D9F00, 0x4C1A, 0x4E7B, {0x9A, 0x11, 0x52, 0x4B, 0x54, 0x45, 0x53, 0x54}};

// The image exports the message table, and a DriverEntry that adds the serial model to
// KtestDriverEntry, under the names the kernel's loader looks for.
#ifdef KTEST_IMAGE
#define KtestMessages AerMessageTable
#endif
extern "C" NTSTATUS KtestDriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath);
extern "C" const aer::MessageTableEntry KtestMessages[];
