// The byte ring's operations that move blocks: allocation, copying in, rotating, emptying.
#include "dispatch/byte_ring.h"

#include <cstring>

namespace qx {

void TQxByteRing::Allocate(uint32_t size, bool scratch, bool spare) {
  // A ring of size 0 still gets a byte of storage, so that it counts as allocated; it never
  // takes a byte in.
  const size_t bytes = size != 0 ? size : 1;
  std::unique_ptr<uint8_t[]> data(new uint8_t[bytes]());
  std::unique_ptr<uint8_t[]> block;
  if (scratch) block.reset(new uint8_t[bytes]);
  std::unique_ptr<uint8_t[]> second;
  if (spare) second.reset(new uint8_t[bytes]());
  data_ = std::move(data);
  scratch_ = std::move(block);
  spare_ = std::move(second);
  aside_.reset();
  size_ = size;
  Reset();
}

void TQxByteRing::Release() {
  data_.reset();
  scratch_.reset();
  spare_.reset();
  aside_.reset();
}

bool TQxByteRing::SetAside() {
  if (!spare_ || !data_) return false;
  aside_ = std::move(data_);
  data_ = std::move(spare_);
  Reset();
  return true;
}

void TQxByteRing::GiveBack() {
  if (aside_) spare_ = std::move(aside_);
}

uint32_t TQxByteRing::Write(const uint8_t* data, uint32_t n) {
  const uint32_t room = Free();
  if (n > room) n = room;
  if (n == 0) return 0;
  const uint32_t toEnd = size_ - head_;
  if (n > toEnd) {
    std::memcpy(data_.get() + head_, data, toEnd);
    std::memcpy(data_.get(), data + toEnd, n - toEnd);
  } else {
    std::memcpy(data_.get() + head_, data, n);
  }
  AdvanceHead(n);
  return n;
}

uint32_t TQxByteRing::MakeContiguous() {
  if (head_ == tail_ && !full_) return 0;
  if (tail_ < head_) return head_ - tail_;
  if (head_ == 0) return size_ - tail_;
  // The waiting bytes run past the end: [tail, size) then [0, head). Save the second piece,
  // move the first to position 0 and put the second after it.
  uint8_t* ring = data_.get();
  std::memcpy(scratch_.get(), ring, head_);
  std::memmove(ring, ring + tail_, size_ - tail_);
  std::memcpy(ring + (size_ - tail_), scratch_.get(), head_);
  head_ = head_ + size_ - tail_;
  tail_ = 0;
  const uint32_t count = head_;
  if (head_ == size_) head_ = 0;  // a full ring rotated: the head wraps onto the tail
  return count;
}

void TQxByteRing::Discard() {
  tail_ = head_;
  full_ = false;
  if (rewind_) head_ = tail_ = 0;
}

void TQxByteRing::Reset() {
  head_ = tail_ = 0;
  full_ = false;
}

}  // namespace qx
