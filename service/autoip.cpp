// The Auto IP report thread: receives the reports of devices whose address changed, applies
// them (ApplyReport) and passes each accepted report on to 127.0.0.1 at the report port minus 1.
//
// It runs alone in its loop from the service entry on and never looks at ServiceStop: a stopped
// service keeps passing reports on until the process ends. Its one way out is the receiver's stop
// descriptor, used as the process ends (after the dispatcher returned, before the registry's
// process-wide state goes) and when an in-process Service (the tests) is destroyed, so that the
// thread is gone before what it uses.
//
// A report is taken by default only from one of the addresses it reports (the device itself, as
// the receiver sees it): any host that can reach the port could otherwise redirect the ports of a
// device. AutoIpAnySender 1 takes every sender.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/registry/registry.h"
#include "service/messages.h"
#include "service/service.h"

namespace aer::svc {

namespace {

constexpr int kReportWaitMs = 300 * 1000;
constexpr const char* kSearchKey = "SOFTWARE\\TAVO\\AerloSearch";

// AutoIpAnySender, read for every report so that a change needs no restart.
bool AnySenderAllowed() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSearchKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  uint32_t value = 0;
  bool any = ReadDword(key, "AutoIpAnySender", &value) && value == 1;
  RegCloseKey(key);
  return any;
}

// A UDP socket on all interfaces at the port, non-blocking. A port that cannot be bound (taken,
// or outside 1..65535) leaves a socket that receives nothing until the port setting changes.
int OpenReportSocket(uint32_t port, AutoIpReceiver& receiver) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (port != 0 && port <= 0xFFFF &&
      bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    receiver.boundPort = port;
  else
    receiver.boundPort = 0;
  return s;
}

bool SenderReported(const sockaddr_in& sender, const AutoIpReport& report) {
  const uint32_t from = ntohl(sender.sin_addr.s_addr);
  return (report.address1 != 0 && from == report.address1) ||
         (report.address2 != 0 && from == report.address2);
}

void LogRefused(const sockaddr_in& sender, const AutoIpReport& report) {
  char mac[18] = "none";
  if (report.hasMac)
    snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", report.mac[0], report.mac[1],
             report.mac[2], report.mac[3], report.mac[4], report.mac[5]);
  char from[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sender.sin_addr, from, sizeof from);
  EventLogReport(kEventSource, kServiceMessages, SVC_MSG_AUTOIP_REFUSED, mac, from);
}

// One datagram: parsed, checked, applied and forwarded, or counted as dropped or refused.
void ReceiveReport(Service& service, int s, uint32_t port) {
  AutoIpReceiver& receiver = service.autoIp;
  uint8_t buffer[kAutoIpMaxDatagram] = {};
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  // MSG_TRUNC gives the datagram's real length: a longer one is dropped, not taken cut short.
  ssize_t length = recvfrom(s, buffer, sizeof buffer, MSG_TRUNC,
                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (length < 0) return;
  AutoIpReport report;
  if (static_cast<size_t>(length) > sizeof buffer ||
      ParseReport(buffer, static_cast<size_t>(length), &report) != 0) {
    ++receiver.dropped;
    return;
  }
  if (!SenderReported(sender, report) && !AnySenderAllowed()) {
    LogRefused(sender, report);
    ++receiver.refused;
    return;
  }
  ApplyReport(service, report);
  sockaddr_in forward{};
  forward.sin_family = AF_INET;
  forward.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  forward.sin_port = htons(static_cast<uint16_t>(port - 1));
  sendto(s, buffer, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&forward),
         sizeof forward);
  ++receiver.accepted;
}

// Thread body: the Auto IP report thread; `arg` is the Service.
void* AutoIpReportThread(void* arg) {
  Service& service = *static_cast<Service*>(arg);
  AutoIpReceiver& receiver = service.autoIp;
  uint32_t port = receiver.startPort;
  for (;;) {
    int s = OpenReportSocket(port, receiver);
    uint32_t next = port;
    while (next == port) {
      pollfd waits[2] = {{s, POLLIN, 0}, {receiver.stopFd, POLLIN, 0}};
      int n = poll(waits, 2, kReportWaitMs);
      if (n > 0 && (waits[1].revents & POLLIN) != 0) {
        if (s >= 0) close(s);
        return nullptr;
      }
      if (n > 0 && (waits[0].revents & POLLIN) != 0) ReceiveReport(service, s, port);
      next = ReadAutoIpReportPort();
    }
    if (s >= 0) close(s);
    port = next;
  }
}

}  // namespace

bool StartAutoIpReport(Service& service, uint32_t port) {
  AutoIpReceiver& receiver = service.autoIp;
  receiver.startPort = port;
  receiver.stopFd = eventfd(0, EFD_CLOEXEC);
  if (receiver.stopFd < 0) return false;
  if (pthread_create(&receiver.thread, nullptr, AutoIpReportThread, &service) != 0) {
    close(receiver.stopFd);
    receiver.stopFd = -1;
    return false;
  }
  receiver.started.store(true, std::memory_order_release);
  return true;
}

void StopAutoIpReport(AutoIpReceiver& receiver) {
  if (!receiver.started.load(std::memory_order_acquire)) return;
  uint64_t one = 1;
  while (write(receiver.stopFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  pthread_join(receiver.thread, nullptr);
  close(receiver.stopFd);
  receiver.stopFd = -1;
  receiver.started.store(false, std::memory_order_relaxed);
}

AutoIpReceiver::~AutoIpReceiver() { StopAutoIpReport(*this); }

}  // namespace aer::svc
