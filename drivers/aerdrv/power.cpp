// Power requests of a port device: D0 and D3, the system states mapped onto them, wait-wake.
//
// A port open when the device leaves D0 is disconnected and marked for resume; when the device
// is back in D0 it is reconnected here, before D0 is recorded, so that the engine's poll thread
// (idle while the device is not in full power) never reconnects at the same time.
#include "drivers/aerdrv/aerdrv.h"

namespace {

LONG Power(AerDevice* dev) { return __atomic_load_n(&dev->DevicePower, __ATOMIC_SEQ_CST); }

// Is true only when a wake state is known and the queried state is no deeper than it. For example,
// with DeviceWake D2, D1 gives true and D3 gives false.
bool CanWakeFrom(AerDevice* dev, DEVICE_POWER_STATE state) {
  return dev->DeviceWake != PowerDeviceUnspecified && state <= dev->DeviceWake;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED keeps the D0 IRP with this driver after the lower
// drivers finish. SetDevicePower can then read its status, record D0 and complete it itself.
NTSTATUS SignalEvent(DEVICE_OBJECT*, IRP*, void* event) {
  KeSetEvent(static_cast<KEVENT*>(event), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Wakes PowerUpAndWait once its D0 request has finished.
void PowerUpDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, void* event, IO_STATUS_BLOCK*) {
  KeSetEvent(static_cast<KEVENT*>(event), IO_NO_INCREMENT, FALSE);
}

// Nothing is done when these device requests finish. Their effect shows up when SetDevicePower
// handles the IRP they produce.
void DevicePowerDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, void*, IO_STATUS_BLOCK*) {}

// WaitWakeIrp is cleared first so that ArmWaitWake can arm a new wait-wake. Only a successful wake
// leads to a D0 request.
void WaitWakeDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, void* context, IO_STATUS_BLOCK* ioStatus) {
  auto* dev = static_cast<AerDevice*>(context);
  InterlockedExchangePointer(&dev->WaitWakeIrp, static_cast<IRP*>(nullptr));
  if (NT_SUCCESS(ioStatus->Status)) {
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PoRequestPowerIrp(dev->Pdo, IRP_MN_SET_POWER, d0, DevicePowerDone, nullptr, nullptr);
  }
}

// Refuses when a wait-wake is already pending, when SystemWake is not below PowerSystemWorking, or
// when the device wake state is unknown. PoRequestPowerIrp stores the new IRP in WaitWakeIrp.
NTSTATUS ArmWaitWake(AerDevice* dev) {
  if (__atomic_load_n(&dev->WaitWakeIrp, __ATOMIC_SEQ_CST) != nullptr || dev->SystemWake <= PowerSystemWorking ||
      dev->DeviceWake == PowerDeviceUnspecified)
    return STATUS_INVALID_DEVICE_STATE;
  POWER_STATE wake;
  wake.SystemState = dev->SystemWake;
  return PoRequestPowerIrp(dev->Pdo, IRP_MN_WAIT_WAKE, wake, WaitWakeDone, dev, &dev->WaitWakeIrp);
}

// PoStartNextPowerIrp runs while this driver still owns the IRP. Skipping the stack location gives
// the lower driver the same parameters.
NTSTATUS PassDown(AerDevice* dev, IRP* irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(dev->Lower, irp);
}

NTSTATUS SetDevicePower(AerDevice* dev, IRP* irp, DEVICE_POWER_STATE state) {
  PortExtension* ext = &dev->Port;
  POWER_STATE power;
  power.DeviceState = state;
  // Power-up must finish in the lower drivers before the port is used. The IRP therefore goes down
  // synchronously and is completed here, not passed on.
  if (state == PowerDeviceD0) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
    // Waits only on STATUS_PENDING. Any other return means SignalEvent has already run.
    if (PoCallDriver(dev->Lower, irp) == STATUS_PENDING)
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
      // Reconnects only a started device whose port was open when it left D0 and is still open
      // now.
      if (__atomic_load_n(&dev->PnpState, __ATOMIC_SEQ_CST) == PNP_STARTED && ext->ResumeReconnect &&
          __atomic_load_n(&ext->PortOpen, __ATOMIC_SEQ_CST) == 1) {
        TavoReconnect(ext);
        // A failed attempt is the poll thread's to repeat (SessionRecovery), not a reason to spin.
        __atomic_and_fetch(&ext->PortFlags, ~static_cast<LONG>(PORT_FLAG_RECONNECTING), __ATOMIC_SEQ_CST);
      }
      // Cleared on every successful D0, so an older mark cannot trigger a reconnect later.
      ext->ResumeReconnect = 0;
      __atomic_store_n(&dev->DevicePower, PowerDeviceD0, __ATOMIC_SEQ_CST);
      PoSetPowerState(dev->Self, DevicePowerState, power);
    }
    // Completes the IRP that SignalEvent held back. On failure the lower status goes up unchanged
    // and DevicePower keeps its low-power value.
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  // Wait-wake is armed before leaving D0. A refusal from ArmWaitWake does not stop the power-down.
  if (__atomic_load_n(&ext->WaitWakeEnabled, __ATOMIC_SEQ_CST)) ArmWaitWake(dev);
  PoSetPowerState(dev->Self, DevicePowerState, power);
  // Recorded before the disconnect, so that the poll thread does not take the lost link for a
  // network failure and reconnect.
  __atomic_store_n(&dev->DevicePower, PowerDeviceD3, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&ext->PortOpen, __ATOMIC_SEQ_CST) == 1) {
    ext->ResumeReconnect = 1;
    AsppDisconnect(ext);
  }
  // A lower device state always succeeds at this level before going down.
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(dev, irp);
}

NTSTATUS SetSystemPower(AerDevice* dev, IRP* irp, SYSTEM_POWER_STATE state) {
  POWER_STATE power;
  power.SystemState = state;
  PoSetPowerState(dev->Self, SystemPowerState, power);
  // The working state maps to D0; every sleep or off state maps to D3.
  DEVICE_POWER_STATE wanted = state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
  LONG current = Power(dev);
  bool wakePending = __atomic_load_n(&dev->WaitWakeIrp, __ATOMIC_SEQ_CST) != nullptr;
  // Powering up is always requested, and powering down only when no wait-wake is pending or the
  // target can still wake. For example: current D0, wanted D3, wait-wake pending, DeviceWake D2.
  // CanWakeFrom is false, so no request is made and the device stays in D0. An equal state
  // requests nothing.
  if (wanted < current || (wanted > current && (!wakePending || CanWakeFrom(dev, wanted)))) {
    POWER_STATE device;
    device.DeviceState = wanted;
    PoRequestPowerIrp(dev->Pdo, IRP_MN_SET_POWER, device, DevicePowerDone, nullptr, nullptr);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(dev, irp);
}

}  // namespace

// Blocks until the D0 request completes. If PoRequestPowerIrp does not return STATUS_PENDING, it
// returns without waiting.
void PowerUpAndWait(AerDevice* dev) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  if (PoRequestPowerIrp(dev->Pdo, IRP_MN_SET_POWER, d0, PowerUpDone, &event, nullptr) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
}

// The exchange lets only one caller get the pointer, whether this function or WaitWakeDone, so the
// IRP is cancelled at most once.
void PowerCancelWaitWake(AerDevice* dev) {
  IRP* irp = InterlockedExchangePointer(&dev->WaitWakeIrp, static_cast<IRP*>(nullptr));
  if (irp != nullptr) IoCancelIrp(irp);
}

NTSTATUS PowerDispatch(DEVICE_OBJECT* device, IRP* irp) {
  AerDevice* dev = AerDev(device);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      if (stack->Parameters.Power.Type == DevicePowerState)
        return SetDevicePower(dev, irp, stack->Parameters.Power.State.DeviceState);
      return SetSystemPower(dev, irp, stack->Parameters.Power.State.SystemState);
    case IRP_MN_QUERY_POWER:
      // A device-state query is refused when wake is enabled or armed and the queried state could
      // not wake the device.
      if (stack->Parameters.Power.Type == DevicePowerState &&
          (__atomic_load_n(&dev->Port.WaitWakeEnabled, __ATOMIC_SEQ_CST) ||
           __atomic_load_n(&dev->WaitWakeIrp, __ATOMIC_SEQ_CST) != nullptr) &&
          !CanWakeFrom(dev, stack->Parameters.Power.State.DeviceState)) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_STATE;
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(dev, irp);
    default:
      return PassDown(dev, irp);
  }
}
