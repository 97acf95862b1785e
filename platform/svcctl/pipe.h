// The control pipe between the service control manager (aersys) and a service's dispatcher: a
// SOCK_SEQPACKET socket pair, one message per packet, fields encoded as on the API socket.
//
//   dispatcher -> manager   kPipeHello                             first message
//                           kPipeStatus  the seven SERVICE_STATUS fields
//                           kPipeControlDone  result u32           after the handler returned
//   manager -> dispatcher   kPipeStart   name str, argument count u32, arguments str...
//                           kPipeControl control u32
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aer {

enum PipeMessageType : uint8_t {
  kPipeHello = 1,
  kPipeStatus = 2,
  kPipeControlDone = 3,
  kPipeStart = 16,
  kPipeControl = 17,
};

constexpr const char* kServicePipeVariable = "AERLO_SERVICE_PIPE";
constexpr size_t kPipeMaxMessage = 16384;

bool PipeSend(int fd, const std::vector<uint8_t>& message);
// False on end of pipe or an error.
bool PipeReceive(int fd, std::vector<uint8_t>* message);

}  // namespace aer
