// The command channel of a port: requests from the host are reassembled from the byte stream
// (a request may arrive in pieces), logged, carried out on the simulated line and answered; the
// device's own reports (0x26 status, 0x27 alive checks) go out on the same connection. Answer
// faults (refuse, mute, delay) and send faults (split) are applied here.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/aerlosim/sim.h"
#include "tools/aerlosim/wire.h"

namespace aerlosim {

namespace {

// The count saturates instead of wrapping when the queue exceeds the 16-bit field, so 70000 bytes
// is reported as 65535.
uint16_t Count16(size_t n) { return n > 0xFFFF ? 0xFFFF : uint16_t(n); }

void CmdFlush(Sim& sim, SimPort& port) {
  // Nothing is sent without a connection, with nothing queued, while the socket is known to be
  // full, or while Parse holds answers back until the log line is written.
  if (port.cmd_fd < 0 || port.cmd_tx.empty() || !port.cmd_writable || port.cmd_hold) return;
  size_t chunk = port.cmd_tx.size();
  if (port.faults.split) {
    // A pending split timer means a pause is running, and the next byte leaves only when CmdTimer
    // calls back in.
    if (port.timer_due[kTimerSplit] != 0) return;   // the next byte waits for its pause
    chunk = 1;
  }
  // The loop sends until the buffer is empty or the socket would block. Partial sends remove only
  // the bytes taken, and EINTR just retries.
  while (!port.cmd_tx.empty()) {
    ssize_t n = send(port.cmd_fd, port.cmd_tx.data(), std::min(chunk, port.cmd_tx.size()),
                     MSG_NOSIGNAL);
    if (n > 0) {
      port.cmd_tx.erase(0, size_t(n));
      if (port.faults.split) break;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // cmd_writable stays false until EPOLLOUT arrives in CmdEvent. The descriptor is
      // edge-triggered, so that event is the only wake-up.
      port.cmd_writable = false;
      return;
    } else if (n < 0 && errno != EINTR) {
      CmdClose(sim, port, std::strerror(errno));
      return;
    }
  }
  if (port.faults.split && !port.cmd_tx.empty()) {
    // With split_pause_ms 50, the next single byte goes out 50 ms later through kTimerSplit.
    ScheduleTimer(sim, port, kTimerSplit, NowUs() + int64_t(sim.config.split_pause_ms) * 1000);
  }
}

// Sends an answer now or, behind a delay or an earlier delayed answer, later; answers keep
// their order. Returns the word for the log.
std::string Answer(Sim& sim, SimPort& port, uint8_t code, const std::string& bytes) {
  // A mute drops only the answer. The caller has already applied the request's effect.
  if (port.faults.mute[code]) return "muted";
  uint32_t delay = port.faults.delay_ms[code];
  // Sending at once is allowed only when nothing is queued; otherwise this answer would overtake
  // an earlier delayed one.
  if (delay == 0 && port.answers.empty()) {
    CmdSend(sim, port, bytes);
    return "sent";
  }
  int64_t due = NowUs() + int64_t(delay) * 1000;
  // If an earlier answer is due at t+500 ms and this one has no delay, it is still due at t+500
  // ms, which keeps the order.
  if (!port.answers.empty()) due = std::max(due, port.answers.back().due_us);
  port.answers.push_back(DelayedAnswer{due, bytes});
  // The timer follows the head of the queue, which is always the earliest due time.
  ScheduleTimer(sim, port, kTimerAnswers, port.answers.front().due_us);
  return "delayed=" + std::to_string(delay);
}

std::string AnswerOk(Sim& sim, SimPort& port, uint8_t code, bool refused) {
  std::string bytes;
  if (refused) {
    PutRefused(bytes, code);
  } else {
    PutOk(bytes, code);
  }
  return (refused ? "refused " : "ok ") + Answer(sim, port, code, bytes);
}

std::string AnswerModem(Sim& sim, SimPort& port, uint8_t code, bool refused) {
  std::string bytes;
  PutModemAnswer(bytes, code, port.modem & kModemDsr, port.modem & kModemCts,
                 port.modem & kModemDcd, refused);
  return (refused ? "refused " : "status ") + Answer(sim, port, code, bytes);
}

// 0xFF is valid and means the rate follows separately. Any other index is valid only if
// BaudOfIndex knows it.
bool BaudIndexValid(uint8_t index) { return index == 0xFF || BaudOfIndex(index) != 0; }

void ApplyBaudIndex(LineSettings& line, uint8_t index) {
  line.baud_index = index;
  if (index != 0xFF) line.baud = BaudOfIndex(index);   // 0xFF: the rate follows in 0x17
}

// When the queue drains (expired_only false), every waiting 0x2F is answered with the current
// count. From the timer, only deadlines that have passed are answered, and the timer is re-armed
// for the earliest remaining one. Each answer goes through Answer, so mute and delay faults apply.
void AnswerOutQueueWaits(Sim& sim, SimPort& port, bool expired_only) {
  int64_t now = NowUs();
  int64_t next = 0;
  std::vector<int64_t> keep;
  for (int64_t deadline : port.oqueue_waits) {
    if (!expired_only || deadline <= now) {
      std::string bytes;
      PutOutQueueAnswer(bytes, Count16(port.outq.Size()));
      Answer(sim, port, kReqOutQueue, bytes);
      LogLine(sim, port, "answer 0x2F count=" + std::to_string(port.outq.Size()));
    } else {
      keep.push_back(deadline);
      if (next == 0 || deadline < next) next = deadline;
    }
  }
  port.oqueue_waits.swap(keep);
  if (next) ScheduleTimer(sim, port, kTimerOutQueue, next);
}

// A refuse fault and the validity checks both set `refused`. Cases that `break` share the tail
// below, which answers ok or refused and reports a settings change only when the request was
// accepted. Cases that return directly skip that tail.
std::string Handle(Sim& sim, SimPort& port, const Request& r) {
  LineSettings& line = port.line;
  bool refused = port.faults.refuse[r.code];
  switch (r.code) {
    case kReqSetLine:
      refused |= !BaudIndexValid(r.baud_index) || !LineFormatValid(r.format);
      if (!refused) {
        ApplyBaudIndex(line, r.baud_index);
        line.format = r.format;
      }
      break;
    case kReqFlowControl:
      if (!refused) {
        line.out_flow = r.out_flow;
        line.in_flow = r.in_flow;
        line.xon_out = r.xon_out;
        line.xon_in = r.xon_in;
      }
      break;
    case kReqModemControl:
      if (!refused) {
        line.dtr = r.dtr;
        line.rts = r.rts;
      }
      break;
    // Line status changes nothing and answers with the current modem lines.
    case kReqLineStatus: return AnswerModem(sim, port, r.code, refused);
    case kReqFlush:
      // Mode 0 clears the input queue only, 1 clears the output queue only, and 2 clears both;
      // higher modes are refused.
      refused |= r.mode > 2;
      if (!refused) {
        if (r.mode != 1) port.inq.Clear();
        if (r.mode != 0) port.outq.Clear();
        // A cleared output queue can complete pending 0x2F waits.
        CmdOutQueueChanged(sim, port);
      }
      break;
    case kReqSetBaud:
      refused |= r.rate == 0;
      if (!refused) line.baud = r.rate;
      break;
    case kReqXonXoff:
      if (!refused) {
        line.xon_char = r.xon_char;
        line.xoff_char = r.xoff_char;
      }
      break;
    case kReqBreakOn:
    case kReqBreakOff:
      if (!refused) line.break_on = r.code == kReqBreakOn;
      break;
    case kReqAliveAnswer:
      // The alive answer matches only the value currently pending. Nothing is sent back to the
      // host in either case.
      if (port.alive_pending && r.value == port.alive_value) {
        port.alive_pending = false;
        ++port.counters.alive_answered;
        return "alive-answered";
      }
      return "alive-unexpected";
    case kReqPortInit: {
      refused |= !BaudIndexValid(r.baud_index) || !LineFormatValid(r.format);
      if (!refused) {
        ApplyBaudIndex(line, r.baud_index);
        line.format = r.format;
        line.dtr = r.dtr;
        line.rts = r.rts;
        line.out_flow = r.out_flow;
        line.in_flow = r.in_flow;
        line.xon_out = r.xon_out;
        line.xon_in = r.xon_in;
      }
      return AnswerModem(sim, port, r.code, refused);
    }
    case kReqOutQueue:
      // Muting returns before the wait is registered, so a muted 0x2F leaves no wait and no later
      // answer.
      if (port.faults.mute[r.code]) return "muted";
      // Data the host wrote before asking is counted, not raced with: its readiness event may
      // still be behind this one in the current batch.
      port.data_readable = true;
      DataRead(sim, port);
      // With wait_ms 200 the deadline is now + 200 ms. If the queue is already empty, the
      // CmdOutQueueChanged call just below answers at once.
      port.oqueue_waits.push_back(NowUs() + int64_t(r.wait_ms) * 1000);
      ScheduleTimer(sim, port, kTimerOutQueue, port.oqueue_waits.back());
      CmdOutQueueChanged(sim, port);
      return "later";
    case kReqTxFifo:
      if (!refused) line.fifo = r.value;
      break;
    case kReqDsrSensitivity:
      if (!refused) line.dsr_sensitivity = r.value;
      break;
    case kReqPretendXon:
    case kReqPretendXoff:
      if (!refused) line.pretend_xoff = r.code == kReqPretendXoff;
      break;
    case kReqCleanStart: {
      port.data_readable = true;
      DataRead(sim, port);
      // Direction 1 clears the output queue, 0 clears the input queue, and any other value clears
      // neither. The answer carries both counts after clearing.
      if (r.direction == 1) {
        port.outq.Clear();
      } else if (r.direction == 0) {
        port.inq.Clear();
      }
      CmdOutQueueChanged(sim, port);
      std::string bytes;
      PutCleanAnswer(bytes, Count16(port.outq.Size()), Count16(port.inq.Size()));
      return "counts " + Answer(sim, port, r.code, bytes);
    }
    // Clean stop changes nothing and is simply acknowledged.
    case kReqCleanStop: break;
    // Unknown codes get no answer at all.
    default: return "none";
  }
  std::string outcome = AnswerOk(sim, port, r.code, refused);
  if (!refused) LineSettingsChanged(sim, port);
  return outcome;
}

// `pos` counts the consumed bytes, and they are erased once at the end instead of after each
// request. TakeRequest returns 0 while the next request is still incomplete.
void Parse(Sim& sim, SimPort& port) {
  size_t pos = 0;
  Request req;
  while (port.cmd_fd >= 0) {
    size_t used = TakeRequest(port.cmd_rx.data() + pos, port.cmd_rx.size() - pos,
                              sim.config.extended, &req);
    if (used == 0) break;
    pos += used;
    ++port.counters.requests;
    std::string text = DescribeRequest(req);
    // A host that has its answer may at once look for the request in the log: the line is
    // written before the answer leaves.
    port.cmd_hold = true;
    std::string outcome = req.valid ? Handle(sim, port, req) : "none";
    LogLine(sim, port, text + " answer=" + outcome);
    port.cmd_hold = false;
    CmdFlush(sim, port);
    // The outcome starts with "status" whenever the init was not refused, even if its answer was
    // muted or delayed.
    if (req.valid && req.code == kReqPortInit && outcome.rfind("status", 0) == 0) {
      // The host learns the extended requests and the hold reasons only from a status report.
      SendStatusReport(sim, port, 0);
      LineSettingsChanged(sim, port);
    }
  }
  // If handling closed the connection, CmdClose has already cleared cmd_rx, so the erase is
  // skipped.
  if (port.cmd_fd >= 0) port.cmd_rx.erase(port.cmd_rx.begin(), port.cmd_rx.begin() + long(pos));
}

// Reading continues until EAGAIN, as the edge-triggered registration requires. Each chunk is
// parsed as soon as it arrives.
void CmdRead(Sim& sim, SimPort& port) {
  uint8_t buf[4096];
  while (port.cmd_fd >= 0) {
    size_t limit = sizeof buf;
    // The drop fault caps each read at the bytes left. With 10 left, reads of 6 and then 4 bytes
    // reach 0 exactly, and the bytes already read are parsed before the close.
    if (port.cmd_drop_left) limit = std::min<uint64_t>(limit, port.cmd_drop_left);
    ssize_t n = recv(port.cmd_fd, buf, limit, 0);
    if (n > 0) {
      port.counters.cmd_in += uint64_t(n);
      port.cmd_rx.insert(port.cmd_rx.end(), buf, buf + n);
      Parse(sim, port);
      // Parse may have closed the connection already, hence the cmd_fd test before counting down.
      if (port.cmd_fd >= 0 && port.cmd_drop_left && (port.cmd_drop_left -= uint64_t(n)) == 0) {
        // The fault is cleared so that a reconnecting host is not dropped again, since CmdAttach
        // copies drop_cmd_after.
        port.faults.drop_cmd_after = 0;
        CmdClose(sim, port, "drop-fault");
      }
    } else if (n == 0) {
      CmdClose(sim, port, "host-closed");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else if (errno != EINTR) {
      CmdClose(sim, port, std::strerror(errno));
    }
  }
}

}  // namespace

void CmdAccept(Sim& sim, SimPort& port) {
  // A failed accept is ignored, and one connection is accepted per readiness event.
  int fd = accept4(port.cmd_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  CmdAdopt(sim, port, fd);
}

// A host's connection, accepted or made in.
void CmdAdopt(Sim& sim, SimPort& port, int fd) {
  int one = 1;
  // TCP_NODELAY sends short answers at once instead of letting them be coalesced.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  CmdAttach(sim, port, fd, std::string(text) + ":" + std::to_string(ntohs(sin.sin_port)));
}

// A new host connection replaces any current one. Its reported modem and hold state start from the
// present values, so the first status report shows changes only from this point on.
void CmdAttach(Sim& sim, SimPort& port, int fd, const std::string& peer) {
  if (port.cmd_fd >= 0) CmdClose(sim, port, "replaced");
  port.cmd_fd = fd;
  port.cmd_writable = true;
  port.cmd_drop_left = port.faults.drop_cmd_after;
  port.reported_modem = port.modem;
  port.reported_hold = HoldReasons(port);
  ++port.counters.cmd_conns;
  AddFd(sim, fd, &port.cmd_tag, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  LogLine(sim, port, "cmd-open peer=" + peer);
  // The alive timer is started again for every connection that has an interval set.
  if (port.alive_interval_ms) {
    ScheduleTimer(sim, port, kTimerAlive, NowUs() + int64_t(port.alive_interval_ms) * 1000);
  }
}

// Closing discards everything tied to this connection: unparsed bytes (logged as truncated),
// queued and delayed answers, and 0x2F waits. An unanswered alive check is counted as missed.
void CmdClose(Sim& sim, SimPort& port, const char* why) {
  if (port.cmd_fd < 0) return;
  CloseFd(sim, port.cmd_fd);
  if (!port.cmd_rx.empty()) {
    LogLine(sim, port, "truncated bytes=" + std::to_string(port.cmd_rx.size()));
  }
  if (port.alive_pending) ++port.counters.alive_missed;
  port.alive_pending = false;
  port.cmd_rx.clear();
  port.cmd_tx.clear();
  port.answers.clear();
  port.oqueue_waits.clear();
  port.cmd_writable = false;
  LogLine(sim, port, std::string("cmd-close reason=") + why);
  ReverseClosed(sim, port, false);
}

void CmdEvent(Sim& sim, SimPort& port, uint32_t events) {
  // Errors and hang-ups are treated as both writable and readable, so the failing send or recv
  // finds the error and closes the connection.
  if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
    port.cmd_writable = true;
    CmdFlush(sim, port);
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) CmdRead(sim, port);
}

void CmdSend(Sim& sim, SimPort& port, const std::string& bytes) {
  if (port.cmd_fd < 0) return;
  port.cmd_tx += bytes;
  CmdFlush(sim, port);
}

void CmdTimer(Sim& sim, SimPort& port, TimerKind kind) {
  int64_t now = NowUs();
  switch (kind) {
    case kTimerAnswers:
      // Every answer that has come due is sent in order, and the timer is then re-armed for the
      // next one.
      while (!port.answers.empty() && port.answers.front().due_us <= now) {
        std::string bytes = std::move(port.answers.front().bytes);
        port.answers.pop_front();
        CmdSend(sim, port, bytes);
      }
      if (!port.answers.empty()) ScheduleTimer(sim, port, kind, port.answers.front().due_us);
      break;
    case kTimerOutQueue: AnswerOutQueueWaits(sim, port, true); break;
    case kTimerAlive:
      // The periodic checks stop re-arming once the connection is gone or the interval is 0.
      // CmdAttach and the `alive` command start them again.
      if (port.cmd_fd < 0 || port.alive_interval_ms == 0) break;
      SendAliveCheck(sim, port);
      ScheduleTimer(sim, port, kind, now + int64_t(port.alive_interval_ms) * 1000);
      break;
    case kTimerSplit: CmdFlush(sim, port); break;
    default: break;
  }
}

void CmdOutQueueChanged(Sim& sim, SimPort& port) {
  // Waits are answered all at once, and only when the output queue has just become empty.
  if (!port.oqueue_waits.empty() && port.outq.Empty()) AnswerOutQueueWaits(sim, port, false);
}

void SendStatusReport(Sim& sim, SimPort& port, uint8_t line_errors) {
  uint8_t hold = HoldReasons(port);
  // Differences in the upper four modem bits are moved into the lower four. If 0x30 was reported
  // and modem is now 0x10, the XOR is 0x20, changes is 0x02 and modem goes out as 0x12.
  uint8_t changes = uint8_t(((port.modem ^ port.reported_modem) >> 4) & 0x0F);
  uint8_t line = uint8_t(line_errors | kLineModemValid);
  uint8_t modem = uint8_t(port.modem | changes);
  uint8_t hold_byte = uint8_t(hold | (sim.config.extended ? kHoldExtended : 0));
  // Without a connection the reported state is left as it is.
  if (port.cmd_fd < 0) return;   // a new connection starts from the state its 0x2C answer gives
  port.reported_modem = port.modem;
  port.reported_hold = hold;
  std::string bytes;
  PutStatusReport(bytes, line, modem, hold_byte);
  CmdSend(sim, port, bytes);
  char text[96];
  std::snprintf(text, sizeof text, "report 0x26 line=0x%02X modem=0x%02X hold=0x%02X", line, modem,
                hold_byte);
  LogLine(sim, port, text);
}

void SendAliveCheck(Sim& sim, SimPort& port) {
  if (port.cmd_fd < 0) return;
  // A check still pending when the next one goes out is counted as missed.
  if (port.alive_pending) {
    ++port.counters.alive_missed;
    LogLine(sim, port, "alive-missed value=" + std::to_string(port.alive_value));
  }
  // The values cycle 1..255: 255 becomes 255 % 255 + 1 = 1.
  port.alive_value = uint8_t(port.alive_value % 255 + 1);   // never 0: the host reads 0 as none
  port.alive_pending = true;
  ++port.counters.alive_sent;
  std::string bytes;
  PutAliveCheck(bytes, port.alive_value);
  CmdSend(sim, port, bytes);
  LogLine(sim, port, "alive 0x27 value=" + std::to_string(port.alive_value));
}

}  // namespace aerlosim
