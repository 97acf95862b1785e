// Power requests and the simulated system sleep.
//
// A suspend sends a system set-power request (sleeping S3) to every started device stack; the
// drivers turn it into device power requests (D3) with PoRequestPowerIrp, as their power policy
// says. A resume does the same with the working state (D0). The kernel waits for the system
// requests and then for every device request they caused, so that when KernelPowerSuspend returns
// the devices have powered down. Device power requests are sent at once in the requesting thread
// when it runs at PASSIVE_LEVEL (as on Windows), else from a short-lived system thread, because a
// driver's power handler may wait.
#include "platform/kernel/internal.h"

namespace aer::kernel {

namespace {

std::mutex g_powerLock;
std::condition_variable g_powerIdle;
LONG g_powerPending = 0;   // device power requests sent and not yet finished (g_powerLock)
bool g_suspended = false;  // g_pnpLock

void SendPowerIrp(IRP* irp) {
  DEVICE_OBJECT* top = IrpPrivate(irp)->powerTop;
  PoCallDriver(top, irp);
  ObDereferenceObject(top);
}

void PowerSendThread(void* context) { SendPowerIrp(static_cast<IRP*>(context)); }

struct SystemPower {
  SYSTEM_POWER_STATE state;
  POWER_ACTION action;
};

void SetSystemPowerParameters(IO_STACK_LOCATION* stack, void* context) {
  auto* power = static_cast<SystemPower*>(context);
  stack->Parameters.Power.Type = SystemPowerState;
  stack->Parameters.Power.State.SystemState = power->state;
  stack->Parameters.Power.ShutdownType = power->action;
}

void SendSystemPower(DEVICE_OBJECT* pdo, void* context) {
  SendSynchronousIrp(pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, SetSystemPowerParameters, context, nullptr);
}

void WaitPowerIdle() {
  std::unique_lock<std::mutex> lock(g_powerLock);
  g_powerIdle.wait(lock, [] { return g_powerPending == 0; });
}

NTSTATUS Transition(bool suspend) {
  std::lock_guard<std::mutex> lock(g_pnpLock);
  if (g_suspended == suspend) return STATUS_INVALID_DEVICE_STATE;
  SystemPower power{suspend ? PowerSystemSleeping3 : PowerSystemWorking,
                    suspend ? PowerActionSleep : PowerActionNone};
  PnpForEachStarted(SendSystemPower, &power);
  WaitPowerIdle();
  g_suspended = suspend;
  return STATUS_SUCCESS;
}

}  // namespace

void PowerRequestFinished(DEVICE_OBJECT*) {
  std::lock_guard<std::mutex> lock(g_powerLock);
  if (--g_powerPending == 0) g_powerIdle.notify_all();
}

void PowerReset() {
  std::lock_guard<std::mutex> lock(g_pnpLock);
  g_suspended = false;
}

NTSTATUS KernelPowerSuspend() { return Transition(true); }
NTSTATUS KernelPowerResume() { return Transition(false); }

}  // namespace aer::kernel

using namespace aer::kernel;

NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           REQUEST_POWER_COMPLETE* completionFunction, void* context, IRP** irpOut) {
  if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER &&
      minorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER;
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(deviceObject);
  IRP* irp = AllocateIrp(top->StackSize, IrpOrigin::Power);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  KIrp* k = IrpPrivate(irp);
  k->powerDone = completionFunction;
  k->powerContext = context;
  k->powerMinor = minorFunction;
  k->powerState = powerState;
  k->powerTarget = deviceObject;
  k->powerTop = top;
  IO_STACK_LOCATION* stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_POWER;
  stack->MinorFunction = minorFunction;
  if (minorFunction == IRP_MN_WAIT_WAKE) {
    stack->Parameters.WaitWake.PowerState = powerState.SystemState;
  } else {
    stack->Parameters.Power.Type = DevicePowerState;
    stack->Parameters.Power.State = powerState;
  }
  {
    std::lock_guard<std::mutex> lock(g_powerLock);
    g_powerPending++;
  }
  if (irpOut != nullptr) *irpOut = irp;
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    SendPowerIrp(irp);
  } else {
    HANDLE thread;
    if (NT_SUCCESS(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, PowerSendThread, irp)))
      ZwClose(thread);
    else
      SendPowerIrp(irp);  // better sent from the wrong level than lost
  }
  return STATUS_PENDING;
}

// Power requests are not serialized per device here, so there is nothing to start.
void PoStartNextPowerIrp(IRP*) {}

NTSTATUS PoCallDriver(DEVICE_OBJECT* deviceObject, IRP* irp) { return IoCallDriver(deviceObject, irp); }

POWER_STATE PoSetPowerState(DEVICE_OBJECT* deviceObject, POWER_STATE_TYPE type, POWER_STATE state) {
  std::lock_guard<std::mutex> lock(g_ioLock);
  KDevice* k = DeviceOf(deviceObject);
  POWER_STATE previous{};
  if (type == DevicePowerState) {
    previous.DeviceState = k->devicePower;
    k->devicePower = state.DeviceState;
  } else {
    previous.SystemState = k->systemPower;
    k->systemPower = state.SystemState;
  }
  return previous;
}
