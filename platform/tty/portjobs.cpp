// The blocking calls of the tty front: opening a port and setting it up, changing its settings,
// purging, closing; the SERIALCOMM and profile scan; event-log entries. A port's open can take as
// long as its driver needs to reach the device, and the registry, win.ini and the event log are
// shared with other processes that may hold their locks for seconds, so none of this runs on the
// event thread.
//
// Threads: a few worker threads (JobsStart) take work from the queues and run it: a port's `job`
// with synchronous control requests, or the scan, each ending with a record for the port's event
// thread (the scan's: shard 0's); or a report. An event thread queues at most one job per port,
// and shard 0 one scan at a time, so a port's jobs run in order.
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/tty/ttyport.h"

namespace aer::tty {
namespace {

constexpr size_t kWorkerStack = 256u << 10;

std::mutex gMutex;
std::condition_variable gQueued;
std::deque<TtyPort*> gQueue;     // guarded by gMutex
ScanJob* gScan = nullptr;        // guarded by gMutex: a scan is due
std::deque<Report> gReports;     // guarded by gMutex
bool gStopping = false;          // guarded by gMutex
std::vector<pthread_t> gWorkers;

// One control request, waited for in the calling worker.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;           // guarded by mutex
  NTSTATUS status = STATUS_SUCCESS;  // guarded by mutex
  uint8_t output[64];              // guarded by mutex
  ULONG outputLength = 0;          // guarded by mutex
};

void ControlDone(void* context, NTSTATUS status, ULONG_PTR information, const void* output) {
  auto* w = static_cast<Waiter*>(context);
  std::lock_guard<std::mutex> lock(w->mutex);
  w->status = status;
  ULONG n = information < sizeof w->output ? static_cast<ULONG>(information) : sizeof w->output;
  if (output != nullptr) std::memcpy(w->output, output, n);
  w->outputLength = output != nullptr ? n : 0;
  w->finished = true;
  w->done.notify_all();
}

NTSTATUS Control(FILE_OBJECT* file, ULONG code, const void* input, ULONG inputLength, void* output,
                 ULONG outputLength) {
  Waiter w;
  IRP* irp = nullptr;
  NTSTATUS status = kernel::KernelSubmit(file, IRP_MJ_DEVICE_CONTROL, code, input, inputLength,
                                         outputLength, ControlDone, &w, &irp);
  if (!NT_SUCCESS(status) && irp == nullptr) return status;
  std::unique_lock<std::mutex> lock(w.mutex);
  w.done.wait(lock, [&] { return w.finished; });
  if (!NT_SUCCESS(w.status)) return w.status;
  if (w.outputLength < outputLength) return STATUS_BUFFER_TOO_SMALL;
  if (outputLength != 0) std::memcpy(output, w.output, outputLength);
  return STATUS_SUCCESS;
}

SERIAL_HANDFLOW HandflowOf(const PortSettings& s, const SERIAL_HANDFLOW& current) {
  SERIAL_HANDFLOW h = current;
  h.ControlHandShake = SERIAL_DTR_CONTROL | (s.rtsCts ? SERIAL_CTS_HANDSHAKE : 0);
  h.FlowReplace = (s.rtsCts ? SERIAL_RTS_HANDSHAKE : SERIAL_RTS_CONTROL) |
                  (s.xonOutput ? SERIAL_AUTO_TRANSMIT : 0) | (s.xonInput ? SERIAL_AUTO_RECEIVE : 0);
  return h;
}

// Sends what differs between `wanted` and `applied` (everything when `all`), in the order the
// Win32 SetCommState uses. The result is what the port has afterwards: a refused setting keeps
// the old value and is marked in the job.
NTSTATUS Apply(FILE_OBJECT* file, const PortSettings& wanted, const PortSettings& applied, bool all,
               PortJob* job) {
  PortSettings result = applied;
  NTSTATUS status = STATUS_SUCCESS;
  if (all || wanted.baudRate != applied.baudRate) {
    SERIAL_BAUD_RATE baud = {wanted.baudRate};
    NTSTATUS s = Control(file, IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, nullptr, 0);
    if (NT_SUCCESS(s))
      result.baudRate = wanted.baudRate;
    else
      job->baudRefused = true;
  }
  if (all || wanted.stopBits != applied.stopBits || wanted.parity != applied.parity ||
      wanted.dataBits != applied.dataBits) {
    SERIAL_LINE_CONTROL line = {wanted.stopBits, wanted.parity, wanted.dataBits};
    NTSTATUS s = Control(file, IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, nullptr, 0);
    if (NT_SUCCESS(s)) {
      result.stopBits = wanted.stopBits;
      result.parity = wanted.parity;
      result.dataBits = wanted.dataBits;
    } else {
      job->lineRefused = true;
    }
  }
  bool charsChanged = wanted.xonChar != applied.xonChar || wanted.xoffChar != applied.xoffChar;
  if (all || charsChanged) {
    SERIAL_CHARS chars;
    status = Control(file, IOCTL_SERIAL_GET_CHARS, nullptr, 0, &chars, sizeof chars);
    if (NT_SUCCESS(status)) {
      chars.XonChar = wanted.xonChar;
      chars.XoffChar = wanted.xoffChar;
      status = Control(file, IOCTL_SERIAL_SET_CHARS, &chars, sizeof chars, nullptr, 0);
    }
    if (NT_SUCCESS(status)) {
      result.xonChar = wanted.xonChar;
      result.xoffChar = wanted.xoffChar;
    } else {
      job->charsRefused = true;
    }
  }
  // The device learns new XON/XOFF characters only with a handflow change, so software flow
  // control in use sends the handflow again after them.
  bool softwareFlow = wanted.xonOutput || wanted.xonInput;
  if (all || wanted.rtsCts != applied.rtsCts || wanted.xonOutput != applied.xonOutput ||
      wanted.xonInput != applied.xonInput || (charsChanged && softwareFlow)) {
    SERIAL_HANDFLOW current;
    NTSTATUS s = Control(file, IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &current, sizeof current);
    if (NT_SUCCESS(s)) {
      SERIAL_HANDFLOW h = HandflowOf(wanted, current);
      s = Control(file, IOCTL_SERIAL_SET_HANDFLOW, &h, sizeof h, nullptr, 0);
    }
    if (NT_SUCCESS(s)) {
      result.rtsCts = wanted.rtsCts;
      result.xonOutput = wanted.xonOutput;
      result.xonInput = wanted.xonInput;
    } else {
      job->flowRefused = true;
      status = s;
    }
  }
  job->result = result;
  return status;
}

// Opens the port and sets it up for the front: the settings, reads that complete at once with
// what is there, writes without a time limit, and the receive event that starts the reads.
void RunOpen(PortJob* job) {
  job->profile = ProfileDefaults(job->portName);
  job->wanted = WithProfile(job->wanted, job->profile);
  job->status = kernel::KernelOpenFile(job->portName.c_str(), &job->file);
  if (!NT_SUCCESS(job->status)) {
    job->file = nullptr;
    return;
  }
  Apply(job->file, job->wanted, job->wanted, true, job);
  // A refused default leaves whatever the port had: ask it, so that the tty shows that.
  SERIAL_BAUD_RATE baud;
  if (job->baudRefused && NT_SUCCESS(Control(job->file, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud)))
    job->result.baudRate = baud.BaudRate;
  SERIAL_LINE_CONTROL line;
  if (job->lineRefused && NT_SUCCESS(Control(job->file, IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &line, sizeof line))) {
    job->result.stopBits = line.StopBits;
    job->result.parity = line.Parity;
    job->result.dataBits = line.WordLength;
  }
  SERIAL_CHARS chars;
  if (job->charsRefused && NT_SUCCESS(Control(job->file, IOCTL_SERIAL_GET_CHARS, nullptr, 0, &chars, sizeof chars))) {
    job->result.xonChar = chars.XonChar;
    job->result.xoffChar = chars.XoffChar;
  }
  SERIAL_HANDFLOW flow;
  if (job->flowRefused && NT_SUCCESS(Control(job->file, IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &flow, sizeof flow))) {
    job->result.rtsCts = (flow.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0;
    job->result.xonOutput = (flow.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0;
    job->result.xonInput = (flow.FlowReplace & SERIAL_AUTO_RECEIVE) != 0;
  }
  SERIAL_TIMEOUTS timeouts = {MAXULONG, 0, 0, 0, 0};
  job->status = Control(job->file, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0);
  ULONG mask = SERIAL_EV_RXCHAR;
  if (NT_SUCCESS(job->status))
    job->status = Control(job->file, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0);
  if (!NT_SUCCESS(job->status)) {
    kernel::KernelCloseFile(job->file);
    job->file = nullptr;
  }
}

void RunJob(PortJob* job) {
  job->baudRefused = job->lineRefused = job->charsRefused = job->flowRefused = false;
  switch (job->kind) {
    case JobKind::kOpen:
      RunOpen(job);
      break;
    case JobKind::kSettings:
      job->status = Apply(job->file, job->wanted, job->applied, false, job);
      break;
    case JobKind::kPurge:
      job->status = Control(job->file, IOCTL_SERIAL_PURGE, &job->purgeMask, sizeof job->purgeMask, nullptr, 0);
      break;
    case JobKind::kClose:
      kernel::KernelCloseFile(job->file);
      job->file = nullptr;
      job->status = STATUS_SUCCESS;
      break;
  }
}

bool NothingQueued() { return gQueue.empty() && gScan == nullptr && gReports.empty(); }

void* Worker(void*) {
  // A worker: takes the next piece of work, runs it, and hands a port's job or the scan back to
  // an event thread.
  for (;;) {
    TtyPort* port = nullptr;
    ScanJob* scan = nullptr;
    Report report;
    {
      std::unique_lock<std::mutex> lock(gMutex);
      gQueued.wait(lock, [] { return gStopping || !NothingQueued(); });
      if (NothingQueued()) return nullptr;
      if (!gQueue.empty()) {
        port = gQueue.front();
        gQueue.pop_front();
      } else if (gScan != nullptr) {
        std::swap(scan, gScan);
      } else {
        report = std::move(gReports.front());
        gReports.pop_front();
      }
    }
    if (port != nullptr) {
      RunJob(&port->job);
      PostRecord({port, RecordKind::kJob, 0, port->job.status, 0});
    } else if (scan != nullptr) {
      RunScan(scan);
      PostRecord({nullptr, RecordKind::kScan, 0, STATUS_SUCCESS, 0});
    } else {
      WriteReport(report);
    }
  }
}

}  // namespace

void JobsStart(int workers) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gStopping = false;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  for (int i = 0; i < workers; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, Worker, nullptr) == 0) gWorkers.push_back(thread);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
}

// No port job or scan is queued by now (the event threads have ended every session and waited for
// the scan before); reports left are written before the workers end.
void JobsStop() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gStopping = true;
  }
  gQueued.notify_all();
  for (pthread_t thread : gWorkers) pthread_join(thread, nullptr);
  gWorkers.clear();
}

void JobQueue(TtyPort* port) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gQueue.push_back(port);
  }
  gQueued.notify_one();
}

void JobScan(ScanJob* scan) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gScan = scan;
  }
  gQueued.notify_one();
}

void JobReport(Report report) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gReports.push_back(std::move(report));
  }
  gQueued.notify_one();
}

}  // namespace aer::tty
