// The parts of parking that are the same on every system: watching a signal without parking.
#include <chrono>

#include "platform/thread.h"
#include "platform/wait.h"

namespace qx {

bool ThreadParker::Watch(const WakeSignal* signal, uint32_t mark, int64_t micros) {
  if (signal == nullptr) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  do {
    for (int i = 0; i < 64; ++i) {
      if (signal->Mark() != mark) return true;
    }
    Thread::YieldSlice();
  } while (std::chrono::steady_clock::now() < end);
  return signal->Mark() != mark;
}

}  // namespace qx
