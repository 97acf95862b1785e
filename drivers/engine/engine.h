// The port engine shared by the Aerlo port drivers: one PortExtension per COM port, the entry
// points the driver frames register (Main*), and the routines of every request family.
//
// Where each part lives:
// - threads.cpp: the port record's set-up and the five worker threads' start and stop;
// - queue.cpp: what every request shares (gate, error and link checks, queue-or-start, cancel,
//   reference reasons, DPC accounting);
// - lifecycle.cpp: open, close, keep-alive and reconnection (control and poll threads);
// - aspp.cpp: the two channels on the driver's transport (connect, send, receive, "OK", loss);
// - sio.cpp: the command channel's requests, the queue drain rule and the host name it announces;
//   wire.cpp/.h: its messages;
// - rxpath.cpp: receive ring, data receiver, reads; txpath.cpp: transmit ring, writes, flush;
// - purge.cpp: purge and cleanup; ioctl.cpp: control requests; waitmask.cpp: wait for events;
// - ring.cpp/.h: the 4096-byte rings; errlog.cpp: the drivers' event-log entries.
//
// Threads of a port (created by EngineStartThreads when the device starts):
// - control (ThreadCtrl): runs TavoOpen and TavoClose for MainOpen/MainClose, so that connecting
//   and disconnecting never run in an application thread;
// - write (ThreadWrite): sends the transmit ring on the data channel and finishes pended writes;
// - read (ThreadRead): serves queued reads and the vendor line-input and view requests;
// - data receiver (ThreadReadPoll): the only receiver on the data channel; fills the receive ring;
// - poll (ThreadPoll): keep-alive probe, alive answers and reconnection.
// Besides: application threads (Main* entry points, control requests), the transport's event
// thread (AsppCmdReceive, AsppDataDisconnect, AsppCmdDisconnect) and the kernel's DPC thread
// (write completion and time-out, read time-out, wait completion).
//
// Locks: the I/O cancel lock guards the queues, current requests, rings, byte counters and the
// wait-event state; `SettingsLock` guards the time-outs and the handflow; `ControlLock` guards
// the command state. The port flags, the channels' state bits and the activity flag change with
// interlocked operations, under no lock. Locks are never nested except cancel lock ->
// SettingsLock or cancel lock -> ControlLock, always in that order. Routines that need the cancel
// lock held say so with the suffix `Locked`.
#pragma once

#include "drivers/engine/aerioctl.h"
#include "drivers/engine/ring.h"
#include "drivers/engine/wire.h"
#include "platform/kernel/kernel.h"

namespace aer::transport {
struct Transport;
struct Endpoint;
}  // namespace aer::transport

struct PortExtension;

// ---------------------------------------------------------------------------------------------
// Driver-wide state: one per driver image, owned by the frame.

struct EngineDriver {
  aer::transport::Transport* Transport;  // the transport reference; taken by AsppInit, kept until unload
  char HostName[33];                     // low bytes of the computer name, at most 32; set at load
  ULONG HostNameLength;
  // Local relay ports. The frame's configuration read at an open of any port overwrites them
  // while other ports may be connecting: stored and loaded atomically.
  ULONG RawPort;
  ULONG SecureTCPPort;
  ULONG RedundantPort;
};

// The per-port values the engine uses (the configuration copy).
struct PortConfig {
  ULONG IPAddress;
  ULONG ComNo;
  ULONG DataPort;
  ULONG CmdPort;
  ULONG TransmissionMode;  // bit 0: 1 Classical, 0 Hi-Performance
  ULONG Fifo;
  ULONG FastFlush;
  ULONG SessionRecovery;
  ULONG ReturnError;
  ULONG NetTimeOut;        // milliseconds
  ULONG EnableSecure;
  ULONG EnableRedundant;
  ULONG KeepSecureConn;
};

// What the driver frame supplies to the engine. Each routine runs at passive level in the
// thread of the request it concerns; none may be null.
struct EngineFrame {
  // Dispatch gate of a request that entered the port (the outstanding count is already raised):
  // STATUS_SUCCESS lets it in; STATUS_PENDING means the frame kept it (a stall queue) and
  // dispatches it again later; any other status completes it with that status.
  NTSTATUS (*GateCheck)(PortExtension* ext, IRP* irp);
  // Device started, and in the full-power state.
  BOOLEAN (*IsStarted)(PortExtension* ext);
  BOOLEAN (*IsFullPower)(PortExtension* ext);
  // Re-reads the port's values into `config` (0 for those that cannot be read) and the local
  // relay ports into the driver-wide record; called by every open.
  void (*ReadConfig)(PortExtension* ext, PortConfig* config);
  // The port became busy (open) or idle (closed), for the frame's management data.
  void (*SetBusy)(PortExtension* ext, BOOLEAN busy);
};

// ---------------------------------------------------------------------------------------------
// Transport endpoint of one channel.

#define ASPP_EP_ADDRESS_OPEN 0x00000001u
#define ASPP_EP_ADDRESS_REF 0x00000002u
#define ASPP_EP_CONNECTION_OPEN 0x00000004u
#define ASPP_EP_CONNECTION_REF 0x00000008u
#define ASPP_EP_ASSOCIATED 0x00000010u
#define ASPP_EP_DISCONNECT_EVENT 0x00000020u
#define ASPP_EP_RECEIVE_EVENT 0x00000040u
#define ASPP_EP_PREAMBLE 0x00000100u  // data channel: a reconnection preamble is in progress
#define ASPP_EP_EVENT_SET 0x00000800u
#define ASPP_EP_CONNECTED 0x10000000u

struct TransportEndpoint {
  volatile LONG State;                 // ASPP_EP_* bits, changed with interlocked operations
  aer::transport::Endpoint* Endpoint;  // created by AsppOpenTdi, destroyed by AsppCloseTdi (control thread)
  ULONG RemoteAddress;                 // host order; written by AsppConnect before connecting
  USHORT RemotePort;
};

// ---------------------------------------------------------------------------------------------
// Worker threads.

enum EngineThreadIndex { THREAD_CTRL = 0, THREAD_WRITE, THREAD_READ, THREAD_READPOLL, THREAD_POLL, THREAD_COUNT };

struct EngineThread {
  KSEMAPHORE Request;       // work for the thread (or its terminate flag)
  KSEMAPHORE Done;          // control thread: the handed request is finished
  KTHREAD* Thread;          // referenced thread object, waited for at stop
  volatile LONG Terminate;  // set by EngineStopThreads
};

// Control thread requests (PortExtension::CtrlRequest, written by the open/close holder of the
// open or close mutex before releasing the request semaphore).
enum EngineCtrlRequest { CTRL_NONE = 0, CTRL_OPEN, CTRL_CLOSE };

// Port flags (PortExtension::PortFlags). States of an open port, derived from the flags and the
// connected bits:
//   Closed       -> Opening (MainOpen sets OPENING)
//   Opening      -> Linked (TavoOpen succeeded) | Closed (TavoOpen failed)
//   Linked       -> Unlinked (a channel lost) | Closing (MainClose sets CLOSING)
//   Unlinked     -> Reconnecting (poll thread, SessionRecovery) | Closing
//   Reconnecting -> Linked (success) | Unlinked (attempt failed, retried) | Closing
//   Closing      -> Closed (TavoClose finished)
#define PORT_FLAG_CLOSING 0x01000000u
#define PORT_FLAG_RECONNECTING 0x02000000u
#define PORT_FLAG_OPENING 0x04000000u

// Reference reasons of a request that several parties may complete, kept in
// Tail.Overlay.DriverContext[0] while the engine owns it.
#define REF_CANCEL 0x01u      // its cancel routine is installed
#define REF_TOTAL_TIMER 0x02u // its total time-out timer is armed
#define REF_THREAD 0x04u      // the write thread is to finish it

#define ENGINE_TX_CHUNK 1024u
#define ENGINE_TX_CHUNK_LEGACY 1460u
#define ENGINE_SLOT_WAIT_LEGACY 500u  // 10 ms steps a legacy port waits for the command slot
#define ENGINE_RX_RECEIVE 1280u
#define SIO_BUFFER_SIZE 80u

// ---------------------------------------------------------------------------------------------
// The per-port record.

struct PortExtension {
  // Identity: set by EngineInitPort and the frame at creation, read-only afterwards.
  DEVICE_OBJECT* DeviceObject;
  EngineDriver* Driver;
  const EngineFrame* Frame;
  char PortName[16];  // "COM" + number
  // A port of the legacy driver: set by the frame before the threads start. It connects straight
  // to the device without preamble and behaves as the legacy port engine did where the two
  // differ (each place says "legacy").
  BOOLEAN Legacy;

  // Dispatch gate. Outstanding requests: raised by LibIrpPrologue, lowered by LibCompleteRequest
  // and by the frame when it passes a request on; PendingIoEvent is set when it drops to 0.
  volatile LONG PendingIoCount;
  KEVENT PendingIoEvent;
  // DPCs queued and not yet finished, with the event set when it drops to 0.
  volatile LONG PendingDpcCount;
  KEVENT PendingDpcEvent;

  // Configuration copy: written by MainOpen with the open mutex held before the control thread
  // runs TavoOpen; read by every thread while the port is open.
  PortConfig Config;
  ULONG AnswerWaitCount;  // NetTimeOut / 10, computed by MainOpen
  // Set when AsppCmdReceive stores an answer, a queue count or a clean-buffer count, when the
  // command slot is freed and when the command channel is lost: a sender waiting for one of those
  // wakes at once (synchronization event; waiters look again at least every 10 ms, since one set
  // wakes only one of them).
  KEVENT AnswerEvent;

  // Channels: endpoint records; see TransportEndpoint.
  TransportEndpoint DataChannel;
  TransportEndpoint CmdChannel;
  UCHAR* RxTcpBuffer;  // ENGINE_RX_RECEIVE bytes: data receiver thread (and the "OK" receive) only
  UCHAR* TxStaging;    // ENGINE_TX_CHUNK (legacy: ENGINE_TX_CHUNK_LEGACY) bytes: write thread only
  BOOLEAN BuffersLive; // under the cancel lock: the four buffers exist
  LONG BufferUsers;    // under the cancel lock: threads inside LibBuffersEnter/Leave
  LONG DataUsers;      // under the cancel lock: sends and receives of data under way
                       // (AsppDataEnter/Leave); none starts while a reconnection preamble is
                       // in progress

  // Command state, under ControlLock.
  KSPIN_LOCK ControlLock;
  UCHAR Request[SIO_BUFFER_SIZE];  // byte 0 is the command slot: 0 free, else the code in flight
  UCHAR Answer[SIO_BUFFER_SIZE];
  ULONG AnswerLength;              // 0 = no answer yet; set by AsppCmdReceive, cleared by the sender
  UCHAR QueueCountFlag;            // set by a 0x2F answer, cleared by SioWaitOQueue
  USHORT QueueCountValue;
  ULONG DeviceOutputCount;         // last 0x2F count; also set and zeroed by the transmit path
  UCHAR CleanBufferFlag;           // set by a 0x35 answer, cleared by SioCleanBufferStart
  USHORT CleanCountA;
  USHORT CleanCountB;
  UCHAR AliveValue;                // last unanswered 0x27 value, 0 = none
  UCHAR Extended;                  // the device has the extended requests (0x32..0x36)
  ULONG ModemStatus;
  ULONG ErrorFlags;                // accumulated; read and cleared by GET_COMMSTATUS
  ULONG HoldReasons;
  volatile LONG Activity;          // set by receives on either channel, by data sends and by
                                   // command sends without a time limit; cleared by the poll thread
  volatile LONG PortFlags;         // PORT_FLAG_*, interlocked
  volatile LONG PollRounds;        // rounds the poll thread has finished, interlocked; shows that
                                   // it has decided on what happened before a round began
  // A message cut by the end of a received block, continued with the next block. Event thread only.
  UCHAR CmdCarry[8];
  ULONG CmdCarryLength;

  // Serial settings. Timeouts and HandFlow under SettingsLock; the others under the cancel lock.
  KSPIN_LOCK SettingsLock;
  SERIAL_TIMEOUTS Timeouts;
  SERIAL_HANDFLOW HandFlow;
  ULONG BaudRate;
  SERIAL_LINE_CONTROL LineControl;
  ULONG DtrRts;  // SERIAL_DTR_STATE | SERIAL_RTS_STATE
  SERIAL_CHARS Chars;
  UCHAR EscapeChar;
  ULONG SettableBaud;
  ULONG Fifo;    // FIFO setting (0x30, internal basic settings); under SettingsLock, from the
                 // configuration at every open

  // Wait for events, under the cancel lock.
  ULONG WaitMask;
  ULONG PendingEvents;
  IRP* PendingWait;          // the one outstanding WAIT_ON_MASK
  LIST_ENTRY WaitDoneList;   // detached waits with their result written, for WaitCompleteDpc
  KDPC WaitCompleteDpc;
  LIST_ENTRY WaitQueue;      // SET_WAIT_MASK / WAIT_ON_MASK requests
  IRP* CurrentWaitIrp;

  // Receive side, under the cancel lock.
  LibRing Rx;
  LIST_ENTRY ReadQueue;      // reads and the vendor line-input/view requests
  IRP* CurrentRead;
  ULONG ReadDone;
  ULONG ReadWanted;
  volatile LONG ReadTimedOut;  // set by AsppReadTimeout
  KTIMER ReadTotalTimer;
  KDPC ReadTimeoutDpc;
  ULONG QuickReadCount;
  ULONG ReceivedCount;

  // Transmit side, under the cancel lock.
  LibRing Tx;
  LIST_ENTRY WriteQueue;     // writes, immediate characters, flushes
  IRP* CurrentWrite;
  ULONG QueuedBytes;
  ULONG RemainingBytes;
  ULONG SourceOffset;        // next byte of the current write
  BOOLEAN PendingCompletion; // the write thread is to complete the current write
  NTSTATUS WriteStatus;      // outcome decided by the first party finishing the current write
  BOOLEAN WriteFinishing;
  ULONG ImmediateCount;
  KTIMER WriteTotalTimer;
  KDPC WriteTimeoutDpc;
  ULONG TransmittedCount;
  // Bytes taken from the ring into TxStaging and not yet handed to TCP. A send cut short by the
  // loss of the data channel keeps them for the reconnection; a transmit purge drops them
  // (TxPurgeCount tells the write thread that its chunk is gone).
  ULONG TxHeld;
  ULONG TxHeldOffset;
  ULONG TxPurgeCount;

  // XOFF counter (legacy ports), under the cancel lock. CounterIrp is the request counting
  // received bytes down from CounterRemaining, until it is finished; CounterTimerIrp is the one
  // the timer's DPC belongs to while the timer is armed or its DPC is on its way.
  IRP* CounterIrp;
  LONG CounterRemaining;
  IRP* CounterTimerIrp;
  KTIMER CounterTimer;
  KDPC CounterTimeoutDpc;

  // Purge queue, under the cancel lock.
  LIST_ENTRY PurgeQueue;
  IRP* CurrentPurge;

  // Lifecycle. OpenCount and PortOpen change with the open or close mutex held.
  volatile LONG OpenCount;
  KMUTEX OpenMutex;
  KMUTEX CloseMutex;
  volatile LONG PortOpen;       // 1 while open and initialised
  UCHAR ResumeReconnect;        // set by the frame's power handling
  LONG CtrlRequest;             // EngineCtrlRequest handed to the control thread
  BOOLEAN SessionStarted;       // a preamble with the session flag set was sent since open
  BOOLEAN WaitWakeEnabled;      // internal control codes; read by the frame's power handling

  EngineThread Threads[THREAD_COUNT];
};

// ---------------------------------------------------------------------------------------------
// Port set-up (frame).

// Writes an event-log entry of the driver's message `code` with up to two inserts (%2, %3); an
// entry too large or without memory is dropped, nothing is retried.
void LibErrorLog(void* ioObject, ULONG code, const char* insert2, const char* insert3);

// The driver-wide host name the command channel announces (0x2C), read once at load by each
// driver: the system's computer name (Control\ComputerName\ActiveComputerName, value
// ComputerName); a root without that value, as a fresh Linux root is, takes the Linux host name
// instead, so that the device is still told who the host is.
void EngineReadHostName(EngineDriver* driver);

// A registry value read as a 32-bit number, as both drivers read their port settings: data of 1
// to 4 bytes, little-endian; missing, empty or longer data is not taken.
bool EngineReadNumber(HANDLE key, const char* name, ULONG* value);

// Serial defaults and every lock, queue, timer and DPC of a freshly created port.
void EngineInitPort(PortExtension* ext, DEVICE_OBJECT* device, EngineDriver* driver,
                    const EngineFrame* frame, ULONG comNumber);
NTSTATUS EngineStartThreads(PortExtension* ext);
// The port must be closed.
void EngineStopThreads(PortExtension* ext);

// Entry points.
DRIVER_DISPATCH MainOpen;
DRIVER_DISPATCH MainClose;
DRIVER_DISPATCH MainRead;
DRIVER_DISPATCH MainWrite;
DRIVER_DISPATCH MainFlush;
DRIVER_DISPATCH MainIoctl;
DRIVER_DISPATCH MainInternalIoctl;
DRIVER_DISPATCH MainCleanup;
DRIVER_DISPATCH MainQueryInfo;
DRIVER_DISPATCH MainSetInfo;
DRIVER_DISPATCH MainShutdown;

inline PortExtension* EngineExt(DEVICE_OBJECT* device) { return static_cast<PortExtension*>(device->DeviceExtension); }

// ---------------------------------------------------------------------------------------------
// Shared request handling (queue.cpp).

// Raises the outstanding count and applies the gate; STATUS_SUCCESS to go on, otherwise the
// request was completed or kept by the frame and the status is what the dispatch returns.
NTSTATUS LibIrpPrologue(PortExtension* ext, IRP* irp);
// Completes a request that passed the prologue and lowers the outstanding count. No lock held.
void LibCompleteRequest(PortExtension* ext, IRP* irp, NTSTATUS status, ULONG_PTR information);
// The error-abort and return-error checks: STATUS_SUCCESS to go on, otherwise the status the
// request was completed with.
NTSTATUS LibSerialCompleteIfError(PortExtension* ext, IRP* irp);
NTSTATUS LibSerialCompleteIfDisconnect(PortExtension* ext, IRP* irp);
// Prologue and both checks, for the entry points that apply all three.
NTSTATUS LibSerialChecks(PortExtension* ext, IRP* irp);
// The checks of a read or write of `length` bytes, then: a transfer of 0 bytes completes with
// success, a cancelled one with STATUS_CANCELLED. True to go on; otherwise the request was
// completed (or kept by the frame) and `status` is what the dispatch returns.
bool LibTransferPrologue(PortExtension* ext, IRP* irp, ULONG length, NTSTATUS* status);
// Owners of the two transfer buffers (RxTcpBuffer, TxStaging) outside the cancel lock: true
// while the port's buffers exist; TavoClose waits for every user before freeing them.
bool LibBuffersEnter(PortExtension* ext);
void LibBuffersLeave(PortExtension* ext);
bool LibLinkDown(PortExtension* ext);

// Reference reasons of a request; setting one that is set or clearing one that is clear is a
// driver bug and stops the process. Cancel lock held.
ULONG_PTR LibIrpRefs(IRP* irp);
void LibIrpRefSet(IRP* irp, ULONG reason);
// Returns the reasons left.
ULONG_PTR LibIrpRefClear(IRP* irp, ULONG reason);

#define ENGINE_ASSERT(cond) ((cond) ? (void)0 : EngineAssertFailed(#cond, __FILE__, __LINE__))
// At the top of every `...Locked` routine. The kernel has no owner query for the cancel lock;
// holding it raises the thread to DISPATCH_LEVEL, which this checks.
#define ENGINE_ASSERT_LOCKED() ENGINE_ASSERT(KeGetCurrentIrql() >= DISPATCH_LEVEL)
[[noreturn]] void EngineAssertFailed(const char* what, const char* file, int line);

typedef void EngineStartRoutine(PortExtension* ext);
// Queue-or-start: STATUS_PENDING when queued or started and pending; the start routine runs in
// the caller's thread when the queue was idle.
NTSTATUS SerialStartOrQueue(PortExtension* ext, IRP* irp, LIST_ENTRY* queue, IRP** current,
                            DRIVER_CANCEL* cancel, EngineStartRoutine* start);
// Takes the head of `queue` as the new current request (nullptr when empty). Cancel lock held.
IRP* SerialGetNextIrpLocked(PortExtension* ext, LIST_ENTRY* queue, IRP** current);
DRIVER_CANCEL SerialCancelQueued;
// Cancels every queued request of `queue`, then the current one through its cancel routine.
void LibCancelAll(PortExtension* ext, LIST_ENTRY* queue, IRP** current);

void LibSleepMs(ULONG ms);
void LibQueueDpc(PortExtension* ext, KDPC* dpc);
void LibDpcDone(PortExtension* ext);
// Timers whose DPC counts as pending while armed.
void LibSetTimerMs(PortExtension* ext, KTIMER* timer, KDPC* dpc, ULONG ms);
// True when the timer was armed and is now cancelled (its DPC will not run).
bool LibCancelTimer(PortExtension* ext, KTIMER* timer);

// ---------------------------------------------------------------------------------------------
// Transport (aspp.cpp).

LONG AsppInit(EngineDriver* driver);
void AsppRelease(EngineDriver* driver);
bool AsppOpen(PortExtension* ext);
bool AsppSetEvent(PortExtension* ext);
ULONG AsppConnectTimeout(ULONG netTimeOut);
// A legacy port's connect time-out: NetTimeOut from 500 to 20000 ms, otherwise 20000 ms.
ULONG AsppConnectTimeoutLegacy(ULONG netTimeOut);
bool AsppConnect(PortExtension* ext, ULONG address, USHORT port);
// A legacy port's channels straight to its device: the command channel to CmdPort first, then
// the data channel to DataPort.
bool AsppConnectDevice(PortExtension* ext);
bool AsppWriteCmdTcpWithTimeout(PortExtension* ext, const UCHAR* bytes, ULONG length, ULONG timeoutMs);
bool AsppWriteCmdTcp(PortExtension* ext, const UCHAR* bytes, ULONG length);
bool AsppWriteDataTcp1(PortExtension* ext, const UCHAR* bytes, ULONG length, ULONG* sent);
ULONG AsppReadData(PortExtension* ext, ULONG length);
// Relay preamble on one channel, with the NetTimeOut send limit; and the "OK" acknowledgement
// on the data channel, awaited at most NetTimeOut.
bool AsppSendPreamble(PortExtension* ext, bool data, const UCHAR* bytes, ULONG length);
bool AsppReceiveAck(PortExtension* ext);
void AsppDisconnect(PortExtension* ext);
void AsppClose(PortExtension* ext);
bool AsppIsConnected(TransportEndpoint* channel);
bool AsppBothConnected(PortExtension* ext);
// The device has ended the data connection and its last bytes are still on their way to the
// receive ring; the data channel's loss is reported once they are in.
bool AsppDataEnding(PortExtension* ext);
// The data receiver and the write thread use the data channel between these two: entry is
// refused while the channel is down or a reconnection preamble is in progress, so that no data
// byte is sent or taken on a new connection before its preamble and "OK" have passed.
bool AsppDataEnter(PortExtension* ext);
void AsppDataLeave(PortExtension* ext);
// Marks a reconnection preamble in progress on the (disconnected) data channel and waits until
// no data send or receive is under way any more.
void AsppDataBeginPreamble(PortExtension* ext);
void AsppDataEndPreamble(PortExtension* ext);
// Transport callbacks. They run on the transport's event thread, hold no engine lock on entry,
// take only ControlLock and the cancel lock briefly, and never block.
void AsppDataDisconnect(void* context);
void AsppCmdDisconnect(void* context);
void AsppCmdReceive(void* context, const uint8_t* bytes, size_t length);

// ---------------------------------------------------------------------------------------------
// Command channel (sio.cpp). Senders run at passive level; a non-negative result is success.

bool SioWaitAndSetCommand(PortExtension* ext, UCHAR code);
LONG SioIoctl(PortExtension* ext);
LONG SioSetBaud(PortExtension* ext, ULONG rate);
LONG SioFlowControl(PortExtension* ext);
LONG SioModemControl(PortExtension* ext);
LONG SioLstatus(PortExtension* ext, ULONG* modemStatus);
LONG SioFlush(PortExtension* ext, UCHAR mode);
LONG SioXonXoff(PortExtension* ext);
LONG SioBreak(PortExtension* ext, bool on);
LONG SioPortInit(PortExtension* ext, ULONG* modemStatus);
LONG SioTxFifo(PortExtension* ext);
LONG SioSetDsrSensitivity(PortExtension* ext);
LONG SioPretendXon(PortExtension* ext);
LONG SioPretendXoff(PortExtension* ext);
LONG SioCleanBufferStop(PortExtension* ext);
// 0x2F: the device's output-queue count, 1 when still busy after the wait, negative on failure
// (or, forWrite, when no write is in progress any more).
LONG SioWaitOQueue(PortExtension* ext, ULONG waitMs, bool sendTimeout, bool forWrite);
// 0x35: true when the counts were delivered.
bool SioCleanBufferStart(PortExtension* ext, UCHAR direction, USHORT* countA, USHORT* countB);
LONG SioAliveAnswer(PortExtension* ext, UCHAR value);
// The queue drain rule, for the output-queue count (0x2F) and the clean-buffer counts (0x35): a
// count is queried again and again until it has settled, three times 0 or five times the same
// value in a row. Feed each queried value; true once settled.
struct SioDrain {
  LONG previous;
  ULONG repeats;
};
bool SioDrainSettled(SioDrain* drain, LONG value);
// The rule with 0x2F (1000 ms); the last value, negative when a query failed.
LONG SioDrainOQueue(PortExtension* ext);
// The handflow (under SettingsLock) and whether the device has the extended requests (under
// ControlLock), copied.
SERIAL_HANDFLOW SioCurrentFlow(PortExtension* ext);
bool SioExtended(PortExtension* ext);

// ---------------------------------------------------------------------------------------------
// Lifecycle (lifecycle.cpp).

LONG TavoOpen(PortExtension* ext);
void TavoClose(PortExtension* ext);
// The reconnection procedure of an open port (both channels again, preambles, port
// initialisation). The poll thread runs it for SessionRecovery; the frame's resume handling runs
// it itself while the device is not yet back in full power, when the poll thread stays idle, so
// that the two never reconnect at once.
bool TavoReconnect(PortExtension* ext);
KSTART_ROUTINE ThreadCtrl;
KSTART_ROUTINE ThreadPoll;
void ThreadWakeupPoll(PortExtension* ext);

// ---------------------------------------------------------------------------------------------
// Receive path (rxpath.cpp).

KSTART_ROUTINE ThreadReadPoll;
KSTART_ROUTINE ThreadRead;
void ThreadWakeupReadPoll(PortExtension* ext);
void LibRxBufferSaveData(PortExtension* ext, const UCHAR* bytes, ULONG length);
// Clears the receive ring and wakes the data receiver. Cancel lock held.
void LibRxClearLocked(PortExtension* ext);
// Queues a read or vendor read request for the read thread.
NTSTATUS LibQueueRead(PortExtension* ext, IRP* irp);
DRIVER_CANCEL CancelRead;
DRIVER_CANCEL CancelCurrentRead;
KDEFERRED_ROUTINE AsppReadTimeout;

// ---------------------------------------------------------------------------------------------
// Transmit path (txpath.cpp) and purge (purge.cpp).

KSTART_ROUTINE ThreadWrite;
void TavoStartWrite(PortExtension* ext);
DRIVER_CANCEL TavoCancelCurrentWrite;
DRIVER_CANCEL TavoCancelQueuedWrite;
KDEFERRED_ROUTINE TavoWriteTimeout;
void ThreadWakeupWrite(PortExtension* ext);
bool TavoClassical(PortExtension* ext);
void TavoCancelAllWrites(PortExtension* ext);
NTSTATUS TavoQueueWrite(PortExtension* ext, IRP* irp, ULONG bytes, bool immediate);
NTSTATUS IoctlStartPurge(PortExtension* ext, IRP* irp);
// XOFF counter of a legacy port: the request's XOFF character has been taken into the transmit
// ring and the request starts counting; received bytes count it down; the start of another
// write or a cleanup ends it. Cancel lock held; each returns the request to complete now (its
// status set) or nullptr.
void TavoCounterInit(PortExtension* ext);
IRP* TavoCounterStartLocked(PortExtension* ext, IRP* irp);
IRP* TavoCounterReceivedLocked(PortExtension* ext, ULONG bytes);
IRP* TavoCounterEndLocked(PortExtension* ext, NTSTATUS status);
KDEFERRED_ROUTINE TavoCounterTimeout;

// ---------------------------------------------------------------------------------------------
// Control requests (ioctl.cpp) and wait masks (waitmask.cpp).

NTSTATUS IoctlStartWaitMask(PortExtension* ext, IRP* irp);
// Adds `events` (filtered by the wait mask) and completes the pending wait if any. Cancel lock
// held. With `done`, the wait is put on that list for the caller to complete once it has let go
// of the lock (a thread at passive level); without, the WaitComplete DPC completes it.
void SerialRaiseEventsLocked(PortExtension* ext, ULONG events, LIST_ENTRY* done = nullptr);
// Completes the requests of a `done` list. Cancel lock not held.
void LibCompleteList(PortExtension* ext, LIST_ENTRY* done);
void SerialCancelWait(PortExtension* ext);
KDEFERRED_ROUTINE WaitComplete;
DRIVER_CANCEL WaitCancel;
NTSTATUS IoctlSetBaudRate(PortExtension* ext, ULONG rate);
// The answer of GET_PROPERTIES, also the frame's WMI properties block.
void IoctlGetProperties(PortExtension* ext, SERIAL_COMMPROP* p);
