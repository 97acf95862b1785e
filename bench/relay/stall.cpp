#include "bench/relay/stall.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/relay/measure.h"

namespace relaybench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = 4096;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

Stall MeasureCutStall(HANDLE port, double seconds, const std::function<std::string()>& cut) {
  Stall s;
  if (!PreparePort(port)) {
    s.error = "setting the time-outs or the event mask failed";
    return s;
  }
  // Lets the writer out of a write that a stopped echo would never take.
  Watchdog dog(seconds + 60, [port] { CancelIo(port); });
  const auto start = Clock::now();
  const auto writeEnd = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<size_t> written{0};
  std::atomic<bool> writerDone{false};
  // The writer: the same steady stream as fast as the port takes it, until the time is up.
  std::thread writer([&] {
    ByteStream sent(7);
    char piece[kPiece];
    while (Clock::now() < writeEnd) {
      sent.Fill(piece, sizeof piece);
      DWORD n = 0;
      if (!WriteFile(port, piece, sizeof piece, &n, nullptr) || n != sizeof piece) break;
      written += n;
    }
    writerDone = true;
  });
  // The cutter: one path goes while bytes flow.
  std::atomic<int64_t> cutAtNs{-1};
  std::string cutReply;
  std::thread cutter([&] {
    std::this_thread::sleep_until(start + (writeEnd - start) / 3);
    cutAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    cutReply = cut();
  });
  // The reader, here: every arrival's time, for the gaps. It polls every millisecond instead of
  // waiting for EV_RXCHAR, so that it sees the end of the stream without a wait that nothing ends.
  ByteStream expected(7);
  std::vector<Clock::time_point> arrivals;
  arrivals.reserve(1 << 16);
  std::vector<char> in(64 << 10);
  size_t got = 0;
  auto last = start;
  while (!(writerDone && got >= written)) {
    DWORD n = 0;
    if (!ReadFile(port, in.data(), static_cast<DWORD>(in.size()), &n, nullptr)) {
      s.error = "read failed with error " + std::to_string(GetLastError());
      break;
    }
    const auto now = Clock::now();
    if (n == 0) {
      if (now - last > std::chrono::seconds(30)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    arrivals.push_back(now);
    last = now;
    if (s.error.empty() && !expected.Check(in.data(), n)) s.error = "echo differs near byte " + std::to_string(got);
    got += n;
  }
  const auto end = Clock::now();
  cutter.join();
  writer.join();
  s.bytes = got;
  s.bytesPerSecond = static_cast<double>(got) / std::chrono::duration<double>(end - start).count();
  const auto cutAt = start + std::chrono::nanoseconds(cutAtNs.load());
  auto previous = start;
  for (const Clock::time_point& t : arrivals) {
    double& longest = t <= cutAt ? s.beforeMs : s.afterMs;
    longest = std::max(longest, Ms(t - previous));
    previous = t;
  }
  if (s.error.empty() && cutReply != "ok") s.error = "the cut was refused: " + cutReply;
  if (s.error.empty() && got < written) s.error = "echo stopped after " + std::to_string(got) + " bytes";
  if (s.error.empty() && dog.fired()) s.error = "timed out";
  return s;
}

}  // namespace relaybench
