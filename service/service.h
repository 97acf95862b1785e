// The driver service aerdrvsvc: its service-wide state and the routines of its units.
//
// Threads (each one's job is stated again where it starts):
// - dispatcher (process main thread): start-up, then the control handler, including the rescan;
// - service main: the accept loop (accept.cpp), which also awaits each accepted connection's
//   preamble, until ServiceStop, then the shutdown waits;
// - ConnectionWorker, one per in-use port (worker.cpp): the only opener and closer of device
//   connections; relay threads ask it through the port's request events;
// - plain relay, one per accepted raw-port connection (session.cpp): pairs with the other
//   channel's relay of the same session and relays bytes (relay_plain.cpp);
// - secure relay, one per accepted secure-port connection (session_secure.cpp): the same pairing
//   for a port whose data channel runs over TLS (relay_tls.cpp) and whose command channel stays
//   plain;
// - connect watcher (sockwatch.cpp): reports late connection attempts to the workers;
// - plain and secure reverse relays, one per accepted raw- or secure-port connection of a Reverse
//   Pipelink port (session_reverse.cpp): the same pairing, with the device connections that the
//   device opened and the accept loop keeps in the pending tables (reverse.cpp, pending.cpp);
// - Auto IP report (autoip.cpp), started by the service entry: applies the reports of devices
//   whose address changed to the registry and to the address fields of the port table; the
//   process stops it as it ends, an in-process Service when it is destroyed.
// - redundant relay, one per accepted redundant-port connection (session_redundant.cpp): the same
//   pairing for a Redundant COM port, whose channels each reach the device over two paths that
//   the worker keeps connected; it carries the channel in frames on both paths
//   (relay_redundant.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include <pthread.h>

// The TLS library's context and session records (OpenSSL); only tls.cpp and relay_tls.cpp see
// their insides.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

#include "platform/registry/registry.h"
#include "service/autoip.h"
#include "service/events.h"
#include "service/pending.h"

namespace aer::svc {

inline constexpr int kRelayPortCount = 4097;  // COM numbers 0..4096
inline constexpr uint32_t kMaxComNumber = 4096;

// Channels as the relay preamble names them.
inline constexpr uint32_t kChannelCommand = 0;
inline constexpr uint32_t kChannelData = 1;

// connFlags: which device connections of a port are up.
inline constexpr uint32_t DATA_PATH1 = 0x01;
inline constexpr uint32_t DATA_PATH2 = 0x02;
inline constexpr uint32_t COMMAND_PATH1 = 0x10;
inline constexpr uint32_t COMMAND_PATH2 = 0x20;

// SetConnFlags operations.
inline constexpr int kFlagsClear = 0;
inline constexpr int kFlagsSet = 1;

// The request events of a port in the order in which its worker serves them; the worker's wait
// puts ServiceStop and PortStop in front of them.
enum RequestEvent {
  kCloseTlsData,
  kCloseSecureCommand,
  kOpenPlainData,
  kOpenPlainCommand,
  kConnectRedundantData,
  kConnectRedundantCommand,
  kOpenTlsData,
  kOpenSecureCommand,
  kDataPath1Lost,
  kDataPath2Lost,
  kCommandPath1Lost,
  kCommandPath2Lost,
  kNotifyDataPath1,  // connect notifications: a late connection attempt has finished
  kNotifyDataPath2,
  kNotifyCommandPath1,
  kNotifyCommandPath2,
  kClosePlainData,
  kClosePlainCommand,
  kRequestEventCount
};

struct Service;

// What the service reads of one configured port (the load fills these; the rescan compares and
// copies them).
struct RelayPortConfig {
  uint32_t inUse = 0;           // 1 = a configured port
  uint32_t keepSecureConn = 0;  // KeepSecureConn as stored
  uint32_t enableSecure = 0;    // 1 when EnableSecure is non-zero
  uint32_t isReverse = 0;       // 1 when IsReverseCOM is non-zero
  uint32_t addrMode = 0;        // EnableRedundant: 1 address 1, 2 address 2, 3 both, 0 unset
  uint32_t comNumber = 0;       // COMNO
  uint32_t ipAddress = 0;       // address 1, first dotted octet in the most significant byte
  char ipAddress1[64] = {};     // address 1 as text
  char ipAddress2[64] = {};     // address 2 as text
  uint16_t cmdPort = 0;
  uint16_t dataPort = 0;
  uint32_t netTimeout = 0;  // milliseconds, at least 5000
};

// Pending-connect bits of one channel: its connection on that path was handed to the connect
// watcher and has not finished.
inline constexpr uint32_t kPendingPath1 = 0x01;
inline constexpr uint32_t kPendingPath2 = 0x02;

struct RelayPort;
uint32_t PortInUse(const RelayPort& port);
void SetPortInUse(RelayPort& port, uint32_t inUse);

// One record of the port table, indexed by COM number. The events and locks exist for the life of
// the process; the configuration is meaningful while config.inUse is set.
struct RelayPort {
  Service* owner = nullptr;  // the service the record belongs to; set by the preparation

  // Written by the load at start-up and by the rescan (dispatcher thread) while the port's worker
  // is stopped: a changed port under its sessionLock (no session is open), an added port before
  // config.inUse publishes it; read by the accept loop, the worker and the relay threads.
  // config.inUse publishes the record to them: the rescan stores it last when it adds a port and
  // first when it removes one, through PortInUse/SetPortInUse.
  // Once the service runs, config.ipAddress, ipAddress1 and ipAddress2 are also rewritten by the
  // Auto IP report thread, so every access to them after the load is under flagLock.
  RelayPortConfig config;

  // Presence marks of the data and command relay threads of the current driver session, and the
  // end mark shared by both; set and cleared by those threads (session.cpp).
  std::atomic<uint32_t> dataSessionActive{0};
  std::atomic<uint32_t> commandSessionActive{0};
  std::atomic<uint32_t> localClosed{0};
  // Per channel, an eventfd made readable whenever localClosed, PortStop or ServiceStop is set,
  // so that the channel's relay thread sleeps in poll with it beside its sockets and sees an end
  // at once instead of at a periodic pass. Only that relay reads it, and only empty when none of
  // its ends holds (a wake left from an earlier session). Made by the port's first StartWorker
  // (never replaced), closed with the service record; -1 when it could not be made, and the relay
  // then looks at the marks every kRelayPassMs.
  std::atomic<int> relayWake[2] = {-1, -1};
  // Held by the data relay thread for a whole driver session: the port is busy while it is held.
  std::mutex sessionLock;

  // Device connection bits; changed only through SetConnFlags under flagLock, read without it.
  // flagLock also guards the three address fields of config (above).
  std::mutex flagLock;
  std::atomic<uint32_t> connFlags{0};

  // Device sockets, written only by the port's worker; a relay thread reads one after the reply
  // event that announced it. -1 when closed. (The redundant path sockets are below.)
  int plainDataSocket = -1;
  int plainCommandSocket = -1;
  // A secure port's TLS data connection: its socket and session, valid while DATA_PATH1 is set;
  // created and freed by the worker, used in between only by the port's secure data relay. With
  // keep-connection they outlive the session that opened them.
  int tlsDataSocket = -1;
  SSL* tlsSession = nullptr;
  int secureCommandSocket = -1;
  // Pending-connect bits of the data and command channel (kPendingPath1/2); worker only, cleared
  // by the rescan while the worker is stopped.
  uint32_t pendingData = 0;
  uint32_t pendingCommand = 0;

  // PortStop (manual reset), the request events (automatic reset, kRequestEventCount) and the
  // reply events (automatic reset, set by the worker, reset by a relay just before a request).
  Event portStop;
  Event requests[kRequestEventCount];
  Event dataConnected;
  Event commandConnected;
  Event dataFailed;
  Event commandFailed;

  // Redundant COM, per channel (index kChannelCommand or kChannelData) and path (index 0 for
  // path 1, 1 for path 2).
  // The path sockets: stored by the worker when it connects or adopts a path; the channel's relay
  // reads them afresh in every pass and marks a path it found closed -1 before it tells the worker
  // (the path-lost request), which then closes its own copy. The worker stores a new socket only
  // while the path's connFlags bit is clear, so the two never write a slot at the same time.
  std::atomic<int> pathSockets[2][2] = {{-1, -1}, {-1, -1}};
  // The worker's own copies of the path sockets, and the two retry deadlines (NowMs(), 0 = none)
  // of the data and command paths; worker only.
  int workerPathSockets[2][2] = {{-1, -1}, {-1, -1}};
  uint64_t retryDeadline[2] = {0, 0};
  // The local socket of the channel's redundant session while it asks for or relays over its
  // paths, -1 otherwise; written by the session's thread, read by the worker, which adopts late
  // path connections only while it is valid.
  std::atomic<int> redundantLocal[2] = {-1, -1};
  // Set by the other channel's session thread when its session fails to start: this channel's
  // relay ends too. Reset by the channel's session thread before it stores redundantLocal.
  Event redundantLocalClose[2];
  // What a channel's relay leaves to the next session of the same channel, which continues it
  // when the driver reconnects (preamble flag 0): the numbering, the session byte learnt from the
  // device, and the frames the device had not acknowledged, which are sent again. Written and read
  // only by the channel's relay threads, one after the other: a channel's next session starts only
  // after the previous one has left (session pairing).
  struct RedundantCarry {
    uint16_t txSeq = 0;
    uint16_t rxSeq = 0;
    uint16_t ackValue = 0;
    uint8_t sessionId = 0xFF;
    uint16_t keptSize = 0;  // bytes of whole frames in kept, headers included
    uint8_t kept[1024] = {};
  } redundantCarry[2];

  // Reverse Pipelink: the pending entries claimed by the current session (-1 when none), and how
  // its pairing went: kPairingOpen until the data thread has paired the device connections
  // (kPairingPaired) or given up (kPairingFailed). Written by the session's data relay thread,
  // read by its command relay thread and by the worker's close handlers after the close request;
  // set back to -1 and kPairingOpen by the data thread before it clears dataSessionActive.
  std::atomic<int> reverseDataEntry{-1};
  std::atomic<int> reverseCommandEntry{-1};
  std::atomic<int> reversePairing{0};

  // The port's ConnectionWorker; started and joined by the dispatcher and service main threads
  // (workerStarted tells whether workerThread is to be joined).
  pthread_t workerThread{};
  bool workerStarted = false;
};

// The six service-wide settings.
struct ServiceSettings {
  uint32_t redundantPort = 63002;
  uint32_t securePort = 63003;
  uint32_t rawPort = 63004;
  uint32_t reverseDataPort = 63950;
  uint32_t reverseCommandPort = 63966;
  uint32_t autoIpReportPort = 0;  // 0 until the settings are read
};

// The local listeners, in the order the accept loop serves them; also the relay kinds.
enum ListenerKind { kListenRedundant, kListenSecure, kListenRaw, kListenerCount };

// The two Reverse Pipelink listeners and their pending tables.
enum ReverseChannel { kReverseData, kReverseCommand, kReverseChannelCount };

inline constexpr int kPairingOpen = 0;
inline constexpr int kPairingPaired = 1;
inline constexpr int kPairingFailed = 2;

// What became of device connections on the reverse listeners, for tests and diagnostics; written
// by the accept loop, each before the connection it counts is closed.
struct ReverseCounters {
  std::atomic<uint64_t> refused{0};    // greeting late, short, not valid, or no valid device key
  std::atomic<uint64_t> stored{0};     // greeted and stored in a pending table
  std::atomic<uint64_t> replaced{0};   // a stored connection closed for a newer one
  std::atomic<uint64_t> tableFull{0};  // closed because the table had no place for it
  std::atomic<uint64_t> dropped{0};    // a pending connection that the device closed
};

// What a relay thread starts with: taken from the preamble by the accept loop.
struct RelayStart {
  int slot = -1;
  uint32_t comNumber = 0;
  uint32_t channel = 0;
  int localSocket = -1;
  uint32_t sessionFlag = 0;  // 16-byte preambles only
};

inline constexpr int kRelaySlotCount = 8192;

// One relay thread's place: taken by the accept loop (service main thread), given back by the
// relay thread itself as its last act. `start` is written before the thread starts and read only
// by it.
struct RelaySlot {
  std::atomic<bool> inUse{false};
  Service* service = nullptr;
  RelayStart start;
};

struct RelaySlotTable {
  RelaySlot slots[kRelaySlotCount];
};

// The Auto IP report thread's record. The counters tell tests what became of each datagram.
struct AutoIpReceiver {
  AutoIpReceiver() = default;
  AutoIpReceiver(const AutoIpReceiver&) = delete;
  AutoIpReceiver& operator=(const AutoIpReceiver&) = delete;
  // Stops and joins the thread (StopAutoIpReport).
  ~AutoIpReceiver();

  // Written by StartAutoIpReport before the thread starts, and by StopAutoIpReport after it ended.
  uint32_t startPort = 0;
  int stopFd = -1;  // eventfd; written once by StopAutoIpReport, the thread's only way out
  pthread_t thread{};
  // Stored last by StartAutoIpReport (release), so that the process's main thread, which stops the
  // thread after the service entry's thread has gone, sees the fields above.
  std::atomic<bool> started{false};
  // Written by the thread: the port its socket is bound to (0 = none), and datagrams that were
  // malformed or too long (dropped), refused for their sender, or applied and forwarded.
  std::atomic<uint32_t> boundPort{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> accepted{0};
};

// Service states and controls as reported to and received from the service manager.
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateStopPending = 3;
inline constexpr uint32_t kStateRunning = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlRescanPorts = 129;
inline constexpr uint32_t kControlRebindReverse = 130;

// Receives every status report (state, exit code, check point, wait hint).
using StatusReporter = std::function<void(uint32_t, uint32_t, uint32_t, uint32_t)>;

// The whole state of one service instance. The process has one (main.cpp); tests make their own.
// Allocate it on the heap: the port and slot tables are several megabytes.
struct Service {
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Closes the pending watch and the wake; relay threads that outlived the shutdown waits may
  // still name them until then.
  ~Service();

  Event serviceStop;  // manual reset: set once when the service is to stop
  ServiceSettings settings;
  uint32_t osClass = 3;
  RelayPort ports[kRelayPortCount];
  // The local listeners and the ports they actually bound; written during start-up, closed by
  // the service main thread at the end of the accept loop.
  int listeners[kListenerCount] = {-1, -1, -1};
  uint32_t listenerPorts[kListenerCount] = {};
  RelaySlotTable slotTables[kListenerCount];
  // The one TLS client context of all secure ports; created by the start-up, freed after the
  // relay threads were waited for (sessions hold their own reference to it).
  SSL_CTX* tlsContext = nullptr;
  // Set by the start-up when standard output is a terminal: the drain traces what it discards
  // there. Never into the event log.
  bool consoleTrace = false;
  StatusReporter reportStatus;

  // Reverse Pipelink. The listeners (-1 when closed) and the ports they are bound to are written
  // at start-up and by the rebind while the accept loop is parked (below), read by the accept
  // loop otherwise, and closed by the service main thread after the accept loop.
  int reverseListeners[kReverseChannelCount] = {-1, -1};
  uint32_t reversePortsInUse[kReverseChannelCount] = {};
  PendingTable pendingTables[kReverseChannelCount];
  // The device key of the greetings (ReverseKey or the built-in one); no greeting is valid while
  // reverseKeyValid is false (a ReverseKey of the wrong length). Written like the listeners.
  uint8_t reverseKey[kDeviceKeySize] = {};
  bool reverseKeyValid = false;
  // epoll set of the unclaimed pending connections, watched for the device closing them; created
  // at start-up. Entries are added by the accept loop, removed by the relay that claims them.
  int pendingWatch = -1;
  // eventfd that wakes the accept loop's wait (the rebind); created at start-up.
  int acceptWake = -1;
  // The rebind (dispatcher thread) makes rebindRequest odd while it runs; the accept loop then
  // stops serving the reverse listeners, the pending watch and the greetings, and says so by
  // storing the request's number in rebindParkedAt. The rebind changes the reverse state only
  // once rebindParkedAt equals its own request, and makes rebindRequest even when done.
  std::atomic<uint64_t> rebindRequest{0};
  std::atomic<uint64_t> rebindParkedAt{0};
  ReverseCounters reverseCounters;

  // Last: destroyed first, so its thread is gone before the port table it writes.
  AutoIpReceiver autoIp;
};

// settings.cpp: the Reverse Pipelink settings.
// Writes both reverse listen ports (a refused rebind undoes the manager's change).
void WriteReversePorts(uint32_t data, uint32_t command);
// The device key: ReverseKey when it is 16 bytes of REG_BINARY, the built-in key when it is
// missing; false (and one event-log line) for a value of another length or type.
bool ReadReverseKey(uint8_t key[kDeviceKeySize]);
// The built-in device key, "AerloReversePipe" in ASCII.
extern const uint8_t kDefaultReverseKey[kDeviceKeySize];

// reverse.cpp
// Opens a listener on all IPv4 interfaces; -1 when it cannot be opened.
int OpenReverseListener(uint32_t port);
// Start-up and rebind: the device key and the two listeners from the current settings.
void OpenReverseSide(Service& service);
// The accept loop's part: a device connection whose greeting has become readable.
void ServeGreeting(Service& service, ReverseChannel channel, int s);
// The accept loop's part: the pending connections that the devices closed.
void DropClosedPending(Service& service);
// Control code 130, on the dispatcher thread.
void RebindReverseListeners(Service& service);
// Closes the listeners and every unclaimed pending connection (the end of the service main
// thread, and the rebind).
void CloseReverseSide(Service& service);
// The worker's part when it closes a Reverse Pipelink port's device connection: the claimed
// entry is freed.
void ReleaseClaimed(Service& service, RelayPort& port, ReverseChannel channel);

// session_reverse.cpp
void* PlainReverseRelayThread(void* arg);
void* SecureReverseRelayThread(void* arg);

// porttable.cpp
void PrepareRelayTable(Service& service);
void CleanupRelayTable(Service& service);
// Closes the relayWake descriptors of every port; for the destruction of the service record.
void CloseRelayWakes(Service& service);
// Makes the port's relayWake descriptor if it has none yet.
void OpenRelayWake(RelayPort& port);
bool LoadRelayPorts(RelayPortConfig* table);
int FindPort(const Service& service, uint32_t comNumber);
void SetConnFlags(RelayPort& port, int operation, uint32_t mask);
// Resets PortStop and the request events and clears the session marks, connFlags and the pending
// bits, for the port's next worker; the previous worker must have ended. The reply events are
// reset by the relay threads before each request. Relay threads may still poll what this resets:
// the rescan holds sessionLock for a changed port, so no data relay thread is in a session, but
// a command relay thread (which does not take the lock) that has not seen PortStop yet finds its
// mark cleared and its request gone, and ends at its time limit.
void ResetPortRunTime(RelayPort& port);
// Sets the session's end mark (localClosed) and wakes both of the port's relay threads.
void EndSessionRelays(RelayPort& port);
// Sets ServiceStop and wakes every relay thread.
void SetServiceStop(Service& service);
// Sets PortStop and wakes the port's relay threads.
void StopPort(RelayPort& port);
void WakeRelays(RelayPort& port);
// The poll time limit of a relay pass: none while the channel's wake descriptor exists.
inline constexpr int kRelayPassMs = 100;
int RelayPassWaitMs(const RelayPort& port, uint32_t channel);
// For a relay that found its channel's wake descriptor readable: true when its session ends
// (PortStop, ServiceStop, and localClosed when `endsWithSession`); otherwise the descriptor is
// read empty and the relay goes on.
bool RelayWakeEnds(Service& service, RelayPort& port, uint32_t channel, bool endsWithSession);

// settings.cpp
// A REG_DWORD value. A value of another type or size counts as missing, like an absent one: the
// number would otherwise be made of whatever bytes the value holds.
bool ReadDword(HKEY key, const char* name, uint32_t* value);
uint32_t DetermineOsClass();
bool SettingsInRegistry(uint32_t osClass);
void ReadSettings(ServiceSettings* settings);
uint32_t ReadAutoIpReportPort();
void WriteListenerPorts(const ServiceSettings& settings, uint32_t redundant, uint32_t secure,
                        uint32_t raw);

// rescan.cpp
void RescanRelayTable(Service& service);

// listener.cpp
int OpenLocalListener(uint32_t setting, int* socketOut, uint32_t* portOut);

// accept.cpp
void AcceptLoop(Service& service);
void GiveSlotBack(Service& service, ListenerKind kind, int slot);
bool WaitRelaysEnd(Service& service, ListenerKind kind, uint32_t timeoutMs);

// peercheck.cpp
// Whether the process at the other end of an accepted local connection runs as the service's
// own user; false also when that cannot be found out.
bool PeerIsOwnUser(int s);

// session.cpp
// Steps of a driver session that every relay kind shares: joining the session (FindPort and the
// presence marks) and leaving it. SessionJoin returns the port, or null after closing the local
// socket.
RelayPort* SessionJoin(Service& service, const RelayStart& start);
// `mayStay`: connFlags bits that the data thread leaves up when it leaves (a kept TLS
// connection).
void SessionLeave(Service& service, RelayPort& port, uint32_t channel, uint32_t mayStay = 0);
// The request events of one relay kind's device connections.
struct ChannelRequests {
  RequestEvent openData, openCommand, closeData, closeCommand;
};
inline constexpr ChannelRequests kPlainRequests = {kOpenPlainData, kOpenPlainCommand,
                                                   kClosePlainData, kClosePlainCommand};
inline constexpr ChannelRequests kSecureRequests = {kOpenTlsData, kOpenSecureCommand,
                                                    kCloseTlsData, kCloseSecureCommand};
// Posts the channel's open request and waits for the worker's answer. 0 connected; -1 failed
// (the worker answered, nothing to close); -2 stop or time-out (the close request is posted).
int OpenDeviceChannel(Service& service, RelayPort& port, uint32_t channel,
                      const ChannelRequests& requests);
// Data channel: whether the device command connection (a connFlags bit of `mask`) comes up within
// netTimeout while the command thread stays in the session.
bool CommandConnectionUp(RelayPort& port, uint32_t mask = COMMAND_PATH1);
// Thread bodies; `arg` is the relay's RelaySlot in the raw (plain) or secure kind's table.
void* PlainRelayThread(void* arg);
void* SecureRelayThread(void* arg);

// session_redundant.cpp
void* RedundantRelayThread(void* arg);

// relay_redundant.cpp
// Relays the channel between the driver's local connection and the port's two paths until the
// local connection closes, both paths are gone or the port or the service stops; `newSession`
// starts the numbering afresh instead of continuing the channel's previous session.
void RelayRedundant(Service& service, RelayPort& port, int localSocket, uint32_t channel,
                    bool newSession);

// relay_plain.cpp
// Posts `closeRequest` to the worker when it ends.
void RelayPlain(Service& service, int localSocket, int deviceSocket, RelayPort& port,
                RequestEvent closeRequest);

// tls.cpp
// The TLS library and the client context (start-up); false fails the start-up.
bool TlsSetUp(Service& service);
void TlsCleanUp(Service& service);
// Connects the data channel unless `connected`, and runs the handshake within netTimeout.
// Returns 0 with the session in *session, -2 when the TCP connection failed (*socket holds an
// attempt still running, or -1), -1 when TLS failed or the device was refused (socket closed).
int TlsOpen(Service& service, RelayPort& port, int* socket, bool connected, SSL** session);
// The worker's handler of CloseTlsData, while DATA_PATH1 is set.
void TlsClose(RelayPort& port);
// Path of a secure port's connections: address 2 only when the port uses address 2. A port
// without EnableRedundant is one the manager lists as using address 1.
int SecurePath(const RelayPort& port);

// tlstrust.cpp
// What a port's TLS connection requires of its device, read from the registry at each open.
struct TlsTrust {
  bool legacy = false;       // TlsLegacy: TLS 1.0/1.1 and every cipher allowed
  char caFile[260] = {};     // TlsCAFile; empty = the certificate is pinned instead
};
void ReadTlsTrust(uint32_t comNumber, TlsTrust* trust);
// Checks the presented certificate's SHA-256 against the port's TlsPin; pins it when none is
// stored. False (and one event-log line) for another certificate.
bool CheckTlsPin(uint32_t comNumber, const unsigned char* der, int derSize);
// The event-log line of a device whose certificate did not chain to TlsCAFile.
void LogTlsChainRefused(uint32_t comNumber, const char* reason);

// relay_tls.cpp
enum class TlsRelayEnd { kStopped, kDeviceFailure, kDriverClosed };
TlsRelayEnd RelayTls(Service& service, int localSocket, int tlsSocket, SSL* session,
                     RelayPort& port);
// After RelayTls: reads and discards what the device sends until 100 ms of silence, bounded by
// netTimeout, and leaves the socket blocking.
void DrainTls(Service& service, int tlsSocket, SSL* session, RelayPort& port);

// connect.cpp
// 0 connected (*socketOut), -1 not. An attempt still running near its limit (netTimeout, or
// 150 ms when `quick`) is left in *socketOut and handed to the connect watcher, which signals
// the channel's notification event of `path` (of path 1 unless quick) when it ends; the
// channel's pending bit of that path is then set.
int ConnectDevice(Service& service, RelayPort& port, int* socketOut, int path, uint32_t channel,
                  bool quick = false);

// worker_redundant.cpp: the worker's handlers of a Redundant COM port's paths; worker thread only.
void ConnectRedundant(Service& service, RelayPort& port, uint32_t channel);
void RedundantPathLost(RelayPort& port, uint32_t channel, int path);
// A late path connection has finished: adopted while the channel's session wants it, else closed.
void AdoptLatePath(RelayPort& port, uint32_t channel, int path);
// The worker's wait found no request for its whole length: missing paths are retried when due.
void RetryRedundantPaths(RelayPort& port);
// Closes the late path attempts still running when the worker ends.
void CloseLatePaths(RelayPort& port);

// worker.cpp
void StartWorker(Service& service, uint32_t comNumber);
void StopWorker(Service& service, RelayPort& port);
void JoinWorker(RelayPort& port);

// autoip.cpp and autoip_apply.cpp
// Starts the Auto IP report thread on `port`; false when the system has no thread to give.
bool StartAutoIpReport(Service& service, uint32_t port);
// Stops the thread and waits for it; nothing when it is not running.
void StopAutoIpReport(AutoIpReceiver& receiver);
// Rewrites the addresses of the reporting device's Pipelink ports (matched by MacAddress): address
// 1 for EnableRedundant 1, address 2 for EnableRedundant 2, in the registry and in the live
// records of ports in use. A report without a MAC changes nothing.
void ApplyReport(Service& service, const AutoIpReport& report);

// startup.cpp and frame.cpp
bool StartUp(Service& service);
void ServiceRun(Service& service);
void ServiceControl(Service& service, uint32_t control);
void ReportStatus(Service& service, uint32_t state, uint32_t exitCode);

// Starts a detached thread running fn(arg); false when the system has no thread to give.
bool StartDetachedThread(void* (*fn)(void*), void* arg);
// Sleeps `ms` milliseconds.
void SleepMs(uint32_t ms);
// Milliseconds of a monotonic clock.
uint64_t NowMs();

}  // namespace aer::svc
