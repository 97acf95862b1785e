// Decoding of what a client sends on the API socket (protocol.h), apart from the server's
// connection threads: bytes in, fields out, so that it is tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace aer {

// One client message. Which fields are set depends on the type.
struct ApiClientMessage {
  uint8_t type = 0;  // kApiOpen, kApiManage, kApiRequest, kApiCancel or kApiClose
  uint32_t id = 0;
  std::string name;          // kApiOpen, kApiManage
  uint8_t op = 0;            // kApiManage
  uint32_t argument = 0;     // kApiManage
  uint8_t major = 0;         // kApiRequest
  uint32_t code = 0;         // kApiRequest
  uint32_t outputLength = 0;         // kApiRequest, at most kApiMaxData
  const uint8_t* input = nullptr;    // kApiRequest: points into the body
  uint32_t inputLength = 0;          // kApiRequest, at most kApiMaxData
};

// The first message of a connection: kApiOpen or kApiManage. False for any other type, a short
// body, a field over its bound or trailing bytes; the server then closes the connection.
bool DecodeFirstMessage(const uint8_t* body, size_t length, ApiClientMessage* message);
// A message on an open handle: kApiRequest, kApiCancel or kApiClose, refused as above.
bool DecodeHandleMessage(const uint8_t* body, size_t length, ApiClientMessage* message);

}  // namespace aer
