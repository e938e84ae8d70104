// The parts of threads that are the same on every system: the sleep that tests may replace.
#include <atomic>

#include "platform/thread.h"

namespace qx {

namespace {

std::atomic<Thread::SleepFunction> g_sleepFunction{nullptr};

}  // namespace

void Thread::Sleep(uint32_t ms) {
  const SleepFunction function = g_sleepFunction.load(std::memory_order_acquire);
  if (function != nullptr) {
    function(ms);
  } else {
    SystemSleep(ms);
  }
}

void Thread::SetSleepFunction(SleepFunction function) {
  g_sleepFunction.store(function, std::memory_order_release);
}

}  // namespace qx
