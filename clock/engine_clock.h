// The engine's own clock, its 55 ms tick timer, the tick delay and the message pump step.
//
// The engine millisecond clock is an unsigned 32-bit count without a fixed origin that wraps
// through 2^32. It is derived from the performance counter when the counter's frequency gives a
// usable number of counts per millisecond, and is the multimedia millisecond time otherwise.
// A tick is 55 ms of that clock: tick number = clock value / 55.
//
// Everything here may be called from any thread, except that the message pump step (and a tick
// delay with pumping) works on the calling thread's own message queue, so the engine runs it
// only on threads that own windows.
#pragma once

#include <cstdint>

namespace qx {

constexpr uint32_t kMsPerTick = 55;
// The longest time limit a timer takes (a little under 2^31 ms); longer requests are cut to it.
constexpr int32_t kMaxTimerTicks = 39045157;
// The pump step's value for a quit message posted to the thread (message 18, no window).
constexpr uint32_t kPumpQuit = 18;

// Performance-counter counts per millisecond for a counter frequency in counts per second,
// rounded to nearest (a remainder of exactly 500 rounds down). 0, meaning "use the multimedia
// time", for frequency 0 and for frequencies that do not fit 32 bits.
uint32_t TicksPerMsFromFrequency(uint64_t frequency);

// The engine clock value for a performance-counter reading: the low 32 bits of
// counter / ticksPerMs. ticksPerMs must not be 0.
uint32_t EngineMsFromCounter(uint64_t counter, uint32_t ticksPerMs);

// Fixes ticks per millisecond from the operating system's counter frequency. Called by the
// library entry when the library starts; also done before the first use of the clock if it never
// was. Returns the value fixed.
uint32_t InitEngineClock();

// The value fixed by InitEngineClock.
uint32_t EngineTicksPerMs();

// The engine millisecond clock.
uint32_t EngineMilliseconds();

// A time limit in ticks of the engine clock.
struct EventTimer {
  int32_t StartTicks;
  int32_t ExpireTicks;
};

// Starts a timer of `ticks` ticks (cut to kMaxTimerTicks) at the engine clock's current tick.
void SetTimer(EventTimer& timer, int32_t ticks);

// True once the tick number has moved more than the timer's length past its start (a timer of
// 0 ticks expires when the tick number first changes), also when the clock wrapped through 2^32
// meanwhile.
bool TimerExpired(const EventTimer& timer);

// The same two operations at a given engine clock value.
void SetTimerAt(EventTimer& timer, int32_t ticks, uint32_t nowMs);
bool TimerExpiredAt(const EventTimer& timer, uint32_t nowMs);

// Waits `ticks` ticks (cut to kMaxTimerTicks) on the engine clock, passes a millisecond apart
// on the system's clock (back to back on a source set with SetEngineClockSource). With
// pumpMessages it runs the message pump step on every pass and stops early when that returns
// kPumpQuit. Returns the last value of the pump step, 0 when none ran. ticks <= 0 returns 0 at
// once.
uint32_t DelayTicks(int32_t ticks, bool pumpMessages);

// Takes one message of the calling thread's queue and handles it: a quit message is posted
// again with the same exit code (so the thread's own loop still sees it), any other message is
// translated and dispatched to its window procedure. Returns 0 when no message was waiting,
// else the message number's low 16 bits with the low 16 bits of its window handle above them.
uint32_t PumpMessageStep();

// Where the engine clock reads its time. Tests replace it to drive the clock anywhere (near the
// 2^32 ms wrap, or without a performance counter); production uses the operating system's.
struct EngineClockSource {
  uint64_t (*Frequency)();
  uint64_t (*Counter)();
  uint32_t (*MultimediaMs)();
};

// Installs a clock source (nullptr: the operating system's again) and fixes ticks per
// millisecond anew from its frequency. The source must outlive its use; do not switch sources
// while other threads read the clock.
void SetEngineClockSource(const EngineClockSource* source);

}  // namespace qx
