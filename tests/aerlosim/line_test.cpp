// The simulated serial line: output drained at the baud rate and counted by 0x2F, flushes and
// cleans, and every serial-side mode moving bytes intact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "tests/aerlosim/device.h"

namespace simtest {
namespace {

// Deterministic pseudo-random bytes from a linear congruential step; each byte takes bits 16 to 23
// of the state, so the same seed always rebuilds the same stream and the echo can be compared with
// it.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return out;
}

// Writes `sent` on the data channel from a second thread while reading the echo here.
Bytes EchoThrough(Client& data, const Bytes& sent, int timeout_ms) {
  // Writing runs on its own thread so the echo is read while bytes are still going out; writing
  // everything first could wait on buffers that only empty as the echo is read.
  std::thread writer([&data, &sent] {
    for (size_t at = 0; at < sent.size(); at += 8192) {
      size_t n = std::min<size_t>(8192, sent.size() - at);
      // A failed Send ends the writer early, so Recv comes back short at its timeout and the
      // comparison fails.
      if (!data.Send(Bytes(sent.begin() + long(at), sent.begin() + long(at + n)))) return;
    }
  });
  Bytes got = data.Recv(sent.size(), timeout_ms);
  // The lambda holds data and sent by reference, so the thread has to finish before this frame
  // returns.
  writer.join();
  return got;
}

TEST(AerlosimLine, OutputQueueDrainsAtTheBaudRate) {
  Device dev({"--address", "127.0.0.4"});
  ASSERT_TRUE(dev.ok());
  dev.Init();   // 9600 8N1: 10 bit times per character, 960 characters take about a second
  int64_t start = NowMs();
  // At 960 characters a second this is about one second of output, so the first 0x2F still finds a
  // non-zero count.
  ASSERT_TRUE(dev.data->Send(Bytes(960, 'a')));
  uint16_t previous = dev.OutQueue();
  EXPECT_GT(previous, 0);
  bool decreased = false;
  // Polls every 100 ms; the count may stay or fall but never rise, and the loop ends at zero or
  // after 10 s.
  while (previous > 0 && NowMs() - start < 10000) {
    usleep(100000);
    uint16_t count = dev.OutQueue();
    EXPECT_LE(count, previous);
    decreased |= count < previous;
    previous = count;
  }
  EXPECT_TRUE(decreased);
  EXPECT_EQ(previous, 0);
  // Half the nominal second, leaving room for timing slack while still proving the output was
  // paced.
  EXPECT_GE(NowMs() - start, 500);
  EXPECT_EQ(dev.data->Recv(960), Bytes(960, 'a'));

  // With a wait time, 0x2F answers once the queue is empty.
  start = NowMs();
  ASSERT_TRUE(dev.data->Send(Bytes(480, 'b')));
  // The wait time goes little-endian in four bytes; the reply timeout is longer than that wait so
  // a late answer is still read. 480 bytes take about half a second at 9600 baud, hence the 250 ms
  // bound.
  Bytes answer = dev.Ask(Req(0x2F, U32(10000)), 4, 15000);
  EXPECT_EQ(answer, (Bytes{0x2F, 2, 0, 0}));
  EXPECT_GE(NowMs() - start, 250);
  EXPECT_EQ(dev.data->Recv(480), Bytes(480, 'b'));
}

TEST(AerlosimLine, FlushAndCleanEmptyEachSide) {
  SimProcess sim({"--address", "127.0.0.4", "--extended"});
  ASSERT_TRUE(sim.ok());
  Client cmd(sim.port().cmd_host, sim.port().cmd_port);
  Client data(sim.port().data_host, sim.port().data_port);
  ASSERT_TRUE(cmd.connected() && data.connected());
  // At 300 baud 200 bytes take roughly 6.7 s, so more than 150 are still queued when counted.
  ASSERT_TRUE(cmd.Send(Req(0x10, {0, 0x03})));   // 300 baud: the output stays queued
  EXPECT_EQ(cmd.Recv(3), Ok(0x10));
  ASSERT_TRUE(data.Send(Bytes(200, 'x')));
  ASSERT_TRUE(sim.WaitLog("data-open"));
  ASSERT_TRUE(cmd.Send(Req(0x2F, U32(0))));
  Bytes count = cmd.Recv(4);
  ASSERT_EQ(count.size(), 4u);
  // The count is the 16-bit little-endian value after the code and length bytes.
  EXPECT_GT(Count(count, 2), 150);
  // 0x14 with parameter 1 empties the output side; the next count reads 0.
  ASSERT_TRUE(cmd.Send(Req(0x14, {1})));
  EXPECT_EQ(cmd.Recv(3), Ok(0x14));
  ASSERT_TRUE(cmd.Send(Req(0x2F, U32(0))));
  EXPECT_EQ(cmd.Recv(4), (Bytes{0x2F, 2, 0, 0}));

  // Input side: bytes from the line wait while no data connection takes them.
  data.Close();
  // The data connection must be gone before input is injected, or it would take the bytes at once.
  ASSERT_TRUE(sim.WaitLog("data-close"));
  // Three bytes given as hex, held because no data connection reads them.
  EXPECT_EQ(sim.Control("input 0 414243"), "ok");
  // Selector byte 1 reports 3 at offset 4, the three held input bytes; with selector 0 the same
  // field reads 0.
  ASSERT_TRUE(cmd.Send(Req(0x35, Cat({1}, U32(1000)))));
  EXPECT_EQ(cmd.Recv(6), (Bytes{0x35, 4, 0, 0, 3, 0}));
  ASSERT_TRUE(cmd.Send(Req(0x35, Cat({0}, U32(1000)))));
  EXPECT_EQ(cmd.Recv(6), (Bytes{0x35, 4, 0, 0, 0, 0}));
  EXPECT_EQ(sim.Control("input 0 4445"), "ok");
  // 0x14 with parameter 0 drops the five held input bytes, so the new connection sees only what is
  // injected after it.
  ASSERT_TRUE(cmd.Send(Req(0x14, {0})));
  EXPECT_EQ(cmd.Recv(3), Ok(0x14));
  Client again(sim.port().data_host, sim.port().data_port);
  EXPECT_EQ(sim.Control("input 0 46"), "ok");
  EXPECT_EQ(again.Recv(1), Bytes{'F'});   // only what came after the flush
}

TEST(AerlosimLine, EchoReturnsEveryByteInOrder) {
  {
    Device dev({"--address", "127.0.0.4", "--flat-out"});
    ASSERT_TRUE(dev.ok());
    Bytes sent = Pattern(1 << 20, 1);
    // EXPECT_TRUE on the comparison keeps a failure from printing both megabyte buffers.
    EXPECT_TRUE(EchoThrough(*dev.data, sent, 60000) == sent);
  }
  {
    Device dev({"--address", "127.0.0.4"});
    ASSERT_TRUE(dev.ok());
    // 64 KiB at 921600 baud takes about 0.7 s, well inside the 30 s timeout even though this
    // device is paced.
    EXPECT_EQ(dev.Ask(Req(0x10, {13, 0x03}), 3), Ok(0x10));   // 921600 baud
    Bytes sent = Pattern(64 << 10, 2);
    EXPECT_TRUE(EchoThrough(*dev.data, sent, 30000) == sent);
  }
}

TEST(AerlosimLine, SinkCountsAndChecksums) {
  Device dev({"--address", "127.0.0.4", "--mode", "sink", "--flat-out"});
  ASSERT_TRUE(dev.ok());
  Bytes sent = Pattern(100000, 3);
  ASSERT_TRUE(dev.data->Send(sent));
  int64_t deadline = NowMs() + 10000;
  while (dev.sim.StatusField("sink_bytes") != "100000" && NowMs() < deadline) usleep(20000);
  char crc[16];
  // zlib's CRC-32 of what was sent, written as 0x and eight upper-case hex digits to match the
  // status text; the 16-byte buffer holds those ten characters and the terminator.
  std::snprintf(crc, sizeof crc, "0x%08lX", crc32(0, sent.data(), uInt(sent.size())));
  EXPECT_EQ(dev.sim.StatusField("sink_bytes"), "100000");
  EXPECT_EQ(dev.sim.StatusField("sink_crc"), crc);
  // A sink sends nothing back on the data channel.
  EXPECT_TRUE(dev.data->RecvSome(100).empty());
}

TEST(AerlosimLine, SourceSendsItsPattern) {
  {
    Device dev({"--address", "127.0.0.4", "--mode", "source", "--flat-out", "--source-limit",
                "70000"});
    ASSERT_TRUE(dev.ok());
    // The check below shows the source sends byte i as i modulo 256; the limit stops it at exactly
    // 70000, and the empty RecvSome after shows nothing follows.
    Bytes got = dev.data->Recv(70000, 20000);
    ASSERT_EQ(got.size(), 70000u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], uint8_t(i)) << "at " << i;
    EXPECT_TRUE(dev.data->RecvSome(200).empty());
  }
  {
    Device dev({"--address", "127.0.0.4", "--mode", "source", "--pattern", "abc",
                "--source-limit", "10"});
    ASSERT_TRUE(dev.ok());
    Bytes got = dev.data->Recv(10);
    // The given pattern repeats and is cut at the limit: three full copies and one more byte.
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcabcabca");
  }
}

TEST(AerlosimLine, PtyIsTheSerialSide) {
  Device dev({"--address", "127.0.0.4", "--mode", "pty"});
  ASSERT_TRUE(dev.ok());
  ASSERT_FALSE(dev.sim.port().pty.empty());
  int fd = open(dev.sim.port().pty.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  tcgetattr(fd, &tio);
  // Raw mode turns off echo and line processing on the pty, so bytes pass unchanged both ways.
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
  ASSERT_TRUE(dev.data->Send({'h', 'e', 'l', 'l', 'o'}));
  std::string got;
  int64_t deadline = NowMs() + 5000;
  while (got.size() < 5 && NowMs() < deadline) {
    char buf[16];
    // Non-blocking reads return at once, so the loop keeps to its deadline instead of waiting in
    // read.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n));
    else usleep(10000);
  }
  EXPECT_EQ(got, "hello");
  ASSERT_EQ(write(fd, "world", 5), 5);
  Bytes back = dev.data->Recv(5);
  EXPECT_EQ(std::string(back.begin(), back.end()), "world");
  close(fd);
}

TEST(AerlosimLine, TcpForwardsTheSerialSide) {
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back to build the
  // forward address.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof sin;
  getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
  std::string forward = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  Device dev({"--address", "127.0.0.4", "--mode", "tcp", "--forward", forward, "--flat-out"});
  ASSERT_TRUE(dev.ok());
  // accept waits for the simulator's own connection to the forward address.
  int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(dev.data->Send({'t', 'o'}));
  char buf[2];
  // MSG_WAITALL waits for both bytes even if they arrive in separate segments.
  ASSERT_EQ(recv(fd, buf, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(buf, 2), "to");
  ASSERT_EQ(send(fd, "from", 4, 0), 4);
  Bytes back = dev.data->Recv(4);
  EXPECT_EQ(std::string(back.begin(), back.end()), "from");
  close(fd);
  close(listener);
}

TEST(AerlosimLine, SeveralDevicesAndPortsAreSeparate) {
  SimProcess sim({"--address", "127.0.0.5", "--address", "127.0.0.6", "--ports", "2",
                  "--flat-out"},
                 4);
  ASSERT_TRUE(sim.ok());
  // Port 1 is on the first address and port 2 on the second, so ports are numbered address by
  // address, two each.
  EXPECT_EQ(sim.port(1).data_host, "127.0.0.5");
  EXPECT_EQ(sim.port(2).data_host, "127.0.0.6");
  std::vector<Client> clients;
  for (unsigned i = 0; i < 4; ++i) clients.emplace_back(sim.port(i).data_host, sim.port(i).data_port);
  // Each port gets its own length and fill byte, so bytes crossing between ports would show as a
  // wrong byte or count.
  for (unsigned i = 0; i < 4; ++i) ASSERT_TRUE(clients[i].Send(Bytes(100 + i, uint8_t('a' + i))));
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(clients[i].Recv(100 + i), Bytes(100 + i, uint8_t('a' + i)));
  // Nothing beyond each port's own bytes arrives, so no port received another's.
  for (unsigned i = 0; i < 4; ++i) EXPECT_TRUE(clients[i].RecvSome(50).empty());
}

}  // namespace
}  // namespace simtest
