// The library's attach and detach: globals, clocks, the holder.
#include "clock/engine_clock.h"
#include "host/hires_clock.h"
#include "host/holder.h"
#include "host/library_entry.h"
#include "platform/message_queue.h"
#include "platform/notify_window.h"
#include "platform/thread.h"
#include "platform/wait.h"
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

// An unload while the process goes on runs under the loader lock on Windows (and the
// dynamic loader's lock on Linux): no host code may run inside it, so this thread takes no
// message until it is done, and the library's windows are made harmless first, before the
// component they lead to goes away (another thread's window may take a message meanwhile).
void LibraryDetached(bool processTerminating) {
  if (processTerminating) {
    host::AbandonHolder();
    return;
  }
  HoldMessages(true);
  ReleaseNotifyWindows();
  ReleaseMessageWindows();
  host::DestroyHolder();
  ReleaseEngineSignal();              // the waits' system object goes with the library
  ThreadParker::ReleaseKeptTimers();  // and the timers kept for the host's waits
  HoldMessages(false);
}

}  // namespace qx
