// The device simulator's records: the configuration from the command line, one SimPort per
// serial port, and the Sim that owns them all.
//
// Threads: one. The event thread (SimRun) owns every record here; epoll, the timer heap and the
// line tick drive all ports, so nothing is locked. Units hand work to each other by plain calls
// on that thread. The search answers (search.cpp) run on a thread of their own that reads only
// the configuration and writes only its own socket and whole lines of the command log.
#pragma once

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "tools/aerlosim/byteq.h"
#include "tools/aerlosim/search.h"

typedef struct ssl_ctx_st SSL_CTX;   // OpenSSL, seen whole only by tls.cpp
typedef struct ssl_st SSL;

namespace aerlosim {

enum class SerialMode { kEcho, kSink, kSource, kPty, kTcp };

// --redundant: the acknowledgement of the device's SYNC with sequence 1 on a new path. kNew (1)
// restarts the numbering of both sides, kContinue (0) keeps it, kAuto restarts only when no other
// path of the channel is synced (a path that joins a running session continues it).
enum class RedSync { kAuto, kNew, kContinue };

// Misbehaviour of one port; copied from the command line into every port, changed at run time
// through the control interface.
struct Faults {
  std::bitset<256> refuse;               // settings refused: 0xFF status bytes, no "OK"
  std::bitset<256> mute;                 // requests never answered
  uint32_t delay_ms[256] = {};           // answer delay per request code
  uint64_t drop_data_after = 0;          // close the data connection after this many received bytes
  uint64_t drop_cmd_after = 0;           // the same for the command connection; 0 = off
  bool stall = false;                    // stop reading the data connection
  bool split = false;                    // send command-channel bytes one per segment
  bool tls_stall = false;                // --tls: new data connections never get their handshake
  bool tls_other_cert = false;           // --tls: new data connections see the other certificate
};

// Reverse Pipelink greeting faults (reverse.cpp).
enum class ReverseFault { kNone, kBadGreeting, kMacsUnset, kShortGreeting, kSilent };

// Reverse Pipelink: the ports connect in to the host instead of listening.
struct ReverseConfig {
  std::string host;                      // empty = ports listen (Pipelink)
  uint16_t data_port = 0, cmd_port = 0;
  uint8_t key[16] = {};                  // device key of the greeting
  ReverseFault fault = ReverseFault::kNone;
};

struct Config {
  std::vector<std::string> addresses;    // one device per address
  unsigned ports = 1;                    // serial ports per device
  unsigned data_base = 950, cmd_base = 966;   // port i listens on base + i; base 0 = ephemeral
  SerialMode mode = SerialMode::kEcho;
  bool flat_out = false;                 // the line moves bytes without baud-rate timing
  bool extended = false;                 // announce and serve requests 0x32 to 0x36
  uint32_t alive_interval_ms = 0;        // 0x27 alive checks; 0 = none
  uint32_t queue_size = 16384;           // bytes per direction of a port's serial buffers
  uint32_t split_pause_ms = 5;
  std::string pattern;                   // source mode; empty = byte counter 0..255
  uint64_t source_limit = 0;             // source mode: stop after this many bytes; 0 = endless
  std::string forward_host;              // tcp mode: port i connects to forward_port + i
  uint16_t forward_port = 0;
  uint8_t modem = 0x10 | 0x20 | 0x80;    // initial CTS, DSR, DCD, RI in modem-byte bit positions
  uint8_t mac[6] = {0x00, 0xA0, 0xB1, 0x00, 0x00, 0x01};   // device d has this MAC plus d
  std::string autoip_host;               // Auto IP reports go to autoip_host:autoip_port
  uint16_t autoip_port = 0;              // 0 = no reports
  SearchConfig search;                   // UDP search answers (search.cpp, its own thread)
  bool tls = false;                      // data channels are TLS servers
  std::string tls_cert, tls_key;         // PEM files; empty = made at start
  Faults faults;
  std::vector<std::string> redundant;    // --redundant: the device's two path addresses; empty = off
  RedSync red_sync = RedSync::kAuto;
  ReverseConfig reverse;
  std::string log_path, control_path, ready_file;
};

// Settings of the simulated line, as the host last set them.
struct LineSettings {
  uint32_t baud = 9600;
  uint8_t baud_index = 6;
  uint8_t format = 0x03;                 // line format byte: 8 data bits, 1 stop bit, no parity
  uint8_t dtr = 0, rts = 0;
  uint8_t out_flow = 0, in_flow = 0;     // bit 0 CTS / RTS, bit 1 DSR / DTR
  uint8_t xon_out = 0, xon_in = 0;
  uint8_t xon_char = 0x11, xoff_char = 0x13;
  uint8_t fifo = 16;
  uint8_t dsr_sensitivity = 0;
  bool break_on = false;
  bool pretend_xoff = false;             // 0x34 until 0x33: output held as if XOFF was received
};

// Modem byte of the 0x26 report: state in the high nibble.
enum : uint8_t { kModemCts = 0x10, kModemDsr = 0x20, kModemRi = 0x40, kModemDcd = 0x80 };
// Hold byte: reasons in bits 0-4, bit 7 announces the extended requests.
enum : uint8_t { kHoldCts = 0x01, kHoldDsr = 0x02, kHoldXon = 0x08, kHoldExtended = 0x80 };
// Line byte: errors in bits 0-4, bit 5 says the modem byte is valid.
enum : uint8_t { kLineModemValid = 0x20 };

enum class FdKind { kDataListen, kCmdListen, kData, kCmd, kPty, kForward, kControlListen,
                    kControl, kStdin, kSignal, kRedListen, kRedPath, kRedLocal };

// The epoll data of every registered descriptor points at one of these.
struct FdTag {
  FdKind kind;
  struct SimPort* port = nullptr;
  struct ControlClient* client = nullptr;
  unsigned red_link = 0;                 // redundant.cpp: channel * 2 + path, or the channel
};

struct Counters {
  uint64_t data_in = 0, data_out = 0;    // data-channel bytes received from / sent to the host
  uint64_t cmd_in = 0, requests = 0;     // command-channel bytes and whole requests received
  uint64_t line_out = 0, line_in = 0;    // bytes that left on / arrived from the serial line
  uint64_t sink_bytes = 0;
  uint32_t sink_crc = 0;                 // CRC-32 of everything sunk, as zlib's crc32()
  uint64_t alive_sent = 0, alive_answered = 0, alive_missed = 0;
  uint64_t data_conns = 0, cmd_conns = 0;
  uint64_t tls_handshakes = 0, tls_alerts_in = 0;   // finished handshakes, host closure alerts
  uint64_t reverse_connects = 0;         // --reverse: connections made in, greeting sent
};

struct DelayedAnswer {
  int64_t due_us;
  std::string bytes;
};

enum TimerKind { kTimerAnswers, kTimerOutQueue, kTimerAlive, kTimerSplit, kTimerForward,
                 kTimerRedundant, kTimerReverseData, kTimerReverseCmd, kTimerKinds };

struct Redundant;                        // redundant.cpp: the frame relay of --redundant
struct RedundantFree {
  void operator()(Redundant* red) const;
};

struct SimPort {
  explicit SimPort(size_t queue_size) : outq(queue_size), inq(queue_size) {}

  unsigned index = 0;
  std::string address;
  int data_listen = -1, cmd_listen = -1;
  std::string data_bound, cmd_bound;     // "address:port" actually bound
  FdTag data_listen_tag{FdKind::kDataListen}, cmd_listen_tag{FdKind::kCmdListen};

  // Data channel.
  int data_fd = -1;
  bool data_readable = false, data_writable = false;
  FdTag data_tag{FdKind::kData};
  uint64_t data_drop_left = 0;           // armed drop: received bytes still allowed; 0 = off
  SSL* ssl = nullptr;                    // --tls: the data connection's session
  bool tls_ready = false;                // handshake finished
  bool tls_alert_sent = false;           // our closure alert is out: nothing more is written
  bool tls_stalled = false;              // this connection's handshake is never served

  // Command channel.
  int cmd_fd = -1;
  bool cmd_writable = false;
  FdTag cmd_tag{FdKind::kCmd};
  std::vector<uint8_t> cmd_rx;           // bytes of a request not yet complete
  std::string cmd_tx;                    // answers and reports not yet sent
  bool cmd_hold = false;                 // a request is being handled: its log line goes first
  std::deque<DelayedAnswer> answers;     // answers held back by a delay fault, in order
  std::vector<int64_t> oqueue_waits;     // deadlines of unanswered 0x2F requests
  uint64_t cmd_drop_left = 0;
  uint32_t alive_interval_ms = 0;        // 0 = no alive checks
  uint8_t alive_value = 0;               // last 0x27 value sent
  bool alive_pending = false;

  // Serial side.
  ByteQueue outq;                        // from the host, waiting to leave on the line
  ByteQueue inq;                         // from the line, waiting to go to the host
  LineSettings line;
  uint8_t modem = 0;                     // modem-byte high nibble: current lines
  uint8_t reported_modem = 0;            // lines as of the last 0x26 sent
  uint8_t reported_hold = 0;
  int64_t line_last_us = 0;              // time up to which the line has been accounted
  uint64_t out_credit = 0, in_credit = 0;   // half-bit times available to each direction
  bool line_active = false;              // in Sim::active_lines
  bool needs_service = false;            // in Sim::service_list
  uint64_t source_pos = 0;
  int pty_master = -1, pty_slave = -1;
  std::string pty_path;
  bool pty_readable = false, pty_writable = true;
  FdTag pty_tag{FdKind::kPty};
  int fwd_fd = -1;
  bool fwd_connected = false, fwd_readable = false, fwd_writable = false;
  FdTag fwd_tag{FdKind::kForward};

  Faults faults;
  ReverseFault reverse_fault = ReverseFault::kNone;   // --reverse: greeting of new connections
  std::vector<int> reverse_stale;        // --reverse: connections left behind by `reverse P again`
  uint64_t reverse_stale_closed = 0;     // of those, the ones the host has closed
  Counters counters;
  std::unique_ptr<Redundant, RedundantFree> red;   // --redundant only
  int64_t timer_due[kTimerKinds] = {};   // due time of the timer in the heap per kind; 0 = none
};

struct ControlClient {
  int fd = -1;
  FdTag tag{FdKind::kControl};
  std::string in, out;
};

struct Timer {
  int64_t due_us;
  SimPort* port;
  TimerKind kind;
  bool operator>(const Timer& o) const { return due_us > o.due_us; }
};

struct Sim {
  Config config;
  std::vector<std::unique_ptr<SimPort>> ports;
  int epoll_fd = -1;
  int signal_fd = -1;
  FdTag signal_tag{FdKind::kSignal};
  int control_listen = -1;
  FdTag control_listen_tag{FdKind::kControlListen};
  FdTag stdin_tag{FdKind::kStdin};
  std::string stdin_buf;
  std::vector<std::unique_ptr<ControlClient>> clients;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
  std::vector<SimPort*> active_lines;    // ports whose line runs on the tick
  int64_t next_tick_us = 0;
  std::vector<SimPort*> service_list;    // ports with work left over from their last turn
  FILE* log = nullptr;
  int64_t start_us = 0;
  bool quit = false;
  SSL_CTX* tls_context = nullptr;        // --tls: the certificate presented normally
  SSL_CTX* tls_other_context = nullptr;  // and the other one
  std::string tls_fingerprint, tls_other_fingerprint;   // SHA-256 of their DER, lower-case hex
};

// loop.cpp
int64_t NowUs();
int BindListener(const std::string& address, unsigned port, std::string* bound);
int SimOpen(Sim& sim);
int SimRun(Sim& sim);
void SimClose(Sim& sim);
void AddFd(Sim& sim, int fd, FdTag* tag, uint32_t events);
void CloseFd(Sim& sim, int& fd);
void ScheduleTimer(Sim& sim, SimPort& port, TimerKind kind, int64_t due_us);
void RequestService(Sim& sim, SimPort& port);
void LogLine(Sim& sim, const SimPort& port, const std::string& text);

void PortService(Sim& sim, SimPort& port);

// datachan.cpp
void DataAccept(Sim& sim, SimPort& port);
void DataAdopt(Sim& sim, SimPort& port, int fd);   // a connection accepted or made in
// Makes fd the port's data connection (a host's, or the local end of a redundant channel).
void DataAttach(Sim& sim, SimPort& port, int fd, const std::string& peer);
void DataEvent(Sim& sim, SimPort& port, uint32_t events);
void DataClose(Sim& sim, SimPort& port, const char* why);
bool DataRead(Sim& sim, SimPort& port);
bool DataWrite(Sim& sim, SimPort& port);

// cmdchan.cpp
void CmdAccept(Sim& sim, SimPort& port);
void CmdAdopt(Sim& sim, SimPort& port, int fd);
void CmdAttach(Sim& sim, SimPort& port, int fd, const std::string& peer);
void CmdEvent(Sim& sim, SimPort& port, uint32_t events);
void CmdClose(Sim& sim, SimPort& port, const char* why);
void CmdSend(Sim& sim, SimPort& port, const std::string& bytes);
void CmdTimer(Sim& sim, SimPort& port, TimerKind kind);
void CmdOutQueueChanged(Sim& sim, SimPort& port);
void SendStatusReport(Sim& sim, SimPort& port, uint8_t line_errors);
void SendAliveCheck(Sim& sim, SimPort& port);

// line.cpp
constexpr int64_t kLineTickUs = 10000;
uint32_t HalfBitsPerChar(const LineSettings& line);
uint8_t HoldReasons(const SimPort& port);
bool LineFormatValid(uint8_t format);
void LineStart(Sim& sim, SimPort& port);
void LineTick(Sim& sim, int64_t now_us);
bool LinePump(Sim& sim, SimPort& port, int64_t now_us, bool on_tick);
void LineSettingsChanged(Sim& sim, SimPort& port);
std::string DescribeLine(const LineSettings& line);

// serialside.cpp
int SerialSideOpen(Sim& sim, SimPort& port);
void SerialSideClose(Sim& sim, SimPort& port);
size_t SerialSideWrite(Sim& sim, SimPort& port, size_t limit);
size_t SerialSideRead(Sim& sim, SimPort& port, size_t limit);
bool SourceRunning(const Sim& sim, const SimPort& port);
void SerialSideEvent(Sim& sim, SimPort& port, FdKind kind, uint32_t events);
void ForwardTimer(Sim& sim, SimPort& port);
const char* ModeName(SerialMode mode);

// autoip.cpp
void DeviceMac(const Sim& sim, unsigned device, uint8_t mac[6]);
int SendAutoIpReport(Sim& sim, unsigned device);
// Moves every port of the device to listen on `address` and sends its report; the reply line.
std::string MoveDevice(Sim& sim, unsigned device, const std::string& address);

// tls.cpp
int TlsOpen(Sim& sim);
void TlsCloseAll(Sim& sim);
void TlsAttach(Sim& sim, SimPort& port);
void TlsDetach(SimPort& port);
bool TlsDataRead(Sim& sim, SimPort& port);
bool TlsDataWrite(Sim& sim, SimPort& port);
// The control interface's `tls P [alert | stall on|off | cert main|other]`.
std::string TlsCommand(Sim& sim, SimPort& port, const std::vector<std::string>& args);

// redundant.cpp
int RedOpen(Sim& sim, SimPort& port);
void RedClose(Sim& sim, SimPort& port);
void RedEvent(Sim& sim, const FdTag& tag, uint32_t events);
void RedTimer(Sim& sim, SimPort& port);
std::string RedReady(const SimPort& port);   // " data2=ADDR:PORT cmd2=ADDR:PORT", or ""
// The control interface's `redundant P ...`.
std::string RedCommand(Sim& sim, SimPort& port, const std::vector<std::string>& args);

// reverse.cpp
// --reverse, --reverse-key and --reverse-fault; -1 after a message on stderr.
int ParseReverseOptions(const std::string& target, const std::string& key, const std::string& fault,
                        ReverseConfig* config);
extern const uint8_t kReverseDefaultKey[16];   // "AerloReversePipe", the host's built-in key
bool EncipherGreeting(const uint8_t key[16], const uint8_t plain[16], uint8_t out[16]);
const char* ReverseFaultName(ReverseFault fault);
bool ParseReverseFault(const std::string& text, ReverseFault* fault);
void ReverseStart(Sim& sim, SimPort& port);
void ReverseTimer(Sim& sim, SimPort& port, TimerKind kind);
// A connection of the port has closed: connect in again after a pause.
void ReverseClosed(Sim& sim, SimPort& port, bool data);
// The control interface's `reverse P [fault NAME]`.
std::string ReverseCommand(Sim& sim, SimPort& port, const std::vector<std::string>& args);

// control.cpp
void ControlAccept(Sim& sim);
void ControlEvent(Sim& sim, ControlClient& client, uint32_t events);
void StdinEvent(Sim& sim);
std::string ControlExecute(Sim& sim, const std::string& line);
bool ParseNumber(const std::string& text, uint64_t* out);
bool ParseCodes(const std::string& text, std::bitset<256>* codes);   // "0x2C,0x10", all, none
bool ParseDelay(const std::string& text, Faults* faults);            // "CODES=MS"

}  // namespace aerlosim
