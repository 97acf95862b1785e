// Bounded little-endian encoding for the platform's own sockets and pipes (the API socket and the
// service control pipe). Every field is written and read on its own, never by copying a struct:
// the reader checks the remaining length before each field and reports a short or oversized
// message as a failure, which ends that peer's connection and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aer {

class WireWriter {
 public:
  void PutU8(uint8_t v) { bytes_.push_back(v); }
  void PutU16(uint16_t v);
  void PutU32(uint32_t v);
  // A length-prefixed (u32) byte string.
  void PutBytes(const void* data, uint32_t length);
  void PutString(const std::string& text) { PutBytes(text.data(), static_cast<uint32_t>(text.size())); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class WireReader {
 public:
  WireReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  bool GetU8(uint8_t* v);
  bool GetU16(uint16_t* v);
  bool GetU32(uint32_t* v);
  bool GetI32(int32_t* v);
  // A length-prefixed byte string of at most `limit` bytes; `data` points into the message.
  bool GetBytes(const uint8_t** data, uint32_t* length, uint32_t limit);
  bool GetString(std::string* text, uint32_t limit);
  // True when every byte has been consumed: trailing bytes make a message malformed.
  bool AtEnd() const { return pos_ == length_; }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
};

}  // namespace aer
