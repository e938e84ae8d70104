// The library's entry on Windows: DllMain hands process attach and detach to the library.
#include <windows.h>

#include "host/library_entry.h"

// No thread-local storage directory in this DLL. The C runtime's start-up asks for this
// callback, and the one it would otherwise bring gives the image a TLS directory, which makes
// the loader walk the list of every thread's TLS block at each load and unload of this DLL.
// Under Wine that list is broken by the serial driver's wait threads (one per pending comm-event
// wait on a real port): they end without leaving it, the next thread reuses their block, and
// the walk at the next load of this DLL runs in a circle for ever. Nothing here uses the
// image's static TLS (thread_local goes through the runtime's own keys).
extern "C" const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback = nullptr;

// Detach runs under the loader lock. Nothing then may wait for a thread's exit (which needs that
// lock), for a lock an engine thread may hold, or for a message. The engine threads never call
// the loader, the detach handles no message (library_entry.cpp), the device layer's waits at
// close have deadlines (a comm-event wait the system still holds past its limit is left to the
// system), and the engine's close signals the worker threads and waits on flags that each
// thread clears before its routine returns. At process exit (reserved != nullptr) the system
// has already ended every other thread and their flags would never clear: the port is then left
// to the system.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(instance);
      qx::LibraryAttached();
      break;
    case DLL_PROCESS_DETACH: qx::LibraryDetached(reserved != nullptr); break;
    default: break;
  }
  return TRUE;
}
