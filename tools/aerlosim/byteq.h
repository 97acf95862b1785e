// A fixed-capacity byte ring for one direction of one simulated serial port. Socket reads land in
// its free space and socket writes leave from its filled space through two iovecs each, so bulk
// traffic never copies byte by byte and a full ring is how backpressure reaches the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/uio.h>

namespace aerlosim {

class ByteQueue {
 public:
  explicit ByteQueue(size_t capacity);

  size_t Size() const { return size_; }
  size_t Free() const { return capacity_ - size_; }
  size_t Capacity() const { return capacity_; }
  bool Empty() const { return size_ == 0; }

  // Up to two segments of filled (ReadVec) or free (WriteVec) space, in order; returns how many.
  int ReadVec(iovec vec[2], size_t limit) const;
  int WriteVec(iovec vec[2], size_t limit);
  void Consume(size_t n);   // n bytes of the filled space are gone (sent, drained)
  void Commit(size_t n);    // n bytes of the free space were filled
  size_t Push(const uint8_t* data, size_t n);   // copies at most Free() bytes
  size_t Pop(uint8_t* out, size_t n);           // copies out and consumes
  void Clear() { head_ = 0; size_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;   // left uninitialised: idle ports keep no pages resident
  size_t capacity_;
  size_t head_ = 0;                   // index of the oldest byte
  size_t size_ = 0;
};

}  // namespace aerlosim
