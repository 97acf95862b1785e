// Plug and Play and power of a port device: refusals while open, the stall queue of a pending
// stop, requests during removal, restart, withdrawal, suspend and resume.
#include "drivers/aerdrv/aerdrv.h"
#include "tests/aerdrv/fixture.h"

namespace aerdrvtest {
namespace {

using namespace aer::kernel;

using DriverPnp = DriverTest;

// The requests the port's gate holds while a stop is pending.
size_t Stalled(DEVICE_OBJECT* port) {
  // StallQueue is a circular list whose head is the field itself. The walk stops when it returns
  // to the head, so an empty queue counts 0. It runs while the I/O cancel spin lock is held.
  AerDevice* dev = AerDev(port);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  size_t count = 0;
  for (LIST_ENTRY* e = dev->StallQueue.Flink; e != &dev->StallQueue; e = e->Flink) ++count;
  IoReleaseCancelSpinLock(irql);
  return count;
}

// An open handle makes the restart fail with STATUS_DEVICE_BUSY. Unbinding plus a rescan leaves
// the port started, named and working. Only after the close does a rescan remove it: no driver, no
// SERIALCOMM value, COM7 not found, and no driver events.
TEST_F(DriverPnp, QueryRemoveIsRefusedWhileOpenAndRemovalWithdrawsTheName) {
  AddPort("0000", PortValues(7));
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(KernelOpenFile("COM7", &file), STATUS_SUCCESS);
  EXPECT_EQ(KernelPnpRestart("ROOT\\PORTS\\0000"), STATUS_DEVICE_BUSY);
  UnbindPort("0000");
  // The status is ignored here; only the unchanged "started" state and name are checked.
  KernelPnpRescan();
  EXPECT_EQ(DeviceInfo("0000").state, "started");
  EXPECT_EQ(SerialCommValue("\\Device\\aerdrv7"), "COM7");
  // The port still works.
  device.echo = true;
  EXPECT_EQ(Request(file, IRP_MJ_WRITE, 0, "ping", 0).status, STATUS_SUCCESS);
  KernelCloseFile(file);

  EXPECT_EQ(KernelPnpRescan(), STATUS_SUCCESS);
  EXPECT_EQ(DeviceInfo("0000").state, "no driver");
  EXPECT_EQ(SerialCommValue("\\Device\\aerdrv7"), "");
  EXPECT_EQ(KernelOpenFile("COM7", &file), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(DriverEvents().empty());
}

TEST_F(DriverPnp, RestartOfAClosedPortStopsAndRecreatesItsWorkers) {
  AddPort("0000", PortValues(7));
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  ASSERT_EQ(KernelPnpRestart("ROOT\\PORTS\\0000"), STATUS_SUCCESS);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(KernelOpenFile("COM7", &file), STATUS_SUCCESS);
  device.SendData("after restart");
  // 13 is the length of "after restart", so the read asks for exactly what the device sends.
  Completion read = Request(file, IRP_MJ_READ, 0, "", 13);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.output, "after restart");
  KernelCloseFile(file);
}

// A start that cannot create all five worker threads fails with the reason: the device is not
// left looking started, the kernel logs it and removes it, and a rescan starts it again.
TEST_F(DriverPnp, StartFailsWhenItsWorkerThreadsCannotBeCreated) {
  // `failing` picks the first, third or fifth of the five thread creations. The third case fails
  // the start that follows a successful start, by way of a restart.
  struct Case {
    const char* instance;
    DWORD com;
    bool restart;    // fail the start that follows a stop, not the first one
    ULONG failing;   // which of the five thread creations fails
  };
  const Case cases[] = {{"0000", 7, false, 1}, {"0001", 8, false, 3}, {"0002", 9, true, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    std::string instance = std::string("ROOT\\PORTS\\") + c.instance;
    std::string name = "COM" + std::to_string(c.com);
    AddPort(c.instance, PortValues(c.com));
    NTSTATUS failed;
    if (c.restart) {
      ASSERT_EQ(KernelPnpRescan(), STATUS_SUCCESS);
      ASSERT_EQ(DeviceInfo(c.instance).state, "started");
      KernelFailThreadCreation(c.failing);
      failed = KernelPnpRestart(instance.c_str());
    } else {
      KernelFailThreadCreation(c.failing);
      failed = KernelPnpRescan();
    }
    // Injection is switched off right after the attempted start, so the recovery rescan below
    // creates its threads normally.
    KernelFailThreadCreation(0);
    EXPECT_EQ(failed, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(DeviceInfo(c.instance).state, "failed");
    FILE_OBJECT* file = nullptr;
    EXPECT_EQ(KernelOpenFile(name.c_str(), &file), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(SerialCommValue("\\Device\\aerdrv" + std::to_string(c.com)), "");
    std::string logged = "The device " + instance + " could not be started: STATUS_INSUFFICIENT_RESOURCES.";
    bool found = false;
    for (const aer::EventEntry& e : aer::EventLogReadAll())
      found = found || (e.source == "kernel" && e.text == logged);
    EXPECT_TRUE(found) << logged;

    // A plain rescan must start the failed device again, and its port then reads data as usual.
    ASSERT_EQ(KernelPnpRescan(), STATUS_SUCCESS);
    EXPECT_EQ(DeviceInfo(c.instance).state, "started");
    ASSERT_EQ(KernelOpenFile(name.c_str(), &file), STATUS_SUCCESS);
    device.SendData("started");
    Completion read = Request(file, IRP_MJ_READ, 0, "", 7);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.output, "started");
    KernelCloseFile(file);
  }
}

TEST_F(DriverPnp, OpenDuringAPendingStopIsHeldAndRunsAfterTheRestart) {
  AddPort("0000", PortValues(7));
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  DEVICE_OBJECT* port = PortDevice(7);
  ASSERT_EQ(SendPnp(port, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  // Nothing but an open can reach a closed port; it waits in the stall queue.
  FILE_OBJECT* file = nullptr;
  // The opener thread writes `opened`; it is read only after the join below.
  NTSTATUS opened = STATUS_PENDING;
  // The open runs on its own thread because it blocks in the stall queue until the start below.
  std::thread opener([&] { opened = KernelOpenFile("COM7", &file); });
  EXPECT_TRUE(WaitUntil([&] { return Stalled(port) == 1; }));
  // No preambles yet: the held open has not reached the device.
  EXPECT_EQ(relay->Preambles().size(), 0u);
  ASSERT_EQ(SendPnp(port, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  // The stop leaves the held open queued; it neither fails nor runs it.
  EXPECT_EQ(Stalled(port), 1u);
  EXPECT_EQ(relay->Preambles().size(), 0u);
  // The start drains the queue, which lets the opener finish with success.
  ASSERT_EQ(SendPnp(port, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(Stalled(port), 0u);
  opener.join();
  ASSERT_EQ(opened, STATUS_SUCCESS);
  // A read on the port now completes with what the device sends.
  Pending read;
  // The read is started before any data exists, so it stays pending until SendData completes it.
  read.Start(file, IRP_MJ_READ, 0, "", 5);
  device.SendData("hello");
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.result.status, STATUS_SUCCESS);
  EXPECT_EQ(read.result.output, "hello");
  KernelCloseFile(file);
}

TEST_F(DriverPnp, RequestsDuringRemovalFailWithDeletePending) {
  AddPort("0000", PortValues(7));
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  DEVICE_OBJECT* port = PortDevice(7);
  ASSERT_EQ(SendPnp(port, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  FILE_OBJECT* file = nullptr;
  // After an accepted query remove, opens fail with STATUS_DELETE_PENDING until the cancel below.
  EXPECT_EQ(KernelOpenFile("COM7", &file), STATUS_DELETE_PENDING);
  ASSERT_EQ(SendPnp(port, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(KernelOpenFile("COM7", &file), STATUS_SUCCESS);
  KernelCloseFile(file);
}

TEST_F(DriverPnp, SurpriseRemovalCancelsPendingReadsAndTheCloseStillEndsTheSession) {
  AddPort("0000", PortValues(7));
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(KernelOpenFile("COM7", &file), STATUS_SUCCESS);
  Pending read;
  // No data is sent, so this read is still pending when the surprise removal arrives.
  read.Start(file, IRP_MJ_READ, 0, "", 5);
  ASSERT_EQ(KernelPnpSurpriseRemove("ROOT\\PORTS\\0000"), STATUS_SUCCESS);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.result.status, STATUS_CANCELLED);
  // The handle is still open, but new requests on it fail with STATUS_DELETE_PENDING.
  EXPECT_EQ(Request(file, IRP_MJ_WRITE, 0, "x", 0).status, STATUS_DELETE_PENDING);
  EXPECT_EQ(SerialCommValue("\\Device\\aerdrv7"), "");
  KernelCloseFile(file);
  // The close released the device's connections.
  EXPECT_TRUE(WaitUntil([&] { return DeviceInfo("0000").state != "surprise removed"; })) << DeviceInfo("0000").state;
}

TEST_F(DriverPnp, SuspendWithAnOpenPortReconnectsAfterResume) {
  // Two rounds, with SessionRecovery on and then off. Each round adds its own instance and COM
  // number, because the first device stays in place.
  for (DWORD recovery : {1u, 0u}) {
    SCOPED_TRACE(recovery);
    std::string instance = recovery ? "0000" : "0001";
    DWORD com = recovery ? 7 : 8;
    AddPort(instance, PortValues(com));
    SetParameter(instance, "SessionRecovery", recovery);
    KernelPnpRescan();
    std::string name = "COM" + std::to_string(com);
    FILE_OBJECT* file = nullptr;
    ASSERT_EQ(KernelOpenFile(name.c_str(), &file), STATUS_SUCCESS);
    // The preamble and 0x2C counts so far are taken as baselines, since the open and earlier
    // rounds have already added to them.
    size_t before = relay->Preambles().size();
    int inits = static_cast<int>(device.RequestsWithCode(0x2C).size());
    ASSERT_EQ(KernelPowerSuspend(), STATUS_SUCCESS);
    EXPECT_EQ(DeviceInfo(instance).power, "D3");
    EXPECT_TRUE(WaitUntil([&] {
      // CmdChannel.State is read atomically because other threads change it. The wait ends once
      // the suspend has cleared its connected flag.
      return (__atomic_load_n(&Port(com)->CmdChannel.State, __ATOMIC_SEQ_CST) & ASPP_EP_CONNECTED) == 0;
    }));
    ASSERT_EQ(KernelPowerResume(), STATUS_SUCCESS);
    EXPECT_EQ(DeviceInfo(instance).power, "D0");
    // After resume there must be two new preambles and one more 0x2C request, whichever
    // SessionRecovery value the round uses.
    EXPECT_TRUE(relay->WaitPreambles(before + 2));
    EXPECT_TRUE(device.WaitRequests(0x2C, inits + 1));
    // Clearing first means DataReceived compares only what the post-resume write delivers.
    device.ClearData();
    EXPECT_EQ(Request(file, IRP_MJ_WRITE, 0, "resumed", 0).status, STATUS_SUCCESS);
    EXPECT_TRUE(WaitUntil([&] { return device.DataReceived() == "resumed"; }));
    KernelCloseFile(file);
  }
}

}  // namespace
}  // namespace aerdrvtest
