// RescanRelayTable (control code 129): applies the port values the manager changed while the
// service runs. Runs on the dispatcher thread.
#include <string.h>

#include <memory>

#include "service/service.h"

namespace aer::svc {

namespace {

bool ConfigDiffers(const RelayPortConfig& live, const RelayPortConfig& fresh) {
  return live.ipAddress != fresh.ipAddress ||
         strncmp(live.ipAddress1, fresh.ipAddress1, sizeof live.ipAddress1) != 0 ||
         strncmp(live.ipAddress2, fresh.ipAddress2, sizeof live.ipAddress2) != 0 ||
         live.cmdPort != fresh.cmdPort || live.dataPort != fresh.dataPort ||
         live.enableSecure != fresh.enableSecure || live.keepSecureConn != fresh.keepSecureConn ||
         live.netTimeout != fresh.netTimeout || live.addrMode != fresh.addrMode;
}

// Copies the configuration fields but inUse and comNumber, which are never written here: the
// accept loop reads them while the port is live (FindPort).
void CopyConfig(RelayPortConfig* live, const RelayPortConfig& fresh) {
  static_assert(sizeof(RelayPortConfig) == 164, "a new field of the port values is copied here too");
  live->keepSecureConn = fresh.keepSecureConn;
  live->enableSecure = fresh.enableSecure;
  live->isReverse = fresh.isReverse;
  live->addrMode = fresh.addrMode;
  live->ipAddress = fresh.ipAddress;
  memcpy(live->ipAddress1, fresh.ipAddress1, sizeof live->ipAddress1);
  memcpy(live->ipAddress2, fresh.ipAddress2, sizeof live->ipAddress2);
  live->cmdPort = fresh.cmdPort;
  live->dataPort = fresh.dataPort;
  live->netTimeout = fresh.netTimeout;
}

}  // namespace

void RescanRelayTable(Service& service) {
  auto fresh = std::make_unique<RelayPortConfig[]>(kRelayPortCount);
  if (!LoadRelayPorts(fresh.get())) return;

  for (uint32_t com = 0; com < kRelayPortCount; ++com) {
    RelayPort& port = service.ports[com];
    if (port.config.inUse == 0) continue;
    if (fresh[com].inUse == 0) {
      // The worker and the relay threads of the port end on PortStop; a worker that finds its
      // port removed first serves the close requests of a session still ending (worker.cpp).
      SetPortInUse(port, 0);
      StopPort(port);
      continue;
    }
    // A port with an open session keeps its values until a rescan finds it idle.
    if (!port.sessionLock.try_lock()) continue;
    bool differs;
    {
      // The Auto IP report thread may be rewriting the addresses.
      std::lock_guard<std::mutex> guard(port.flagLock);
      differs = ConfigDiffers(port.config, fresh[com]);
    }
    if (differs) {
      StopWorker(service, port);
      JoinWorker(port);
      {
        std::lock_guard<std::mutex> guard(port.flagLock);
        CopyConfig(&port.config, fresh[com]);
      }
      ResetPortRunTime(port);
      StartWorker(service, com);
    }
    port.sessionLock.unlock();
  }

  for (uint32_t com = 0; com < kRelayPortCount; ++com) {
    RelayPort& port = service.ports[com];
    if (fresh[com].inUse == 0 || port.config.inUse != 0) continue;
    JoinWorker(port);  // the worker of an earlier removal of this COM number
    {
      // A report applied while the port was being removed may still write its addresses.
      std::lock_guard<std::mutex> guard(port.flagLock);
      CopyConfig(&port.config, fresh[com]);
    }
    port.config.comNumber = fresh[com].comNumber;
    ResetPortRunTime(port);
    SetPortInUse(port, 1);  // last: the accept loop finds the port from now on
    StartWorker(service, com);
  }
}

}  // namespace aer::svc
