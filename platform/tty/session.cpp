// One session of a tty: from the application's open of the slave to the port's close. Runs on
// the port's event thread only (see front.cpp); kernel completions arrive as records.
//
// Transmit: the master is read only while no write is outstanding, at most kTxSize bytes, and
// those go to the port as one IRP_MJ_WRITE (the rest of a short write is sent again). While a
// write is outstanding only status packets are taken from the master, so the port's pace holds
// the application back through the pty's own buffer.
// Receive: a pending IOCTL_SERIAL_WAIT_ON_MASK on SERIAL_EV_RXCHAR, then reads that complete at
// once with what the port holds (read time-outs MAXULONG/0/0), each written to the master before
// the next is asked for. A master that takes no more stops the reads until it drains; the bytes
// then wait in the port, whose flow control holds the line.
// Status packets (TIOCPKT): a termios change becomes the control requests of what changed, a
// flush a purge; both run as jobs, one at a time per port.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/tty/ttyport.h"

namespace aer::tty {
namespace {

// How long a closed slave's last bytes may take to reach a port that stopped taking them.
constexpr long long kDrainMs = 5000;
// How soon a write that the port took nothing of is tried again.
constexpr long long kRetryMs = 20;

constexpr ULONG kPurgeTx = SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR;
constexpr ULONG kPurgeRx = SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR;

void QueueJob(TtyPort* port) {
  port->jobBusy = true;
  JobQueue(port);
}

bool Outstanding(const TtyPort* port) {
  return port->waitOutstanding || port->readOutstanding || port->writeOutstanding;
}

// Starts the port's next job, if one is due and none runs: the close once a closing port has no
// request left, else a purge before a settings change.
void ScheduleJob(TtyPort* port) {
  if (port->jobBusy) return;
  PortJob& job = port->job;
  if (port->state == PortState::kClosing) {
    if (port->file == nullptr || Outstanding(port)) return;
    job.kind = JobKind::kClose;
    job.file = port->file;
    QueueJob(port);
    return;
  }
  if (port->state != PortState::kOpen) return;
  if (port->purgeMask != 0) {
    job.kind = JobKind::kPurge;
    job.file = port->file;
    job.purgeMask = port->purgeMask;
    port->purgeMask = 0;
    QueueJob(port);
  } else if (port->target != port->applied) {
    job.kind = JobKind::kSettings;
    job.file = port->file;
    job.wanted = port->target;
    job.applied = port->applied;
    QueueJob(port);
  }
}

void BeginClosing(TtyPort* port) {
  if (port->state == PortState::kClosing) return;
  port->state = PortState::kClosing;
  RemoveFromEpoll(port);
  port->requests.Cancel(0);
  ScheduleJob(port);
}

void PortFailed(TtyPort* port) {
  HangUp(port);
  BeginClosing(port);
}

// A purge of either side waits for the bytes the application wrote after its flush: a device
// that echoes them must not have them purged.
bool TakesData(const TtyPort* port) {
  return !port->writeOutstanding && !port->purgeTx && !port->purgeRx && port->txLength == 0 &&
         !port->zeroWrite;
}

// Edge-triggered, so that the interest stays the same from chunk to chunk: whatever makes the
// port take data again reads the master at once (ReadMaster after a write, a purge, the open),
// so no readiness is lost while the master is not read, and none wakes the thread twice.
void UpdateInterest(TtyPort* port) {
  if (port->state != PortState::kOpen || port->hupSeen || port->master < 0) return;
  uint32_t events = EPOLLIN | EPOLLPRI | EPOLLET;
  if (port->rxLength > 0) events |= EPOLLOUT;
  SetInterest(port, events);
}

void SubmitWrite(TtyPort* port) {
  port->writeOutstanding = true;
  port->requests.Submit(port->file, kRequestWrite, IRP_MJ_WRITE, 0, port->tx.get() + 1 + port->txHead,
                        port->txLength - port->txHead, 0);
}

void SubmitRead(TtyPort* port) {
  port->readOutstanding = true;
  port->requests.Submit(port->file, kRequestRead, IRP_MJ_READ, 0, nullptr, 0, kRxSize);
}

void SubmitWait(TtyPort* port) {
  port->waitOutstanding = true;
  port->requests.Submit(port->file, kRequestWait, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK,
                        nullptr, 0, sizeof(ULONG));
}

// The next step of the receive side, when nothing stands in its way: another read while the
// last one came back full, else the wait for the next received byte.
void StartRx(TtyPort* port) {
  if (port->state != PortState::kOpen || port->hupSeen || port->purgeRx || port->rxLength > 0 ||
      port->readOutstanding || port->waitOutstanding)
    return;
  if (port->rxMore)
    SubmitRead(port);
  else
    SubmitWait(port);
}

void RereadSettings(TtyPort* port) {
  PortSettings settings;
  bool extprocLost = false;
  if (port->master < 0 || !PtyReadSettings(port->master, port->defaults, &settings, &extprocLost)) return;
  // Setting it again gives one more notification, which then finds nothing changed.
  if (extprocLost) PtySetExtproc(port->master);
  port->target = settings;
}

void HandleStatus(TtyPort* port, uint8_t status) {
  if (port->hupSeen) return;
  if (status & (TIOCPKT_IOCTL | TIOCPKT_NOSTOP | TIOCPKT_DOSTOP)) RereadSettings(port);
  if (status & TIOCPKT_FLUSHREAD) {
    port->rxHead = port->rxLength = 0;
    port->purgeRx = true;
    port->purgeMask |= kPurgeRx;
  }
  if (status & TIOCPKT_FLUSHWRITE) {
    if (!port->writeOutstanding) port->txHead = port->txLength = 0;
    port->zeroWrite = false;
    port->purgeTx = true;
    port->purgeMask |= kPurgeTx;
  }
  ScheduleJob(port);
}

void SlaveClosed(TtyPort* port);

// The bytes the closed slave left are all sent. When an application has opened the slave again
// meanwhile, some of them may have been its own (a pty cannot tell), and the answers to them are
// its: the session goes on for it, as for a close and open between two wake-ups. Otherwise the
// session closes, and the next application's bytes wait in the pty for a session of their own.
void EndDrain(TtyPort* port) {
  if (port->writeOutstanding || port->purgeTx) return;
  pollfd now{port->master, 0, 0};
  if (port->drained && poll(&now, 1, 0) == 0) {
    port->hupSeen = false;
    StartRx(port);
    UpdateInterest(port);
    return;
  }
  BeginClosing(port);
}

// Reads the master: status packets always, data only when the port can take it. After the
// slave has closed, what it left is still read and sent; its end closes the session.
void ReadMaster(TtyPort* port) {
  while (port->state == PortState::kOpen && port->master >= 0) {
    bool data = TakesData(port);
    ssize_t n = read(port->master, port->tx.get(), data ? 1 + kTxSize : 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // After the slave's close, EAGAIN instead of EIO means that an application has opened it
      // again: the last one's bytes are all taken, and the new one waits for a session of its own.
      if (port->hupSeen) EndDrain(port);
      return;
    }
    if (n <= 0) {  // EIO: the slave is closed and nothing is left
      if (!port->hupSeen) {
        SlaveClosed(port);
      } else {
        EndDrain(port);
      }
      return;
    }
    uint8_t status = port->tx[0];
    if (status != TIOCPKT_DATA) {
      HandleStatus(port, status);
      continue;
    }
    if (n == 1) return;  // data waits for the port
    port->txHead = 0;
    port->txLength = static_cast<ULONG>(n - 1);
    if (port->hupSeen) port->drained = true;
    SubmitWrite(port);
    return;
  }
}

void SlaveClosed(TtyPort* port) {
  if (port->hupSeen) return;
  port->hupSeen = true;
  port->drained = false;
  port->hupDeadline = NowMs() + kDrainMs;
  SetDeadline(port, port->hupDeadline + 1);
  RemoveFromEpoll(port);
  port->rxHead = port->rxLength = 0;
  // Received bytes the application left unread must not reach the next one; nothing is written
  // into the pty after this.
  if (!PtyDropUnread(port->master)) port->unreadLeft = true;
  if (TakesData(port)) ReadMaster(port);
}

// Writes received bytes to the master as far as it takes them; then the receive side goes on.
void FlushRx(TtyPort* port) {
  while (port->rxLength > 0 && port->master >= 0) {
    ssize_t n = write(port->master, port->rx.get() + port->rxHead, port->rxLength);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // full (EAGAIN) until EPOLLOUT; EIO ends the session through EPOLLHUP
    port->rxHead += static_cast<ULONG>(n);
    port->rxLength -= static_cast<ULONG>(n);
  }
  if (port->rxLength == 0) {
    port->rxHead = 0;
    StartRx(port);
  }
  UpdateInterest(port);
}

void WriteDone(TtyPort* port, NTSTATUS status, ULONG_PTR information) {
  port->writeOutstanding = false;
  if (port->state != PortState::kOpen) return;
  if (port->purgeTx) {
    port->txHead = port->txLength = 0;  // bytes the application flushed
  } else if (!NT_SUCCESS(status)) {
    PortFailed(port);
    return;
  } else {
    port->txHead += static_cast<ULONG>(information);
    if (port->txHead >= port->txLength) port->txHead = port->txLength = 0;
  }
  // Progress of a drain: its deadline moves (the timer finds the new one when the old one comes).
  if (port->hupSeen) port->hupDeadline = NowMs() + kDrainMs;
  if (port->txLength > 0) {
    if (information == 0) {
      port->zeroWrite = true;  // the port took nothing: try again shortly
      port->retryAt = NowMs() + kRetryMs;
      SetDeadline(port, port->retryAt);
    } else {
      SubmitWrite(port);
    }
  } else {
    ReadMaster(port);
  }
  UpdateInterest(port);
}

void ReadDone(TtyPort* port, NTSTATUS status, ULONG_PTR information) {
  port->readOutstanding = false;
  if (port->state != PortState::kOpen) return;
  if (!NT_SUCCESS(status)) {
    PortFailed(port);
    return;
  }
  if (port->purgeRx || port->hupSeen) return;  // bytes the application flushed, or no reader
  port->rxMore = information == kRxSize;
  port->rxHead = 0;
  port->rxLength = static_cast<ULONG>(information);
  FlushRx(port);
}

void WaitDone(TtyPort* port, NTSTATUS status) {
  port->waitOutstanding = false;
  if (port->state != PortState::kOpen) return;
  if (!NT_SUCCESS(status)) {
    PortFailed(port);
    return;
  }
  port->rxMore = true;
  StartRx(port);
}

std::string FlowText(const PortSettings& s) {
  std::string text = s.rtsCts ? "RTS/CTS" : "";
  if (s.xonOutput) text += text.empty() ? "XON/XOFF output" : ", XON/XOFF output";
  if (s.xonInput) text += text.empty() ? "XON/XOFF input" : ", XON/XOFF input";
  return text.empty() ? "none" : text;
}

std::string CharsText(const PortSettings& s) {
  char text[32];
  std::snprintf(text, sizeof text, "XON 0x%02X, XOFF 0x%02X", s.xonChar, s.xoffChar);
  return text;
}

// The port took what it could of `wanted`; a refused setting goes back into the termios (the
// application's tcgetattr shows what the port really has: a pty's tcsetattr has returned before
// the front sees it) and into the log. What the port took is the truth unless the application
// asked for something else in the meantime.
void SettingsDone(TtyPort* port, const PortSettings& wanted) {
  const PortJob& job = port->job;
  port->applied = job.result;
  const PortSettings& applied = port->applied;
  unsigned refused = 0;
  if (job.baudRefused) {
    ReportSettingRefused(port, "baud rate " + std::to_string(wanted.baudRate));
    refused |= kFieldBaud;
  }
  if (job.lineRefused) {
    ReportSettingRefused(port, "stop bits setting " + std::to_string(wanted.stopBits));
    refused |= kFieldStopBits;
  }
  if (job.charsRefused) {
    ReportSettingRefused(port, "XON/XOFF characters (" + CharsText(wanted) + ")");
    refused |= kFieldChars;
  }
  if (job.flowRefused) {
    ReportSettingRefused(port, "flow control (" + FlowText(wanted) + ")");
    refused |= kFieldFlow;
  }
  if (port->target == wanted) port->target = applied;
  if (refused & kFieldBaud) port->target.baudRate = applied.baudRate;
  if (refused & kFieldStopBits) port->target.stopBits = applied.stopBits;
  if (refused & kFieldChars) {
    port->target.xonChar = applied.xonChar;
    port->target.xoffChar = applied.xoffChar;
  }
  if (refused & kFieldFlow) {
    port->target.rtsCts = applied.rtsCts;
    port->target.xonOutput = applied.xonOutput;
    port->target.xonInput = applied.xonInput;
  }
  if (refused != 0 && port->master >= 0) PtyRestore(port->master, applied, refused);
}

void OpenDone(TtyPort* port) {
  PortJob& job = port->job;
  if (!NT_SUCCESS(job.status)) {
    if (port->state == PortState::kOpening) ReportOpenFailed(port, job.status);
    HangUp(port);
    SessionEnded(port);
    return;
  }
  port->file = job.file;
  if (port->state != PortState::kOpening) {  // withdrawn or stopping meanwhile: kClosing
    ScheduleJob(port);
    return;
  }
  port->state = PortState::kOpen;
  port->defaults = job.profile;
  port->target = job.wanted;  // the master was not read while the port opened
  SettingsDone(port, job.wanted);
  if (port->applied != port->target) {
    // The application sees what the port was set to.
    PtyWriteSettings(port->master, port->applied, false);
    port->target = port->applied;
  }
  port->base = port->applied;
  port->rxMore = true;
  StartRx(port);
  if (port->txLength > 0)
    SubmitWrite(port);
  else
    ReadMaster(port);
  UpdateInterest(port);
  ScheduleJob(port);
}

void JobDone(TtyPort* port) {
  port->jobBusy = false;
  PortJob& job = port->job;
  switch (job.kind) {
    case JobKind::kOpen:
      OpenDone(port);
      return;
    case JobKind::kClose:
      port->file = nullptr;
      SessionEnded(port);
      return;
    case JobKind::kSettings:
      SettingsDone(port, job.wanted);
      break;
    case JobKind::kPurge:
      if ((job.purgeMask & kPurgeTx) && !(port->purgeMask & kPurgeTx)) port->purgeTx = false;
      if ((job.purgeMask & kPurgeRx) && !(port->purgeMask & kPurgeRx)) port->purgeRx = false;
      if (port->state == PortState::kOpen) {
        StartRx(port);
        if (TakesData(port)) ReadMaster(port);
        UpdateInterest(port);
      }
      break;
  }
  ScheduleJob(port);
}

}  // namespace

TtyPort::TtyPort(std::string portName) : name(std::move(portName)), requests(RequestDone, this) {}

void RequestDone(void* context, uint32_t id, NTSTATUS status, ULONG_PTR information, const void* output,
                 ULONG outputBytes) {
  // Runs in whichever thread completes the request; the read's buffer is its own until the
  // record is taken.
  auto* port = static_cast<TtyPort*>(context);
  if (id == kRequestRead) {
    information = 0;
    if (NT_SUCCESS(status) && output != nullptr) {
      std::memcpy(port->rx.get(), output, outputBytes);
      information = outputBytes;
    }
  }
  PostRecord({port, RecordKind::kRequest, id, status, information});
}

void SessionStart(TtyPort* port, const uint8_t* pending, ULONG pendingLength) {
  port->tx.reset(new uint8_t[1 + kTxSize]);
  port->rx.reset(new uint8_t[kRxSize]);
  port->txHead = 0;
  port->txLength = pendingLength;
  if (pendingLength != 0) std::memcpy(port->tx.get() + 1, pending, pendingLength);
  // The termios is the application's word (the profile defaults until it changed them); data
  // bits and parity, which a pty cannot carry, come from the profile, which the open job reads.
  port->target = port->defaults;
  bool extprocLost = false;
  PtyReadSettings(port->master, port->defaults, &port->target, &extprocLost);
  if (extprocLost) PtySetExtproc(port->master);
  port->state = PortState::kOpening;
  port->job.kind = JobKind::kOpen;
  port->job.portName = port->name;
  port->job.wanted = port->target;
  port->job.file = nullptr;
  QueueJob(port);
}

void SessionMasterEvent(TtyPort* port, uint32_t events) {
  if (port->state != PortState::kOpen || port->hupSeen || !port->inEpoll) return;
  if (events & (EPOLLIN | EPOLLPRI)) ReadMaster(port);
  if ((events & EPOLLOUT) && port->state == PortState::kOpen && !port->hupSeen) FlushRx(port);
  if ((events & (EPOLLHUP | EPOLLERR)) && port->state == PortState::kOpen) SlaveClosed(port);
  UpdateInterest(port);
}

void SessionRecord(const Record& record) {
  TtyPort* port = record.port;
  if (record.kind == RecordKind::kJob) {
    JobDone(port);
    return;
  }
  switch (record.id) {
    case kRequestWait:
      WaitDone(port, record.status);
      break;
    case kRequestRead:
      ReadDone(port, record.status, record.information);
      break;
    case kRequestWrite:
      WriteDone(port, record.status, record.information);
      break;
  }
  if (port->state == PortState::kClosing) ScheduleJob(port);
}

void SessionTimer(TtyPort* port, long long now) {
  if (port->state != PortState::kOpen) return;
  if (port->zeroWrite && !port->writeOutstanding) {
    if (now >= port->retryAt) {
      port->zeroWrite = false;
      SubmitWrite(port);
    } else {
      SetDeadline(port, port->retryAt);
    }
  }
  if (port->state != PortState::kOpen || !port->hupSeen) return;
  if (now > port->hupDeadline)
    BeginClosing(port);
  else
    SetDeadline(port, port->hupDeadline + 1);
}

void SessionAbort(TtyPort* port) {
  HangUp(port);
  if (port->state == PortState::kOpening) {
    port->state = PortState::kClosing;  // the open's end closes the port
  } else if (port->state == PortState::kOpen) {
    BeginClosing(port);
  }
}

}  // namespace aer::tty
