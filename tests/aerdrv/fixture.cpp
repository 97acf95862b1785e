/*
 * Supports the aerdrv driver tests. DriverTest lays out the aerdrv service key and a relay in a
 * fresh root, starts the emulated kernel, and lets tests add Plug and Play port instances under
 * Enum\Root\PORTS, then look up devices, SERIALCOMM values and events. Pending submits one request
 * through KernelSubmit; OnDone, called on completion, fills the result under a mutex and wakes
 * waiters. Request turns this into a synchronous call with a 30-second limit, and the destructor
 * cancels anything still in flight so no completion outlives its Pending.
 */
#include "tests/aerdrv/fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace aerdrvtest {

using namespace aer::kernel;

namespace {

constexpr char kEnumPorts[] = "System\\CurrentControlSet\\Enum\\Root\\PORTS\\";
constexpr char kService[] = "System\\CurrentControlSet\\Services\\aerdrv";

HKEY CreateKey(const std::string& path) {
  HKEY key = nullptr;
  // A failure counts as a test failure without stopping the test.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

// Data is written byte for byte, so callers add any terminating NULs themselves, as AddPort does
// for REG_SZ and REG_MULTI_SZ.
void SetRaw(const std::string& path, const std::string& name, DWORD type, const std::string& data) {
  HKEY key = CreateKey(path);
  EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The four bytes of value in memory order, the layout RegSetValueExA takes for REG_DWORD data.
std::string Dword(DWORD value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

NTSTATUS SignalEvent(DEVICE_OBJECT*, IRP*, void* event) {
  KeSetEvent(static_cast<KEVENT*>(event), IO_NO_INCREMENT, FALSE);
  // Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP stays with SendPnp,
  // which reads its status and frees it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

Values PortValues(DWORD comNumber) {
  return {{"IPAddress", 0x7F000002}, {"DataPort", 950}, {"CmdPort", 966}, {"COMNO", comNumber},
          {"NetTimeOut", 3000}};
}

void DriverTest::SetUp() {
  root = std::make_unique<aer::test::TempRoot>();
  ASSERT_TRUE(root->ok());
  // Type 1 is a kernel driver and Start 3 demand start in the Windows service scheme.
  SetRaw(kService, "Type", REG_DWORD, Dword(1));
  SetRaw(kService, "Start", REG_DWORD, Dword(3));
  SetRaw(kService, "ImagePath", REG_EXPAND_SZ, std::string(AER_LIB_DIR) + "/aerdrv.sys");
  // RawPort is written before KernelStart, so the value is present when the kernel starts.
  UseRelay();
  ASSERT_EQ(KernelStart(), STATUS_SUCCESS);
}

// The kernel is stopped before the relay and root it uses are released.
void DriverTest::TearDown() {
  KernelStop();
  relay.reset();
  root.reset();
}

void DriverTest::UseRelay() {
  // Its listening port becomes the RawPort service parameter.
  relay = std::make_unique<enginetest::Relay>(device.dataPort, device.cmdPort, 12);
  SetServiceValue("RawPort", relay->port);
}

void DriverTest::SetServiceValue(const char* name, DWORD value) {
  SetRaw(std::string(kService) + "\\Parameters", name, REG_DWORD, Dword(value));
}

void DriverTest::AddPort(const std::string& instance, const Values& values, bool withParameters) {
  std::string path = kEnumPorts + instance;
  // substr(1) drops the instance's first character: an instance "P1" gets HardwareID
  // "AERDRVPort1"; the double NUL ends the multi-string.
  SetRaw(path, "HardwareID", REG_MULTI_SZ, std::string("AERDRVPort") + instance.substr(1) + '\0' + '\0');
  SetRaw(path, "Service", REG_SZ, std::string("aerdrv") + '\0');
  if (!withParameters) return;
  // The key is created even when values is empty, so a port can have an empty Device Parameters
  // key.
  RegCloseKey(CreateKey(path + "\\Device Parameters"));
  for (const auto& [name, value] : values) SetParameter(instance, name, value);
}

void DriverTest::SetParameter(const std::string& instance, const std::string& name, DWORD value) {
  SetRaw(kEnumPorts + instance + "\\Device Parameters", name, REG_DWORD, Dword(value));
}

void DriverTest::SetBinaryParameter(const std::string& instance, const std::string& name, const std::string& bytes) {
  SetRaw(kEnumPorts + instance + "\\Device Parameters", name, REG_BINARY, bytes);
}

void DriverTest::UnbindPort(const std::string& instance) {
  HKEY key = CreateKey(kEnumPorts + instance);
  // With Service gone the instance stays in Enum but is no longer bound to aerdrv.
  RegDeleteValueA(key, "Service");
  RegCloseKey(key);
}

DEVICE_OBJECT* DriverTest::PortDevice(DWORD comNumber) {
  DRIVER_OBJECT* driver = nullptr;
  // Used as a lookup: only STATUS_IMAGE_ALREADY_LOADED means aerdrv is loaded and driver is set;
  // any other result yields nullptr.
  if (KernelLoadDriverImage("aerdrv", &driver) != STATUS_IMAGE_ALREADY_LOADED) return nullptr;
  // The first device whose configured COM number matches wins.
  for (DEVICE_OBJECT* d = driver->DeviceObject; d != nullptr; d = d->NextDevice)
    if (EngineExt(d)->Config.ComNo == comNumber) return d;
  return nullptr;
}

PortExtension* DriverTest::Port(DWORD comNumber) {
  DEVICE_OBJECT* d = PortDevice(comNumber);
  return d != nullptr ? EngineExt(d) : nullptr;
}

KernelPnpDevice DriverTest::DeviceInfo(const std::string& instance) {
  for (const KernelPnpDevice& d : KernelPnpDevices())
    if (d.instanceId == "ROOT\\PORTS\\" + instance) return d;
  return {};
}

std::string DriverTest::SerialCommValue(const std::string& deviceName) {
  char data[64] = {};
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return "";
  LONG result = RegQueryValueExA(key, deviceName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) return "";
  // size - 1 keeps a NUL in the buffer, and strnlen drops the REG_SZ terminator from the result.
  return std::string(data, strnlen(data, size));
}

NTSTATUS DriverTest::SendPnp(DEVICE_OBJECT* device, UCHAR minor) {
  // The IRP goes to the top of the device stack; the reference taken here is dropped after the IRP
  // is freed.
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
  IRP* irp = IoAllocateIrp(top->StackSize, FALSE);
  // PnP IRPs start as STATUS_NOT_SUPPORTED, so a minor code no driver handles comes back with that
  // status.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IO_STACK_LOCATION* stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_PNP;
  stack->MinorFunction = minor;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  // Waits only when pending; otherwise the completion routine has already run.
  if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return status;
}

std::vector<aer::EventEntry> DriverTest::DriverEvents() {
  std::vector<aer::EventEntry> out;
  for (const aer::EventEntry& e : aer::EventLogReadAll())
    if (e.source == "aerdrv") out.push_back(e);
  return out;
}

void Pending::OnDone(void* context, NTSTATUS status, ULONG_PTR information, const void* output) {
  auto* p = static_cast<Pending*>(context);
  std::lock_guard<std::mutex> g(p->lock_);
  p->result.status = status;
  // information is the byte count of output; without output the string stays empty.
  if (output != nullptr) p->result.output.assign(static_cast<const char*>(output), information);
  p->done_ = true;
  p->cv_.notify_all();
}

Pending::~Pending() {
  // A test that stops early may leave its request in flight; its completion would write into
  // freed memory.
  if (irp_ == nullptr || Done()) return;
  // Cancel, then wait for the completion the cancel should bring.
  KernelCancel(irp_);
  if (!Wait(std::chrono::seconds(30))) {
    fprintf(stderr, "a request neither completed nor could be cancelled\n");
    // Aborting is the only way out: returning would free memory the late completion still writes.
    abort();
  }
}

NTSTATUS Pending::Start(FILE_OBJECT* file, UCHAR major, ULONG code, const std::string& input, ULONG outputLength) {
  // this is the completion context, and irp_ receives the request so the destructor can cancel it.
  return KernelSubmit(file, major, code, input.data(), static_cast<ULONG>(input.size()), outputLength, OnDone, this,
                      &irp_);
}

bool Pending::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(lock_);
  return cv_.wait_for(g, limit, [this] { return done_; });
}

bool Pending::Done() {
  std::lock_guard<std::mutex> g(lock_);
  return done_;
}

Completion Request(FILE_OBJECT* file, UCHAR major, ULONG code, const std::string& input, ULONG outputLength) {
  Pending p;
  // An invalid handle means no request was submitted and no completion will come.
  if (p.Start(file, major, code, input, outputLength) == STATUS_INVALID_HANDLE) return {STATUS_INVALID_HANDLE, ""};
  if (!p.Wait(std::chrono::seconds(30))) return {STATUS_IO_TIMEOUT, ""};  // ~Pending cancels it
  return p.result;
}

}  // namespace aerdrvtest
