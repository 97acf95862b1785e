/*
 * Generates a port's byte stream from a key and a position, and checks an echo against it.
 * StreamByte hashes the key with the position's 8-byte block, so any byte can be recomputed
 * without keeping state, and FillStream writes consecutive positions. EchoCheck keeps expected_,
 * the next position due, and waiting_, bytes held after a gap until there are enough of them to
 * place. Take consumes bytes in order and, where loss is allowed, jumps a gap with Find. Settle
 * resolves the held bytes once the echo stops, and Describe only builds the text of a failure.
 */
#include "bench/soak/stream.h"

#include <cstdio>

namespace soak {

namespace {

// Bytes that place the echo after a gap.
constexpr size_t kPlace = 16;

// The 8-byte buffer holds the four characters, such as 0x0A, and the terminator.
std::string Hex(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

}  // namespace

uint8_t StreamByte(uint64_t key, uint64_t position) {
  // splitmix64 of the key and the 8-byte block; the position picks a byte of it.
  uint64_t z = key + (position >> 3) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The low three bits of the position choose the byte of the block, lowest first: position 13 is
  // byte 5 of block 1.
  return static_cast<uint8_t>(z >> ((position & 7) * 8));
}

void FillStream(uint64_t key, uint64_t position, char* out, size_t size) {
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(StreamByte(key, position + i));
}

uint64_t EchoCheck::Find(const char* data, size_t size, size_t need, uint64_t sent) const {
  const size_t match = size < kPlace ? size : kPlace;
  // With fewer than `match` bytes sent in all, no position can hold the run.
  if (match == 0 || sent < match) return 0;
  // The search starts one past expected_, so 0 can mean none found. A run shorter than `need`
  // counts only when it ends exactly at sent, as 5 bytes at q = sent - 5 do.
  for (uint64_t q = expected_ + 1; q + match <= sent; ++q) {
    size_t i = 0;
    while (i < match && static_cast<uint8_t>(data[i]) == StreamByte(key_, q + i)) ++i;
    if (i == match && (match >= need || q + match == sent)) return q;
  }
  return 0;
}

std::string EchoCheck::Describe(const char* data, size_t size, uint64_t sent) const {
  const size_t match = size < kPlace ? size : kPlace;
  // Looks back at most 1<<20 positions before expected_ for a doubled run, which bounds the
  // search.
  const uint64_t from = expected_ > (1u << 20) ? expected_ - (1u << 20) : 0;
  for (uint64_t q = from; q + match <= sent; ++q) {
    size_t i = 0;
    while (i < match && static_cast<uint8_t>(data[i]) == StreamByte(key_, q + i)) ++i;
    if (i < match || q == expected_) continue;
    if (q > expected_) return "the next " + std::to_string(match) + " bytes are those of position " +
                              std::to_string(q) + ": " + std::to_string(q - expected_) + " bytes missing";
    return "the next " + std::to_string(match) + " bytes are those of position " + std::to_string(q) +
           ": doubled";
  }
  return "the next " + std::to_string(match) + " bytes are nowhere in the stream";
}

EchoCheck::Result EchoCheck::Take(const char* data, size_t size, uint64_t sent, bool lossAllowed, uint64_t* lost,
                                  std::string* why) {
  std::string joined;
  if (!waiting_.empty()) {
    // Held bytes go in front of the new ones so that a placement can use both; data then points
    // into the joined copy, which lives until the call returns.
    joined = waiting_ + std::string(data, size);
    waiting_.clear();
    data = joined.data();
    size = joined.size();
  }
  for (size_t i = 0; i < size;) {
    if (expected_ < sent && static_cast<uint8_t>(data[i]) == StreamByte(key_, expected_)) {
      ++expected_;
      ++i;
      continue;
    }
    if (expected_ >= sent) {
      *why = "more bytes came back than were sent (at position " + std::to_string(expected_) + ")";
      return Result::kBad;
    }
    if (!lossAllowed) {
      *why = "position " + std::to_string(expected_) + " came back as " + Hex(static_cast<uint8_t>(data[i])) +
             ", sent as " + Hex(StreamByte(key_, expected_)) + " (" + std::to_string(sent - expected_) +
             " bytes outstanding, no drop near; " + Describe(data + i, size - i, sent) + ")";
      return Result::kBad;
    }
    const size_t rest = size - i;
    // Example: expected_ is 1000 and the data resumes at position 1200. Find returns 1200, 200
    // bytes are counted lost, and the loop goes on without advancing i, so the same byte now
    // matches at 1200.
    const uint64_t q = Find(data + i, rest, kPlace, sent);
    if (q == 0) {
      if (rest >= kPlace) {
        *why = "after position " + std::to_string(expected_) +
               " came bytes that were never sent next (doubled, reordered or corrupted)";
        return Result::kBad;
      }
      // Fewer than 16 bytes with no short run reaching sent are kept until more arrive or Settle
      // runs.
      waiting_.assign(data + i, rest);
      return Result::kOk;
    }
    *lost += q - expected_;
    expected_ = q;
  }
  return Result::kOk;
}

EchoCheck::Result EchoCheck::Settle(uint64_t sent, bool lossAllowed, uint64_t* lost, std::string* why) {
  if (waiting_.empty()) return Result::kOk;
  // A need of 0 accepts held bytes of any length; where loss is not allowed, held bytes fail
  // outright.
  const uint64_t q = lossAllowed ? Find(waiting_.data(), waiting_.size(), 0, sent) : 0;
  if (q == 0) {
    *why = std::to_string(waiting_.size()) + " bytes after position " + std::to_string(expected_) +
           " were never sent next (doubled, reordered or corrupted)";
    return Result::kBad;
  }
  *lost += q - expected_;
  expected_ = q + waiting_.size();
  waiting_.clear();
  return Result::kOk;
}

}  // namespace soak
