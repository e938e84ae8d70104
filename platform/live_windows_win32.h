// The hidden windows of one of this module's window classes that still exist, so that at the
// module's unload none of them is left leading into its code. Windows only.
#pragma once

#include <windows.h>

#include <mutex>
#include <vector>

namespace qx {

// This module's own handle, from the linker's image base: naming it needs no loader call.
HINSTANCE ThisModule();

class LiveWindows {
 public:
  void Add(HWND hwnd);
  void Forget(HWND hwnd);
  // At unload. The calling thread's windows are destroyed. Another thread's window cannot be
  // destroyed from here, and that thread is not waited for: the window goes to the system's
  // default procedure with its user data (and the extra slot at `slot`, when it is 0 or more)
  // cleared, so nothing of this module is left in it, and it closes itself when its thread next
  // takes messages. What its user data pointed at is given up, not freed: its owner may be in its
  // procedure now.
  void Release(int slot);

 private:
  std::mutex lock_;
  std::vector<HWND> live_;
};

}  // namespace qx
