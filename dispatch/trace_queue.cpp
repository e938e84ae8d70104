// TQxTraceQueue: the trace queue and writing it out as the trace file.
#include "dispatch/trace_queue.h"

#include <cstdio>
#include <new>

#include "platform/text_file.h"
#include "errors/result_codes.h"

namespace qx {

namespace {

constexpr uint32_t kMaxTraceLine = 78;
constexpr char kLineEnd[] = "\r\n";

}  // namespace

namespace internal {

int RenderTraceByte(uint8_t b, bool hex, bool allHex, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  // With hex set, a space counts as unprintable: 0x20 gives "[20]", while decimal rendering keeps
  // it as a plain space.
  const uint8_t lowest = hex ? 33 : 32;
  if (!allHex && b >= lowest && b <= 126) {
    out[0] = static_cast<char>(b);
    out[1] = '\0';
    return 1;
  }
  if (allHex || hex) {
    out[0] = '[';
    out[1] = kHex[b >> 4];
    out[2] = kHex[b & 0x0F];
    out[3] = ']';
    out[4] = '\0';
    return 4;
  }
  // Longest case: 255 gives "[255]", five characters plus the NUL, exactly the six bytes allowed.
  return std::snprintf(out, 6, "[%u]", static_cast<unsigned>(b));
}

}  // namespace internal

int32_t TQxTraceQueue::StartTrace(uint32_t capacity) {
  // The capacity argument is neither checked nor used here; a different size takes effect only
  // after StopTrace has freed the queue.
  if (queue_ != nullptr) {
    ClearTrace();
    on_ = true;
    return 0;
  }
  if (capacity > kMaxCapacity) return kErrBadArgument;
  if (capacity == 0) return 0;
  // The members change only once the allocation has succeeded, so a failure leaves the trace
  // without a queue and off.
  std::unique_ptr<uint8_t[]> q(new (std::nothrow) uint8_t[2 * static_cast<size_t>(capacity)]());
  if (q == nullptr) return kErrOutOfMemory;
  queue_ = std::move(q);
  capacity_ = capacity;
  index_ = 0;
  wrapped_ = false;
  on_ = true;
  return 0;
}

int32_t TQxTraceQueue::ClearTrace() {
  index_ = 0;
  wrapped_ = false;
  return 0;
}

void TQxTraceQueue::StopTrace() {
  on_ = false;
  queue_.reset();
  capacity_ = 0;
  index_ = 0;
  wrapped_ = false;
}

void TQxTraceQueue::PauseTrace() { on_ = false; }

void TQxTraceQueue::ResumeTrace() {
  if (queue_ != nullptr) on_ = true;
}

int32_t TQxTraceQueue::WriteTraceFile(const std::string& fileName, bool append, bool hex, bool allHex) {
  on_ = false;
  // Index 0 alone does not mean empty: right after wrapping it marks a full queue.
  if (queue_ == nullptr || (!wrapped_ && index_ == 0)) {
    StopTrace();
    return 0;
  }
  const uint32_t count = index_;
  // The oldest entry is the one to be overwritten next: with capacity 4 and six entries recorded,
  // index_ is 2 and the order is slots 2, 3, 0, 1.
  uint32_t i = wrapped_ ? index_ : 0;

  TextFile file;
  const int openError = file.Open(fileName, append);
  if (openError != 0) {
    // The entries are lost here, so a second call finds no queue and returns 0.
    StopTrace();
    return -openError;
  }

  uint8_t previousKind = 0;
  bool first = true;
  uint32_t lineLength = 0;
  char item[8];
  // The test comes last because a wrapped queue starts with i equal to count.
  do {
    const uint8_t* e = queue_.get() + 2 * static_cast<size_t>(i);
    const uint8_t kind = e[0];
    if (kind != previousKind) {
      if (!first) {
        file.Write(kLineEnd);
        file.Write(kLineEnd);
        lineLength = 0;
      }
      switch (kind) {
        case 'T': file.Write("Transmit: "); break;
        case 'R': file.Write("Receive: "); break;
        default:
          file.Write("Special-");
          file.WriteChar(static_cast<char>(kind));
          file.Write(": ");
          break;
      }
      file.Write(kLineEnd);
      previousKind = kind;
    }
    const int w = internal::RenderTraceByte(e[1], hex, allHex, item);
    lineLength += static_cast<uint32_t>(w);
    // An item is never split: 19 items of four characters make 76, and the next would make 80, so
    // it opens a new line with lineLength 4.
    if (lineLength > kMaxTraceLine) {
      file.Write(kLineEnd);
      lineLength = static_cast<uint32_t>(w);
    }
    file.Write(item, static_cast<size_t>(w));
    if (++i == capacity_) i = 0;
    first = false;
  } while (i != count);

  const int closeError = file.Close();
  StopTrace();
  return -closeError;
}

}  // namespace qx
