// The relay service and the driver's local ports in the running system.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/eventlog/eventlog.h"

#include "tests/e2e/system.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;

class ServiceTest : public SystemTest {};

// A stop request waits while a COM port is open (the port keeps working) and completes once the
// application has closed it; started again, the service serves the port as before.
TEST_F(ServiceTest, StopWaitsForTheOpenPort) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  ASSERT_TRUE(Echoes(port, "before the stop"));

  const std::string out = root->path() + "/stop.out", err = root->path() + "/stop.err";
  pid_t stop = aer::test::StartProgram({aer::test::BinPath("aersc"), "stop", "aerdrvsvc"}, out, err);
  ASSERT_GT(stop, 0);
  EXPECT_TRUE(WaitServiceState(SERVICE_STOP_PENDING, 30s)) << ServiceState();
  EXPECT_TRUE(Echoes(port, "while the stop waits"));
  int status = 0;
  EXPECT_EQ(waitpid(stop, &status, WNOHANG), 0) << "the stop did not wait for the open port";

  EXPECT_TRUE(CloseHandle(port));
  EXPECT_EQ(aer::test::WaitProgram(stop), 0) << aer::test::ReadWholeFile(err);
  EXPECT_TRUE(WaitServiceState(SERVICE_STOPPED, 30s)) << ServiceState();
  aer::test::ProgramResult query = Run({aer::test::BinPath("aersc"), "query", "aerdrvsvc"});
  EXPECT_NE(query.out.find("PROCESS_EXIT       : exit code 0"), std::string::npos) << query.out;

  aer::test::ProgramResult start = Run({aer::test::BinPath("aersc"), "start", "aerdrvsvc"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  ASSERT_TRUE(WaitServiceState(SERVICE_RUNNING));
  port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  EXPECT_TRUE(Echoes(port, "after the restart"));
  EXPECT_TRUE(CloseHandle(port));
}

// Stopping the whole system with a port open: the application's handle is closed for it (its
// calls fail from then on), the port's session ends and everything stops in order.
TEST_F(ServiceTest, SystemStopClosesOpenPorts) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  ASSERT_TRUE(Echoes(port, "before the system stops"));

  aer::test::ProgramResult stop = Run({aer::test::BinPath("aersys"), "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_EQ(system.Wait(), 0) << Diagnostics();
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(port, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_TRUE(sim->WaitLog("port=0 data-close")) << sim->Log();
  EXPECT_TRUE(sim->WaitLog("port=0 cmd-close")) << sim->Log();
  CloseHandle(port);
  // The service was stopped by the system, not killed.
  for (const aer::EventEntry& e : aer::EventLogReadAll()) EXPECT_EQ(e.text.find("was ended"), std::string::npos) << e.text;
}

// A listener on a free local port that stands in for the relay: it takes the driver's two
// connections, keeps their first 12 bytes (the preambles) and closes them without "OK".
class RelayStandIn {
 public:
  RelayStandIn() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sin;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 && listen(listener_, 4) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &length) == 0)
      port = ntohs(sin.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RelayStandIn() {
    Join();
    close(listener_);
  }
  uint16_t port = 0;
  std::vector<std::string> preambles;  // in the order the connections arrived; read after the join

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Serve() {
    auto end = std::chrono::steady_clock::now() + 30s;
    std::vector<int> connections;
    while (connections.size() < 2 && std::chrono::steady_clock::now() < end) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string preamble;
      while (preamble.size() < 12 && std::chrono::steady_clock::now() < end) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 50) != 1) continue;
        char buffer[12];
        ssize_t n = recv(fd, buffer, 12 - preamble.size(), 0);
        if (n <= 0) break;
        preamble.append(buffer, static_cast<size_t>(n));
      }
      preambles.push_back(preamble);
      connections.push_back(fd);
    }
    for (int fd : connections) close(fd);
  }

  int listener_ = -1;
  std::thread thread_;
};

std::string Preamble(uint32_t channel, uint32_t com) {
  std::string out = "TAVO";
  for (uint32_t v : {channel, com})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// The driver takes the service's local port (RawPort of its parameters key) at every open: a
// changed value is used by the next open, without restarting anything.
TEST_F(ServiceTest, RawPortChangeTakesEffectAtTheNextOpen) {
  ProvisionPort(SimPort("0000", 5, 0));
  ASSERT_TRUE(StartSystem()) << Diagnostics();
  const DWORD servicePort = DriverParameter("RawPort");
  HANDLE port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  ASSERT_TRUE(Echoes(port, "through the service"));
  ASSERT_TRUE(CloseHandle(port));

  {
    RelayStandIn standIn;
    ASSERT_NE(standIn.port, 0);
    SetDriverParameter("RawPort", standIn.port);
    EXPECT_EQ(OpenPort("COM5"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    standIn.Join();
    EXPECT_EQ(standIn.preambles, (std::vector<std::string>{Preamble(0, 5), Preamble(1, 5)}));
  }

  SetDriverParameter("RawPort", servicePort);
  port = OpenPort("COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << Diagnostics();
  EXPECT_TRUE(Echoes(port, "through the service again"));
  EXPECT_TRUE(CloseHandle(port));
}

}  // namespace
}  // namespace e2etest
