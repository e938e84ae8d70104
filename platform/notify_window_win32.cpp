#include "platform/notify_window.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

// This module's own base, from the linker: no loader call is needed to name it.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace qx {

namespace {

// The procedure of each window sits in its extra bytes, and its user pointer in the window's
// user data, from right after creation; the messages of creation itself go to the system's
// default handling.
constexpr int kProcedureSlot = 0;
static_assert(sizeof(LONG_PTR) == sizeof(WindowProcedure), "a procedure fits the extra bytes");

std::atomic<bool> g_classRegistered{false};

HINSTANCE ThisModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

// The windows made here that still exist, for ReleaseNotifyWindows. Leaked, so that it
// outlives the static destructors.
std::mutex& LiveLock() {
  static auto* lock = new std::mutex();
  return *lock;
}
std::vector<HWND>& Live() {
  static auto* live = new std::vector<HWND>();
  return *live;
}
void Forget(HWND hwnd) {
  std::lock_guard<std::mutex> g(LiveLock());
  auto& live = Live();
  live.erase(std::remove(live.begin(), live.end(), hwnd), live.end());
}

LRESULT CALLBACK NotifyWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCDESTROY) Forget(hwnd);
  auto procedure = reinterpret_cast<WindowProcedure>(GetWindowLongPtrA(hwnd, kProcedureSlot));
  if (procedure == nullptr) return DefWindowProcA(hwnd, message, wParam, lParam);
  void* user = reinterpret_cast<void*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  return procedure(user, reinterpret_cast<WindowHandle>(hwnd), message, wParam, static_cast<intptr_t>(lParam));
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
  HWND hwnd = CreateWindowExA(0, kNotifyWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
  if (hwnd == nullptr) return 0;
  {
    std::lock_guard<std::mutex> g(LiveLock());
    Live().push_back(hwnd);
  }
  // The user pointer first: once the procedure is in place, it sees the user with every message.
  SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(user));
  SetWindowLongPtrA(hwnd, kProcedureSlot, reinterpret_cast<LONG_PTR>(procedure));
  SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&NotifyWindowProc));
  return reinterpret_cast<WindowHandle>(hwnd);
}

bool DestroyNotifyWindow(WindowHandle window) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  if (window == 0 || !IsWindow(hwnd) || GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) return false;
  return DestroyWindow(hwnd) != 0;
}

void ReleaseNotifyWindows() {
  std::vector<HWND> live;
  {
    std::lock_guard<std::mutex> g(LiveLock());
    live.swap(Live());
  }
  for (HWND hwnd : live) {
    if (!IsWindow(hwnd)) continue;
    if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) {
      DestroyWindow(hwnd);
      continue;
    }
    // Another thread's window cannot be destroyed from here, and that thread is not waited
    // for: the window goes to the system's default procedure with nothing of this module
    // left in it, and closes itself when its thread next takes messages.
    SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcA));
    SetWindowLongPtrA(hwnd, kProcedureSlot, 0);
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
  }
  // Refused while a window of the class still exists; the class then leads only to the
  // default procedure (see RegisterClassOnce).
  if (g_classRegistered.exchange(false)) UnregisterClassA(kNotifyWindowClass, ThisModule());
}

}  // namespace qx
