// Auto IP reports and address changes of a device. With --autoip HOST:PORT every device sends its
// report (MAC and current address as address 1) when the simulator starts and after each
// `address` control command moved it. The report leaves from the device's own address, as it
// would from a real device, so that a receiver that checks the sender sees the device.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/aerlosim/sim.h"

namespace aerlosim {

namespace {

// "TAVO", the MAC record (type 3) and address 1 (type 5), field by field.
std::string EncodeReport(const uint8_t mac[6], const in_addr& address) {
  std::string bytes = "TAVO";
  bytes += char(3);
  bytes += char(6);
  bytes.append(reinterpret_cast<const char*>(mac), 6);
  bytes += char(5);
  bytes += char(4);
  // s_addr is in network order: the octets in order.
  bytes.append(reinterpret_cast<const char*>(&address.s_addr), 4);
  return bytes;
}

}  // namespace

void DeviceMac(const Sim& sim, unsigned device, uint8_t mac[6]) {
  std::memcpy(mac, sim.config.mac, 6);
  uint32_t low = (uint32_t(mac[3]) << 16 | uint32_t(mac[4]) << 8 | mac[5]) + device;
  mac[3] = uint8_t(low >> 16);
  mac[4] = uint8_t(low >> 8);
  mac[5] = uint8_t(low);
}

int SendAutoIpReport(Sim& sim, unsigned device) {
  const Config& c = sim.config;
  if (c.autoip_port == 0) return 0;
  SimPort& first = *sim.ports[device * c.ports];
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(c.autoip_port);
  if (inet_pton(AF_INET, first.address.c_str(), &from.sin_addr) != 1 ||
      inet_pton(AF_INET, c.autoip_host.c_str(), &to.sin_addr) != 1) {
    LogLine(sim, first, "autoip-report failed=address");
    return -1;
  }
  uint8_t mac[6];
  DeviceMac(sim, device, mac);
  std::string report = EncodeReport(mac, from.sin_addr);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string outcome = " sent";
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      sendto(fd, report.data(), report.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
          ssize_t(report.size()))
    outcome = std::string(" failed=") + std::strerror(errno);
  if (fd >= 0) close(fd);
  LogLine(sim, first, "autoip-report address=" + first.address + outcome);
  return outcome == " sent" ? 0 : -1;
}

std::string MoveDevice(Sim& sim, unsigned device, const std::string& address) {
  const Config& c = sim.config;
  in_addr check{};
  if (inet_pton(AF_INET, address.c_str(), &check) != 1) return "error address: not an IPv4 address";
  // Bind every new listener first, on the ports the device uses now, so that a failure leaves the
  // device where it was.
  std::vector<int> fds;
  std::vector<std::string> bound;
  for (unsigned i = 0; i < c.ports; ++i) {
    SimPort& p = *sim.ports[device * c.ports + i];
    for (const std::string* old : {&p.data_bound, &p.cmd_bound}) {
      std::string now;
      int fd = BindListener(address, unsigned(std::stoul(old->substr(old->rfind(':') + 1))), &now);
      if (fd < 0) {
        for (int f : fds) close(f);
        return "error address: cannot listen on " + address;
      }
      fds.push_back(fd);
      bound.push_back(now);
    }
  }
  for (unsigned i = 0; i < c.ports; ++i) {
    SimPort& p = *sim.ports[device * c.ports + i];
    CloseFd(sim, p.data_listen);
    CloseFd(sim, p.cmd_listen);
    p.data_listen = fds[2 * i];
    p.cmd_listen = fds[2 * i + 1];
    p.data_bound = bound[2 * i];
    p.cmd_bound = bound[2 * i + 1];
    p.address = address;
    AddFd(sim, p.data_listen, &p.data_listen_tag, EPOLLIN);
    AddFd(sim, p.cmd_listen, &p.cmd_listen_tag, EPOLLIN);
  }
  sim.config.addresses[device] = address;
  if (SendAutoIpReport(sim, device) < 0) return "error address: moved, report not sent";
  return "ok address=" + address;
}

}  // namespace aerlosim
