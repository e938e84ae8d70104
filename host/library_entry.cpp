// The library's attach and detach: globals, clocks, the holder.
#include "errors/engine_clock.h"
#include "host/hires_clock.h"
#include "host/library_entry.h"
#include "host/serialcm.h"
#include "platform/thread.h"
#include "port/engine_threads.h"

namespace qx {

void LibraryAttached() {
  ResetMicrosecondClock();  // the fallback frequency until the first reading
  host::ResetGlobals();
  InitEngineClock();
  // The thread that loads the library is the application's main thread.
  SetApplicationMainThread(Thread::CurrentId());
  host::CreateHolder();
}

void LibraryDetached(bool processTerminating) {
  if (processTerminating) {
    host::AbandonHolder();
    return;
  }
  host::DestroyHolder();
  ReleaseEngineSignal();  // the waits' system object goes with the library
}

}  // namespace qx
