/*
 * Writes integers least significant byte first, and byte strings as a u32 length followed by the
 * bytes, into a growing vector. The reader walks a fixed span by advancing pos_, checking before
 * each field, so callers chain Gets with && and stop at the first false.
 */
#include "platform/api/wire.h"

namespace aer {

void WireWriter::PutU16(uint16_t v) {
  bytes_.push_back(static_cast<uint8_t>(v));
  bytes_.push_back(static_cast<uint8_t>(v >> 8));
}

void WireWriter::PutU32(uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
}

void WireWriter::PutBytes(const void* data, uint32_t length) {
  PutU32(length);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + length);
}

bool WireReader::GetU8(uint8_t* v) {
  // length_ - pos_ cannot underflow because pos_ only advances after such a check, so it is the
  // count of unread bytes.
  if (length_ - pos_ < 1) return false;
  *v = data_[pos_++];
  return true;
}

bool WireReader::GetU16(uint16_t* v) {
  if (length_ - pos_ < 2) return false;
  *v = static_cast<uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
  pos_ += 2;
  return true;
}

bool WireReader::GetU32(uint32_t* v) {
  if (length_ - pos_ < 4) return false;
  uint32_t value = 0;
  // Builds the value from the highest byte down: bytes 78 56 34 12 give 0x12345678.
  for (int i = 3; i >= 0; --i) value = value << 8 | data_[pos_ + i];
  *v = value;
  pos_ += 4;
  return true;
}

bool WireReader::GetI32(int32_t* v) {
  uint32_t u;
  if (!GetU32(&u)) return false;
  *v = static_cast<int32_t>(u);
  return true;
}

bool WireReader::GetBytes(const uint8_t** data, uint32_t* length, uint32_t limit) {
  uint32_t n;
  // The prefix is consumed even when the limit or the remaining length refuses it. The returned
  // pointer is valid only while the message buffer lives.
  if (!GetU32(&n) || n > limit || length_ - pos_ < n) return false;
  *data = data_ + pos_;
  *length = n;
  pos_ += n;
  return true;
}

bool WireReader::GetString(std::string* text, uint32_t limit) {
  const uint8_t* p;
  uint32_t n;
  if (!GetBytes(&p, &n, limit)) return false;
  text->assign(reinterpret_cast<const char*>(p), n);
  return true;
}

}  // namespace aer
