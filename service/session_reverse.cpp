// The relay threads of Reverse Pipelink ports: the session pairing of session.cpp, with device
// connections that the device opened towards the host and that wait in the pending tables.
//
// Threads: "plain reverse relay" (raw port) and "secure reverse relay" (secure port), one per
// accepted connection of a Reverse Pipelink port, started by the accept loop. The session's data
// thread pairs the device: for at most netTimeout it looks for the port's data and command
// connections and claims both at once under the tables' locks; its command thread waits for the
// outcome. Then each relays its channel like the Pipelink relays, and the worker closes and frees
// the claimed connections on the close requests.
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/service.h"

namespace aer::svc {

namespace {

constexpr uint32_t kPairPollMs = 1;

bool StopSeen(Service& service, RelayPort& port) {
  return EventIsSet(&service.serviceStop) || EventIsSet(&port.portStop);
}

// Claims the first matching data connection and the first matching command connection of the
// port, both or neither. Lock order: data table, then command table.
bool ClaimDevice(Service& service, RelayPort& port, bool secure) {
  char mac[sizeof port.config.ipAddress1];
  {
    std::lock_guard<std::mutex> hold(port.flagLock);
    memcpy(mac, port.config.ipAddress1, sizeof mac);
  }
  mac[sizeof mac - 1] = '\0';
  PendingTable& dataTable = service.pendingTables[kReverseData];
  PendingTable& commandTable = service.pendingTables[kReverseCommand];
  std::lock_guard<std::mutex> holdData(dataTable.lock);
  std::lock_guard<std::mutex> holdCommand(commandTable.lock);
  const int data = FindPendingLocked(dataTable, port.config.dataPort, mac);
  if (data < 0) return false;
  const int command = FindPendingLocked(commandTable, port.config.dataPort, mac);
  if (command < 0) return false;
  PendingDeviceConnection& dataEntry = dataTable.entries[data];
  PendingDeviceConnection& commandEntry = commandTable.entries[command];
  dataEntry.claimed = true;
  commandEntry.claimed = true;
  // The session owns them now: their closing is the relay's to see, not the pending watch's.
  epoll_ctl(service.pendingWatch, EPOLL_CTL_DEL, dataEntry.socket, nullptr);
  epoll_ctl(service.pendingWatch, EPOLL_CTL_DEL, commandEntry.socket, nullptr);
  port.reverseDataEntry = data;
  port.reverseCommandEntry = command;
  if (secure) {
    port.tlsDataSocket = dataEntry.socket;
    port.secureCommandSocket = commandEntry.socket;
  } else {
    port.plainDataSocket = dataEntry.socket;
    port.plainCommandSocket = commandEntry.socket;
  }
  SetConnFlags(port, kFlagsSet, DATA_PATH1 | COMMAND_PATH1);
  return true;
}

// Data thread: polls every 1 ms for at most netTimeout while the command thread stays.
bool PairDevice(Service& service, RelayPort& port, bool secure) {
  const uint64_t deadline = NowMs() + port.config.netTimeout;
  for (;;) {
    if (ClaimDevice(service, port, secure)) {
      port.reversePairing = kPairingPaired;
      return true;
    }
    if (StopSeen(service, port) || port.commandSessionActive == 0 || NowMs() >= deadline) break;
    SleepMs(kPairPollMs);
  }
  port.reversePairing = kPairingFailed;
  return false;
}

// Command thread: waits for its data thread's pairing; gives up at netTimeout when no data
// thread has joined.
bool AwaitPairing(Service& service, RelayPort& port) {
  const uint64_t deadline = NowMs() + port.config.netTimeout;
  for (;;) {
    const int pairing = port.reversePairing;
    if (pairing == kPairingPaired) return true;
    if (pairing == kPairingFailed || StopSeen(service, port)) return false;
    if (port.dataSessionActive == 0 && NowMs() >= deadline) return false;
    SleepMs(kPairPollMs);
  }
}

void RunPlainData(Service& service, RelayPort& port, int localSocket) {
  if (!PairDevice(service, port, false)) {
    close(localSocket);
    return;
  }
  if (port.commandSessionActive == 0) {
    // The command thread gave up just before the pairing: nobody relays the command connection.
    close(localSocket);
    SetEvent(&port.requests[kClosePlainData]);
    SetEvent(&port.requests[kClosePlainCommand]);
    return;
  }
  send(localSocket, "OK", 2, MSG_NOSIGNAL);
  RelayPlain(service, localSocket, port.plainDataSocket, port, kClosePlainData);
}

void RunSecureData(Service& service, RelayPort& port, int localSocket) {
  if (!PairDevice(service, port, true)) {
    close(localSocket);
    return;
  }
  if (port.commandSessionActive == 0) {
    close(localSocket);
    SetEvent(&port.requests[kCloseTlsData]);
    SetEvent(&port.requests[kCloseSecureCommand]);
    return;
  }
  // The service is the TLS client on the connection that the device opened.
  int s = port.tlsDataSocket;
  SSL* session = nullptr;
  if (TlsOpen(service, port, &s, true, &session) != 0) {
    port.tlsDataSocket = -1;  // closed by TlsOpen
    EndSessionRelays(port);  // the command relay ends too
    close(localSocket);
    SetEvent(&port.requests[kCloseTlsData]);
    return;
  }
  port.tlsSession = session;
  send(localSocket, "OK", 2, MSG_NOSIGNAL);
  RelayTls(service, localSocket, port.tlsDataSocket, port.tlsSession, port);
  EndSessionRelays(port);
  close(localSocket);
  DrainTls(service, port.tlsDataSocket, port.tlsSession, port);
  SetEvent(&port.requests[kCloseTlsData]);
}

void RunReverseSession(Service& service, const RelayStart& start, bool secure) {
  RelayPort* joined = SessionJoin(service, start);
  if (joined == nullptr) return;
  RelayPort& port = *joined;
  if (start.channel == kChannelData) {
    if (secure) RunSecureData(service, port, start.localSocket);
    else RunPlainData(service, port, start.localSocket);
    SessionLeave(service, port, kChannelData);
    return;
  }
  if (!AwaitPairing(service, port)) {
    close(start.localSocket);
  } else if (secure) {
    RelayPlain(service, start.localSocket, port.secureCommandSocket, port, kCloseSecureCommand);
  } else {
    RelayPlain(service, start.localSocket, port.plainCommandSocket, port, kClosePlainCommand);
  }
  SessionLeave(service, port, kChannelCommand);
}

}  // namespace

void* PlainReverseRelayThread(void* arg) {
  RelaySlot* place = static_cast<RelaySlot*>(arg);
  Service& service = *place->service;
  const RelayStart start = place->start;
  RunReverseSession(service, start, false);
  GiveSlotBack(service, kListenRaw, start.slot);
  return nullptr;
}

void* SecureReverseRelayThread(void* arg) {
  RelaySlot* place = static_cast<RelaySlot*>(arg);
  Service& service = *place->service;
  const RelayStart start = place->start;
  RunReverseSession(service, start, true);
  GiveSlotBack(service, kListenSecure, start.slot);
  return nullptr;
}

}  // namespace aer::svc
