// The part of parking that is the same on every system: handling the thread's messages.
#include "platform/message_queue.h"
#include "platform/wait.h"

namespace qx {

namespace {

// Posted messages dispatched per park at most, so that a window that keeps posting to itself
// cannot hold the wait.
constexpr int kMaxPostedPerPark = 64;

}  // namespace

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
