// aerdrvsvc: the process entry. Initialises, then hands the main thread to the service
// dispatcher, which runs the control handler in this thread and the service entry in a thread of
// its own. Started from a console, the dispatcher cannot connect and the process ends after the
// initialisation.
#include <atomic>

#include "platform/svcctl/winsvc.h"
#include "service/service.h"

namespace {

aer::svc::Service* gService = nullptr;  // set before the dispatcher starts
// Written by the service entry; read by reports from the entry and from the control handler,
// which runs in the dispatcher's thread and may be called while the entry is still starting.
std::atomic<SERVICE_STATUS_HANDLE> gStatusHandle{nullptr};

void Report(uint32_t state, uint32_t exitCode, uint32_t checkPoint, uint32_t waitHint) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  status.dwWin32ExitCode = exitCode;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  SetServiceStatus(gStatusHandle, &status);
}

void ControlHandler(DWORD control) { aer::svc::ServiceControl(*gService, control); }

void ServiceEntry(DWORD argc, LPSTR* argv) {
  const char* name = argc > 0 ? argv[0] : "aerdrvsvc";
  gStatusHandle = RegisterServiceCtrlHandlerA(name, ControlHandler);
  if (gStatusHandle == nullptr) return;
  aer::svc::ServiceRun(*gService);
}

}  // namespace

int main() {
  // Lives until the process ends: relay threads that outlast the shutdown waits still use it.
  gService = new aer::svc::Service;
  gService->reportStatus = Report;
  if (!aer::svc::StartUp(*gService)) return 1;
  char name[] = "VtDlSecureService";
  const SERVICE_TABLE_ENTRYA table[] = {{name, ServiceEntry}, {nullptr, nullptr}};
  StartServiceCtrlDispatcherA(table);
  // The report thread uses the registry, whose process-wide state goes with the process's exit.
  aer::svc::StopAutoIpReport(gService->autoIp);
  return 0;
}
