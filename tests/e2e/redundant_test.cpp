// Redundant COM ports through the real processes: the application (user-mode API or the port's
// tty) -> aerdrv -> the service's redundant relay -> two paths per channel to the simulated device
// (aerlosim --redundant, path 1 on 127.0.0.2 and path 2 on 127.0.0.3). The device's control
// socket cuts, mutes and duplicates paths and holds acknowledgements; its per-path counters show
// what travelled where. Every byte the application writes must come back once and in order.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "platform/sysroot/sysroot.h"
#include "tests/e2e/system.h"
#include "tests/support/devices.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAddress1 = "127.0.0.2";
constexpr const char* kAddress2 = "127.0.0.3";
constexpr size_t kMiB = 1 << 20;
// Payload of the largest frame: 1024 bytes of frames in flight leave room for one of them.
constexpr uint64_t kMaxFramePayload = 1012;

// CRC-32 as zlib's crc32() computes it, to compare with the device's sink checksum.
uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

class RedundantTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (HasFatalFailure()) return;
    sim.reset();  // this port's device has two addresses; each test starts it with its faults
  }

  // The device with both paths of both channels listening; one serial port.
  void StartDevice(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--redundant", std::string(kAddress1) + "," + kAddress2, "--ports", "1",
                                  "--flat-out"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim = std::make_unique<simtest::SimProcess>(args, 1);
    ASSERT_TRUE(sim->ok()) << "aerlosim --redundant did not report ready";
  }

  // COM5 as the manager writes a Redundant COM port: both addresses, the same data and command
  // ports on each; then the system.
  void StartRedundantSystem() {
    PortSetup setup = SimPort("0000", 5, 0);
    setup.netTimeout = 10000;
    ProvisionPort(setup);
    HKEY key = aer::test::HardwareKey(setup.instance);
    ASSERT_NE(key, nullptr);
    aer::test::SetText(key, "IPAddress1", kAddress1);
    aer::test::SetText(key, "IPAddress2", kAddress2);
    aer::test::SetDword(key, "EnableRedundant", 3);
    RegCloseKey(key);
    ASSERT_TRUE(StartSystem()) << Diagnostics();
  }

  // A field of the device's `redundant 0` line, e.g. "data_path1" or "cmd_conns2".
  std::string Field(const std::string& name) {
    std::string reply = " " + sim->Control("redundant 0");
    std::string key = " " + name + "=";
    size_t at = reply.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return reply.substr(at, reply.find(' ', at) - at);
  }
  uint64_t Count(const std::string& name) { return std::stoull("0" + Field(name)); }
  bool WaitCount(const std::string& name, uint64_t atLeast, std::chrono::milliseconds limit = 60s) {
    return WaitUntil([&] { return Count(name) >= atLeast; }, limit);
  }
  bool WaitField(const std::string& name, const std::string& value, std::chrono::milliseconds limit = 60s) {
    return WaitUntil([&] { return Field(name) == value; }, limit);
  }
  // Both paths of both channels have done their handshake.
  bool AllSynced() {
    for (const char* name : {"data_path1", "data_path2", "cmd_path1", "cmd_path2"})
      if (!WaitField(name, "synced")) return false;
    return true;
  }
  void Control(const std::string& command) {
    ASSERT_EQ(sim->Control("redundant 0 " + command), "ok") << command;
  }
  // What a failing check should show, with the device's counters of both channels.
  std::string Report() { return "\n--- redundant 0\n" + sim->Control("redundant 0") + Diagnostics(); }
};

// Writes `data` in 16 KiB pieces, never past `allowed`, in a thread of its own; reads the echo
// in another until all of it has come back or `limit` has passed. The test moves `allowed` and
// cuts paths meanwhile, watching `got`.
class EchoTransfer {
 public:
  EchoTransfer(HANDLE port, std::string data, size_t allowed, std::chrono::seconds limit = 180s)
      : port_(port), data_(std::move(data)), allowed_(allowed) {
    writer_ = std::thread([this] {
      for (size_t done = 0; done < data_.size() && !stop_;) {
        if (done >= allowed_) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        size_t n = std::min({size_t{16384}, data_.size() - done, allowed_ - done});
        if (!WriteAll(port_, data_.substr(done, n))) {
          writeFailed_ = true;
          return;
        }
        done += n;
      }
    });
    reader_ = std::thread([this, limit] {
      auto end = std::chrono::steady_clock::now() + limit;
      char buffer[16384];
      while (received_.size() < data_.size() && std::chrono::steady_clock::now() < end) {
        DWORD n = 0;
        DWORD want = static_cast<DWORD>(std::min(sizeof buffer, data_.size() - received_.size()));
        if (!ReadFile(port_, buffer, want, &n, nullptr)) break;
        received_.append(buffer, n);
        got_ = received_.size();
      }
      stop_ = true;
    });
  }
  ~EchoTransfer() { Finish(); }

  void Allow(size_t bytes) { allowed_ = bytes; }
  bool WaitGot(size_t bytes) {
    return WaitUntil([&] { return got_ >= bytes || stop_; }, 120s) && got_ >= bytes;
  }
  // Joins both threads; what came back.
  const std::string& Finish() {
    if (reader_.joinable()) reader_.join();
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    return received_;
  }
  bool writeFailed() const { return writeFailed_; }
  const std::string& sent() const { return data_; }

 private:
  HANDLE port_;
  std::string data_;
  std::atomic<size_t> allowed_;
  std::atomic<size_t> got_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> writeFailed_{false};
  std::string received_;  // the reader thread's until Finish joins it
  std::thread writer_, reader_;
};

// Where a transfer went wrong: its size and the first differing position.
std::string Difference(const std::string& sent, const std::string& back) {
  size_t at = 0;
  while (at < sent.size() && at < back.size() && sent[at] == back[at]) ++at;
  return "sent " + std::to_string(sent.size()) + ", back " + std::to_string(back.size()) +
         ", first difference at " + std::to_string(at);
}

// 1 MiB each way while path 1 is cut and comes back, then path 2 is cut: every byte arrives once
// and in order, and both paths carried frames.
TEST_F(RedundantTest, MegabyteEachWaySurvivesEachPathCutInTurn) {
  StartDevice();
  StartRedundantSystem();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Report();
  ASSERT_TRUE(AllSynced()) << Report();
  {
    EchoTransfer transfer(port, Pattern(kMiB, 1), 384 << 10);
    ASSERT_TRUE(transfer.WaitGot(128 << 10)) << Report();
    // Path 1 goes while the writer still has bytes for it.
    Control("close data 1");
    Control("close cmd 1");
    transfer.Allow(640 << 10);
    EXPECT_TRUE(WaitCount("data_conns1", 2)) << Report();
    EXPECT_TRUE(WaitField("data_path1", "synced")) << Report();
    EXPECT_TRUE(WaitCount("cmd_conns1", 2)) << Report();
    EXPECT_TRUE(WaitField("cmd_path1", "synced")) << Report();
    ASSERT_TRUE(transfer.WaitGot(640 << 10)) << Report();
    const uint64_t in1 = Count("data_in1"), out1 = Count("data_out1");
    // Then path 2, with bytes flowing again.
    transfer.Allow(kMiB);
    Control("close data 2");
    Control("close cmd 2");
    const std::string& back = transfer.Finish();
    EXPECT_FALSE(transfer.writeFailed()) << Report();
    ASSERT_EQ(back.size(), transfer.sent().size()) << Difference(transfer.sent(), back) << Report();
    EXPECT_TRUE(back == transfer.sent()) << Difference(transfer.sent(), back);
    // The restored path 1 carried the last part both ways.
    EXPECT_GT(Count("data_in1"), in1) << Report();
    EXPECT_GT(Count("data_out1"), out1) << Report();
  }
  EXPECT_GT(Count("data_in2"), 0u);
  EXPECT_GT(Count("data_out2"), 0u);
  EXPECT_EQ(sim->StatusField("data_in"), std::to_string(kMiB));
  EXPECT_EQ(Count("data_bad"), 0u) << Report();
  EXPECT_EQ(Count("cmd_bad"), 0u) << Report();
  // Path 2 comes back as path 1 did; the port still echoes.
  EXPECT_TRUE(WaitCount("data_conns2", 2)) << Report();
  EXPECT_TRUE(WaitField("data_path2", "synced")) << Report();
  EXPECT_TRUE(Echoes(port, "after both cuts")) << Report();
  EXPECT_TRUE(CloseHandle(port));
}

// Every frame goes on both paths, so the device gets each DATA frame twice; with `dup on` the
// device sends each of its frames twice on each path as well. The application gets each byte
// once: after the transfer, the next bytes to arrive are the next probe's.
TEST_F(RedundantTest, FramesOnBothPathsAreDeliveredOnce) {
  StartDevice();
  StartRedundantSystem();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Report();
  ASSERT_TRUE(AllSynced()) << Report();
  for (const char* dup : {"off", "on"}) {
    SCOPED_TRACE(std::string("dup ") + dup);
    Control(std::string("dup ") + dup);
    const uint64_t dups = Count("data_dups"), in1 = Count("data_in1"), in2 = Count("data_in2");
    const std::string data = Pattern(256 << 10, dup[1] == 'n' ? 2 : 3);
    EchoTransfer transfer(port, data, data.size());
    const std::string& back = transfer.Finish();
    ASSERT_EQ(back.size(), data.size()) << Report();
    EXPECT_TRUE(back == data) << Difference(data, back);
    EXPECT_TRUE(Echoes(port, "nothing doubled before this")) << Report();
    EXPECT_GT(Count("data_in1"), in1);
    EXPECT_GT(Count("data_in2"), in2);
    EXPECT_GT(Count("data_dups"), dups) << Report();
  }
  EXPECT_GT(Count("data_out1"), 0u);
  EXPECT_GT(Count("data_out2"), 0u);
  EXPECT_EQ(Count("data_bad"), 0u) << Report();
  EXPECT_TRUE(CloseHandle(port));
}

// The same through the port's tty with an ordinary serial program, the device doubling every
// frame it sends. The test holds the tty open meanwhile, so that the port stays open from one
// program to the next and the service has both paths up before the program starts.
TEST_F(RedundantTest, PyserialThroughTheTtyWithDuplicatedFrames) {
  StartDevice();
  StartRedundantSystem();
  const std::string tty = aer::DevDir() + "/COM5";
  struct stat info;
  ASSERT_TRUE(WaitUntil([&] { return stat(tty.c_str(), &info) == 0; })) << Report();
  int holder = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0) << tty;
  termios raw;
  ASSERT_EQ(tcgetattr(holder, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(holder, TCSANOW, &raw), 0);
  EXPECT_TRUE(AllSynced()) << Report();
  Control("dup on");
  aer::test::ProgramResult client =
      Run({"/usr/bin/python3", std::string(AER_SOURCE_DIR) + "/tests/e2e/serial_client.py", tty, "--baud",
           "115200", "--bytes", "262144", "--timeout", "60"});
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err << Report();
  close(holder);
  EXPECT_EQ(sim->StatusField("data_in"), std::to_string(262144 + std::string("a line through the tty\n").size()));
  // Both paths carried the program's bytes; the device had each frame twice.
  EXPECT_GT(Count("data_in1"), 0u);
  EXPECT_GT(Count("data_in2"), 0u);
  EXPECT_GT(Count("data_dups"), 0u) << Report();
}

// Both paths of the data channel cut at once mid-transfer: the relay keeps the driver's connection
// and asks for its paths again, and the frames that were not acknowledged go again once one is
// back. (A session that the driver continues after its reconnection is covered in-process.)
//
// With `continue` the device keeps its numbering and its own unacknowledged frames: the echo is
// exact both ways and the numbering goes on on both sides.
TEST_F(RedundantTest, BothDataPathsCutAtOnceContinuedNumberingLosesNoByte) {
  StartDevice({"--redundant-sync", "continue"});
  StartRedundantSystem();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Report();
  ASSERT_TRUE(AllSynced()) << Report();
  const std::string data = Pattern(256 << 10, 4);
  {
    EchoTransfer transfer(port, data, 192 << 10);
    ASSERT_TRUE(transfer.WaitGot(64 << 10)) << Report();
    const uint64_t rxseq = Count("data_rxseq"), txseq = Count("data_txseq");
    Control("close data all");
    transfer.Allow(data.size());
    const std::string& back = transfer.Finish();
    EXPECT_FALSE(transfer.writeFailed()) << Report();
    ASSERT_EQ(back.size(), data.size()) << Difference(data, back) << Report();
    EXPECT_TRUE(back == data) << Difference(data, back);
    EXPECT_GT(Count("data_rxseq"), rxseq) << Report();
    EXPECT_GT(Count("data_txseq"), txseq) << Report();
  }
  EXPECT_EQ(Count("data_restarts"), 0u) << Report();
  // Both paths came back through the service's reconnection.
  EXPECT_TRUE(WaitCount("data_conns1", 2)) << Report();
  EXPECT_TRUE(WaitCount("data_conns2", 2)) << Report();
  EXPECT_EQ(Count("data_ahead"), 0u) << Report();
  EXPECT_EQ(Count("data_bad"), 0u) << Report();
  EXPECT_TRUE(CloseHandle(port));
}

// With `auto` the first path back restarts the numbering (acknowledgement 1): the host sends its
// kept frames again numbered from 0. The device drops what it had not delivered of its own when
// it restarts, so the check is what its serial side took: every byte once and in order, by count
// and checksum.
TEST_F(RedundantTest, BothDataPathsCutAtOnceRestartedNumberingLosesNoByte) {
  StartDevice({"--redundant-sync", "auto", "--mode", "sink"});
  StartRedundantSystem();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Report();
  ASSERT_TRUE(AllSynced()) << Report();
  const uint64_t restarts = Count("data_restarts");
  const std::string data = Pattern(256 << 10, 4);
  auto sunk = [&] { return std::stoull("0" + sim->StatusField("sink_bytes")); };
  // The rest is written once the paths are cut, while the bytes before it may still be on
  // their way.
  std::atomic<bool> cut{false};
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(port, data.substr(0, 96 << 10)));
    while (!cut) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(WriteAll(port, data.substr(96 << 10)));
  });
  EXPECT_TRUE(WaitUntil([&] { return sunk() >= (64u << 10); }, 120s)) << Report();
  Control("close data all");
  cut = true;
  writer.join();
  EXPECT_TRUE(WaitUntil([&] { return sunk() >= data.size(); }, 120s)) << Report();
  EXPECT_EQ(sunk(), data.size()) << Report();
  EXPECT_EQ(sim->StatusField("sink_crc"), Hex32(Crc32(data))) << Report();
  EXPECT_TRUE(WaitUntil([&] { return Count("data_restarts") > restarts; })) << Report();
  EXPECT_TRUE(WaitCount("data_conns1", 2)) << Report();
  EXPECT_TRUE(WaitCount("data_conns2", 2)) << Report();
  EXPECT_EQ(Count("data_bad"), 0u) << Report();
  EXPECT_TRUE(CloseHandle(port));
}

// 3000 bytes against a device that acknowledges nothing: one window of frames goes out (at most
// 1012 payload bytes) and nothing more; after about 2000 ms without progress it goes again as
// RESEND. Once the device acknowledges, all 3000 bytes arrive and come back.
TEST_F(RedundantTest, WindowStopsAtOneFrameWorthUntilAcknowledged) {
  StartDevice();
  StartRedundantSystem();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Report();
  ASSERT_TRUE(AllSynced()) << Report();
  Control("ack hold");
  const std::string data = Pattern(3000, 5);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(WriteAll(port, data));
  ASSERT_TRUE(WaitCount("data_resends_in", 1)) << Report();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // The window was full from the first frame on: no progress until the device acknowledges.
  EXPECT_GE(waited.count(), 1900) << Report();
  EXPECT_GT(Count("data_bytes_in"), 0u);
  EXPECT_LE(Count("data_bytes_in"), kMaxFramePayload) << Report();
  // A second retransmission pass still brings nothing new.
  ASSERT_TRUE(WaitCount("data_resends_in", Count("data_resends_in") + 1)) << Report();
  EXPECT_LE(Count("data_bytes_in"), kMaxFramePayload) << Report();
  Control("ack normal");
  EXPECT_TRUE(WaitCount("data_bytes_in", data.size())) << Report();
  EXPECT_EQ(Count("data_bytes_in"), data.size()) << Report();
  const std::string back = ReadFor(port, data.size(), 60s);
  EXPECT_TRUE(back == data) << Difference(data, back) << Report();
  EXPECT_EQ(Count("data_bad"), 0u) << Report();
  EXPECT_TRUE(CloseHandle(port));
}

// Paths that come back continue the session: the numbering goes on on both sides. The
// application's close and open starts a new one: the numbering restarts at 0.
TEST_F(RedundantTest, ReconnectionContinuesTheNumberingAndReopenRestartsIt) {
  StartDevice({"--redundant-sync", "continue"});
  StartRedundantSystem();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Report();
  ASSERT_TRUE(AllSynced()) << Report();
  const std::string first = Pattern(20000, 6);
  ASSERT_TRUE(WriteAll(port, first));
  std::string back = ReadFor(port, first.size(), 60s);
  ASSERT_TRUE(back == first) << Difference(first, back) << Report();
  const uint64_t rxseq = Count("data_rxseq"), txseq = Count("data_txseq");
  ASSERT_GT(rxseq, 0u);
  ASSERT_GT(txseq, 0u);

  Control("close data all");
  EXPECT_TRUE(WaitCount("data_conns1", 2)) << Report();
  EXPECT_TRUE(WaitCount("data_conns2", 2)) << Report();
  const std::string second = Pattern(20000, 7);
  ASSERT_TRUE(WriteAll(port, second));
  back = ReadFor(port, second.size(), 60s);
  EXPECT_TRUE(back == second) << Difference(second, back) << Report();
  EXPECT_GT(Count("data_rxseq"), rxseq) << Report();
  EXPECT_GT(Count("data_txseq"), txseq) << Report();
  EXPECT_EQ(Count("data_restarts"), 0u) << Report();
  EXPECT_EQ(Count("data_ahead"), 0u) << Report();
  EXPECT_EQ(Count("data_bad"), 0u) << Report();

  // A new session: the device answers the first path with a restart, and the host numbers from 0.
  Control("sync auto");
  EXPECT_TRUE(CloseHandle(port));
  ASSERT_TRUE(WaitField("data_path1", "down")) << Report();
  ASSERT_TRUE(WaitField("data_path2", "down")) << Report();
  port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Report();
  ASSERT_TRUE(AllSynced()) << Report();
  EXPECT_EQ(Count("data_restarts"), 1u) << Report();
  EXPECT_TRUE(Echoes(port, "a few frames")) << Report();
  const uint64_t rxseqNow = Count("data_rxseq"), txseqNow = Count("data_txseq");
  EXPECT_GE(rxseqNow, 1u) << Report();
  EXPECT_LT(rxseqNow, rxseq) << Report();
  EXPECT_LT(txseqNow, txseq) << Report();
  EXPECT_EQ(Count("data_ahead"), 0u) << Report();
  EXPECT_EQ(Count("data_bad"), 0u) << Report();
  EXPECT_TRUE(CloseHandle(port));
}

// A path the device closed is connected again by the service while the other path carries the
// session, and after its handshake it carries frames again.
TEST_F(RedundantTest, CutPathComesBackAndCarriesFramesAgain) {
  StartDevice();
  StartRedundantSystem();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Report();
  ASSERT_TRUE(AllSynced()) << Report();
  ASSERT_EQ(Count("data_conns1"), 1u);
  Control("close data 1");
  EXPECT_TRUE(Echoes(port, "over path 2 alone")) << Report();
  EXPECT_TRUE(WaitCount("data_conns1", 2)) << Report();
  EXPECT_TRUE(WaitField("data_path1", "synced")) << Report();
  const uint64_t in1 = Count("data_in1"), out1 = Count("data_out1");
  EXPECT_TRUE(Echoes(port, "over both again")) << Report();
  EXPECT_GT(Count("data_in1"), in1) << Report();
  EXPECT_GT(Count("data_out1"), out1) << Report();
  EXPECT_EQ(Count("data_conns2"), 1u) << Report();
  EXPECT_TRUE(CloseHandle(port));
}

}  // namespace
}  // namespace e2etest
