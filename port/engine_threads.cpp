// The host interface's view of the engine's threads, answered by the dispatcher.
#include "port/engine_threads.h"

#include "dispatch/dispatcher.h"
#include "platform/wait.h"

namespace qx {

int32_t LiveEngineThreads() { return TQxBaseDispatcher::LiveThreadCount(); }

WakeSignal& EngineSignal() { return TQxBaseDispatcher::HostSignal(); }

void ReleaseEngineSignal() {
  if (LiveEngineThreads() == 0) EngineSignal().ReleaseSystemObject();
}

}  // namespace qx
