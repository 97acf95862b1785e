// The secure relay thread of Pipelink ports reached through the secure port: the session pairing
// of session.cpp with the TLS data connection and the plain command connection of a secure port.
//
// Thread: "secure relay", one per accepted secure-port connection, started by the accept loop.
// The data thread relays over the port's TLS connection (RelayTls), drains it and either closes
// it or, with keep-connection, leaves it open for the port's next session; the command thread
// relays the plain command connection (RelayPlain).
#include <sys/socket.h>
#include <unistd.h>

#include "service/service.h"

namespace aer::svc {

namespace {

// Ends the data channel's part of a session after RelayTls and the drain.
void TearDownData(RelayPort& port, TlsRelayEnd end) {
  const bool keep = port.config.keepSecureConn != 0;
  if (end == TlsRelayEnd::kDriverClosed) {
    // The next session of the port answers at once on the kept connection.
    if (!keep) SetEvent(&port.requests[kCloseTlsData]);
    return;
  }
  SetEvent(&port.requests[kCloseTlsData]);
  // A new connection is made ready for the next session; the worker serves the close first.
  if (keep) SetEvent(&port.requests[kOpenTlsData]);
}

void RunDataChannel(Service& service, RelayPort& port, int localSocket) {
  int open = OpenDeviceChannel(service, port, kChannelData, kSecureRequests);
  if (open != 0) {
    close(localSocket);
    return;
  }
  if (!CommandConnectionUp(port)) {
    close(localSocket);
    SetEvent(&port.requests[kCloseTlsData]);
    return;
  }
  send(localSocket, "OK", 2, MSG_NOSIGNAL);
  TlsRelayEnd end = RelayTls(service, localSocket, port.tlsDataSocket, port.tlsSession, port);
  // The command relay of the session ends with it.
  EndSessionRelays(port);
  close(localSocket);
  DrainTls(service, port.tlsDataSocket, port.tlsSession, port);
  TearDownData(port, end);
}

void RunSecureSession(Service& service, const RelayStart& start) {
  RelayPort* joined = SessionJoin(service, start);
  if (joined == nullptr) return;
  RelayPort& port = *joined;
  if (start.channel == kChannelData) {
    RunDataChannel(service, port, start.localSocket);
    SessionLeave(service, port, kChannelData, port.config.keepSecureConn != 0 ? DATA_PATH1 : 0);
    return;
  }
  if (OpenDeviceChannel(service, port, kChannelCommand, kSecureRequests) != 0) {
    close(start.localSocket);
  } else {
    RelayPlain(service, start.localSocket, port.secureCommandSocket, port, kCloseSecureCommand);
  }
  SessionLeave(service, port, kChannelCommand);
}

}  // namespace

void* SecureRelayThread(void* arg) {
  RelaySlot* place = static_cast<RelaySlot*>(arg);
  Service& service = *place->service;
  const RelayStart start = place->start;
  RunSecureSession(service, start);
  GiveSlotBack(service, kListenSecure, start.slot);
  return nullptr;
}

}  // namespace aer::svc
