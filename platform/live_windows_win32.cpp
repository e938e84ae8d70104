// Windows: the hidden windows of this module's classes that still exist, so none is left at unload.
#include "platform/live_windows_win32.h"

#include <algorithm>

// This module's own base, from the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace qx {

HINSTANCE ThisModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

void LiveWindows::Add(HWND hwnd) {
  std::lock_guard<std::mutex> g(lock_);
  live_.push_back(hwnd);
}

void LiveWindows::Forget(HWND hwnd) {
  std::lock_guard<std::mutex> g(lock_);
  live_.erase(std::remove(live_.begin(), live_.end(), hwnd), live_.end());
}

void LiveWindows::Release(int slot) {
  std::vector<HWND> live;
  {
    std::lock_guard<std::mutex> g(lock_);
    live.swap(live_);
  }
  for (HWND hwnd : live) {
    if (!IsWindow(hwnd)) continue;
    if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) {
      DestroyWindow(hwnd);
      continue;
    }
    // The window keeps its character set: a Unicode window gets the Unicode default procedure.
    if (IsWindowUnicode(hwnd)) {
      SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
      if (slot >= 0) SetWindowLongPtrW(hwnd, slot, 0);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      PostMessageW(hwnd, WM_CLOSE, 0, 0);
    } else {
      SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcA));
      if (slot >= 0) SetWindowLongPtrA(hwnd, slot, 0);
      SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
      PostMessageA(hwnd, WM_CLOSE, 0, 0);
    }
  }
}

}  // namespace qx
