// Plug and Play, power, WMI, error log, shutdown notification and driver loading, with the test
// driver "ktest" in a fresh system root.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/kernel/host.h"
#include "platform/registry/registry.h"
#include "tests/kernel/testdrv.h"

namespace {

using namespace aer::kernel;

// Start value of Request::irql, so PASSIVE_LEVEL is seen only if Done actually ran.
constexpr KIRQL HIGH_LEVEL_FOR_TEST = 31;
// Paths relative to HKEY_LOCAL_MACHINE. The trailing backslash lets a device number or service
// name be appended directly.
constexpr char kEnumPorts[] = "System\\CurrentControlSet\\Enum\\Root\\PORTS\\";
constexpr char kServices[] = "System\\CurrentControlSet\\Services\\";

// A failed create is reported as a test failure, not a fatal one, and returns a null key.
HKEY CreateKey(const std::string& path) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

// The size includes the string's terminating NUL. For REG_MULTI_SZ the caller appends one more
// '\0', so "KTESTPort0000" plus '\0' is stored as 15 bytes ending in two NULs.
void SetText(HKEY key, const char* name, DWORD type, const std::string& text) {
  EXPECT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.data()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
}

void SetDword(HKEY key, const char* name, DWORD value) {
  EXPECT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
}

// A root device ROOT\PORTS\<number>; bound to `service` unless it is empty.
void AddDevice(const char* number, const char* service, DWORD portNumber) {
  // PortNumber under Device Parameters sets the port name the driver publishes; the tests expect 7
  // to give "KTEST7".
  HKEY key = CreateKey(std::string(kEnumPorts) + number);
  SetText(key, "HardwareID", REG_MULTI_SZ, std::string("KTESTPort") + number + '\0');
  if (service[0] != '\0') SetText(key, "Service", REG_SZ, service);
  RegCloseKey(key);
  key = CreateKey(std::string(kEnumPorts) + number + "\\Device Parameters");
  SetDword(key, "PortNumber", portNumber);
  RegCloseKey(key);
}

// Type 1 is a kernel driver. Start and the Legacy value under Parameters are written exactly as
// the test passes them.
void AddService(const char* name, const std::string& image, DWORD start, DWORD legacy) {
  HKEY key = CreateKey(std::string(kServices) + name);
  SetDword(key, "Type", 1);
  SetDword(key, "Start", start);
  SetText(key, "ImagePath", REG_EXPAND_SZ, image);
  RegCloseKey(key);
  key = CreateKey(std::string(kServices) + name + "\\Parameters");
  SetDword(key, "Legacy", legacy);
  RegCloseKey(key);
}

// Completion arrives through Done. The mutex guards every field against the test thread, which
// waits on `changed`.
struct Request {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  NTSTATUS status = STATUS_PENDING;
  std::string output;
  IRP* irp = nullptr;
  KIRQL irql = HIGH_LEVEL_FOR_TEST;

  // Records the IRQL the completion was delivered at and how many times it came. It copies
  // `information` bytes of output only when the kernel passes an output buffer.
  static void Done(void* context, NTSTATUS status, ULONG_PTR information, const void* output) {
    auto* r = static_cast<Request*>(context);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->irql = KeGetCurrentIrql();
    r->calls++;
    r->status = status;
    if (output != nullptr) r->output.assign(static_cast<const char*>(output), information);
    r->changed.notify_all();
  }
  // The IRP pointer is kept so a test can later cancel the request with KernelCancel.
  NTSTATUS Submit(FILE_OBJECT* file, UCHAR major, ULONG code, const std::string& input, ULONG outputLength) {
    return KernelSubmit(file, major, code, input.data(), static_cast<ULONG>(input.size()), outputLength, Done,
                        this, &irp);
  }
  // Returns false after 10 seconds without a completion, so ASSERT_TRUE fails the test instead of
  // hanging it.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return calls > 0; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// Four bytes in native order, the way the driver copies a ULONG out of its input buffer.
std::string Uint32(ULONG value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

class KernelPnp : public ::testing::Test {
 protected:
  // Every test gets its own temporary root. The environment variable and the registry root point
  // there before KernelStart, so nothing from an earlier test is visible.
  void SetUp() override {
    char pattern[] = "/tmp/aer-kernel-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/log");
    setenv("AERLO_ROOT", root_.c_str(), 1);
    aer::RegistryUseRoot(root_);
    ASSERT_EQ(KernelStart(), STATUS_SUCCESS);
  }
  // The kernel is stopped before the registry root is moved away and the directory is deleted.
  void TearDown() override {
    KernelStop();
    aer::RegistryUseRoot("/nonexistent-root");
    std::filesystem::remove_all(root_);
  }
  // Registers the driver's entry and messages directly, without loading an image.
  void LoadInProcess() {
    ASSERT_EQ(KernelLoadDriverInProcess("ktest", KtestDriverEntry, KtestMessages, nullptr), STATUS_SUCCESS);
  }
  // A device that is not listed comes back default-constructed, so its state reads as "".
  KernelPnpDevice Device(const char* instance) {
    for (const KernelPnpDevice& d : KernelPnpDevices())
      if (d.instanceId == instance) return d;
    return KernelPnpDevice{};
  }
  // Matches the source and code exactly, and the text as a substring.
  bool Logged(const char* source, ULONG code, const std::string& text) {
    for (const aer::EventEntry& e : aer::EventLogReadAll())
      if (e.source == source && e.code == code && e.text.find(text) != std::string::npos) return true;
    return false;
  }
  std::string root_;
};

TEST_F(KernelPnp, StartPublishesEveryBoundDevice) {
  LoadInProcess();
  AddDevice("0000", "ktest", 7);
  AddDevice("0001", "ktest", 12);
  // The empty service leaves this device with no driver; it is still listed but is not counted as
  // a serial port.
  AddDevice("0002", "", 3);
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  std::vector<KernelPnpDevice> devices = KernelPnpDevices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].instanceId, "ROOT\\PORTS\\0000");
  EXPECT_EQ(devices[0].hardwareId, "KTESTPort0000");
  EXPECT_EQ(devices[0].service, "ktest");
  EXPECT_EQ(devices[0].state, "started");
  EXPECT_EQ(devices[0].portName, "KTEST7");
  EXPECT_EQ(devices[0].power, "D0");
  EXPECT_EQ(devices[1].portName, "KTEST12");
  EXPECT_EQ(devices[2].state, "no driver");
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 2u);

  // The device map and the interface name were published.
  HKEY map;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &map), ERROR_SUCCESS);
  char data[32] = {};
  // One byte is held back, so the zero-filled buffer stays NUL-terminated for EXPECT_STREQ.
  DWORD size = sizeof data - 1;
  EXPECT_EQ(RegQueryValueExA(map, "\\Device\\Ktest7", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(data, "KTEST7");
  RegCloseKey(map);
  FILE_OBJECT* file;
  // An interface path: the instance ID with '#' in place of '\' followed by an interface class
  // GUID.
  EXPECT_EQ(KernelOpenFile("\\\\?\\ROOT#PORTS#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}", &file), STATUS_SUCCESS);
  KernelCloseFile(file);
  // A second start finds no new devices, so the port count stays the same.
  EXPECT_EQ(KernelPnpStart(), STATUS_SUCCESS);  // nothing new: nothing changes
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 2u);
}

TEST_F(KernelPnp, PendingReadsCompleteLaterOrAreCancelled) {
  LoadInProcess();
  AddDevice("0000", "ktest", 7);
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  FILE_OBJECT* file;
  ASSERT_EQ(KernelOpenFile("KTEST7", &file), STATUS_SUCCESS);

  Request read;
  // The buffer is empty, so the read is queued.
  EXPECT_EQ(read.Submit(file, IRP_MJ_READ, 0, "", 16), STATUS_PENDING);
  Request write;
  // The write's 5 bytes fit, so it completes at once. The queued DPC then hands the bytes to the
  // waiting read.
  write.Submit(file, IRP_MJ_WRITE, 0, "hello", 0);
  ASSERT_TRUE(read.Wait());  // completed by the driver's DPC, delivered at passive level
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.output, "hello");
  EXPECT_EQ(read.irql, PASSIVE_LEVEL);

  Request cancelled;
  EXPECT_EQ(cancelled.Submit(file, IRP_MJ_READ, 0, "", 16), STATUS_PENDING);
  EXPECT_TRUE(KernelCancel(cancelled.irp));
  ASSERT_TRUE(cancelled.Wait());
  EXPECT_EQ(cancelled.status, STATUS_CANCELLED);

  Request timer;
  // Input is the delay in milliseconds; output is the measured elapsed time, which must be at
  // least the delay.
  EXPECT_EQ(timer.Submit(file, IRP_MJ_DEVICE_CONTROL, KTEST_IOCTL_TIMER, Uint32(60), 4), STATUS_PENDING);
  ASSERT_TRUE(timer.Wait());
  ULONG elapsed = 0;
  ASSERT_EQ(timer.output.size(), 4u);
  std::memcpy(&elapsed, timer.output.data(), 4);
  EXPECT_GE(elapsed, 60u);

  Request timerCancelled;
  // The delay is long enough that the cancel always comes first.
  timerCancelled.Submit(file, IRP_MJ_DEVICE_CONTROL, KTEST_IOCTL_TIMER, Uint32(60000), 4);
  EXPECT_TRUE(KernelCancel(timerCancelled.irp));
  ASSERT_TRUE(timerCancelled.Wait());
  EXPECT_EQ(timerCancelled.status, STATUS_CANCELLED);

  Request atClose;
  EXPECT_EQ(atClose.Submit(file, IRP_MJ_READ, 0, "", 16), STATUS_PENDING);
  KernelCloseFile(file);  // cleanup cancels it before close returns
  EXPECT_EQ(atClose.Calls(), 1);
  EXPECT_EQ(atClose.status, STATUS_CANCELLED);
}

TEST_F(KernelPnp, OpenDeviceRefusesQueryRemoveAndQueryStop) {
  LoadInProcess();
  AddDevice("0000", "ktest", 7);
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  FILE_OBJECT* file;
  ASSERT_EQ(KernelOpenFile("KTEST7", &file), STATUS_SUCCESS);
  FILE_OBJECT* second;
  // A second open of the same port is refused while the first is open.
  EXPECT_EQ(KernelOpenFile("KTEST7", &second), STATUS_ACCESS_DENIED);  // the port is exclusive

  // The device is open, so the query-stop for a restart is refused.
  EXPECT_EQ(KernelPnpRestart("ROOT\\PORTS\\0000"), STATUS_DEVICE_BUSY);
  // With its enum key gone, the rescan tries to remove the device, but the open file makes
  // query-remove fail.
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(kEnumPorts) + "0000").c_str()), ERROR_SUCCESS);
  KernelPnpRescan();
  EXPECT_EQ(Device("ROOT\\PORTS\\0000").state, "started");  // refused: still there and working
  Request write;
  write.Submit(file, IRP_MJ_WRITE, 0, "x", 0);
  ASSERT_TRUE(write.Wait());
  EXPECT_EQ(write.status, STATUS_SUCCESS);
  KernelCloseFile(file);

  // Once the file is closed, the same rescan removes the device.
  EXPECT_EQ(KernelPnpRescan(), STATUS_SUCCESS);
  EXPECT_EQ(Device("ROOT\\PORTS\\0000").state, "");
  EXPECT_EQ(KernelOpenFile("KTEST7", &file), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 0u);
}

TEST_F(KernelPnp, RestartStopsAndStartsAClosedDevice) {
  LoadInProcess();
  AddDevice("0000", "ktest", 7);
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  // With no open file, the device is stopped and started again and ends up "started".
  EXPECT_EQ(KernelPnpRestart("ROOT\\PORTS\\0000"), STATUS_SUCCESS);
  EXPECT_EQ(Device("ROOT\\PORTS\\0000").state, "started");
  // An instance that is not enumerated gives STATUS_NO_SUCH_DEVICE.
  EXPECT_EQ(KernelPnpRestart("ROOT\\PORTS\\0009"), STATUS_NO_SUCH_DEVICE);
  FILE_OBJECT* file;
  ASSERT_EQ(KernelOpenFile("KTEST7", &file), STATUS_SUCCESS);
  KernelCloseFile(file);
}

TEST_F(KernelPnp, SurpriseRemovalLeavesOpenFilesDeletePending) {
  LoadInProcess();
  AddDevice("0000", "ktest", 7);
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  FILE_OBJECT* file;
  ASSERT_EQ(KernelOpenFile("KTEST7", &file), STATUS_SUCCESS);
  Request pending;
  // A 4-byte read on an empty buffer stays pending until the removal cancels it.
  EXPECT_EQ(pending.Submit(file, IRP_MJ_READ, 0, "", 4), STATUS_PENDING);

  ASSERT_EQ(KernelPnpSurpriseRemove("ROOT\\PORTS\\0000"), STATUS_SUCCESS);
  ASSERT_TRUE(pending.Wait());
  EXPECT_EQ(pending.status, STATUS_CANCELLED);
  EXPECT_EQ(Device("ROOT\\PORTS\\0000").state, "surprise removed");
  FILE_OBJECT* other;
  EXPECT_EQ(KernelOpenFile("KTEST7", &other), STATUS_OBJECT_NAME_NOT_FOUND);  // name withdrawn
  Request read;
  read.Submit(file, IRP_MJ_READ, 0, "", 4);
  ASSERT_TRUE(read.Wait());
  // The old file still exists, but new I/O on it is refused while the device awaits deletion.
  EXPECT_EQ(read.status, STATUS_DELETE_PENDING);

  KernelCloseFile(file);  // the last file: the stack goes
  EXPECT_EQ(Device("ROOT\\PORTS\\0000").state, "not started");
  EXPECT_EQ(KernelOpenFile("\\Device\\Ktest7", &other), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(KernelPnpRescan(), STATUS_SUCCESS);  // the key is still there: it comes back
  EXPECT_EQ(Device("ROOT\\PORTS\\0000").state, "started");
}

TEST_F(KernelPnp, SuspendPowersDevicesDownAndResumeUp) {
  LoadInProcess();
  AddDevice("0000", "ktest", 7);
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  // Resume without a previous suspend is refused.
  EXPECT_EQ(KernelPowerResume(), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(KernelPowerSuspend(), STATUS_SUCCESS);
  EXPECT_EQ(Device("ROOT\\PORTS\\0000").power, "D3");
  // A second suspend in a row is refused as well.
  EXPECT_EQ(KernelPowerSuspend(), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(KernelPowerResume(), STATUS_SUCCESS);
  EXPECT_EQ(Device("ROOT\\PORTS\\0000").power, "D0");
}

TEST_F(KernelPnp, WmiBlocksComeFromTheDriver) {
  LoadInProcess();
  AddDevice("0000", "ktest", 12);
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  UCHAR buffer[64];
  ULONG used = 0;
  ASSERT_EQ(KernelWmiQuery("ROOT\\PORTS\\0000", kKtestPortNameGuid, buffer, sizeof buffer, &used), STATUS_SUCCESS);
  // A USHORT byte count, then the UTF-16 characters. "KTEST12" is 7 characters, so 14 bytes plus 2
  // gives 16.
  ASSERT_EQ(used, 2u + 14u);  // "KTEST12" in UTF-16
  USHORT length;
  std::memcpy(&length, buffer, 2);
  EXPECT_EQ(length, 14);
  EXPECT_EQ(buffer[2], 'K');
  EXPECT_EQ(buffer[3], 0);
  // Character i sits at byte 2 + 2i, so the last '2' (i = 6) is at byte 14.
  EXPECT_EQ(buffer[14], '2');
  // A buffer that is too small still reports the 16 bytes needed.
  EXPECT_EQ(KernelWmiQuery("ROOT\\PORTS\\0000", kKtestPortNameGuid, buffer, 4, &used), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(used, 16u);
  const GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(KernelWmiQuery("ROOT\\PORTS\\0000", unknown, buffer, sizeof buffer, &used), STATUS_WMI_GUID_NOT_FOUND);
  EXPECT_EQ(KernelWmiQuery("ROOT\\PORTS\\0042", kKtestReadsGuid, buffer, sizeof buffer, &used), STATUS_NO_SUCH_DEVICE);
}

TEST_F(KernelPnp, LegacyImageLogsAndGetsShutdownNotification) {
  // Start 1 with Legacy 1, and no in-process registration: the driver comes from the image named
  // in ImagePath.
  AddService("ktest", std::string(AER_LIB_DIR) + "/ktest.sys", 1, 1);
  AddDevice("0000", "ktest", 5);
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  EXPECT_EQ(Device("ROOT\\PORTS\\0000").state, "started");
  EXPECT_TRUE(Logged("ktest", KTEST_MSG_LOADED,
                     "Test driver loaded from \\Registry\\Machine\\System\\CurrentControlSet\\Services\\ktest."));
  FILE_OBJECT* file;
  ASSERT_EQ(KernelOpenFile("\\\\.\\KTESTADM", &file), STATUS_SUCCESS);
  Request log;
  // The input is a message code as a ULONG followed by the NUL-terminated text to insert.
  log.Submit(file, IRP_MJ_DEVICE_CONTROL, KTEST_IOCTL_LOG, Uint32(KTEST_MSG_TEXT) + "hello" + '\0', 0);
  ASSERT_TRUE(log.Wait());
  EXPECT_EQ(log.status, STATUS_SUCCESS);
  KernelCloseFile(file);
  EXPECT_TRUE(Logged("ktest", KTEST_MSG_TEXT, "Test message: hello."));
  // The shutdown notification is logged only when the kernel stops, not before.
  EXPECT_FALSE(Logged("ktest", KTEST_MSG_SHUTDOWN, "KtestLegacy"));
  KernelStop();
  EXPECT_TRUE(Logged("ktest", KTEST_MSG_SHUTDOWN, "Shutdown of \\Device\\KtestLegacy."));
  ASSERT_EQ(KernelStart(), STATUS_SUCCESS);  // and the kernel starts again
}

TEST_F(KernelPnp, RegistryRoutinesMapKernelPathsAndResults) {
  HANDLE key;
  ULONG disposition = 0;
  const char* path = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ktest\\Parameters";
  ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, path, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Six bytes without a NUL are stored and read back exactly as written.
  ASSERT_EQ(ZwSetValueKey(key, "Name", 0, REG_SZ, "abcdef", 6), STATUS_SUCCESS);

  // Size of the fixed part of the result, before the value's data bytes.
  constexpr ULONG kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  UCHAR buffer[64];
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  ULONG needed = 0;
  EXPECT_EQ(ZwQueryValueKey(key, "Name", KeyValuePartialInformation, info, sizeof buffer, &needed), STATUS_SUCCESS);
  EXPECT_EQ(needed, kHeader + 6);
  EXPECT_EQ(info->Type, REG_SZ);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info->Data), info->DataLength), "abcdef");  // as written, no NUL
  // The buffer holds the header but only 2 of the 6 data bytes. The call reports overflow, yet
  // still fills in the full size needed and DataLength.
  EXPECT_EQ(ZwQueryValueKey(key, "Name", KeyValuePartialInformation, info, kHeader + 2, &needed),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, kHeader + 6);
  EXPECT_EQ(info->DataLength, 6u);
  // Four bytes cannot hold even the header, which gives a different status.
  EXPECT_EQ(ZwQueryValueKey(key, "Name", KeyValuePartialInformation, info, 4, &needed), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(ZwDeleteValueKey(key, "Name"), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryValueKey(key, "Name", KeyValuePartialInformation, info, sizeof buffer, &needed),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwDeleteValueKey(key, "Name"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  // A closed handle is invalid for a second close and for any later use.
  EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwSetValueKey(key, "Name", 0, REG_SZ, "x", 1), STATUS_INVALID_HANDLE);

  // Relative writes create their key; the device map lives in HKLM\HARDWARE.
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, "SERIALCOMM", "\\Device\\Test9", REG_SZ, "COM9", 4),
            STATUS_SUCCESS);
  // The relative write created the key. Opening it by a differently cased absolute path finds the
  // same key.
  ASSERT_EQ(ZwOpenKey(&key, KEY_READ, "\\REGISTRY\\MACHINE\\hardware\\devicemap\\serialcomm"), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryValueKey(key, "\\Device\\Test9", KeyValuePartialInformation, info, sizeof buffer, &needed),
            STATUS_SUCCESS);
  ZwClose(key);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, "SERIALCOMM", "\\Device\\Test9"), STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, "SERIALCOMM", "\\Device\\Test9"),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // Four raw bytes, of which the first is 1; only that first byte is checked back.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, "ktest\\Parameters", "Ports", REG_DWORD, "\1\0\0\0", 4),
            STATUS_SUCCESS);
  ASSERT_EQ(ZwOpenKey(&key, KEY_READ, path), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryValueKey(key, "Ports", KeyValuePartialInformation, info, sizeof buffer, &needed), STATUS_SUCCESS);
  EXPECT_EQ(info->Data[0], 1);
  ZwClose(key);
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, "\\Registry\\Machine\\No\\Such\\Key"), STATUS_OBJECT_NAME_NOT_FOUND);
  // Paths outside \Registry\Machine are rejected as invalid names.
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, "\\Registry\\User\\x"), STATUS_OBJECT_NAME_INVALID);
}

// A value of no bytes is a value: it reads with its type and no data, in any buffer that holds
// the header.
TEST_F(KernelPnp, EmptyRegistryValueReadsAsNoData) {
  HANDLE key;
  ULONG disposition = 0;
  const char* path = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ktest\\Parameters";
  ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, path, &disposition), STATUS_SUCCESS);
  ASSERT_EQ(ZwSetValueKey(key, "Empty", 0, REG_BINARY, "", 0), STATUS_SUCCESS);
  constexpr ULONG kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  // Tried both with a buffer that holds exactly the header and with a larger one.
  for (ULONG length : {kHeader, kHeader + 4}) {
    UCHAR buffer[kHeader + 4];
    // The buffer is filled with a marker byte, so any write past the header shows up.
    memset(buffer, 0xA5, sizeof buffer);
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    ULONG needed = 0;
    EXPECT_EQ(ZwQueryValueKey(key, "Empty", KeyValuePartialInformation, info, length, &needed), STATUS_SUCCESS);
    EXPECT_EQ(needed, kHeader);
    EXPECT_EQ(info->Type, REG_BINARY);
    EXPECT_EQ(info->DataLength, 0u);
    EXPECT_EQ(buffer[kHeader], 0xA5) << "nothing written past the header";
  }
  ZwClose(key);
}

TEST_F(KernelPnp, DriversThatCannotLoadAreLoggedAndTheSystemGoesOn) {
  LoadInProcess();
  AddService("missing", root_ + "/Windows/System32/drivers/missing.sys", 3, 0);
  // A shared library that exists but has no DriverEntry.
  AddService("noentry", std::string(AER_LIB_DIR) + "/libaer_eventlog.so", 3, 0);
  AddDevice("0000", "missing", 1);
  AddDevice("0001", "ktest", 2);
  // The missing image's status is returned from start, but enumeration goes on with the other
  // devices.
  EXPECT_EQ(KernelPnpStart(), STATUS_DLL_NOT_FOUND);
  EXPECT_EQ(Device("ROOT\\PORTS\\0000").state, "failed");
  EXPECT_EQ(Device("ROOT\\PORTS\\0001").state, "started");
  EXPECT_TRUE(Logged("kernel", 0xC0000101u, "The driver missing could not be loaded"));

  DRIVER_OBJECT* driver = nullptr;
  EXPECT_EQ(KernelLoadDriverImage("noentry", &driver), STATUS_ENTRYPOINT_NOT_FOUND);
  EXPECT_TRUE(Logged("kernel", 0xC0000101u, "has no entry point DriverEntry"));
  EXPECT_EQ(KernelLoadDriverImage("nosuchservice", &driver), STATUS_OBJECT_NAME_NOT_FOUND);
  // "ktest" was already registered in process, so a second registration is refused.
  EXPECT_EQ(KernelLoadDriverInProcess("ktest", KtestDriverEntry, KtestMessages, &driver), STATUS_IMAGE_ALREADY_LOADED);
}

}  // namespace
