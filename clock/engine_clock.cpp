// The engine clock, its tick timer, the tick delay and the pump step (see engine_clock.h).
#include "clock/engine_clock.h"

#include <atomic>

#include "platform/message_queue.h"
#include "platform/perf_counter.h"
#include "platform/thread.h"

namespace qx {

namespace {

// Ticks per millisecond before InitEngineClock ran; no frequency gives this value.
constexpr uint32_t kNotFixed = UINT32_MAX;

// Number of distinct tick numbers of the 32-bit clock: 0 .. 2^32 / 55 (the last tick is short).
constexpr int32_t kTickNumbers = static_cast<int32_t>((uint64_t{1} << 32) / kMsPerTick + 1);

std::atomic<uint32_t> g_ticksPerMs{kNotFixed};
std::atomic<const EngineClockSource*> g_source{nullptr};  // nullptr: the operating system's

// Fix the value when the library is loaded, so that the first wait does not pay for it.
const struct FixAtLoad {
  FixAtLoad() { InitEngineClock(); }
} g_fixAtLoad;

int32_t TickOf(uint32_t ms) { return static_cast<int32_t>(ms / kMsPerTick); }

}  // namespace

uint32_t TicksPerMsFromFrequency(uint64_t frequency) {
  if ((frequency >> 32) != 0) return 0;
  const auto low = static_cast<uint32_t>(frequency);
  return low / 1000 + (low % 1000 > 500 ? 1 : 0);
}

uint32_t EngineMsFromCounter(uint64_t counter, uint32_t ticksPerMs) {
  if (ticksPerMs == 0) return 0;
  // Reducing the high half first keeps the quotient within 32 bits: it is the low 32 bits of
  // counter / ticksPerMs.
  const uint64_t high = counter >> 32;
  const uint64_t low = counter & 0xFFFFFFFFu;
  return static_cast<uint32_t>((((high % ticksPerMs) << 32) | low) / ticksPerMs);
}

uint32_t InitEngineClock() {
  const EngineClockSource* source = g_source.load(std::memory_order_acquire);
  const uint64_t frequency = source != nullptr ? source->Frequency() : PerfCounterFrequency();
  const uint32_t ticksPerMs = TicksPerMsFromFrequency(frequency);
  g_ticksPerMs.store(ticksPerMs, std::memory_order_relaxed);
  return ticksPerMs;
}

uint32_t EngineTicksPerMs() {
  const uint32_t ticksPerMs = g_ticksPerMs.load(std::memory_order_relaxed);
  return ticksPerMs != kNotFixed ? ticksPerMs : InitEngineClock();
}

uint32_t EngineMilliseconds() {
  const uint32_t ticksPerMs = EngineTicksPerMs();
  const EngineClockSource* source = g_source.load(std::memory_order_acquire);
  if (ticksPerMs == 0) return source != nullptr ? source->MultimediaMs() : MultimediaTimeMs();
  const uint64_t counter = source != nullptr ? source->Counter() : PerfCounterRead();
  return EngineMsFromCounter(counter, ticksPerMs);
}

void SetEngineClockSource(const EngineClockSource* source) {
  g_source.store(source, std::memory_order_release);
  InitEngineClock();
}

void SetTimerAt(EventTimer& timer, int32_t ticks, uint32_t nowMs) {
  if (ticks > kMaxTimerTicks) ticks = kMaxTimerTicks;
  timer.StartTicks = TickOf(nowMs);
  // The start is at most 2^32 / 55 and ticks at most kMaxTimerTicks, so the sum fits; it is
  // formed unsigned all the same.
  timer.ExpireTicks =
      static_cast<int32_t>(static_cast<uint32_t>(timer.StartTicks) + static_cast<uint32_t>(ticks));
}

bool TimerExpiredAt(const EventTimer& timer, uint32_t nowMs) {
  const int32_t now = TickOf(nowMs);
  if (now > timer.ExpireTicks) return true;
  // A tick number below the start means the clock wrapped through 2^32 since the timer was set:
  // count the tick numbers passed on the far side of the wrap as well.
  if (now < timer.StartTicks) {
    return static_cast<int64_t>(now) + kTickNumbers > timer.ExpireTicks;
  }
  return false;
}

void SetTimer(EventTimer& timer, int32_t ticks) { SetTimerAt(timer, ticks, EngineMilliseconds()); }

bool TimerExpired(const EventTimer& timer) { return TimerExpiredAt(timer, EngineMilliseconds()); }

uint32_t DelayTicks(int32_t ticks, bool pumpMessages) {
  if (ticks <= 0) return 0;
  EventTimer timer;
  SetTimer(timer, ticks);
  uint32_t result = 0;
  for (;;) {
    if (pumpMessages) result = PumpMessageStep();
    if (result == kPumpQuit || TimerExpired(timer)) return result;
    // On the system's clock a pass that found nothing to do sleeps a millisecond instead of
    // spinning: the ticks are 55 ms long. A clock of the caller's own runs as fast as it is read.
    if (result == 0 && g_source.load() == nullptr) Thread::Sleep(1);
  }
}

uint32_t PumpMessageStep() {
  QueuedMessage message;
  if (!PeekRemoveMessage(message)) return 0;
  if (message.Message == kQuitMessage) {
    // Truncation to the 32-bit exit code is intended: that is what the quit request carried.
    PostQuit(static_cast<int32_t>(static_cast<uint32_t>(message.WParam)));
  } else {
    TranslateAndDispatch(message);
  }
  return (message.Message & 0xFFFFu) | (static_cast<uint32_t>(message.Window & 0xFFFFu) << 16);
}

}  // namespace qx
