/*
 * Turns the loader's process attach and detach calls into the library's own notifications.
 */
#include <windows.h>

#include "platform/library_entry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(instance);
      qx::LibraryAttached();
      break;
    case DLL_PROCESS_DETACH:
      qx::LibraryDetached();
      break;
    default:
      break;
  }
  // Returning FALSE on attach would make the load fail.
  return TRUE;
}
