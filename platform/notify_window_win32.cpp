#include "platform/notify_window.h"

#include <windows.h>

#include <atomic>

namespace qx {

namespace {

// The procedure of each window sits in its extra bytes, and its user pointer in the window's
// user data, from right after creation; the messages of creation itself go to the system's
// default handling.
constexpr int kProcedureSlot = 0;
static_assert(sizeof(LONG_PTR) == sizeof(WindowProcedure), "a procedure fits the extra bytes");

std::atomic<bool> g_classRegistered{false};

HINSTANCE ThisModule();

LRESULT CALLBACK NotifyWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto procedure = reinterpret_cast<WindowProcedure>(GetWindowLongPtrA(hwnd, kProcedureSlot));
  if (procedure == nullptr) return DefWindowProcA(hwnd, message, wParam, lParam);
  void* user = reinterpret_cast<void*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  return procedure(user, reinterpret_cast<WindowHandle>(hwnd), message, wParam, static_cast<intptr_t>(lParam));
}

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&NotifyWindowProc), &module);
  return module;
}

// Once per process; the outcome is not tested: a class that did not register means that no
// window is created and no notification arrives.
void RegisterClassOnce() {
  if (g_classRegistered.exchange(true)) return;
  WNDCLASSA wc{};
  wc.style = 0;
  wc.lpfnWndProc = NotifyWindowProc;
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
  HWND hwnd = CreateWindowExA(0, kNotifyWindowClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, ThisModule(), nullptr);
  // Without a desktop (a service, or Wine with no display) only a message-only window can be
  // made; it takes posted and sent messages the same way.
  if (hwnd == nullptr)
    hwnd = CreateWindowExA(0, kNotifyWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
  if (hwnd == nullptr) return 0;
  // The user pointer first: once the procedure is in place, it sees the user with every message.
  SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(user));
  SetWindowLongPtrA(hwnd, kProcedureSlot, reinterpret_cast<LONG_PTR>(procedure));
  return reinterpret_cast<WindowHandle>(hwnd);
}

bool DestroyNotifyWindow(WindowHandle window) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  if (window == 0 || !IsWindow(hwnd) || GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) return false;
  return DestroyWindow(hwnd) != 0;
}

}  // namespace qx
