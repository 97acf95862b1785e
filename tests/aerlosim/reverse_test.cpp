// --reverse: the test is the host. It listens on a data and a command port, takes the simulator's
// connections, deciphers their greetings with its own cipher code (standard AES-128 on the
// transposed key and block) and checks the port index and MAC, the faults on request, and that a
// port connects in again when the host closes its connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#include "tests/aerlosim/simproc.h"

namespace simtest {
namespace {

// The key the tests decipher with when no --reverse-key is passed, so the simulator's greetings
// must decipher under these 16 bytes by default.
const uint8_t kDefaultKey[16] = {'A', 'e', 'r', 'l', 'o', 'R', 'e', 'v',
                                 'e', 'r', 's', 'e', 'P', 'i', 'p', 'e'};

// Reads key and block as 4x4 row-major grids and transposes both, so byte 4r+c moves to 4c+r (key
// byte 1, row 0 column 1, lands in k[4]). It then runs one AES-128-ECB decryption and transposes
// the result back. The caller must pass a block of at least 16 bytes; Greetings checks the size
// first.
Bytes Decipher(const uint8_t key[16], const Bytes& block) {
  // out has 32 bytes so that whatever the final step writes after the n update bytes still fits.
  uint8_t k[16], in[16], out[32];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      k[4 * c + r] = key[4 * r + c];
      in[4 * c + r] = block[4 * r + c];
    }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k, nullptr);
  // With padding off, the single block decrypts to exactly 16 bytes and no padding is looked for
  // or stripped.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out, &n, in, 16);
  EVP_DecryptFinal_ex(ctx, out + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  Bytes plain(16);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) plain[4 * r + c] = out[4 * c + r];
  return plain;
}

// A listener on 127.0.0.1 at an ephemeral port.
struct Listener {
  // Stays 0 when bind or listen fails, which the simulator refuses as a port.
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left 0 by a{}, so the kernel picks one; getsockname then reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) return;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  // The next connection; -1 when none came within the timeout.
  int Accept(int timeout_ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    // Polling first keeps a missing connection from blocking the test. SOCK_CLOEXEC keeps accepted
    // sockets out of simulators forked later.
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// Everything the connection sends within `ms`, until it closes.
Bytes Received(int fd, int ms) {
  // Stops at end of stream or a read error. If the peer keeps the connection open, it returns what
  // came once `ms` has passed. The 20 ms polls let the deadline be checked.
  Bytes out;
  int64_t deadline = NowMs() + ms;
  while (NowMs() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

class AerlosimReverse : public ::testing::Test {
 protected:
  // Points both channels at this fixture's listeners and runs two ports with a fixed MAC, which
  // the first test compares byte for byte. SimProcess waits for two ready lines.
  void Start(std::vector<std::string> extra) {
    std::vector<std::string> args{"--reverse",
                                  "127.0.0.1:" + std::to_string(data_.port) + ":" + std::to_string(cmd_.port),
                                  "--ports", "2", "--mac", "00:A0:B1:C2:D3:E4"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<SimProcess>(args, 2);
    ASSERT_TRUE(sim_->ok());
  }

  // The greetings of the next connection of every port on `listener`, by port index.
  std::map<int, Bytes> Greetings(Listener& listener, const uint8_t key[16], std::vector<int>* fds) {
    // Accepts at most two connections and stops early when one doesn't arrive. Every accepted fd
    // goes into fds, even one with a bad greeting, so the caller closes them all. Results are
    // keyed by plain[0], the port index, so a repeated index overwrites and leaves fewer than two
    // entries.
    std::map<int, Bytes> found;
    for (int i = 0; i < 2; ++i) {
      int fd = listener.Accept();
      if (fd < 0) break;
      fds->push_back(fd);
      Bytes block = Received(fd, 300);
      // This records the failure but goes on, so the other port's connection is still accepted.
      if (block.size() != 16) {
        ADD_FAILURE() << "greeting of " << block.size() << " bytes";
        continue;
      }
      Bytes plain = Decipher(key, block);
      found[plain[0]] = plain;
    }
    return found;
  }

  // Both listeners are bound when the fixture is built, so their ports are known before Start
  // runs.
  Listener data_, cmd_;
  std::unique_ptr<SimProcess> sim_;
};

// For each channel, bytes 1 to 6 of a deciphered greeting are the port's MAC, and bytes 7 to 12
// are all 0xFF.
TEST_F(AerlosimReverse, EveryPortGreetsOnBothChannelsAndConnectsInAgain) {
  Start({});
  std::vector<int> fds;
  for (Listener* l : {&data_, &cmd_}) {
    std::map<int, Bytes> greetings = Greetings(*l, kDefaultKey, &fds);
    ASSERT_EQ(greetings.size(), 2u);
    for (int index = 0; index < 2; ++index) {
      const Bytes& g = greetings[index];
      EXPECT_EQ(Bytes(g.begin() + 1, g.begin() + 7), (Bytes{0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}));
      EXPECT_EQ(Bytes(g.begin() + 7, g.begin() + 13), Bytes(6, 0xFF));
    }
  }
  // The host ends the sessions: every port connects in again, with a new greeting.
  for (int fd : fds) close(fd);
  fds.clear();
  EXPECT_EQ(Greetings(data_, kDefaultKey, &fds).size(), 2u);
  EXPECT_EQ(Greetings(cmd_, kDefaultKey, &fds).size(), 2u);
  // The expected count is four because port 1 connected on both channels twice. The rfind(..., 0)
  // == 0 form checks a prefix. The second Control call only builds the failure message.
  EXPECT_EQ(sim_->Control("reverse 1").rfind("ok port=1 connects=4 ", 0), 0u) << sim_->Control("reverse 1");
  for (int fd : fds) close(fd);
}

TEST_F(AerlosimReverse, ReverseKeyEnciphersUnderThatKey) {
  // The same bytes as the hex option below.
  const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  Start({"--reverse-key", "000102030405060708090a0b0c0d0e0f"});
  std::vector<int> fds;
  std::map<int, Bytes> greetings = Greetings(data_, key, &fds);
  ASSERT_EQ(greetings.size(), 2u);
  // Byte 6 of port 1's greeting is the last MAC byte. Seeing it proves the greeting deciphered
  // correctly under the given key.
  EXPECT_EQ(greetings[1][6], 0xE4);
  for (int fd : fds) close(fd);
}

TEST_F(AerlosimReverse, GreetingFaults) {
  struct Case {
    const char* fault;
    size_t size;     // bytes sent
    bool macsUnset;  // deciphered, both MACs FF
  };
  // Expected results: ff-macs sends a full block whose MAC bytes are all 0xFF, short-greeting
  // sends 7 bytes, and silent sends nothing within 500 ms.
  const Case cases[] = {{"ff-macs", 16, true}, {"short-greeting", 7, false}, {"silent", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case gets fresh listeners, because each one-port simulator connects only to the ports
    // it was started with.
    Listener data, cmd;
    SimProcess sim({"--reverse", "127.0.0.1:" + std::to_string(data.port) + ":" + std::to_string(cmd.port),
                    "--reverse-fault", c.fault},
                   1);
    ASSERT_TRUE(sim.ok());
    int fd = data.Accept();
    ASSERT_GE(fd, 0);
    Bytes got = Received(fd, 500);
    EXPECT_EQ(got.size(), c.size);
    // The size guard keeps Decipher from reading 16 bytes when the size expectation has already
    // failed.
    if (c.macsUnset && got.size() == 16) {
      Bytes plain = Decipher(kDefaultKey, got);
      EXPECT_EQ(Bytes(plain.begin() + 1, plain.begin() + 13), Bytes(12, 0xFF));
    }
    close(fd);
  }
  // A plain greeting: the block as it is, not enciphered.
  Listener data, cmd;
  SimProcess sim({"--reverse", "127.0.0.1:" + std::to_string(data.port) + ":" + std::to_string(cmd.port),
                  "--reverse-fault", "bad-greeting"},
                 1);
  ASSERT_TRUE(sim.ok());
  int fd = data.Accept();
  ASSERT_GE(fd, 0);
  Bytes got = Received(fd, 500);
  ASSERT_EQ(got.size(), 16u);
  // Sent unenciphered, byte 0 is port index 0, and bytes 1 and 2 start the default MAC 00:A0.
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0x00);
  EXPECT_EQ(got[2], 0xA0);
  close(fd);
}

TEST_F(AerlosimReverse, AgainLeavesTheOldConnectionsForTheHostToClose) {
  Start({});
  std::vector<int> old;
  ASSERT_EQ(Greetings(data_, kDefaultKey, &old).size(), 2u);
  ASSERT_EQ(Greetings(cmd_, kDefaultKey, &old).size(), 2u);
  // "again" makes port 0 connect in anew without closing its old connections. That gives 2 first
  // connections plus 2 new ones, so connects=4.
  EXPECT_EQ(sim_->Control("reverse 0 again").rfind("ok port=0 connects=4 ", 0), 0u);
  int data = data_.Accept();
  int cmd = cmd_.Accept();
  EXPECT_GE(data, 0);
  EXPECT_GE(cmd, 0);
  // The two old port 0 connections count as stale until the host closes them.
  EXPECT_NE(sim_->Control("reverse 0").find(" stale=2 stale-closed=0"), std::string::npos) << sim_->Control("reverse 0");
  for (int fd : old) close(fd);
  // Polls the status every 20 ms for up to 5 s, since the simulator notices the closes
  // asynchronously.
  EXPECT_TRUE([&] {
    int64_t deadline = NowMs() + 5000;
    while (NowMs() < deadline) {
      if (sim_->Control("reverse 0").find(" stale-closed=2") != std::string::npos) return true;
      usleep(20000);
    }
    return false;
  }()) << sim_->Control("reverse 0");
  close(data);
  close(cmd);
}

TEST(AerlosimReverseOptions, MalformedOptionsAreRefused) {
  // The cases are: missing cmd port, port 0, a short key, an unknown fault, and a key without
  // --reverse.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--reverse", "127.0.0.1:5"}, {"--reverse", "127.0.0.1:0:5"},
        {"--reverse", "127.0.0.1:1:2", "--reverse-key", "0011"},
        {"--reverse", "127.0.0.1:1:2", "--reverse-fault", "loud"}, {"--reverse-key", "000102030405060708090a0b0c0d0e0f"}}) {
    SimProcess sim(args, 1);
    EXPECT_FALSE(sim.ok()) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace simtest
