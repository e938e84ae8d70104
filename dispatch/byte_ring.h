// TQxByteRing: the byte ring behind the dispatcher's input and output buffers.
//
// A fixed block of bytes with a write position (head), a read position (tail) and a full flag.
// head = tail means empty unless the full flag is set; the flag is set by a writer whose bytes
// make the head reach the tail and cleared by every reader that takes at least one byte and by
// every discard. Both positions wrap to 0 on reaching the size.
//
// The two rings differ in one rule, fixed at construction: when a reader takes the last byte,
// the output ring goes back to position 0 (so the next bytes queued lie in one piece), while
// the input ring keeps its positions (the data-trigger scan still reads the slots of bytes that
// were taken before it came to them, counting back from the head).
//
// No locking of its own: the dispatcher's ring locks guard each ring. The storage may be
// released while the positions are kept; operations that touch bytes need Allocated().
//
// A ring may hold a second storage block of the same size (the spare). SetAside moves the ring
// into it and keeps the block it left untouched, for a reader that still reads from that block
// outside the lock (a device write the driver could not cancel); GiveBack makes that block the
// spare again once the reader has let go.
#pragma once

#include <cstdint>
#include <memory>

namespace qx {

class TQxByteRing {
 public:
  enum Emptied {
    kKeepPositions,  // head and tail stay where they are
    kRewind,         // head and tail go back to 0
  };

  explicit TQxByteRing(Emptied emptied) : rewind_(emptied == kRewind) {}
  TQxByteRing(const TQxByteRing&) = delete;
  TQxByteRing& operator=(const TQxByteRing&) = delete;

  // Storage of `size` bytes, zeroed, and an empty ring at position 0. `scratch` adds the block
  // MakeContiguous needs, `spare` the second storage block SetAside moves to. Raises
  // std::bad_alloc when the memory cannot be had (the ring is then as it was).
  void Allocate(uint32_t size, bool scratch, bool spare = false);
  // Frees the storage (and the spare and set-aside blocks); the positions and the full flag
  // stay as they were.
  void Release();
  bool Allocated() const { return data_ != nullptr; }

  // The ring goes on empty at position 0 in the spare block; the block it leaves keeps its bytes
  // and is held apart until GiveBack. False, with nothing changed, when there is no spare block
  // (none was allocated, or a block is set aside already).
  bool SetAside();
  // The block set aside is read from no longer: it is the spare again. Nothing when none is.
  void GiveBack();
  bool HasSetAside() const { return aside_ != nullptr; }

  uint32_t Size() const { return size_; }
  uint32_t Head() const { return head_; }
  uint32_t Tail() const { return tail_; }
  bool Full() const { return full_; }

  // Bytes waiting, and room left.
  uint32_t Used() const {
    if (head_ > tail_) return head_ - tail_;
    if (head_ < tail_) return size_ - tail_ + head_;
    return full_ ? size_ : 0;
  }
  uint32_t Free() const { return size_ - Used(); }
  // Room from the head up to the tail or the end of the ring, whichever comes first.
  uint32_t ContiguousFree() const {
    if (full_) return 0;
    return head_ < tail_ ? tail_ - head_ : size_ - head_;
  }
  // Bytes waiting from the tail up to the head or the end of the ring, whichever comes first.
  uint32_t ContiguousUsed() const {
    if (head_ == tail_ && !full_) return 0;
    return tail_ < head_ ? head_ - tail_ : size_ - tail_;
  }

  // Where the next byte goes, and where the next byte to take is (Allocated() rings only).
  uint8_t* HeadData() { return data_.get() + head_; }
  const uint8_t* TailData() const { return data_.get() + tail_; }
  // The byte `offset` places after the tail (offset < Used()).
  uint8_t At(uint32_t offset) const {
    uint32_t at = tail_ + offset;
    if (at >= size_) at -= size_;
    return data_[at];
  }
  // The byte `back` places before the head (1: the newest byte written). Reaches behind the
  // tail into slots already taken, which still hold their bytes until the head comes round.
  uint8_t BehindHead(uint32_t back) const {
    if (back > size_) back = size_ != 0 ? back % size_ : 0;
    const uint32_t at = head_ >= back ? head_ - back : head_ + size_ - back;
    return data_[at];
  }

  // A writer put n bytes at the head (n <= Free()): the head moves on, wrapping at the end,
  // and the ring is full when it reached the tail. n = 0 changes nothing.
  void AdvanceHead(uint32_t n) {
    const uint32_t room = Free();
    if (n > room) n = room;
    if (n == 0) return;
    head_ += n;
    if (head_ >= size_) head_ -= size_;
    full_ = head_ == tail_;
  }
  // A reader took n bytes from the tail (n <= Used()): the tail moves on, wrapping at the end,
  // the full flag goes, and a rewinding ring that is empty now goes back to 0. n = 0 changes
  // nothing.
  void AdvanceTail(uint32_t n) {
    const uint32_t used = Used();
    if (n > used) n = used;
    if (n == 0) return;
    tail_ += n;
    if (tail_ >= size_) tail_ -= size_;
    full_ = false;
    if (rewind_ && tail_ == head_) head_ = tail_ = 0;
  }

  // Copies n bytes in at the head, in two pieces when they run past the end, and advances the
  // head. At most Free() bytes go in; returns how many did.
  uint32_t Write(const uint8_t* data, uint32_t n);
  // The waiting bytes in one piece from the tail: when they run past the end of the ring, the
  // ring is rotated in place (the bytes before the head kept in the scratch block meanwhile) so
  // that they start at position 0. Returns their count; needs the scratch block.
  uint32_t MakeContiguous();

  // Drops every waiting byte: the tail goes to the head, the full flag goes (a rewinding ring
  // goes back to 0).
  void Discard();
  // Empty at position 0.
  void Reset();

 private:
  const bool rewind_;
  std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<uint8_t[]> scratch_;
  std::unique_ptr<uint8_t[]> spare_, aside_;
  uint32_t size_ = 0;
  uint32_t head_ = 0, tail_ = 0;
  bool full_ = false;
};

}  // namespace qx
