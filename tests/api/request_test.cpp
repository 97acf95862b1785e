// The server's decoding of client messages: what each message type carries, and the bodies that
// end a connection (wrong type for the connection's state, short, over a bound, trailing bytes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/api/protocol.h"
#include "platform/api/request.h"
#include "platform/api/wire.h"

namespace aer {
namespace {

// Layout: type byte, u32 id, then the name as a 4-byte length followed by its bytes.
WireWriter Open(uint32_t id, const std::string& name) {
  WireWriter w;
  w.PutU8(kApiOpen);
  w.PutU32(id);
  w.PutString(name);
  return w;
}

// The argument is the last field, so cutting 4 bytes removes exactly it.
WireWriter Manage(uint32_t id, uint8_t op, const std::string& name, uint32_t argument) {
  WireWriter w;
  w.PutU8(kApiManage);
  w.PutU32(id);
  w.PutU8(op);
  w.PutString(name);
  w.PutU32(argument);
  return w;
}

WireWriter Request(uint32_t id, uint8_t major, uint32_t code, uint32_t outputLength,
                   const std::string& input) {
  WireWriter w;
  w.PutU8(kApiRequest);
  w.PutU32(id);
  w.PutU8(major);
  w.PutU32(code);
  w.PutU32(outputLength);
  w.PutString(input);
  return w;
}

// Type and id only, which is the whole body of a cancel or a close.
WireWriter Short(uint8_t type, uint32_t id) {
  WireWriter w;
  w.PutU8(type);
  w.PutU32(id);
  return w;
}

// drop must not exceed the body size, because the subtraction is unsigned.
std::vector<uint8_t> Cut(WireWriter w, size_t drop) {
  std::vector<uint8_t> bytes = w.bytes();
  bytes.resize(bytes.size() - drop);
  return bytes;
}

// One extra zero byte, to check that a decoder refuses any body it does not consume exactly.
std::vector<uint8_t> Extra(WireWriter w) {
  std::vector<uint8_t> bytes = w.bytes();
  bytes.push_back(0);
  return bytes;
}

// A name of exactly kApiMaxName bytes is accepted, which pins the bound as inclusive.
TEST(ApiRequestDecode, FirstMessageCarriesOpenOrManagement) {
  ApiClientMessage m;
  std::vector<uint8_t> body = Open(7, "COM3").bytes();
  ASSERT_TRUE(DecodeFirstMessage(body.data(), body.size(), &m));
  EXPECT_EQ(m.type, kApiOpen);
  EXPECT_EQ(m.id, 7u);
  EXPECT_EQ(m.name, "COM3");

  ApiClientMessage n;
  body = Manage(9, kServiceControl, "aerdrv", 0x01020304).bytes();
  ASSERT_TRUE(DecodeFirstMessage(body.data(), body.size(), &n));
  EXPECT_EQ(n.type, kApiManage);
  EXPECT_EQ(n.id, 9u);
  EXPECT_EQ(n.op, kServiceControl);
  EXPECT_EQ(n.name, "aerdrv");
  EXPECT_EQ(n.argument, 0x01020304u);

  body = Open(1, std::string(kApiMaxName, 'n')).bytes();
  EXPECT_TRUE(DecodeFirstMessage(body.data(), body.size(), &m));
}

TEST(ApiRequestDecode, HandleMessagesCarryRequestCancelAndClose) {
  ApiClientMessage m;
  std::vector<uint8_t> body = Request(3, 0x04, 0x1B0004, 16, "hello").bytes();
  ASSERT_TRUE(DecodeHandleMessage(body.data(), body.size(), &m));
  EXPECT_EQ(m.type, kApiRequest);
  EXPECT_EQ(m.id, 3u);
  EXPECT_EQ(m.major, 0x04);
  EXPECT_EQ(m.code, 0x1B0004u);
  EXPECT_EQ(m.outputLength, 16u);
  ASSERT_EQ(m.inputLength, 5u);
  // The decoded input points into the caller's body rather than holding a copy, so it is valid
  // only while that body lives.
  EXPECT_EQ(m.input, body.data() + body.size() - 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.input), m.inputLength), "hello");

  for (uint8_t type : {uint8_t(kApiCancel), uint8_t(kApiClose)}) {
    ApiClientMessage n;
    body = Short(type, 0x11223344).bytes();
    ASSERT_TRUE(DecodeHandleMessage(body.data(), body.size(), &n)) << int(type);
    EXPECT_EQ(n.type, type);
    EXPECT_EQ(n.id, 0x11223344u);
  }
  // An output length of exactly kApiMaxData is still accepted.
  body = Request(4, 0x03, 0, kApiMaxData, "").bytes();
  EXPECT_TRUE(DecodeHandleMessage(body.data(), body.size(), &m));
}

// Each decoder refuses the other's message types as well as short, oversized and trailing-byte
// bodies.
TEST(ApiRequestDecode, MalformedBodiesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  const Case first[] = {
      {"empty", {}},
      {"a handle's request", Request(1, 3, 0, 0, "").bytes()},
      {"a close", Short(kApiClose, 1).bytes()},
      {"unknown type", Short(0x7F, 1).bytes()},
      {"open cut in its name", Cut(Open(1, "COM3"), 1)},
      {"open cut in its name's length", Cut(Open(1, ""), 1)},
      {"open with a trailing byte", Extra(Open(1, "COM3"))},
      {"name over the bound", Open(1, std::string(kApiMaxName + 1, 'n')).bytes()},
      {"manage without its argument", Cut(Manage(1, kManageStatus, "", 0), 4)},
      {"manage with a trailing byte", Extra(Manage(1, kManageStatus, "", 0))},
  };
  for (const Case& c : first) {
    ApiClientMessage m;
    EXPECT_FALSE(DecodeFirstMessage(c.body.data(), c.body.size(), &m)) << c.what;
  }
  // Replaces the empty input's 4-byte length with kApiMaxData + 1 and appends that many bytes, so
  // the body is complete and only the bound can refuse it.
  WireWriter longInput = Request(1, 3, 0, 0, "");
  longInput.bytes().resize(longInput.bytes().size() - 4);
  longInput.PutU32(kApiMaxData + 1);
  longInput.bytes().resize(longInput.bytes().size() + kApiMaxData + 1);
  const Case handle[] = {
      {"empty", {}},
      {"type without an id", Cut(Short(kApiCancel, 1), 1)},
      {"an open", Open(1, "COM3").bytes()},
      {"a management request", Manage(1, kManageStatus, "", 0).bytes()},
      {"unknown type", Short(0x7F, 1).bytes()},
      {"cancel with a trailing byte", Extra(Short(kApiCancel, 1))},
      {"close with a trailing byte", Extra(Short(kApiClose, 1))},
      {"request cut in its input", Cut(Request(1, 3, 0, 0, "abc"), 1)},
      {"request with a trailing byte", Extra(Request(1, 3, 0, 0, "abc"))},
      {"output over the bound", Request(1, 3, 0, kApiMaxData + 1, "").bytes()},
      {"input over the bound", longInput.bytes()},
  };
  for (const Case& c : handle) {
    ApiClientMessage m;
    EXPECT_FALSE(DecodeHandleMessage(c.body.data(), c.body.size(), &m)) << c.what;
  }
}

}  // namespace
}  // namespace aer
