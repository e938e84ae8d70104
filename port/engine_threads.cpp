#include "port/engine_threads.h"

#include "dispatch/dispatcher.h"

namespace qx {

int32_t LiveEngineThreads() { return TQxBaseDispatcher::LiveThreadCount(); }

WakeSignal& EngineSignal() { return TQxBaseDispatcher::HostSignal(); }

}  // namespace qx
