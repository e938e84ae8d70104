// Threads with the engine's seven priority levels: 0 idle, 1 lowest, 2 lower, 3 normal,
// 4 higher, 5 highest, 6 time critical. A started thread runs detached: it owns itself and
// ends when its routine returns, so whoever waits for it watches a flag of its own.
#pragma once

#include <atomic>
#include <cstdint>

namespace qx {

constexpr int kPriorityIdle = 0;
constexpr int kPriorityNormal = 3;
constexpr int kPriorityTimeCritical = 6;

class Thread {
 public:
  using Routine = void (*)(void* argument);

  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts routine(argument) on a new detached thread at normal priority; false on failure.
  // countOut, when given, is decremented by the new thread as the very last thing it does,
  // after the routine returned and just before the thread ends: a waiter that sees the count
  // fall knows the thread runs nothing more of this library than its last instruction or two.
  bool Start(Routine routine, void* argument, std::atomic<int32_t>* countOut = nullptr);
  // Sets the level (clamped to 0..6). Linux applies it as a nice value where permitted; the
  // level is kept either way.
  void SetPriority(int level);
  int Priority() const { return priority_; }

  // Sleeps about ms milliseconds; every short sleep of the engine goes through here. On
  // Windows a sleep lasts at least until the next timer tick, 15.6 ms by default, so no loop may
  // count sleeps as time: a wait with a time limit keeps a deadline on a monotonic clock.
  static void Sleep(uint32_t ms);
  // The operating system's sleep, whatever function is set below.
  static void SystemSleep(uint32_t ms);
  // Where Sleep goes instead of the system's sleep (nullptr: the system's again). Tests set a
  // function that sleeps the way a coarse system timer does, to show that the waits keep their
  // time limits as times.
  using SleepFunction = void (*)(uint32_t ms);
  static void SetSleepFunction(SleepFunction function);
  // Gives up the rest of the calling thread's time slice.
  static void YieldSlice();
  // An identifier of the calling thread, unique while it runs.
  static uint64_t CurrentId();

 private:
  std::atomic<intptr_t> native_{0};  // HANDLE on Windows, the kernel thread id on Linux
  int priority_ = kPriorityNormal;
};

}  // namespace qx
