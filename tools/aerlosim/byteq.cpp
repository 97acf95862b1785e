/*
 * The ring declared in byteq.h is implemented here. ReadVec and WriteVec map the filled or free
 * region, which may wrap past the end of the buffer, onto at most two iovecs. Consume and Commit
 * then advance by however many bytes the caller actually moved. Push and Pop do both steps with
 * memcpy.
 */
#include "tools/aerlosim/byteq.h"

#include <algorithm>
#include <cstring>

namespace aerlosim {

ByteQueue::ByteQueue(size_t capacity) : data_(new uint8_t[capacity]), capacity_(capacity) {}

int ByteQueue::ReadVec(iovec vec[2], size_t limit) const {
  size_t n = std::min(size_, limit);
  if (n == 0) return 0;
  // With capacity 8, head 6 and size 5, the filled bytes are 6,7 and then 0,1,2. So vec[0] covers
  // 2 bytes and vec[1] covers 3.
  size_t first = std::min(n, capacity_ - head_);
  vec[0] = {data_.get() + head_, first};
  if (first == n) return 1;
  vec[1] = {data_.get(), n - first};
  return 2;
}

int ByteQueue::WriteVec(iovec vec[2], size_t limit) {
  size_t n = std::min(Free(), limit);
  if (n == 0) return 0;
  size_t tail = (head_ + size_) % capacity_;
  size_t first = std::min(n, capacity_ - tail);
  vec[0] = {data_.get() + tail, first};
  if (first == n) return 1;
  vec[1] = {data_.get(), n - first};
  return 2;
}

void ByteQueue::Consume(size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % capacity_;
  size_ -= n;
  // Resetting head once the ring is empty lets the next write start at index 0 in one segment.
  if (size_ == 0) head_ = 0;
}

void ByteQueue::Commit(size_t n) { size_ += std::min(n, Free()); }

size_t ByteQueue::Push(const uint8_t* data, size_t n) {
  iovec vec[2];
  int count = WriteVec(vec, n);
  size_t done = 0;
  for (int i = 0; i < count; ++i) {
    std::memcpy(vec[i].iov_base, data + done, vec[i].iov_len);
    done += vec[i].iov_len;
  }
  Commit(done);
  return done;
}

size_t ByteQueue::Pop(uint8_t* out, size_t n) {
  iovec vec[2];
  int count = ReadVec(vec, n);
  size_t done = 0;
  for (int i = 0; i < count; ++i) {
    std::memcpy(out + done, vec[i].iov_base, vec[i].iov_len);
    done += vec[i].iov_len;
  }
  Consume(done);
  return done;
}

}  // namespace aerlosim
