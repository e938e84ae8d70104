// The parts of parking that are the same on every system: handling the thread's messages, and
// watching a signal without parking.
#include <chrono>

#include "platform/message_queue.h"
#include "platform/thread.h"
#include "platform/wait.h"

namespace qx {

namespace {

// Posted messages dispatched per park at most, so that a window that keeps posting to itself
// cannot hold the wait.
constexpr int kMaxPostedPerPark = 64;

}  // namespace

bool ThreadParker::Watch(const WakeSignal* signal, uint32_t mark, int64_t micros) {
  if (signal == nullptr) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  do {
    for (int i = 0; i < 64; ++i) {
      if (signal->Mark() != mark) return true;
    }
    Thread::YieldSlice();
  } while (std::chrono::steady_clock::now() < end);
  return signal->Mark() != mark;
}

bool ThreadParker::HandleMessages() {
  bool any = HandleSentMessages();
  if (quitPutBack_) return any;
  QueuedMessage message;
  for (int i = 0; i < kMaxPostedPerPark && PeekRemoveMessage(message); ++i) {
    any = true;
    if (message.Message == kQuitMessage) {
      PostQuit(static_cast<int32_t>(static_cast<uint32_t>(message.WParam)));
      quitPutBack_ = true;
      break;
    }
    TranslateAndDispatch(message);
  }
  return any;
}

}  // namespace qx
