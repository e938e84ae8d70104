// TQxTraceQueue: the trace of one open port, byte by byte, in a fixed-size circular queue of
// 2-byte entries (kind letter, data byte), and its trace file.
//
// Kinds: 'T' a byte handed to the device, 'R' a byte taken by the host, anything else added by
// the host ('X' from the host interface). The file shows runs of one kind under a heading:
// "Transmit: ", "Receive: ", or "Special-" + the kind character + ": ".
//
// Locking: none inside. The dispatcher owns one queue and calls every operation while holding
// its main lock, so recording (host thread) and dumping (host thread or close) never overlap;
// WriteTraceFile keeps that lock for the whole file write.
//
// Recording an entry allocates nothing: the queue is allocated once by StartTrace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qx {

class TQxTraceQueue {
 public:
  static constexpr uint32_t kMaxCapacity = 4000000;

  TQxTraceQueue() = default;
  TQxTraceQueue(const TQxTraceQueue&) = delete;
  TQxTraceQueue& operator=(const TQxTraceQueue&) = delete;

  // With a queue: empties it, keeps its capacity, switches on, 0. Without: -1002 for a capacity
  // above kMaxCapacity (nothing changes), -8 when the memory cannot be had; else allocates a
  // zero-filled queue and switches on, 0. Capacity 0 gives no queue and leaves the trace off:
  // nothing could be recorded in it.
  int32_t StartTrace(uint32_t capacity);
  // Index 0, not wrapped; the switch and the queue stay. Always 0.
  int32_t ClearTrace();
  // Switch off; the queue is freed.
  void StopTrace();
  // Switch off; the queue and its entries stay.
  void PauseTrace();
  // Switch on again if there is a queue.
  void ResumeTrace();
  // Stores the entry when a queue exists, overwriting the oldest once full. The switch is the
  // caller's to test: sent and received bytes are recorded only while it is on, the host's own
  // entries whenever a queue exists.
  void RecordTraceEntry(uint8_t kind, uint8_t data) {
    if (queue_ == nullptr) return;
    uint8_t* e = queue_.get() + 2 * static_cast<size_t>(index_);
    e[0] = kind;
    e[1] = data;
    if (++index_ == capacity_) {
      index_ = 0;
      wrapped_ = true;
    }
  }

  // Writes the entries, oldest first, to the file (appending when `append` is set and the file
  // exists, else creating it): hex renders bytes outside 33..126 as "[HH]" (else outside
  // 32..126 as "[decimal]"), allHex renders every byte as "[HH]". Lines end in CR LF, data lines
  // hold at most 78 characters, an empty line separates runs, and the file ends right after the
  // last item. No file is made for an empty queue. Returns 0 or the negated input/output error
  // code of the open or of the close. Whatever happens, the trace is stopped afterwards.
  int32_t WriteTraceFile(const std::string& fileName, bool append, bool hex, bool allHex);

  bool Tracing() const { return on_; }
  bool HasQueue() const { return queue_ != nullptr; }
  uint32_t Capacity() const { return capacity_; }
  uint32_t Index() const { return index_; }
  bool Wrapped() const { return wrapped_; }
  // Entries held: the capacity once wrapped, else the index.
  uint32_t Count() const { return wrapped_ ? capacity_ : index_; }

 private:
  bool on_ = false;
  std::unique_ptr<uint8_t[]> queue_;
  uint32_t capacity_ = 0;
  uint32_t index_ = 0;
  bool wrapped_ = false;
};

namespace internal {
// Renders one data byte as the trace file and the log file show it; returns its width (1, 3, 4
// or 5). `out` takes at least 6 bytes and is NUL-terminated.
int RenderTraceByte(uint8_t b, bool hex, bool allHex, char* out);
}  // namespace internal

}  // namespace qx
