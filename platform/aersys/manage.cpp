// Management requests: each runs in the requesting client's connection thread.
#include <signal.h>
#include <unistd.h>

#include "platform/aersys/system.h"
#include "platform/api/protocol.h"
#include "platform/kernel/host.h"
#include "platform/svcctl/scm.h"
#include "platform/sysroot/sysroot.h"

namespace aer {
namespace {

// Appends raw bytes with no length prefix or terminator, so the text runs to the end of the
// payload.
void PutText(WireWriter* payload, const std::string& text) {
  payload->bytes().insert(payload->bytes().end(), text.begin(), text.end());
}

// Writes eight 32-bit values in SERVICE_STATUS field order, with the process exit last; -1 becomes
// 0xFFFFFFFF. The reader must decode the same order.
void PutStatus(WireWriter* payload, const SERVICE_STATUS& status, int processExit) {
  payload->PutU32(status.dwServiceType);
  payload->PutU32(status.dwCurrentState);
  payload->PutU32(status.dwControlsAccepted);
  payload->PutU32(status.dwWin32ExitCode);
  payload->PutU32(status.dwServiceSpecificExitCode);
  payload->PutU32(status.dwCheckPoint);
  payload->PutU32(status.dwWaitHint);
  payload->PutU32(static_cast<uint32_t>(processExit));
}

// An empty field becomes "-", so the tab-separated columns never collapse; a device without a port
// gives "\t-\t" in that column.
std::string Field(const std::string& text) { return text.empty() ? "-" : text; }

std::string DeviceLines() {
  std::string text;
  for (const kernel::KernelPnpDevice& d : kernel::KernelPnpDevices())
    text += d.instanceId + "\t" + Field(d.hardwareId) + "\t" + Field(d.service) + "\t" +
            Field(d.state) + "\t" + Field(d.portName) + "\t" + Field(d.power) + "\n";
  return text;
}

}  // namespace

// Every case returns a Win32 error code, with kernel results converted from NTSTATUS. Only status,
// devices, query and control write to the payload.
DWORD HandleManagement(uint8_t op, const std::string& name, uint32_t argument, WireWriter* payload) {
  SERVICE_STATUS status{};
  int processExit = -1;
  DWORD error;
  switch (op) {
    case kManageStatus:
      PutText(payload, "pid " + std::to_string(getpid()) + "\nroot " + SystemRoot() + "\n");
      return ERROR_SUCCESS;
    case kManageStop:
      // The main thread waits for this signal and stops the system after this reply.
      kill(getpid(), SIGTERM);
      return ERROR_SUCCESS;
    case kManageRescan:
      return NtStatusToWin32(kernel::KernelPnpRescan());
    case kManageDevices:
      PutText(payload, DeviceLines());
      return ERROR_SUCCESS;
    case kManageSuspend:
      return NtStatusToWin32(kernel::KernelPowerSuspend());
    case kManageResume:
      return NtStatusToWin32(kernel::KernelPowerResume());
    case kManageSurpriseRemove:
      return NtStatusToWin32(kernel::KernelPnpSurpriseRemove(name.c_str()));
    case kManageRestart:
      return NtStatusToWin32(kernel::KernelPnpRestart(name.c_str()));
    case kServiceQuery:
      error = ScmQueryService(name, &status, &processExit);
      if (error == ERROR_SUCCESS) PutStatus(payload, status, processExit);
      return error;
    case kServiceStart:
      return ScmStartService(name);
    case kServiceControl:
      error = ScmControlService(name, argument, &status);
      // processExit stays -1 here, so the last status field is 0xFFFFFFFF. The status is sent even
      // when the control failed, unless the service does not exist.
      if (error != ERROR_SERVICE_DOES_NOT_EXIST) PutStatus(payload, status, processExit);
      return error;
    case kServiceDelete:
      return ScmDeleteService(name);
    default:
      // Any operation code not listed above gets ERROR_INVALID_FUNCTION.
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace aer
