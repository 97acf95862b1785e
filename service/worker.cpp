// ConnectionWorker: one per in-use port, the only place where the port's device connections are
// opened and closed.
//
// Thread: "ConnectionWorker", started by the service entry and by the rescan, one per in-use
// port. It serves the port's request events in the order of the table below and answers with the
// reply events; it ends on ServiceStop or PortStop. The handlers of a Redundant COM port's paths
// are in worker_redundant.cpp.
#include <unistd.h>

#include "service/service.h"
#include "service/sockwatch.h"

namespace aer::svc {

namespace {

constexpr uint32_t kWorkerWaitMs = 500;
constexpr uint32_t kWaitFailedSleepMs = 100;
constexpr uint32_t kStopGraceMs = 100;

using Handler = void (*)(Service&, RelayPort&);

// Path of a plain connection: address 2 when the port uses address 2, else address 1.
int PlainPath(const RelayPort& port) { return port.config.addrMode == 2 ? 2 : 1; }

bool Path1Pending(const RelayPort& port) {
  return (port.pendingData & kPendingPath1) != 0 || (port.pendingCommand & kPendingPath1) != 0;
}

void OpenPlainData(Service& service, RelayPort& port) {
  if (Path1Pending(port)) {
    SetEvent(&port.dataFailed);
    return;
  }
  int s = -1;
  if (ConnectDevice(service, port, &s, PlainPath(port), kChannelData) == 0) {
    port.plainDataSocket = s;
    SetConnFlags(port, kFlagsSet, DATA_PATH1);
    SetEvent(&port.dataConnected);
    return;
  }
  if (s >= 0) port.plainDataSocket = s;  // still connecting; closed when it finishes
  SetEvent(&port.dataFailed);
  // The session's command request, when not served yet, is dropped; its relay thread is told at
  // once instead of holding the driver's command connection until its time limit.
  if (EventIsSet(&port.requests[kOpenPlainCommand])) {
    ResetEvent(&port.requests[kOpenPlainCommand]);
    SetEvent(&port.commandFailed);
  }
}

void OpenTlsData(Service& service, RelayPort& port) {
  // A kept connection serves the next session as it is.
  if ((port.connFlags & DATA_PATH1) != 0) {
    SetEvent(&port.dataConnected);
    return;
  }
  if (Path1Pending(port)) {
    SetEvent(&port.dataFailed);
    return;
  }
  int s = -1;
  SSL* session = nullptr;
  int opened = TlsOpen(service, port, &s, false, &session);
  if (opened == 0) {
    port.tlsDataSocket = s;
    port.tlsSession = session;
    SetConnFlags(port, kFlagsSet, DATA_PATH1);
    SetEvent(&port.dataConnected);
    return;
  }
  if (opened == -2 && s >= 0) port.tlsDataSocket = s;  // still connecting; closed when it finishes
  SetEvent(&port.dataFailed);
  if (EventIsSet(&port.requests[kOpenSecureCommand])) {
    ResetEvent(&port.requests[kOpenSecureCommand]);
    SetEvent(&port.commandFailed);
  }
}

void OpenSecureCommand(Service& service, RelayPort& port) {
  if (Path1Pending(port)) {
    SetEvent(&port.commandFailed);
    return;
  }
  int s = -1;
  if (ConnectDevice(service, port, &s, SecurePath(port), kChannelCommand) == 0) {
    port.secureCommandSocket = s;
    SetConnFlags(port, kFlagsSet, COMMAND_PATH1);
    SetEvent(&port.commandConnected);
    return;
  }
  if (s >= 0) port.secureCommandSocket = s;
  SetEvent(&port.commandFailed);
  SetEvent(&port.dataFailed);
  ResetEvent(&port.requests[kOpenTlsData]);
}

void OpenPlainCommand(Service& service, RelayPort& port) {
  if (Path1Pending(port)) {
    SetEvent(&port.commandFailed);
    return;
  }
  int s = -1;
  if (ConnectDevice(service, port, &s, PlainPath(port), kChannelCommand) == 0) {
    port.plainCommandSocket = s;
    SetConnFlags(port, kFlagsSet, COMMAND_PATH1);
    SetEvent(&port.commandConnected);
    return;
  }
  if (s >= 0) port.plainCommandSocket = s;
  SetEvent(&port.commandFailed);
  SetEvent(&port.dataFailed);
  ResetEvent(&port.requests[kOpenPlainData]);
}

// A connection attempt that finished after its request had failed: it belongs to no session.
void CloseLateSocket(int* socket, uint32_t* pending) {
  if (*socket >= 0) {
    CancelConnectWatch(*socket);
    close(*socket);
    *socket = -1;
  }
  *pending &= ~kPendingPath1;
}

// The socket field of a late attempt: the secure port's fields for a secure port.
int* LateDataSocket(RelayPort& port) {
  return port.config.enableSecure != 0 ? &port.tlsDataSocket : &port.plainDataSocket;
}

int* LateCommandSocket(RelayPort& port) {
  return port.config.enableSecure != 0 ? &port.secureCommandSocket : &port.plainCommandSocket;
}

bool IsRedundant(const RelayPort& port) { return port.config.addrMode == 3; }

// The socket field of a channel holds a late attempt only while its pending bit is set; otherwise
// it may hold the live connection of a session, which a notification must never close.
void NotifyDataPath1(Service&, RelayPort& port) {
  if (IsRedundant(port)) AdoptLatePath(port, kChannelData, 1);
  else if ((port.pendingData & kPendingPath1) != 0)
    CloseLateSocket(LateDataSocket(port), &port.pendingData);
}

void NotifyCommandPath1(Service&, RelayPort& port) {
  if (IsRedundant(port)) AdoptLatePath(port, kChannelCommand, 1);
  else if ((port.pendingCommand & kPendingPath1) != 0)
    CloseLateSocket(LateCommandSocket(port), &port.pendingCommand);
}

void NotifyDataPath2(Service&, RelayPort& port) { AdoptLatePath(port, kChannelData, 2); }
void NotifyCommandPath2(Service&, RelayPort& port) { AdoptLatePath(port, kChannelCommand, 2); }

void ConnectRedundantData(Service& service, RelayPort& port) {
  ConnectRedundant(service, port, kChannelData);
}
void ConnectRedundantCommand(Service& service, RelayPort& port) {
  ConnectRedundant(service, port, kChannelCommand);
}
void DataPath1Lost(Service&, RelayPort& port) { RedundantPathLost(port, kChannelData, 1); }
void DataPath2Lost(Service&, RelayPort& port) { RedundantPathLost(port, kChannelData, 2); }
void CommandPath1Lost(Service&, RelayPort& port) { RedundantPathLost(port, kChannelCommand, 1); }
void CommandPath2Lost(Service&, RelayPort& port) { RedundantPathLost(port, kChannelCommand, 2); }

// A Reverse Pipelink port's device connections were opened by the device and claimed from a
// pending table by the session: closing one also frees its entry.
void CloseTlsData(Service& service, RelayPort& port) {
  if ((port.connFlags & DATA_PATH1) == 0) return;
  TlsClose(port);
  if (port.config.isReverse != 0) ReleaseClaimed(service, port, kReverseData);
  SetConnFlags(port, kFlagsClear, DATA_PATH1);
}

void CloseSecureCommand(Service& service, RelayPort& port) {
  if ((port.connFlags & COMMAND_PATH1) == 0) return;
  close(port.secureCommandSocket);
  port.secureCommandSocket = -1;
  if (port.config.isReverse != 0) ReleaseClaimed(service, port, kReverseCommand);
  SetConnFlags(port, kFlagsClear, COMMAND_PATH1);
}

// A socket field of a Reverse Pipelink port holds only a claimed device connection (the worker
// never opens one for it), so it is closed whenever it is valid.
void CloseReverseSocket(Service& service, RelayPort& port, int* socket, ReverseChannel channel,
                        uint32_t flag) {
  if (*socket >= 0) close(*socket);
  *socket = -1;
  ReleaseClaimed(service, port, channel);
  SetConnFlags(port, kFlagsClear, flag);
}

void ClosePlainData(Service& service, RelayPort& port) {
  if (port.config.isReverse != 0) {
    CloseReverseSocket(service, port, &port.plainDataSocket, kReverseData, DATA_PATH1);
    return;
  }
  if ((port.connFlags & DATA_PATH1) == 0) return;
  close(port.plainDataSocket);
  port.plainDataSocket = -1;
  SetConnFlags(port, kFlagsClear, DATA_PATH1);
}

void ClosePlainCommand(Service& service, RelayPort& port) {
  if (port.config.isReverse != 0) {
    CloseReverseSocket(service, port, &port.plainCommandSocket, kReverseCommand, COMMAND_PATH1);
    return;
  }
  if ((port.connFlags & COMMAND_PATH1) == 0) return;
  close(port.plainCommandSocket);
  port.plainCommandSocket = -1;
  SetConnFlags(port, kFlagsClear, COMMAND_PATH1);
}

struct ServedRequest {
  RequestEvent event;
  Handler handler;
};

// In the order of the port's event table: the first signalled one is served first.
constexpr ServedRequest kServed[] = {
    {kCloseTlsData, CloseTlsData},
    {kCloseSecureCommand, CloseSecureCommand},
    {kOpenPlainData, OpenPlainData},
    {kOpenPlainCommand, OpenPlainCommand},
    {kConnectRedundantData, ConnectRedundantData},
    {kConnectRedundantCommand, ConnectRedundantCommand},
    {kOpenTlsData, OpenTlsData},
    {kOpenSecureCommand, OpenSecureCommand},
    {kDataPath1Lost, DataPath1Lost},
    {kDataPath2Lost, DataPath2Lost},
    {kCommandPath1Lost, CommandPath1Lost},
    {kCommandPath2Lost, CommandPath2Lost},
    {kNotifyDataPath1, NotifyDataPath1},
    {kNotifyDataPath2, NotifyDataPath2},
    {kNotifyCommandPath1, NotifyCommandPath1},
    {kNotifyCommandPath2, NotifyCommandPath2},
    {kClosePlainData, ClosePlainData},
    {kClosePlainCommand, ClosePlainCommand},
};
constexpr int kServedCount = sizeof kServed / sizeof kServed[0];

// A port that a rescan removed while a session was open: its relay threads end on PortStop and
// post their close requests; they are served here until the session has gone, so that its
// device connections are closed and the data thread can release the port.
void DrainRemovedPort(Service& service, RelayPort& port) {
  constexpr ServedRequest kCloses[] = {
      {kClosePlainData, ClosePlainData},     {kClosePlainCommand, ClosePlainCommand},
      {kCloseTlsData, CloseTlsData},         {kCloseSecureCommand, CloseSecureCommand},
      {kDataPath1Lost, DataPath1Lost},       {kDataPath2Lost, DataPath2Lost},
      {kCommandPath1Lost, CommandPath1Lost}, {kCommandPath2Lost, CommandPath2Lost}};
  constexpr int kCloseCount = sizeof kCloses / sizeof kCloses[0];
  Event* waits[1 + kCloseCount];
  waits[0] = &service.serviceStop;
  for (int i = 0; i < kCloseCount; ++i) waits[1 + i] = &port.requests[kCloses[i].event];
  while (port.dataSessionActive != 0 || port.commandSessionActive != 0 || port.connFlags != 0) {
    // A kept TLS connection outlives the sessions: nobody posts its close.
    if (port.dataSessionActive == 0 && port.commandSessionActive == 0 &&
        port.connFlags == DATA_PATH1 && port.config.enableSecure != 0)
      CloseTlsData(service, port);
    int index = WaitForEvents(waits, 1 + kCloseCount, kWorkerWaitMs);
    if (index == 0) return;
    if (index > 0) kCloses[index - 1].handler(service, port);
  }
}

void ConnectionWorker(Service& service, RelayPort& port) {
  Event* waits[2 + kServedCount];
  waits[0] = &service.serviceStop;
  waits[1] = &port.portStop;
  for (int i = 0; i < kServedCount; ++i) waits[2 + i] = &port.requests[kServed[i].event];
  // Only a Redundant COM port has timed work: the retry of its missing paths.
  const uint32_t waitMs = IsRedundant(port) ? kWorkerWaitMs : kInfinite;
  for (;;) {
    int index = WaitForEvents(waits, 2 + kServedCount, waitMs);
    if (index == 0) break;
    if (index == 1) {
      if (PortInUse(port) == 0) DrainRemovedPort(service, port);
      break;
    }
    if (index == kWaitTimeout) {
      if (IsRedundant(port)) RetryRedundantPaths(port);
      continue;
    }
    if (index < 0) {
      SleepMs(kWaitFailedSleepMs);
      continue;
    }
    kServed[index - 2].handler(service, port);
  }
  // Attempts still running belong to no request any more.
  if (IsRedundant(port)) {
    CloseLatePaths(port);
    return;
  }
  if ((port.pendingData & kPendingPath1) != 0)
    CloseLateSocket(LateDataSocket(port), &port.pendingData);
  if ((port.pendingCommand & kPendingPath1) != 0)
    CloseLateSocket(LateCommandSocket(port), &port.pendingCommand);
}

void* WorkerThread(void* arg) {
  RelayPort* port = static_cast<RelayPort*>(arg);
  ConnectionWorker(*port->owner, *port);
  return nullptr;
}

}  // namespace

void StartWorker(Service& service, uint32_t comNumber) {
  RelayPort& port = service.ports[comNumber];
  JoinWorker(port);
  OpenRelayWake(port);
  port.workerStarted = pthread_create(&port.workerThread, nullptr, WorkerThread, &port) == 0;
}

void StopWorker(Service&, RelayPort& port) {
  const bool secure = port.config.enableSecure != 0;
  RequestEvent closes[4] = {secure ? kCloseTlsData : kClosePlainData,
                            secure ? kCloseSecureCommand : kClosePlainCommand};
  int count = 2;
  if (IsRedundant(port)) {
    const RequestEvent lost[4] = {kDataPath1Lost, kDataPath2Lost, kCommandPath1Lost,
                                  kCommandPath2Lost};
    for (count = 0; count < 4; ++count) closes[count] = lost[count];
  }
  for (int i = 0; i < count; ++i) SetEvent(&port.requests[closes[i]]);
  const uint64_t deadline = NowMs() + kStopGraceMs;
  for (int i = 0; i < count; ++i) {
    while (NowMs() < deadline && EventIsSet(&port.requests[closes[i]])) SleepMs(1);
  }
  StopPort(port);
}

void JoinWorker(RelayPort& port) {
  if (!port.workerStarted) return;
  pthread_join(port.workerThread, nullptr);
  port.workerStarted = false;
}

}  // namespace aer::svc
