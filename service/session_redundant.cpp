// The redundant relay thread of Redundant COM ports.
//
// Thread: "redundant relay", one per accepted redundant-port connection, started by the accept
// loop. It joins the port's session, asks the worker for the channel's paths and waits until one
// is up, then relays the channel over its paths (RelayRedundant) until either side ends, and
// leaves the session.
#include <sys/socket.h>
#include <unistd.h>

#include "service/service.h"

namespace aer::svc {

namespace {

void PostPathsLost(RelayPort& port, uint32_t channel) {
  const bool data = channel == kChannelData;
  SetEvent(&port.requests[data ? kDataPath1Lost : kCommandPath1Lost]);
  SetEvent(&port.requests[data ? kDataPath2Lost : kCommandPath2Lost]);
}

void RunRedundantSession(Service& service, const RelayStart& start) {
  RelayPort* joined = SessionJoin(service, start);
  if (joined == nullptr) return;
  RelayPort& port = *joined;
  const uint32_t channel = start.channel;
  const uint32_t other = channel == kChannelData ? kChannelCommand : kChannelData;
  const bool data = channel == kChannelData;
  Event* connected = data ? &port.dataConnected : &port.commandConnected;
  ResetEvent(connected);
  ResetEvent(&port.requests[data ? kDataPath1Lost : kCommandPath1Lost]);
  ResetEvent(&port.requests[data ? kDataPath2Lost : kCommandPath2Lost]);
  ResetEvent(&port.redundantLocalClose[channel]);
  port.redundantLocal[channel] = start.localSocket;
  SetEvent(&port.requests[data ? kConnectRedundantData : kConnectRedundantCommand]);
  Event* waits[] = {&port.portStop, &service.serviceStop, connected};
  const bool pathUp = WaitForEvents(waits, 3, port.config.netTimeout) == 2;
  if (!pathUp) {
    port.redundantLocal[channel] = -1;
    close(start.localSocket);
    if (port.redundantLocal[other] >= 0) {
      SetEvent(&port.redundantLocalClose[other]);
      WakeRelays(port);
    }
    // The worker closes the attempts of this channel that are still running when it hears of
    // them; a notification of a path with none does nothing.
    SetEvent(&port.requests[data ? kNotifyDataPath1 : kNotifyCommandPath1]);
    SetEvent(&port.requests[data ? kNotifyDataPath2 : kNotifyCommandPath2]);
    PostPathsLost(port, channel);
  } else if (data && !CommandConnectionUp(port, COMMAND_PATH1 | COMMAND_PATH2)) {
    port.redundantLocal[channel] = -1;
    close(start.localSocket);
    PostPathsLost(port, channel);
  } else {
    if (data) send(start.localSocket, "OK", 2, MSG_NOSIGNAL);
    RelayRedundant(service, port, start.localSocket, channel, start.sessionFlag != 0);
  }
  SessionLeave(service, port, channel);
}

}  // namespace

void* RedundantRelayThread(void* arg) {
  RelaySlot* place = static_cast<RelaySlot*>(arg);
  Service& service = *place->service;
  const RelayStart start = place->start;
  RunRedundantSession(service, start);
  GiveSlotBack(service, kListenRedundant, start.slot);
  return nullptr;
}

}  // namespace aer::svc
