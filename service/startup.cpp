// Start-up of the service process, before the dispatcher is called. A step that fails ends the
// process, so the service manager sees a service that did not start.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>

#include "service/service.h"

namespace aer::svc {

bool StartUp(Service& service) {
  // Sockets need no library start on this platform; a send on a connection the peer has closed
  // must fail with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  InitEvent(&service.serviceStop, true, false);
  PrepareRelayTable(service);
  // The pending tables of Reverse Pipelink start free (their construction); the watch over their
  // connections and the accept loop's wake exist before any listener.
  service.pendingWatch = epoll_create1(EPOLL_CLOEXEC);
  service.acceptWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (service.pendingWatch < 0 || service.acceptWake < 0) return false;
  if (!TlsSetUp(service)) return false;

  auto table = std::make_unique<RelayPortConfig[]>(kRelayPortCount);
  if (!LoadRelayPorts(table.get())) return false;
  for (int com = 0; com < kRelayPortCount; ++com) service.ports[com].config = table[com];

  service.osClass = DetermineOsClass();
  if (SettingsInRegistry(service.osClass)) ReadSettings(&service.settings);

  const uint32_t settings[kListenerCount] = {service.settings.redundantPort,
                                             service.settings.securePort,
                                             service.settings.rawPort};
  for (int kind = 0; kind < kListenerCount; ++kind) {
    if (OpenLocalListener(settings[kind], &service.listeners[kind],
                          &service.listenerPorts[kind]) != 0) {
      for (int& listener : service.listeners) {
        if (listener >= 0) close(listener);
        listener = -1;
      }
      return false;
    }
  }
  if (SettingsInRegistry(service.osClass))
    WriteListenerPorts(service.settings, service.listenerPorts[kListenRedundant],
                       service.listenerPorts[kListenSecure], service.listenerPorts[kListenRaw]);
  // Without a reverse listener the service runs on; devices cannot connect to that port.
  OpenReverseSide(service);
  return true;
}

}  // namespace aer::svc
