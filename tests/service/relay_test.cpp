// The local relay in-process: accept loop, preamble checks, session pairing, worker and
// RelayPlain against a fake device on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "service/service.h"
#include "tests/service/fake_device.h"

namespace aer::svc {
namespace {

using test::ClosedWithoutData;
using test::ConnectLocal;
using test::FakeDevice;
using test::ReadBytes;
using test::SendAll;
using test::SendPreamble;
using test::SilentFor;
using test::WaitFor;

constexpr uint32_t kCom = 5;

// A service with its raw listener on a free port and its accept loop running, without the
// registry: ports are configured by the test.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<Service>();
    InitEvent(&service_->serviceStop, true, false);
    PrepareRelayTable(*service_);
    ASSERT_EQ(OpenLocalListener(0, &service_->listeners[kListenRaw],
                                &service_->listenerPorts[kListenRaw]),
              0);
    acceptThread_ = std::thread([this] { AcceptLoop(*service_); });
  }

  void TearDown() override {
    SetServiceStop(*service_);
    acceptThread_.join();
    EXPECT_TRUE(WaitRelaysEnd(*service_, kListenRaw, 10000));
    CleanupRelayTable(*service_);
    close(service_->listeners[kListenRaw]);
  }

  // `adjust` changes the values before the port's worker starts: they are its own from then on.
  void AddPort(uint32_t com, const FakeDevice& device,
               const std::function<void(RelayPortConfig&)>& adjust = nullptr) {
    RelayPortConfig& config = service_->ports[com].config;
    config.inUse = 1;
    config.comNumber = com;
    config.addrMode = 1;
    config.ipAddress = 0x7F000001;
    config.dataPort = device.dataPort();
    config.cmdPort = device.commandPort();
    config.netTimeout = 5000;
    if (adjust) adjust(config);
    StartWorker(*service_, com);
  }

  // Opens a driver session the way the driver does: command channel first.
  void OpenSession(uint32_t com, int* command, int* data) {
    *command = ConnectLocal(rawPort());
    SendPreamble(*command, 0, com);
    *data = ConnectLocal(rawPort());
    SendPreamble(*data, 1, com);
  }

  bool PortIdle(uint32_t com) {
    RelayPort& port = service_->ports[com];
    if (!port.sessionLock.try_lock()) return false;
    port.sessionLock.unlock();
    return port.connFlags == 0 && port.commandSessionActive == 0;
  }

  uint32_t rawPort() const { return service_->listenerPorts[kListenRaw]; }

  std::unique_ptr<Service> service_;
  std::thread acceptThread_;
};

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

TEST_F(RelayTest, SessionRelaysBothChannelsBothWaysAndEndsOnClose) {
  FakeDevice device;
  AddPort(kCom, device);
  int command, data;
  OpenSession(kCom, &command, &data);
  ASSERT_EQ(ReadBytes(data, 2, 10000), "OK");
  // The relay's connections are complete before the device's accept loop has taken them.
  EXPECT_TRUE(WaitFor([&] { return device.accepted(true) == 1 && device.accepted(false) == 1; }, 10000));

  const std::string payload = RandomBytes(200000, 7);
  std::thread writer([&] { SendAll(data, payload); });
  EXPECT_EQ(ReadBytes(data, payload.size(), 30000), payload);
  writer.join();
  const std::string request = RandomBytes(3000, 8);
  SendAll(command, request);
  EXPECT_EQ(ReadBytes(command, request.size(), 10000), request);

  // The driver closes one connection: both device connections close and the port goes idle.
  close(data);
  EXPECT_TRUE(WaitFor([&] { return device.ended(true) == 1 && device.ended(false) == 1; }, 10000));
  EXPECT_TRUE(ClosedWithoutData(command, 10000));
  close(command);
  EXPECT_TRUE(WaitFor([&] { return PortIdle(kCom); }, 10000));
}

TEST_F(RelayTest, OkWaitsForTheCommandConnection) {
  FakeDevice device;
  AddPort(kCom, device);
  int data = ConnectLocal(rawPort());
  SendPreamble(data, 1, kCom);
  // A data connection without its command partner waits, without a reply.
  EXPECT_TRUE(SilentFor(data, 500));
  EXPECT_EQ(device.accepted(true), 0);
  int command = ConnectLocal(rawPort());
  SendPreamble(command, 0, kCom);
  EXPECT_EQ(ReadBytes(data, 2, 10000), "OK");
  EXPECT_TRUE(WaitFor([&] { return device.accepted(false) == 1; }, 10000));
  close(data);
  close(command);
}

TEST_F(RelayTest, RefusedCommandConnectionClosesBothWithoutOk) {
  FakeDevice device(false);
  AddPort(kCom, device);
  int command, data;
  OpenSession(kCom, &command, &data);
  EXPECT_TRUE(ClosedWithoutData(data, 10000));
  EXPECT_TRUE(ClosedWithoutData(command, 10000));
  close(data);
  close(command);
  // A device connection the failed session opened is closed again, and the port is free.
  EXPECT_TRUE(WaitFor([&] { return device.ended(true) == device.accepted(true); }, 10000));
  EXPECT_TRUE(WaitFor([&] { return PortIdle(kCom); }, 10000));
}

// The driver's two connections arrive together, so the worker finds both open requests pending
// and serves the data request first; the device refuses it. The command request it drops is
// answered as failed too, instead of leaving its relay thread (and the driver's open) waiting out
// the port's time limit.
TEST_F(RelayTest, FailedDataOpenAnswersTheDroppedCommandRequest) {
  auto gone = std::make_unique<FakeDevice>();
  const uint16_t dataPort = gone->dataPort(), commandPort = gone->commandPort();
  gone.reset();  // nobody listens there any more: connections are refused
  RelayPort& port = service_->ports[kCom];
  port.config.inUse = 1;
  port.config.comNumber = kCom;
  port.config.addrMode = 1;
  port.config.ipAddress = 0x7F000001;
  port.config.dataPort = dataPort;
  port.config.cmdPort = commandPort;
  port.config.netTimeout = 20000;
  SetEvent(&port.requests[kOpenPlainCommand]);
  SetEvent(&port.requests[kOpenPlainData]);
  StartWorker(*service_, kCom);
  EXPECT_EQ(WaitForEvent(&port.dataFailed, 10000), 0);
  EXPECT_EQ(WaitForEvent(&port.commandFailed, 10000), 0);
  EXPECT_FALSE(EventIsSet(&port.requests[kOpenPlainCommand]));
  EXPECT_EQ(port.connFlags, 0u);
}

TEST_F(RelayTest, BadPreamblesAreClosedAndOthersServed) {
  FakeDevice device;
  AddPort(kCom, device);
  struct Case {
    const char* name;
    std::string bytes;
  };
  auto preamble = [](char first, uint32_t channel, uint32_t com) {
    std::string p = {first, 'A', 'V', 'O'};
    for (int i = 0; i < 4; ++i) p += static_cast<char>(channel >> (8 * i));
    for (int i = 0; i < 4; ++i) p += static_cast<char>(com >> (8 * i));
    return p;
  };
  const Case cases[] = {
      {"short", preamble('T', 0, kCom).substr(0, 7)},
      {"wrong first byte", preamble('X', 0, kCom)},
      {"channel 2", preamble('T', 2, kCom)},
      {"unknown COM number", preamble('T', 1, 77)},
  };
  for (const Case& c : cases) {
    int s = ConnectLocal(rawPort());
    SendAll(s, c.bytes);
    EXPECT_TRUE(ClosedWithoutData(s, 10000)) << c.name;
    close(s);
  }
  // Only the magic's first byte counts.
  int command = ConnectLocal(rawPort());
  SendAll(command, preamble('T', 0, kCom).replace(1, 3, "xyz"));
  int data = ConnectLocal(rawPort());
  SendPreamble(data, 1, kCom);
  EXPECT_EQ(ReadBytes(data, 2, 10000), "OK");
  close(data);
  close(command);
}

// A local process of another user cannot open a session in the driver's name.
TEST_F(RelayTest, ConnectionsFromAnotherUserAreClosed) {
  if (geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  FakeDevice device;
  AddPort(kCom, device);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int command = ConnectLocal(rawPort());
    SendPreamble(command, 0, kCom);
    int data = ConnectLocal(rawPort());
    SendPreamble(data, 1, kCom);
    _exit(ClosedWithoutData(command, 10000) && ClosedWithoutData(data, 10000) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a connection stayed open or got data; 2: no other user";
  EXPECT_EQ(device.accepted(true), 0);
  EXPECT_EQ(device.accepted(false), 0);

  int command, data;
  OpenSession(kCom, &command, &data);
  EXPECT_EQ(ReadBytes(data, 2, 10000), "OK") << "the service's own user is served";
  close(data);
  close(command);
}

TEST_F(RelayTest, SilentClientIsDroppedAndDoesNotStopOthers) {
  FakeDevice device;
  AddPort(kCom, device);
  int late = ConnectLocal(rawPort());
  int silent = ConnectLocal(rawPort());
  int command, data;
  OpenSession(kCom, &command, &data);
  // The silent client is closed after 3.1 s; the session behind it is served.
  EXPECT_TRUE(ClosedWithoutData(silent, 10000));
  EXPECT_EQ(ReadBytes(data, 2, 15000), "OK");
  // A preamble sent after the 3.1 s is too late: `late`, accepted before `silent`, has been
  // closed no later than it.
  SendPreamble(late, 0, kCom);
  EXPECT_TRUE(ClosedWithoutData(late, 10000));
  close(silent);
  close(late);
  close(data);
  close(command);
}

// A connect notification is about a late attempt only. One that reaches the worker while no attempt
// of the channel is pending (left over from an earlier attempt) leaves the session's device
// connections open.
TEST_F(RelayTest, NotificationWithoutPendingAttemptLeavesTheSessionOpen) {
  FakeDevice device;
  AddPort(kCom, device);
  int command, data;
  OpenSession(kCom, &command, &data);
  ASSERT_EQ(ReadBytes(data, 2, 10000), "OK");
  RelayPort& port = service_->ports[kCom];
  SetEvent(&port.requests[kNotifyDataPath1]);
  SetEvent(&port.requests[kNotifyCommandPath1]);
  // The worker has taken both once they are clear again.
  ASSERT_TRUE(WaitFor([&] {
    return !EventIsSet(&port.requests[kNotifyDataPath1]) &&
           !EventIsSet(&port.requests[kNotifyCommandPath1]);
  }, 10000));
  SendAll(data, "data");
  EXPECT_EQ(ReadBytes(data, 4, 10000), "data");
  SendAll(command, "command");
  EXPECT_EQ(ReadBytes(command, 7, 10000), "command");
  EXPECT_EQ(device.ended(true), 0);
  EXPECT_EQ(device.ended(false), 0);
  close(data);
  close(command);
  EXPECT_TRUE(WaitFor([&] { return PortIdle(kCom); }, 10000));
}

// Clients that connect and send nothing do not hold back other ports: a session opens while they
// are all still connected, that is before the first of their 3.1 s limits, and each of them is
// closed when its own limit has passed.
TEST_F(RelayTest, SilentClientsDoNotDelayTheOpenOfAnotherPort) {
  FakeDevice device;
  AddPort(kCom, device);
  constexpr int kSilent = 3;
  int silent[kSilent];
  for (int& s : silent) s = ConnectLocal(rawPort());
  int command, data;
  OpenSession(kCom, &command, &data);
  ASSERT_EQ(ReadBytes(data, 2, 15000), "OK");
  for (int s : silent) EXPECT_TRUE(SilentFor(s, 0)) << "a silent client was closed before the open";
  for (int s : silent) {
    EXPECT_TRUE(ClosedWithoutData(s, 15000));
    close(s);
  }
  SendAll(data, "served");
  EXPECT_EQ(ReadBytes(data, 6, 10000), "served");
  close(data);
  close(command);
}

TEST_F(RelayTest, SecondSessionWaitsForTheFirstToEnd) {
  FakeDevice device;
  AddPort(kCom, device);
  int command1, data1;
  OpenSession(kCom, &command1, &data1);
  ASSERT_EQ(ReadBytes(data1, 2, 10000), "OK");
  int command2, data2;
  OpenSession(kCom, &command2, &data2);
  EXPECT_TRUE(SilentFor(data2, 700));
  EXPECT_EQ(device.accepted(true), 1);
  close(data1);
  close(command1);
  EXPECT_EQ(ReadBytes(data2, 2, 10000), "OK");
  SendAll(data2, "second");
  EXPECT_EQ(ReadBytes(data2, 6, 10000), "second");
  close(data2);
  close(command2);
}

// Where a port's connections go: the numeric address 1 first, else the text of address 1 (dotted
// or a host name), address 2 when the port uses address 2.
TEST_F(RelayTest, DeviceAddressOfEachAddressForm) {
  struct Case {
    const char* name;
    uint32_t addrMode;
    uint32_t ipAddress;
    const char* ipAddress1;
    const char* ipAddress2;
  };
  const Case cases[] = {
      {"numeric address 1", 1, 0x7F000001, "unused.invalid", ""},
      {"dotted address 1", 1, 0, "127.0.0.1", "unused.invalid"},
      {"host name address 1", 0, 0, "localhost", ""},
      {"address 2", 2, 0, "unused.invalid", "127.0.0.1"},
  };
  uint32_t com = 10;
  for (const Case& c : cases) {
    FakeDevice device;
    AddPort(com, device, [&](RelayPortConfig& config) {
      config.addrMode = c.addrMode;
      config.ipAddress = c.ipAddress;
      snprintf(config.ipAddress1, sizeof config.ipAddress1, "%s", c.ipAddress1);
      snprintf(config.ipAddress2, sizeof config.ipAddress2, "%s", c.ipAddress2);
    });
    int command, data;
    OpenSession(com, &command, &data);
    EXPECT_EQ(ReadBytes(data, 2, 10000), "OK") << c.name;
    SendAll(data, c.name);
    EXPECT_EQ(ReadBytes(data, strlen(c.name), 10000), c.name);
    close(data);
    close(command);
    ++com;
  }
}

// A data port whose accept queue is full: connection attempts hang until the queue drains.
TEST_F(RelayTest, LateDeviceConnectionFailsTheOpenAndIsClosedWhenItCompletes) {
  FakeDevice device;
  int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(slow, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(slow, 0), 0);
  socklen_t length = sizeof address;
  getsockname(slow, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  std::vector<uint16_t> fillerPorts;
  for (int i = 0; i < 3; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(f, reinterpret_cast<sockaddr*>(&address), sizeof address);
    sockaddr_in own{};
    socklen_t ownLength = sizeof own;
    getsockname(f, reinterpret_cast<sockaddr*>(&own), &ownLength);
    fillers.push_back(f);
    fillerPorts.push_back(ntohs(own.sin_port));
  }
  AddPort(kCom, device);
  service_->ports[kCom].config.dataPort = ntohs(address.sin_port);

  int command, data;
  OpenSession(kCom, &command, &data);
  EXPECT_TRUE(ClosedWithoutData(data, 15000));
  // The driver gives the session up by closing its command connection as well; when the command
  // request was served before the data request, that relay runs until then.
  close(data);
  close(command);
  // While the attempt is still running every open of the port fails at once (well before the
  // port's 5 s time limit).
  OpenSession(kCom, &command, &data);
  EXPECT_TRUE(ClosedWithoutData(data, 4500));
  close(data);
  close(command);

  // Let the late attempt complete: the worker closes it.
  for (int f : fillers) close(f);
  int late = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        int s = accept4(slow, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) return false;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        for (uint16_t p : fillerPorts)
          if (p == ntohs(peer.sin_port)) {
            close(s);
            return false;
          }
        late = s;
        return true;
      },
      20000));
  EXPECT_TRUE(ClosedWithoutData(late, 10000));
  close(late);
  close(slow);
  // The mark belongs to the worker: it is read once the worker has ended.
  StopWorker(*service_, service_->ports[kCom]);
  JoinWorker(service_->ports[kCom]);
  EXPECT_EQ(service_->ports[kCom].pendingData, 0u);
}

}  // namespace
}  // namespace aer::svc
