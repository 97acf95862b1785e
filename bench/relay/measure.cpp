/*
 * Measures an echo link in two phases. First, a writer thread streams bytes from a seeded
 * ByteStream while the calling thread reads them back and checks them against a second stream with
 * the same seed. Then it times single-byte round trips, which SpreadOf reduces to a median and
 * p99. The handle path sets up the port for immediate reads plus EV_RXCHAR waits, and arms a
 * Watchdog that cancels pending I/O once Limit passes. The descriptor path relies on a 10 s poll
 * silence limit instead. Round trips run only if every bulk byte came back in order, since both
 * streams carry on from where the bulk phase stopped.
 */
#include "bench/relay/measure.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bench/support/socat_echo.h"

namespace relaybench {

namespace {

using Clock = std::chrono::steady_clock;

// The largest chunk per write call, and the size of the receive buffer.
constexpr size_t kBlock = 64 << 10;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Time allowed for one measurement: generous, the machine is shared.
double Limit(size_t bytes, int rounds) { return 60.0 + static_cast<double>(bytes >> 20) * 5 + rounds * 0.05; }

// Retries writes interrupted by a signal until every byte is out; a zero-length write or any other
// error gives false, possibly after part of the data was sent.
bool WriteAllFd(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Waits for input on `fd` and reads it; 0 at the end, on an error or after 10 s of silence.
size_t ReadSomeFd(int fd, char* buffer, size_t length) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    ssize_t n = read(fd, buffer, length);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
}

}  // namespace

// Takes the samples by value, so sorting leaves the caller's vector as it was. Percentiles are
// picked by index, not interpolated: with 10 samples the median is ms[5] and p99 is ms[min(9, 9)]
// = ms[9]; with 200 samples p99 is ms[198].
Spread SpreadOf(std::vector<double> ms) {
  Spread s;
  s.count = ms.size();
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.medianMs = ms[ms.size() / 2];
  s.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return s;
}

Watchdog::Watchdog(double seconds, std::function<void()> cancel) {
  // The thread holds lock_ except while waiting, so either wait predicate sees done_ set by the
  // destructor; wait_until returning true means it was disarmed before the deadline and cancel
  // never runs.
  thread_ = std::thread([this, seconds, cancel] {
    std::unique_lock<std::mutex> guard(lock_);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (wake_.wait_until(guard, deadline, [this] { return done_; })) return;
    fired_ = true;
    // Again every second: a request issued just after a cancel would otherwise wait forever.
    do {
      cancel();
    } while (!wake_.wait_for(guard, std::chrono::seconds(1), [this] { return done_; }));
  });
}

// Sets done_ under the lock and wakes the thread before joining, so destruction waits at most for
// a cancel call already running, not for the rest of the deadline.
Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool PreparePort(HANDLE port) {
  // A MAXULONG interval time-out with all other read values zero makes ReadFile return at once
  // with whatever is already buffered, possibly nothing.
  COMMTIMEOUTS immediate{MAXULONG, 0, 0, 0, 0};
  return SetCommTimeouts(port, &immediate) && SetCommMask(port, EV_RXCHAR);
}

DWORD ReadSome(HANDLE port, char* buffer, DWORD length) {
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(port, buffer, length, &got, nullptr)) return 0;
    if (got > 0) return got;
    // Bytes that arrived since the mask was set or the last wait raise EV_RXCHAR at once, so none
    // slips between the read and the wait.
    DWORD events = 0;
    if (!WaitCommEvent(port, &events, nullptr)) return 0;
  }
}

Figures MeasureHandle(HANDLE port, size_t bytes, int rounds) {
  Figures f;
  if (!PreparePort(port)) {
    f.error = "setting the time-outs or the event mask failed";
    return f;
  }
  // If the echo stalls, CancelIo makes the blocked ReadFile or WaitCommEvent fail, so ReadSome
  // returns 0 and the loops below end.
  Watchdog dog(Limit(bytes, rounds), [port] { CancelIo(port); });
  std::vector<char> out(bytes);
  // Both streams have the same seed: sent produces the outgoing bytes and expected replays them
  // for checking. Each keeps advancing through the bulk and round-trip phases.
  ByteStream sent(1), expected(1);
  sent.Fill(out.data(), out.size());
  std::vector<char> in(kBlock);
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t done = 0; done < bytes;) {
      DWORD n = 0;
      if (!WriteFile(port, out.data() + done, static_cast<DWORD>(std::min(kBlock, bytes - done)), &n, nullptr) ||
          n == 0)
        break;
      done += n;
    }
  });
  size_t got = 0;
  while (got < bytes) {
    DWORD n = ReadSome(port, in.data(), static_cast<DWORD>(std::min(in.size(), bytes - got)));
    if (n == 0) break;
    // Only the first mismatch is kept; got is the offset where this block starts, so the bad byte
    // lies somewhere inside the block.
    if (f.error.empty() && !expected.Check(in.data(), n)) f.error = "echo differs near byte " + std::to_string(got);
    got += n;
  }
  writer.join();
  // Counts only the bytes that came back, over a span that includes the writer's join; for
  // example, 1 MiB back in 0.5 s gives 2097152 bytes per second.
  f.bytesPerSecond = static_cast<double>(got) / Seconds(Clock::now() - start);
  if (got < bytes && f.error.empty()) f.error = "echo stopped after " + std::to_string(got) + " bytes";
  std::vector<double> rtt;
  for (int i = 0; i < rounds && f.error.empty(); ++i) {
    char c;
    sent.Fill(&c, 1);
    auto t0 = Clock::now();
    DWORD n = 0;
    // Sends the next byte of sent and waits for one byte back; the time covers both the write and
    // the echo.
    if (!WriteFile(port, &c, 1, &n, nullptr) || n != 1 || ReadSome(port, &c, 1) != 1) {
      f.error = "round trip " + std::to_string(i) + " failed";
      break;
    }
    rtt.push_back(Ms(Clock::now() - t0));
    if (!expected.Check(&c, 1)) f.error = "round trip " + std::to_string(i) + " echoed another byte";
  }
  Spread s = SpreadOf(rtt);
  f.medianMs = s.medianMs;
  f.p99Ms = s.p99Ms;
  // A more specific error recorded earlier takes precedence over the time-out.
  if (dog.fired() && f.error.empty()) f.error = "timed out";
  return f;
}

Figures MeasureFd(int fd, size_t bytes, int rounds) {
  Figures f;
  std::vector<char> out(bytes);
  ByteStream sent(1), expected(1);
  sent.Fill(out.data(), out.size());
  std::vector<char> in(kBlock);
  auto start = Clock::now();
  std::thread writer([&] {
    // Steps a whole kBlock at a time because WriteAllFd either writes the entire chunk or fails.
    for (size_t done = 0; done < bytes; done += kBlock) {
      if (!WriteAllFd(fd, out.data() + done, std::min(kBlock, bytes - done))) break;
    }
  });
  size_t got = 0;
  while (got < bytes) {
    size_t n = ReadSomeFd(fd, in.data(), std::min(in.size(), bytes - got));
    if (n == 0) break;
    if (f.error.empty() && !expected.Check(in.data(), n)) f.error = "echo differs near byte " + std::to_string(got);
    got += n;
  }
  if (got < bytes) {
    // Nothing more comes back: let the writer out of a write the port will never take.
    tcflush(fd, TCOFLUSH);
    if (f.error.empty()) f.error = "echo stopped after " + std::to_string(got) + " bytes";
  }
  writer.join();
  f.bytesPerSecond = static_cast<double>(got) / Seconds(Clock::now() - start);
  std::vector<double> rtt;
  for (int i = 0; i < rounds && f.error.empty(); ++i) {
    char c;
    sent.Fill(&c, 1);
    auto t0 = Clock::now();
    if (!WriteAllFd(fd, &c, 1) || ReadSomeFd(fd, &c, 1) != 1) {
      f.error = "round trip " + std::to_string(i) + " failed";
      break;
    }
    rtt.push_back(Ms(Clock::now() - t0));
    if (!expected.Check(&c, 1)) f.error = "round trip " + std::to_string(i) + " echoed another byte";
  }
  Spread s = SpreadOf(rtt);
  f.medianMs = s.medianMs;
  f.p99Ms = s.p99Ms;
  return f;
}

// The error text comes from socat's Start; on success, socat stays in scope and keeps its
// descriptor open until MeasureFd returns.
Figures MeasureSocat(size_t bytes, int rounds) {
  aer::bench::SocatEcho socat;
  if (!socat.Start()) {
    Figures f;
    f.error = socat.error;
    return f;
  }
  return MeasureFd(socat.fd(), bytes, rounds);
}

}  // namespace relaybench
