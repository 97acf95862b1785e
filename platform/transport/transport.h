// The kernel TCP facility of the port drivers: TCP client connections over ordinary sockets,
// with the results the port engine relies on (connect and send with a time limit, a blocking
// receive, an abortive or graceful disconnect) and two kinds of callback raised from one event
// thread per driver (epoll): "bytes arrived" for connections that ask for it, and "connection
// lost" for every connection.
//
// Threads: the event thread of a Transport watches every connected Endpoint; all other calls
// run in the caller's thread and block it until done or until their time limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aer::transport {

struct Transport;  // one per driver: the event thread and its epoll set
struct Endpoint;   // one TCP client connection, reconnectable

// Callback contracts (both):
// - run on the Transport's event thread, never in the thread that called an Endpoint routine;
// - no transport lock is held while they run; they may take the caller's own short locks;
// - they must not block or wait: they store values, set flags and release semaphores;
// - they must not call EndpointConnect/EndpointDisconnect/EndpointDestroy on any endpoint.
//
// Receive: the bytes that were available on the connection, as one block; the callee consumes
// all of them.
typedef void ReceiveCallback(void* context, const uint8_t* bytes, size_t length);
// Disconnect: the peer closed or reset the connection (or it failed). Raised at most once per
// connection, and never for a disconnect the engine asked for itself. On a connection without a
// receive callback it comes only after EndpointReceive has taken every byte the peer sent before
// the end, so that nothing that reached the host is lost with the connection.
typedef void DisconnectCallback(void* context);

// Starts the event thread. nullptr when it cannot be started.
Transport* TransportCreate();
// Stops the event thread. Every Endpoint of the transport must be destroyed first.
void TransportDestroy(Transport* transport);

Endpoint* EndpointCreate(Transport* transport);
// Disconnects abortively if still connected and frees the endpoint; waits until no callback of
// it is running.
void EndpointDestroy(Endpoint* endpoint);

// Installed before connecting; a receive callback makes the event thread read the connection,
// without one the connection is read only by EndpointReceive.
void EndpointSetCallbacks(Endpoint* endpoint, ReceiveCallback* onReceive,
                          DisconnectCallback* onDisconnect, void* context);

// Connects to an IPv4 address (host byte order) and port, giving up after timeoutMs. A previous
// connection of the endpoint is closed first. True when connected.
bool EndpointConnect(Endpoint* endpoint, uint32_t address, uint16_t port, uint32_t timeoutMs);
bool EndpointIsConnected(Endpoint* endpoint);
// Still connected on this side, but the peer has ended the connection: what is left to receive
// are its last bytes, and the disconnect callback follows once they are taken.
bool EndpointPeerEnded(Endpoint* endpoint);

// Sends all `length` bytes, waiting at most timeoutMs (0: no limit). True only when every byte
// was handed to TCP; `sent` (optional) receives the count handed over either way. Nothing is
// handed to a connection whose peer has closed it, even before that loss has been reported.
bool EndpointSend(Endpoint* endpoint, const void* bytes, size_t length, uint32_t timeoutMs,
                  size_t* sent);

// One receive of at most `length` bytes, waiting at most timeoutMs (0: no limit). The number of
// bytes received; 0 when the time runs out, or the connection is closed, fails, or is
// disconnected meanwhile. A connection the peer has
// ended still delivers the bytes queued before its end; the receive that finds the end makes
// the disconnect callback follow.
size_t EndpointReceive(Endpoint* endpoint, void* buffer, size_t length, uint32_t timeoutMs);

// Ends the connection: abortive (reset) or graceful (FIN after the queued bytes, waiting at most
// timeoutMs for the peer to close its side). Blocked sends and receives return at once.
void EndpointDisconnect(Endpoint* endpoint, bool abortive, uint32_t timeoutMs);

}  // namespace aer::transport
