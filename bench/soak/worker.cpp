#include "bench/soak/worker.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "bench/soak/port.h"
#include "bench/soak/stream.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxChunk = 8192;
// Silence that ends the wait for an echo: near a drop the rest may be gone (the gap shows when
// later bytes arrive); anywhere else the echo has stopped, which is a failure.
constexpr auto kQuietNearDrop = std::chrono::seconds(5);
constexpr auto kQuietLimit = std::chrono::seconds(60);
// A port that does not open for this long with no fault near it is a failure (an open refused
// for a moment is not: the tty front closes a port a little after the application does).
constexpr auto kOpenLimit = std::chrono::seconds(60);

// A fault counts as near for this long after it was over, and after that until a round has come
// back whole: a port's command channel is made again after a drop while its data already flows.
constexpr int64_t kNearMs = 30000;

const uint32_t kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

// Loss and errors are judged by fault marks (run.h): a drop or fault counts as near for kNearMs
// after it was over, and until a round that began after it was over has come back whole.
class Worker {
 public:
  Worker(Run& run, PortState& port)
      : run_(run), port_(port), rng_(run.seed * 0x9E3779B97F4A7C15ull + port.com), check_(port.key),
        out_(kMaxChunk), in_(kMaxChunk) {}

  void Loop() {
    while (!run_.stop && !port_.failed) {
      if (!io_) {
        Open();
        continue;
      }
      const unsigned dice = Pick(100);
      if (dice < 65) {
        Exchange();
      } else if (dice < 77) {
        Configure();
        if (io_) Exchange();
      } else if (dice < 87) {
        Close();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(Pick(300)));
      }
    }
    Finish();
  }

 private:
  unsigned Pick(unsigned below) { return static_cast<unsigned>(rng_() % below); }

  bool LossAllowed() const {
    return port_.dropsStarted > dropsCleared_ || errorWindow_ || SteadyMs() - port_.dropEndMs < kNearMs;
  }
  bool FaultNear() const { return port_.faultsStarted > faultsCleared_ || SteadyMs() - port_.faultEndMs < kNearMs; }

  std::string Where() const {
    return std::string(way_ == Way::kApi ? "API" : "tty") + ", sent " + std::to_string(sent_) + ", echoed " +
           std::to_string(check_.expected()) + (io_ ? ", " + io_->Queues() : "");
  }

  void Failure(const std::string& what) {
    port_.failed = true;
    std::string paths;
    if (port_.redundant) paths = "; simulator paths: " + run_.system->Control(port_.com, "redundant", "");
    run_.Fail(port_, what + " (" + Where() + ")" + paths);
  }

  // An error the application sees: expected only with a fault near, and then the bytes still
  // outstanding may be lost (the port is closed with them).
  void Error(Count& kind, const std::string& what) {
    ++kind;
    if (!FaultNear()) {
      Failure("error with no fault near: " + what);
    } else {
      errorWindow_ = true;
    }
    Close();
  }

  void Open() {
    const auto since = Clock::now();
    // The way in is kept until the port opens: an API open is refused while the tty front still
    // closes the port after a tty session, and a new pick each time would favour the tty.
    way_ = Pick(2) == 0 ? Way::kApi : Way::kTty;
    for (;;) {
      std::string error;
      io_ = OpenSoakPort(way_, run_.system->root(), port_.com, &error);
      if (io_) break;
      ++run_.tally.openErrors;
      // Only a fault in force or just over explains a port that stays shut: no round can pass
      // to clear the marks while it is.
      const bool recent = port_.faultsStarted != port_.faultsDone || SteadyMs() - port_.faultEndMs < kNearMs;
      if (!recent && Clock::now() - since > kOpenLimit) {
        Failure("does not open: " + error);
        return;
      }
      if (run_.stop) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + Pick(400)));
    }
    ++run_.tally.opens;
    ++(way_ == Way::kApi ? run_.tally.apiOpens : run_.tally.ttyOpens);
    port_.open = true;
  }

  void Close() {
    if (!io_) return;
    port_.open = false;
    io_.reset();
    ++run_.tally.closes;
  }

  size_t ChunkSize() {
    const unsigned band = Pick(10);
    if (band < 5) return 1 + Pick(64);
    if (band < 8) return 65 + Pick(960);
    return 1025 + Pick(kMaxChunk - 1024);
  }

  void Exchange() {
    const uint64_t dropsDone = port_.dropsDone, faultsDone = port_.faultsDone;
    const size_t size = ChunkSize();
    FillStream(port_.key, sent_, out_.data(), size);
    size_t done = 0;
    const bool wrote = io_->Write(out_.data(), size, &done);
    sent_ += done;
    run_.tally.bytesOut += done;
    if (!wrote) {
      Error(run_.tally.ioErrors, "write: " + io_->LastError());
      return;
    }
    Collect(dropsDone, faultsDone);
  }

  // Reads until the echo has caught up with what was sent; a round that lost nothing closes the
  // windows of the drops and faults that were over before it began.
  void Collect(uint64_t dropsDone, uint64_t faultsDone) {
    uint64_t lost = 0;
    auto progress = Clock::now();
    while (check_.expected() < sent_ || check_.waiting() > 0) {
      long got = io_->Read(in_.data(), in_.size());
      if (got < 0) {
        Error(run_.tally.ioErrors, "read: " + io_->LastError());
        break;
      }
      if (got == 0) {
        const auto quiet = Clock::now() - progress;
        if (LossAllowed() && quiet > kQuietNearDrop) {
          Settle(&lost);
          break;
        }
        if (quiet > kQuietLimit) {
          char silent[48];
          std::snprintf(silent, sizeof silent, ", silent since %.1f s",
                        std::chrono::duration<double>(progress - run_.start).count());
          Failure("echo stopped: " + std::to_string(sent_ - check_.expected()) + " bytes outstanding" + silent +
                  "; simulator: " + run_.system->SimulatorStatus(port_.com));
          break;
        }
        continue;
      }
      progress = Clock::now();
      run_.tally.bytesIn += static_cast<uint64_t>(got);
      std::string why;
      if (check_.Take(in_.data(), static_cast<size_t>(got), sent_, LossAllowed(), &lost, &why) !=
          EchoCheck::Result::kOk) {
        Failure(why);
        break;
      }
    }
    if (lost > 0) {
      run_.tally.lost += lost;
      ++run_.tally.lossWindows;
    }
    if (lost == 0 && check_.expected() == sent_ && check_.waiting() == 0 && !port_.failed && io_) {
      if (dropsDone > dropsCleared_) dropsCleared_ = dropsDone;
      if (faultsDone > faultsCleared_) faultsCleared_ = faultsDone;
      errorWindow_ = false;
    }
  }

  void Settle(uint64_t* lost) {
    std::string why;
    if (check_.Settle(sent_, LossAllowed(), lost, &why) != EchoCheck::Result::kOk) Failure(why);
  }

  void Configure() {
    LineSetting setting;
    setting.baud = kBauds[Pick(sizeof kBauds / sizeof kBauds[0])];
    setting.parity = static_cast<uint8_t>(Pick(5));
    setting.stopBits = Pick(2) == 0 ? 0 : 2;
    if (!io_->Configure(setting)) {
      Error(run_.tally.settingsErrors, "settings: " + io_->LastError());
      return;
    }
    ++run_.tally.settings;
  }

  // The run is over: what is still outstanding must come back, unless a drop is near; then the
  // port closes.
  void Finish() {
    if (port_.failed) {
      Close();
      return;
    }
    if (check_.expected() < sent_ && !io_) Open();
    if (io_ && check_.expected() < sent_) Collect(port_.dropsDone, port_.faultsDone);
    uint64_t lost = 0;
    if (!port_.failed) Settle(&lost);
    if (!port_.failed && check_.expected() < sent_) {
      if (LossAllowed()) {
        lost += sent_ - check_.expected();
      } else {
        Failure(std::to_string(sent_ - check_.expected()) + " bytes never came back");
      }
    }
    if (lost > 0) {
      run_.tally.lost += lost;
      ++run_.tally.lossWindows;
    }
    Close();
  }

  Run& run_;
  PortState& port_;
  std::mt19937_64 rng_;
  EchoCheck check_;
  uint64_t sent_ = 0;  // the end of the stream written so far
  uint64_t dropsCleared_ = 0, faultsCleared_ = 0;
  bool errorWindow_ = false;  // an error closed the port with bytes outstanding
  Way way_ = Way::kApi;
  std::unique_ptr<SoakPort> io_;
  std::vector<char> out_, in_;
};

}  // namespace

void PortThread(Run& run, PortState& port) { Worker(run, port).Loop(); }

bool PortServes(Run& run, unsigned com, std::string* why) {
  std::unique_ptr<SoakPort> io = OpenSoakPort(Way::kApi, run.system->root(), com, why);
  if (!io) return false;
  const uint64_t key = ~run.seed;
  char out[16], in[16];
  FillStream(key, 0, out, sizeof out);
  size_t done = 0;
  if (!io->Write(out, sizeof out, &done)) {
    *why = io->LastError();
    return false;
  }
  EchoCheck check(key);
  uint64_t lost = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (check.expected() < sizeof out) {
    long got = io->Read(in, sizeof in);
    if (got < 0) {
      *why = io->LastError();
      return false;
    }
    if (got > 0 && check.Take(in, static_cast<size_t>(got), sizeof out, false, &lost, why) != EchoCheck::Result::kOk)
      return false;
    if (Clock::now() > deadline) {
      *why = "no echo within 20 s";
      return false;
    }
  }
  return true;
}

}  // namespace soak
