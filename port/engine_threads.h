// What the host interface needs of the engine's threads, so that it reaches them through the
// port and never calls the dispatcher itself.
#pragma once

#include <cstdint>

namespace qx {

class WakeSignal;

// Engine threads of the whole process that have not ended yet (three per open port; each
// counts itself out as the last thing it does). Any thread.
int32_t LiveEngineThreads();

// The signal the engine raises when input arrives, output leaves the ring or a line changes,
// for host-side waits to park on. Lives as long as the process.
WakeSignal& EngineSignal();

// Gives back the engine signal's system object (a descriptor on Linux, an event handle on
// Windows) when no engine thread is left to raise it, for a library being unloaded; a later
// wait makes a new one. With engine threads still running it is kept: one of them may still
// raise it. The calling thread must not be in a wait.
void ReleaseEngineSignal();

}  // namespace qx
