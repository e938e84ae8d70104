// Windows: the calling thread's message queue and hidden message windows (platform/message_queue.h).
#include "platform/message_queue.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/live_windows_win32.h"

namespace qx {

namespace {

// What a hidden window calls; the window owns it from WM_NCCREATE to WM_NCDESTROY.
struct WindowBinding {
  WindowProcedure procedure;
  void* user;
};

// The binding of the window this thread is creating, until the window adopts it. Left set when
// creation failed before the window existed, so the creator knows to free it.
thread_local WindowBinding* t_pendingBinding = nullptr;

// Set on a thread that unloads the library: its pump steps take nothing (HoldMessages).
thread_local bool t_messagesHeld = false;

// The hidden windows that still exist, for ReleaseMessageWindows. Leaked, so that it outlives
// the static destructors.
LiveWindows& Live() {
  static auto* live = new LiveWindows();
  return *live;
}

HWND ToHwnd(WindowHandle window) { return reinterpret_cast<HWND>(window); }
WindowHandle FromHwnd(HWND hwnd) { return reinterpret_cast<WindowHandle>(hwnd); }

LRESULT CALLBACK HiddenWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE && t_pendingBinding != nullptr) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(t_pendingBinding));
    t_pendingBinding = nullptr;
  }
  auto* binding = reinterpret_cast<WindowBinding*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (binding == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  const LRESULT result =
      binding->procedure(binding->user, FromHwnd(hwnd), message, wParam, static_cast<intptr_t>(lParam));
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    delete binding;
    Live().Forget(hwnd);
  }
  return result;
}

const wchar_t kClassName[] = L"QxHiddenMessageWindow";

// The class is registered at the first window, and again after ReleaseMessageWindows.
std::mutex g_classLock;
bool g_classRegistered = false;

// Registers the window class unless it is; false if the system refused.
bool ClassRegistered() {
  std::lock_guard<std::mutex> g(g_classLock);
  if (!g_classRegistered) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = HiddenWindowProc;
    wc.hInstance = ThisModule();
    wc.lpszClassName = kClassName;
    g_classRegistered = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }
  return g_classRegistered;
}

}  // namespace

intptr_t DefaultWindowProcedure(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return DefWindowProcW(ToHwnd(window), message, wParam, lParam);
}

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

void EnsureMessageQueue() {
  // Any call of the message functions gives the thread its queue.
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

WindowHandle CreateMessageWindow(WindowProcedure procedure, void* user) {
  if (procedure == nullptr || !ClassRegistered()) return 0;
  t_pendingBinding = new WindowBinding{procedure, user};
  HWND hwnd =
      CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
  delete t_pendingBinding;  // still set only if no window took it
  t_pendingBinding = nullptr;
  if (hwnd != nullptr) Live().Add(hwnd);
  return FromHwnd(hwnd);
}

void ReleaseMessageWindows() {
  Live().Release(-1);
  // Refused while a window of the class still exists (another thread's, above).
  std::lock_guard<std::mutex> g(g_classLock);
  if (g_classRegistered) UnregisterClassW(kClassName, ThisModule());
  g_classRegistered = false;
}

void HoldMessages(bool held) { t_messagesHeld = held; }

bool DestroyMessageWindow(WindowHandle window) {
  HWND hwnd = ToHwnd(window);
  if (window == 0 || !IsWindow(hwnd) || GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) {
    return false;
  }
  return DestroyWindow(hwnd) != 0;
}

bool PostToWindow(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return PostMessageW(ToHwnd(window), message, wParam, lParam) != 0;
}

bool PostToThread(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (threadId == 0) return false;  // not every system version refuses it by itself
  return PostThreadMessageW(threadId, message, wParam, lParam) != 0;
}

void PostQuit(int32_t exitCode) { PostQuitMessage(exitCode); }

bool PeekRemoveMessage(QueuedMessage& out) {
  if (t_messagesHeld) return false;
  MSG msg;
  if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  out = QueuedMessage{FromHwnd(msg.hwnd), msg.message, msg.wParam, static_cast<intptr_t>(msg.lParam)};
  return true;
}

intptr_t TranslateAndDispatch(const QueuedMessage& message) {
  MSG msg{};
  msg.hwnd = ToHwnd(message.Window);
  msg.message = message.Message;
  msg.wParam = message.WParam;
  msg.lParam = message.LParam;
  // The message was just taken from the queue, so these still describe it.
  msg.time = static_cast<DWORD>(GetMessageTime());
  const DWORD pos = GetMessagePos();
  msg.pt.x = static_cast<short>(LOWORD(pos));
  msg.pt.y = static_cast<short>(HIWORD(pos));
  TranslateMessage(&msg);
  return DispatchMessageW(&msg);
}

SendOutcome SendToWindowWithTimeout(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                                    uint32_t timeoutMs, intptr_t* result) {
  if (window == 0) return SendOutcome::kFailed;
  DWORD_PTR answer = 0;
  SetLastError(0);
  // SMTO_BLOCK: the sender handles no messages of its own while it waits.
  if (SendMessageTimeoutW(ToHwnd(window), message, wParam, lParam, SMTO_BLOCK, timeoutMs, &answer) != 0) {
    if (result != nullptr) *result = static_cast<intptr_t>(answer);
    return SendOutcome::kHandled;
  }
  return GetLastError() == ERROR_TIMEOUT ? SendOutcome::kTimedOut : SendOutcome::kFailed;
}

}  // namespace qx
