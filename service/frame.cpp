// The service frame: the service entry (run by the dispatcher in the service main thread) and the
// control handler (run in the dispatcher thread).
#include <unistd.h>

#include "service/service.h"

namespace aer::svc {

namespace {

constexpr uint32_t kRelayEndWaitMs = 3000;
constexpr uint32_t kSessionPollMs = 500;

void Report(Service& service, uint32_t state, uint32_t checkPoint, uint32_t waitHint) {
  if (service.reportStatus) service.reportStatus(state, 0, checkPoint, waitHint);
}

bool AnySessionOpen(Service& service) {
  for (RelayPort& port : service.ports) {
    if (port.config.inUse == 0) continue;
    if (!port.sessionLock.try_lock()) return true;
    port.sessionLock.unlock();
  }
  return false;
}

// Stop and shutdown: the service does not stop while a COM port is open.
void StopSequence(Service& service) {
  // Stop-pending with a growing check point while sessions keep the service waiting, so that the
  // service manager sees progress.
  uint32_t checkPoint = 1;
  Report(service, kStateStopPending, checkPoint, 2 * kSessionPollMs);
  while (AnySessionOpen(service)) {
    SleepMs(kSessionPollMs);
    Report(service, kStateStopPending, ++checkPoint, 2 * kSessionPollMs);
  }
  for (RelayPort& port : service.ports)
    if (port.config.inUse != 0) StopWorker(service, port);
  SetServiceStop(service);
}

}  // namespace

void ReportStatus(Service& service, uint32_t state, uint32_t exitCode) {
  if (service.reportStatus) service.reportStatus(state, exitCode, 0, 0);
}

void ServiceRun(Service& service) {
  ReportStatus(service, kStateRunning, 0);
  for (uint32_t com = 0; com < kRelayPortCount; ++com)
    if (service.ports[com].config.inUse != 0) StartWorker(service, com);
  StartAutoIpReport(service, service.settings.autoIpReportPort);

  AcceptLoop(service);

  for (int& listener : service.listeners) {
    if (listener >= 0) close(listener);
    listener = -1;
  }
  CloseReverseSide(service);
  // Relay classes in their order: secure, redundant, plain.
  WaitRelaysEnd(service, kListenSecure, kRelayEndWaitMs);
  WaitRelaysEnd(service, kListenRedundant, kRelayEndWaitMs);
  WaitRelaysEnd(service, kListenRaw, kRelayEndWaitMs);
  // Everything is freed before STOPPED is reported: on that report the dispatcher returns and the
  // process exits, running the TLS library's own clean-up, while this thread would still be
  // freeing the context.
  CleanupRelayTable(service);
  TlsCleanUp(service);
  ReportStatus(service, kStateStopped, 0);
}

void ServiceControl(Service& service, uint32_t control) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      StopSequence(service);
      return;
    case kControlRescanPorts:
      RescanRelayTable(service);
      ReportStatus(service, kStateRunning, 0);
      return;
    case kControlRebindReverse:
      RebindReverseListeners(service);
      ReportStatus(service, kStateRunning, 0);
      return;
    default:
      ReportStatus(service, kStateRunning, 0);
      return;
  }
}

}  // namespace aer::svc
