// Driver sessions: the pairing of a session's data and command relay threads, and the plain
// relay thread of Pipelink ports reached through the raw port.
//
// Thread: "plain relay", one per accepted raw-port connection, started by the accept loop. It
// joins the port's session, asks the port's worker for the device connection of its channel,
// relays until either side ends, and leaves the session.
//
// Session states of a port, and their transitions:
//   idle           -> command mark set (command thread joined)
//   command mark   -> data mark set and sessionLock held (data thread joined)
//   joined         -> device connections up; "OK" sent on the data connection
//   relaying       -> command mark cleared (command thread left; its device connection closed)
//   winding down   -> sessionLock released, data mark cleared once connFlags is 0 -> idle
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/service.h"

namespace aer::svc {

namespace {

constexpr uint32_t kJoinPollMs = 1;

// One pass of the join polling: true on a stop. The marks it waits for change only while a
// session comes or goes, so the poll is short and costs nothing on an idle port.
bool StopSeenWhilePolling(Service& service, RelayPort& port) {
  Event* stops[] = {&service.serviceStop, &port.portStop};
  return WaitForEvents(stops, 2, kJoinPollMs) >= 0;
}

void RunPlainSession(Service& service, const RelayStart& start) {
  RelayPort* joined = SessionJoin(service, start);
  if (joined == nullptr) return;
  RelayPort& port = *joined;
  const bool data = start.channel == kChannelData;
  int open = OpenDeviceChannel(service, port, start.channel, kPlainRequests);
  if (open != 0) {
    close(start.localSocket);
  } else if (data && !CommandConnectionUp(port)) {
    close(start.localSocket);
    SetEvent(&port.requests[kClosePlainData]);
  } else {
    if (data) send(start.localSocket, "OK", 2, MSG_NOSIGNAL);
    RelayPlain(service, start.localSocket, data ? port.plainDataSocket : port.plainCommandSocket,
               port, data ? kClosePlainData : kClosePlainCommand);
  }
  SessionLeave(service, port, start.channel);
}

// The driver has closed its end of a local connection.
bool LocalPeerGone(int s) {
  pollfd wait{s, POLLRDHUP, 0};
  return poll(&wait, 1, 0) == 1 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

int OpenDeviceChannel(Service& service, RelayPort& port, uint32_t channel,
                      const ChannelRequests& requests) {
  bool data = channel == kChannelData;
  Event* connected = data ? &port.dataConnected : &port.commandConnected;
  Event* failed = data ? &port.dataFailed : &port.commandFailed;
  ResetEvent(connected);
  ResetEvent(failed);
  SetEvent(&port.requests[data ? requests.openData : requests.openCommand]);
  Event* waits[] = {&port.portStop, &service.serviceStop, connected, failed};
  int result = WaitForEvents(waits, 4, port.config.netTimeout);
  if (result == 2) return 0;
  if (result == 3) return -1;
  SetEvent(&port.requests[data ? requests.closeData : requests.closeCommand]);
  return -2;
}

// Polls every 1 ms.
bool CommandConnectionUp(RelayPort& port, uint32_t mask) {
  const uint64_t deadline = NowMs() + port.config.netTimeout;
  for (;;) {
    if (port.commandSessionActive == 0) return false;
    if ((port.connFlags & mask) != 0) return true;
    if (NowMs() >= deadline) return false;
    SleepMs(1);
  }
}

RelayPort* SessionJoin(Service& service, const RelayStart& start) {
  int index = FindPort(service, start.comNumber);
  if (index < 0) {
    close(start.localSocket);
    return nullptr;
  }
  RelayPort& port = service.ports[index];
  if (start.channel == kChannelData) {
    // The data thread joins behind a command thread of its session and takes the port. One whose
    // command connection never comes (its preamble was lost, or its driver gave the session up
    // and closed this connection) gives up, instead of holding its connection for good or
    // joining a later session with it.
    const uint64_t deadline = NowMs() + port.config.netTimeout;
    for (;;) {
      if (port.commandSessionActive != 0 && port.sessionLock.try_lock()) break;
      if (NowMs() >= deadline || LocalPeerGone(start.localSocket) ||
          StopSeenWhilePolling(service, port)) {
        close(start.localSocket);
        return nullptr;
      }
    }
    port.dataSessionActive = 1;
  } else {
    // The command thread waits until the previous session's data thread has left.
    while (port.dataSessionActive != 0) {
      if (StopSeenWhilePolling(service, port)) {
        close(start.localSocket);
        return nullptr;
      }
    }
    port.commandSessionActive = 1;
  }
  return &port;
}

void SessionLeave(Service& service, RelayPort& port, uint32_t channel, uint32_t mayStay) {
  if (channel == kChannelData) {
    // The port stays busy until the command thread has left and the device connections are
    // closed (but a kept one).
    while ((port.commandSessionActive != 0 || (port.connFlags & ~mayStay) != 0) &&
           !EventIsSet(&service.serviceStop))
      SleepMs(1);
    port.localClosed = 0;
    // A Reverse Pipelink session's marks go before the port is free, so that the next session's
    // command thread never sees this one's pairing.
    port.reverseDataEntry = -1;
    port.reverseCommandEntry = -1;
    port.reversePairing = kPairingOpen;
    port.dataSessionActive = 0;
    port.sessionLock.unlock();
    return;
  }
  // The command thread keeps its mark until the data thread of its session has joined, so that
  // the data thread finds it; it stops waiting when the port or the service stops, or when no
  // data thread has joined within the port's time limit (its driver gave the session up).
  const uint64_t deadline = NowMs() + port.config.netTimeout;
  while (port.dataSessionActive == 0 && !EventIsSet(&service.serviceStop) &&
         !EventIsSet(&port.portStop) && NowMs() < deadline)
    SleepMs(1);
  port.commandSessionActive = 0;
}

void* PlainRelayThread(void* arg) {
  RelaySlot* place = static_cast<RelaySlot*>(arg);
  Service& service = *place->service;
  const RelayStart start = place->start;
  RunPlainSession(service, start);
  GiveSlotBack(service, kListenRaw, start.slot);
  return nullptr;
}

}  // namespace aer::svc
