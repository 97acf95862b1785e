// A simulator process with one port connected the way the host connects: data and command
// channel clients. Requests are built here by hand, byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/aerlosim/simproc.h"

namespace simtest {

inline Bytes Req(uint8_t code, const Bytes& params = {}) {
  Bytes out;
  out.reserve(2 + params.size());
  out.push_back(code);
  out.push_back(uint8_t(params.size()));
  for (uint8_t b : params) out.push_back(b);
  return out;
}

inline Bytes U32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  for (uint8_t x : b) a.push_back(x);
  return a;
}

inline Bytes Ok(uint8_t code) { return {code, 'O', 'K'}; }

// 0x2C for 9600 8N1, DTR and RTS on, no flow control, host name "myhost".
inline Bytes PortInit(uint8_t baud_index = 6, uint8_t format = 0x03) {
  return Req(0x2C, {baud_index, format, 1, 1, 0, 0, 0, 0, 'm', 'y', 'h', 'o', 's', 't'});
}

inline uint16_t Count(const Bytes& answer, size_t at) {
  return uint16_t(answer.at(at) | answer.at(at + 1) << 8);
}

struct Device {
  explicit Device(const std::vector<std::string>& args) : sim(args) {
    if (!sim.ok()) return;
    data = std::make_unique<Client>(sim.port().data_host, sim.port().data_port);
    cmd = std::make_unique<Client>(sim.port().cmd_host, sim.port().cmd_port);
  }
  bool ok() const { return sim.ok() && data->connected() && cmd->connected(); }

  // Sends a request and returns an answer of n bytes.
  Bytes Ask(const Bytes& request, size_t n, int timeout_ms = 5000) {
    EXPECT_TRUE(cmd->Send(request));
    return cmd->Recv(n, timeout_ms);
  }

  // Opens the port as the host does: 0x2C, whose answer is followed by a 0x26 report.
  void Init(const Bytes& answer = {0x2C, 3, 1, 1, 1}) {
    EXPECT_EQ(Ask(PortInit(), 5), answer);
    Bytes report = cmd->Recv(4);
    ASSERT_EQ(report.size(), 4u);
    EXPECT_EQ(report[0], 0x26);
  }

  // 0x2F with wait time 0: the output queue count now.
  uint16_t OutQueue() {
    Bytes a = Ask(Req(0x2F, U32(0)), 4);
    EXPECT_EQ(a.size(), 4u);
    return a.size() == 4 ? Count(a, 2) : 0xFFFF;
  }

  SimProcess sim;
  std::unique_ptr<Client> data, cmd;
};

}  // namespace simtest
