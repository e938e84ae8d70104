#include <windows.h>

#include "host/library_entry.h"

// Detach runs under the loader lock. The engine's close never joins a thread: it signals the
// worker threads and waits on flags that each thread clears before its routine returns, and a
// thread's exit (which needs the loader lock) is not waited for, so an unload with the port
// open cannot deadlock. At process exit (reserved != nullptr) the system has already ended
// every other thread and their flags would never clear: the port is then left to the system.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(instance);
      qx::LibraryAttached();
      break;
    case DLL_PROCESS_DETACH:
      qx::LibraryDetached(reserved != nullptr);
      break;
    default:
      break;
  }
  return TRUE;
}
