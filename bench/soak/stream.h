// A port's byte stream and the check of its echo. Every byte is a function of the port's key and
// its position in the stream, so the checker knows at any point which byte comes next, and after
// a gap (bytes a device drop lost) it can find where the echo goes on: the next 16 bytes
// received name their position with a false match of about one in 2^128. The stream continues
// across the port's opens and closes, so bytes of an earlier session that arrive late are still
// checked, not mistaken for new ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace soak {

uint8_t StreamByte(uint64_t key, uint64_t position);
void FillStream(uint64_t key, uint64_t position, char* out, size_t size);

class EchoCheck {
 public:
  explicit EchoCheck(uint64_t key) : key_(key) {}

  enum class Result { kOk, kBad };
  // Takes `size` bytes received. `sent` is the end of what has been written so far; `lossAllowed`
  // whether bytes may be missing (the port is near a device drop). Skipped positions are added
  // to *lost. kBad with *why set when the bytes are not the stream in order: a byte differs
  // where no loss is allowed, a byte that was never sent at that place (doubled, reordered or
  // corrupted), or more bytes than were sent.
  Result Take(const char* data, size_t size, uint64_t sent, bool lossAllowed, uint64_t* lost, std::string* why);
  // Resolves what waits after a gap once nothing more comes (fewer than 16 bytes): kBad when they
  // are not a run of the stream past the gap.
  Result Settle(uint64_t sent, bool lossAllowed, uint64_t* lost, std::string* why);

  // The next position the echo must bring.
  uint64_t expected() const { return expected_; }
  // Bytes received after a gap, waiting for enough of them to place.
  size_t waiting() const { return waiting_.size(); }

 private:
  // Where the bytes at a mismatch belong, for the failure's text: "N bytes missing" when they
  // are a later part of the stream, "doubled from position P" when an earlier one.
  std::string Describe(const char* data, size_t size, uint64_t sent) const;
  // The first position after expected_ where `size` bytes of `data` match the stream, with
  // `size` bytes at least `need` or reaching exactly to `sent`; 0 when there is none.
  uint64_t Find(const char* data, size_t size, size_t need, uint64_t sent) const;

  uint64_t key_;
  uint64_t expected_ = 0;
  std::string waiting_;
};

}  // namespace soak
