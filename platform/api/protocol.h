// The platform API socket ($AERLO_ROOT/run/aersys.sock).
//
// Every message is a frame: u32 body length, then the body, little-endian, fields one by one
// (wire.h). The first byte of a body is its type. A connection is either a handle connection
// (it starts with kApiOpen and lives as long as the handle) or a management connection (one
// kApiManage request and its reply). Requests carry an id chosen by the client; replies carry it
// back, so that several requests of one handle can be pending at once and complete in any order.
//
//   kApiOpen        id u32, name str                       -> kApiReply (status of the open)
//   kApiRequest     id u32, major u8, code u32, outputLength u32, input bytes
//                                                          -> kApiReply when the request completes
//   kApiCancel      id u32 (0: every pending request of the handle)   no reply of its own
//   kApiClose       id u32                                 -> kApiReply after cleanup and close
//   kApiManage      id u32, op u8, name str, argument u32  -> kApiManageReply
//   kApiReply       id u32, status i32, information u32, output bytes
//   kApiManageReply id u32, error u32, payload bytes (op-specific)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace aer {

enum ApiMessageType : uint8_t {
  kApiOpen = 1,
  kApiRequest = 2,
  kApiCancel = 3,
  kApiClose = 4,
  kApiManage = 5,
  kApiReply = 0x81,
  kApiManageReply = 0x82,
};

// Management operations. Their argument and payload:
//   kManageStatus    -                       payload: text (one line per fact)
//   kManageStop      -                       the system stops after replying
//   kManageRescan    -                       payload: text of what changed
//   kManageDevices   -                       payload: text, one line per device
//   kManageSuspend / kManageResume           -
//   kServiceQuery    name                    payload: SERVICE_STATUS (7 u32), process exit u32
//   kServiceStart    name
//   kServiceControl  name, control code      payload: as kServiceQuery
//   kServiceDelete   name
enum ApiManageOp : uint8_t {
  kManageStatus = 1,
  kManageStop = 2,
  kManageRescan = 3,
  kManageDevices = 4,
  kManageSuspend = 5,
  kManageResume = 6,
  kServiceQuery = 16,
  kServiceStart = 17,
  kServiceControl = 18,
  kServiceDelete = 19,
};

// Bounds of one message: data of one request or reply, names, and the whole frame.
constexpr uint32_t kApiMaxData = 1u << 20;
constexpr uint32_t kApiMaxName = 1024;
constexpr uint32_t kApiMaxFrame = kApiMaxData + 64;

// Blocking frame I/O on a stream socket. SendFrame writes the length prefix and the body as one
// message (no SIGPIPE); ReadFrame fails on end of stream, an error or a frame over the bound.
bool SendFrame(int fd, const std::vector<uint8_t>& body);
bool ReadFrame(int fd, std::vector<uint8_t>* body);
// Connects to the API socket of the current root; -1 when no system listens there.
int ApiConnect();
// Frame of a body: the length prefix followed by the body, for callers that queue bytes.
std::vector<uint8_t> FrameOf(const std::vector<uint8_t>& body);

}  // namespace aer
