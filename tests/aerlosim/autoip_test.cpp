// Auto IP reports of the simulator: the report at start and after an address change, sent from
// the device's own address, and the device's listeners following it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/aerlosim/simproc.h"

namespace simtest {
namespace {

// A UDP receiver on 127.0.0.1 at an ephemeral port.
class ReportReceiver {
 public:
  ReportReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sin;
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
  }
  ~ReportReceiver() { close(fd_); }
  uint16_t port() const { return port_; }

  // The next datagram and its sender's address; empty when none comes within 10 s.
  Bytes Next(std::string* from) {
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, 10000) != 1) return {};
    Bytes bytes(2048);
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    ssize_t n = recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                         &length);
    bytes.resize(n > 0 ? size_t(n) : 0);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
    *from = text;
    return bytes;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

Bytes Expected(std::initializer_list<int> mac, std::initializer_list<int> address) {
  Bytes bytes{'T', 'A', 'V', 'O', 3, 6};
  for (int b : mac) bytes.push_back(uint8_t(b));
  bytes.push_back(5);
  bytes.push_back(4);
  for (int b : address) bytes.push_back(uint8_t(b));
  return bytes;
}

TEST(AutoIpReport, SentAtStartAndAfterEachAddressChangeFromTheDevice) {
  ReportReceiver receiver;
  SimProcess sim({"--address", "127.0.0.2", "--address", "127.0.0.4", "--mac",
                  "00:A0:B1:C2:D3:E4", "--autoip", "127.0.0.1:" + std::to_string(receiver.port())},
                 2);
  ASSERT_TRUE(sim.ok());
  // One report per device at start, in either order.
  std::string from;
  for (int i = 0; i < 2; ++i) {
    Bytes report = receiver.Next(&from);
    if (from == "127.0.0.2") {
      EXPECT_EQ(report, Expected({0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, {127, 0, 0, 2}));
    } else {
      EXPECT_EQ(from, "127.0.0.4");
      EXPECT_EQ(report, Expected({0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE5}, {127, 0, 0, 4}));
    }
  }

  const uint16_t dataPort = sim.port(0).data_port;
  EXPECT_EQ(sim.Control("address 0 127.0.0.3"), "ok address=127.0.0.3");
  Bytes report = receiver.Next(&from);
  EXPECT_EQ(from, "127.0.0.3");
  EXPECT_EQ(report, Expected({0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, {127, 0, 0, 3}));
  EXPECT_TRUE(sim.WaitLog("autoip-report address=127.0.0.3 sent"));
  // The device now listens at its new address only, on the same ports.
  EXPECT_TRUE(Client("127.0.0.3", dataPort).connected());
  EXPECT_FALSE(Client("127.0.0.2", dataPort).connected());
  EXPECT_TRUE(Client("127.0.0.4", sim.port(1).data_port).connected());

  EXPECT_EQ(sim.Control("address 2 127.0.0.5").rfind("error", 0), 0u);
  EXPECT_EQ(sim.Control("address 0 nowhere").rfind("error", 0), 0u);
}

}  // namespace
}  // namespace simtest
