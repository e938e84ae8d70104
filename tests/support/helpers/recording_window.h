// Hidden windows that record what reaches their procedure, for the tests of the message queue
// and of the pump step: every message from WM_USER up is recorded with the window, its
// parameters and the thread that ran the procedure, and answered with twice its lParam (so a
// sender can tell the reply came from the procedure); the rest get the default procedure.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/message_queue.h"

namespace qxtest {

constexpr uint32_t kWmUser = 0x400;

struct WindowCall {
  qx::WindowHandle window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  uint32_t thread;
};

// What the windows made with RecordingProc and this recorder as their user pointer received.
struct WindowRecorder {
  std::vector<WindowCall> calls;  // touched only by the windows' owner thread
};

inline intptr_t RecordingProc(void* user, qx::WindowHandle window, uint32_t message, uintptr_t wParam,
                              intptr_t lParam) {
  if (message < kWmUser) return qx::DefaultWindowProcedure(window, message, wParam, lParam);
  static_cast<WindowRecorder*>(user)->calls.push_back(
      {window, message, wParam, lParam, qx::CurrentThreadId()});
  return lParam * 2;
}

// Takes every message waiting for the calling thread, without handling it.
inline void DrainQueue() {
  qx::QueuedMessage m;
  while (qx::PeekRemoveMessage(m)) {
  }
}

}  // namespace qxtest
