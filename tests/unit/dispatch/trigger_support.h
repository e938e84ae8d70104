// Notification windows that record what event delivery sends them, for the trigger tests.
#pragma once

#include <functional>
#include <vector>

#include "platform/message_queue.h"
#include "sim_fixture.h"

namespace qxtest {

struct Received {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

// A hidden window of the creating thread. Sends from that same thread run its procedure at once,
// so a test that plays the dispatch thread sees each message while the delivery runs.
class RecordingWindow {
 public:
  RecordingWindow() { window_ = qx::CreateMessageWindow(&RecordingWindow::Procedure, this); }
  ~RecordingWindow() {
    if (window_ != 0) qx::DestroyMessageWindow(window_);
  }
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  qx::WindowHandle Handle() const { return window_; }
  // Runs inside the procedure for each notification message, after it was recorded.
  std::function<void(const Received&)> onMessage;
  std::vector<Received> got;

  std::vector<uint32_t> Messages() const {
    std::vector<uint32_t> m;
    for (const auto& r : got) m.push_back(r.message);
    return m;
  }

 private:
  static intptr_t Procedure(void* user, qx::WindowHandle window, uint32_t message, uintptr_t wParam,
                            intptr_t lParam) {
    if (message < qx::kMsgDataAvailable || message > qx::kMsgStatusTrigger) {
      return qx::DefaultWindowProcedure(window, message, wParam, lParam);
    }
    auto* self = static_cast<RecordingWindow*>(user);
    Received r{message, wParam, lParam};
    self->got.push_back(r);
    if (self->onMessage) self->onMessage(r);
    return 0;
  }
  qx::WindowHandle window_ = 0;
};

inline intptr_t PackedLParam(int32_t handle, uint32_t value) {
  return static_cast<intptr_t>(static_cast<int32_t>((value & 0xFFFFu) + (static_cast<uint32_t>(handle) << 16)));
}

}  // namespace qxtest
