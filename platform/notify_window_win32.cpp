// Windows: the port component's hidden notification window (platform/notify_window.h).
#include "platform/notify_window.h"

#include <windows.h>

#include <atomic>

#include "platform/live_windows_win32.h"

namespace qx {

namespace {

// The procedure of each window sits in its extra bytes, and its user pointer in the window's
// user data, from right after creation; the messages of creation itself go to the system's
// default handling.
constexpr int kProcedureSlot = 0;
static_assert(sizeof(LONG_PTR) == sizeof(WindowProcedure), "a procedure fits the extra bytes");

std::atomic<bool> g_classRegistered{false};

// The windows made here that still exist, for ReleaseNotifyWindows. Leaked, so that it
// outlives the static destructors.
LiveWindows& Live() {
  static auto* live = new LiveWindows();
  return *live;
}

LRESULT CALLBACK NotifyWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCDESTROY) Live().Forget(hwnd);
  auto procedure = reinterpret_cast<WindowProcedure>(GetWindowLongPtrA(hwnd, kProcedureSlot));
  if (procedure == nullptr) return DefWindowProcA(hwnd, message, wParam, lParam);
  void* user = reinterpret_cast<void*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  return procedure(user, reinterpret_cast<WindowHandle>(hwnd), message, wParam,
                   static_cast<intptr_t>(lParam));
}

// The class's own procedure is the system's default one, and each window is pointed at this
// module's procedure once it exists: a class that outlives this module (it cannot be
// unregistered while a window of another thread still has it) leads nowhere into a freed image.
// The outcome is not tested: a class that did not register means that no window is created
// and no notification arrives.
void RegisterClassOnce() {
  if (g_classRegistered.exchange(true)) return;
  WNDCLASSA wc{};
  wc.style = 0;
  wc.lpfnWndProc = DefWindowProcA;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = sizeof(LONG_PTR);
  wc.hInstance = ThisModule();
  wc.lpszClassName = kNotifyWindowClass;
  RegisterClassA(&wc);
}

}  // namespace

WindowHandle CreateNotifyWindow(WindowProcedure procedure, void* user) {
  if (procedure == nullptr) return 0;
  RegisterClassOnce();
  // Message-only: it takes the messages posted and sent to it, and no broadcast reaches it (a
  // top-level window on a thread that does not take messages would stall every program that
  // broadcasts with a send).
  HWND hwnd =
      CreateWindowExA(0, kNotifyWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
  if (hwnd == nullptr) return 0;
  Live().Add(hwnd);
  // The user pointer first: once the procedure is in place, it sees the user with every message.
  SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(user));
  SetWindowLongPtrA(hwnd, kProcedureSlot, reinterpret_cast<LONG_PTR>(procedure));
  SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&NotifyWindowProc));
  return reinterpret_cast<WindowHandle>(hwnd);
}

bool DestroyNotifyWindow(WindowHandle window) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  if (window == 0 || !IsWindow(hwnd) || GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId())
    return false;
  return DestroyWindow(hwnd) != 0;
}

void ReleaseNotifyWindows() {
  Live().Release(kProcedureSlot);
  // Refused while a window of the class still exists; the class then leads only to the
  // default procedure (see RegisterClassOnce).
  if (g_classRegistered.exchange(false)) UnregisterClassA(kNotifyWindowClass, ThisModule());
}

}  // namespace qx
