// The record of one COM port of the tty front and the pieces that work on it (inside aer_tty).
//
// Ownership: the port's event thread (its shard's, front.cpp; session.cpp runs there) owns every
// field of a TtyPort unless a field says otherwise. Two kinds of work leave the event thread and come back as records on the
// front's completion queue (PostRecord): kernel requests of the data path (a read's bytes land in
// `rx` while the read is outstanding) and jobs, which a worker thread runs with the blocking
// kernel calls (portjobs.cpp) on the `job` block while `jobBusy` is set.
#pragma once

#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/api/kernel_requests.h"
#include "platform/base/serial.h"
#include "platform/kernel/host.h"

namespace aer::tty {

// What the port is set to: the profile defaults of the port with the fields a pty carries
// (baud rate, stop bits, flow control and its characters) taken from the slave's termios.
struct PortSettings {
  ULONG baudRate = 9600;
  UCHAR stopBits = STOP_BIT_1;  // STOP_BIT_1, STOP_BITS_1_5, STOP_BITS_2
  UCHAR parity = NO_PARITY;     // NO_PARITY .. SPACE_PARITY, from the profile only
  UCHAR dataBits = 8;           // 5 .. 8, from the profile only
  bool rtsCts = false;          // CRTSCTS
  bool xonOutput = false;       // IXON: the port holds its output on XOFF
  bool xonInput = false;        // IXOFF: the port sends XOFF/XON as its input fills
  UCHAR xonChar = 0x11;         // VSTART
  UCHAR xoffChar = 0x13;        // VSTOP

  bool operator==(const PortSettings&) const = default;
};

// The profile defaults of a port: the [Ports] entry "COMn:" for a COMn name, 9600,n,8,1 without
// flow control for any other name or a missing entry. Reads win.ini: never on the event thread.
PortSettings ProfileDefaults(const std::string& portName);
// `settings` with what a pty cannot carry (data bits, parity) from the profile `defaults`; two
// stop bits are 1.5 with five data bits.
PortSettings WithProfile(const PortSettings& settings, const PortSettings& defaults);

// ---------------------------------------------------------------------------------------------
// Ptys (pty.cpp)

// Makes a pty pair for a port: master non-blocking and close-on-exec in packet mode, the fields
// a pty carries from `settings`, EXTPROC, and the slave opened and closed once so that the
// master reports POLLHUP until an application opens it. -1 with errno set on failure.
int PtyCreate(const PortSettings& settings, std::string* slavePath);
// The termios fields a pty carries, on top of the port's `defaults`. *extprocLost tells that the
// application's last change cleared EXTPROC. False when the master cannot be asked.
bool PtyReadSettings(int master, const PortSettings& defaults, PortSettings* settings, bool* extprocLost);
// Drops what the slave holds unread: bytes written for an application that has closed it. The
// flush leaves a status packet in the master. False when the slave cannot be reached.
bool PtyDropUnread(int master);
// Sets EXTPROC in the slave's termios again.
void PtySetExtproc(int master);
// Writes every field a pty carries; `quiet` takes back the status packet the change leaves, for
// a master that no application has open.
void PtyWriteSettings(int master, const PortSettings& settings, bool quiet);
// The groups of termios fields a port may refuse.
enum PtyFields : unsigned { kFieldBaud = 1, kFieldStopBits = 2, kFieldChars = 4, kFieldFlow = 8 };
// Puts the `fields` of `settings` back into the slave's termios (after the port refused a
// change), leaving every other field as the application has it.
void PtyRestore(int master, const PortSettings& settings, unsigned fields);

// ---------------------------------------------------------------------------------------------
// Jobs: the blocking calls of a port and of the front (kernel, registry, win.ini, event log),
// run by the worker threads (portjobs.cpp) so that the event thread never waits for them.

enum class JobKind { kOpen, kSettings, kPurge, kClose };

struct PortJob {
  JobKind kind = JobKind::kOpen;
  // In (set by the event thread before the job is queued).
  std::string portName;      // kOpen
  PortSettings wanted;       // kOpen (the termios fields; the job adds the profile's), kSettings
  PortSettings applied;      // kSettings: what the port has now
  ULONG purgeMask = 0;       // kPurge
  // In and out: the open file (kOpen sets it, kClose ends it).
  FILE_OBJECT* file = nullptr;
  // Out (read by the event thread after the job's record).
  NTSTATUS status = STATUS_SUCCESS;
  PortSettings profile;      // kOpen: the port's profile defaults
  PortSettings result;       // kOpen, kSettings: what the port has after the job
  bool baudRefused = false;   // kOpen, kSettings
  bool lineRefused = false;   // kOpen, kSettings
  bool charsRefused = false;  // kOpen, kSettings: the XON/XOFF characters
  bool flowRefused = false;   // kOpen, kSettings: RTS/CTS and XON/XOFF flow control
};

// The front's look at SERIALCOMM and the profile (RunScan, scan.cpp), run by a worker; the
// worker's from JobScan to its record, shard 0's event thread's otherwise.
struct ScanJob {
  // Kept from scan to scan: what the last complete scan saw.
  bool present = false;
  FILETIME written = {};
  DWORD values = 0;
  bool scanned = false;
  timespec profileWritten = {};  // win.ini's modification time
  std::map<std::string, std::string> names;  // upper-case -> as written
  // Out: whether the names or the profile changed; then `defaults` holds every name's.
  bool changed = false;
  std::map<std::string, PortSettings> defaults;  // by upper-case name
};
void RunScan(ScanJob* scan);
bool SameTime(const timespec& a, const timespec& b);
// The key of a port name in the scan's maps.
std::string Upper(std::string text);

// An event-log entry of the front, written by a worker (WriteReport, front.cpp).
struct Report {
  ULONG message;
  std::string portName;
  std::string text;
};
void WriteReport(const Report& report);

void JobsStart(int workers);
// Runs what is queued, then ends the workers.
void JobsStop();
struct TtyPort;
void JobQueue(TtyPort* port);
void JobScan(ScanJob* scan);
void JobReport(Report report);

// ---------------------------------------------------------------------------------------------
// The port record

constexpr ULONG kTxSize = 4096;  // bytes taken from the master per write request
constexpr ULONG kRxSize = 4096;  // bytes asked of the port per read request

// Request ids of the data path on the port's KernelRequestSet.
enum RequestId : uint32_t { kRequestWait = 1, kRequestRead = 2, kRequestWrite = 3 };

// A pty stays behind its link for the life of the port: an application that closes the tty and
// opens it again at once finds it there, and its open waits in the pty (the master is not read)
// until the previous session's close is done. Only a hang-up (a failed open or port) gives the
// link a new pty.
enum class PortState {
  kIdle,     // a pty waits for an application; the slave's node is watched for opens (inotify),
             //   the master is not in epoll (it reports POLLHUP while no slave is open).
             //   -> kOpening (slave opened, or bytes left by a short-lived writer)
             //   -> deleted (withdrawn, or the front stops)
  kOpening,  // the open job runs; the master is not read.
             //   -> kOpen (port open) -> kIdle with a new pty (open failed: hang-up)
             //   -> kClosing (withdrawn or stopping meanwhile)
  kOpen,     // data moves; the master is in epoll.
             //   -> kClosing (slave closed and drained, port failed, withdrawn, stopping)
  kClosing,  // data requests cancelled; waiting for them, then for the close job.
             //   -> kIdle (a new pty after a hang-up) -> deleted (withdrawn or stopping)
};

struct Shard;  // an event thread and the ports it owns (front.cpp)

struct TtyPort {
  explicit TtyPort(std::string portName);

  std::string name;             // the SERIALCOMM data, e.g. "COM5": the link's name too
  Shard* shard = nullptr;       // the event thread that owns the port (set before any work)
  PortState state = PortState::kIdle;
  int master = -1;              // -1 after a hang-up until the next pty
  int watch = -1;               // inotify watch of the slave's node while there is a pty
  bool inEpoll = false;
  uint32_t interest = 0;        // epoll events asked for while in epoll
  bool withdrawn = false;       // gone from SERIALCOMM: delete after the close
  bool finished = false;        // nothing left to do: the front deletes the record
  PortSettings defaults;        // profile defaults from the last scan or open
  PortSettings base;            // what the front last wrote into the termios: while the termios
                                // still holds it, new profile defaults replace it
  timespec profileWritten = {};  // win.ini's modification time of the scan `defaults` came from
  bool unreadLeft = false;      // the slave's unread bytes could not be dropped: the next
                                // application gets a new pty

  // Session
  FILE_OBJECT* file = nullptr;
  PortSettings applied;         // what the port was last set to
  PortSettings target;          // what the termios asks for
  bool settingsDirty = false;   // target differs from applied and a settings job is due
  ULONG purgeMask = 0;          // purge bits due
  bool purgeTx = false;         // a transmit purge is due or running: the master is not read
  bool purgeRx = false;         // a receive purge is due or running: received bytes are dropped
  bool hupSeen = false;         // the slave is closed: drain what it wrote, then close
  long long hupDeadline = 0;    // ms (monotonic): give up draining at this time
  bool drained = false;         // bytes were taken from the master after the slave closed
  bool zeroWrite = false;       // the last write took nothing: retry at retryAt
  long long retryAt = 0;        // ms (monotonic)
  long long timerAt = 0;        // ms (monotonic): SessionTimer runs then (0: not asked for); it
                                // may be earlier than what is due, never later

  // Data path: at most one request of each kind outstanding.
  bool waitOutstanding = false;
  bool readOutstanding = false;
  bool rxMore = false;          // the last read came back full: read again before waiting
  bool writeOutstanding = false;
  std::unique_ptr<uint8_t[]> tx;  // 1 packet byte + kTxSize; allocated while a session lasts
  ULONG txHead = 0, txLength = 0;  // bytes of tx (after the packet byte) not yet written
  std::unique_ptr<uint8_t[]> rx;  // kRxSize; written by a read's completion while it is outstanding
  ULONG rxHead = 0, rxLength = 0;  // bytes of rx not yet written to the master

  bool jobBusy = false;
  PortJob job;                  // the worker's while jobBusy is set
  KernelRequestSet requests;    // completes into RequestDone (session.cpp)
};

// ---------------------------------------------------------------------------------------------
// The front (front.cpp) and the session (session.cpp)

enum class RecordKind { kRequest, kJob, kScan, kView };

// A completion handed to an event thread: a data request (id, status, byte count), a port's job,
// the scan (to shard 0), or what a scan saw (to every shard); port nullptr for the last two.
struct Record {
  TtyPort* port;
  RecordKind kind;
  uint32_t id;
  NTSTATUS status;
  ULONG_PTR information;
};
void PostRecord(const Record& record);

long long NowMs();
// Asks for SessionTimer on the port at `at` (ms, monotonic) or earlier: the front's timer is
// armed for the nearest of these deadlines only.
void SetDeadline(TtyPort* port, long long at);
// epoll interest of an open port, set again when it changed.
void SetInterest(TtyPort* port, uint32_t events);
void RemoveFromEpoll(TtyPort* port);
// Closes the master: the application sees a hang-up.
void HangUp(TtyPort* port);
// After a session: the same pty again (a new one after a hang-up), or the port's end when it was
// withdrawn.
void SessionEnded(TtyPort* port);
void ReportSettingRefused(const TtyPort* port, const std::string& setting);
void ReportOpenFailed(const TtyPort* port, NTSTATUS status);

void SessionStart(TtyPort* port, const uint8_t* pending, ULONG pendingLength);
void SessionMasterEvent(TtyPort* port, uint32_t events);
void SessionRecord(const Record& record);
// A deadline of the port has come (see SetDeadline): a write the port did not take is tried
// again, a drain without progress ends; what is not due yet asks for its deadline again.
void SessionTimer(TtyPort* port, long long now);
// Ends the session on behalf of the front: withdrawal or stop.
void SessionAbort(TtyPort* port);
void RequestDone(void* context, uint32_t id, NTSTATUS status, ULONG_PTR information,
                 const void* output, ULONG outputBytes);

}  // namespace aer::tty
