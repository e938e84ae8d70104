// Parking a thread until what it waits for may have happened, instead of spinning.
//
// WakeSignal is a count that a thread raises after it changed something another thread may be
// waiting for. A waiter takes a mark (the count) before it looks at what it waits for, then
// parks with that mark: a raise after the mark ends the park at once, so a raise that comes
// between the look and the park is never lost.
//
// A park ends on the signal and on its time limit, nothing else. It handles no messages of the
// calling thread, posted, sent or thread messages alike: they stay queued for the thread's own
// loop, and no window procedure, timer routine or hook of the thread runs inside a park. A
// window of the parked thread that another thread sends to with a time limit is answered after
// the park, or the send times out.
//
// Windows: a kernel event, waited on (not alertable) together with a high-resolution waitable
// timer. Linux: an eventfd, waited on with ppoll. The system object is made on the first park
// and can be given back (ReleaseSystemObject) when no thread can raise or park any more, for a
// library that is unloaded; the next park makes a new one.
#pragma once

#include <atomic>
#include <cstdint>

namespace qx {

class WakeSignal {
 public:
  WakeSignal() = default;
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Any thread. With nobody parked it costs two atomic operations and no system call.
  void Raise();
  // The count of raises so far, to park with.
  uint32_t Mark() const { return count_.load(std::memory_order_seq_cst); }

  // Closes the system object. Only while no thread is parked on the signal or may raise it
  // (the engine's threads have ended); the count is kept, and a later park makes a new object.
  void ReleaseSystemObject();
  // True while the signal holds a system object (for tests of the release).
  bool HoldsSystemObject() const { return handle_.load(std::memory_order_seq_cst) != kNone; }

 private:
  friend class ThreadParker;
  // The system object, made on first use; kNone when there is none (not made yet, given back,
  // or refused by the system: a park then wakes in short steps so that a raise is still seen
  // soon).
  intptr_t Handle() const;
  std::atomic<uint32_t> count_{0};
  mutable std::atomic<int32_t> parked_{0};
  // eventfd (Linux), auto-reset event (Windows).
  mutable std::atomic<intptr_t> handle_{kNone};
  static constexpr intptr_t kNone = -1;
};

enum class ParkOutcome {
  kRaised,    // the signal was raised after the mark
  kTimedOut,  // the time passed
};

// The parks of one wait on one thread; make one per wait, on the waiting thread. Several threads
// may park on one signal at once, but one thread's wake may then take another's raise; a park
// that misses a raise so still ends at its time limit.
//
// A park's place among the signal's parkers, and on Windows the 1 ms timer period it asks for
// where the system has no high-resolution timer, are taken right before the system's wait and
// given back right after it, with no code of anyone else in between: nothing can leave a park
// past the give-back, not even a structured exception. Only the waitable timer (Windows) is
// kept from one park of a wait to the next; the parker's end hands it on to a later wait.
class ThreadParker {
 public:
  ThreadParker() = default;
  ~ThreadParker();
  ThreadParker(const ThreadParker&) = delete;
  ThreadParker& operator=(const ThreadParker&) = delete;

  // Parks the calling thread for at most `micros` microseconds, until `signal` (nullptr: none)
  // is raised after `mark`. micros <= 0 only looks at the signal.
  ParkOutcome Park(const WakeSignal* signal, uint32_t mark, int64_t micros);

  // Watches `signal` for at most `micros` microseconds without parking; true as soon as it was
  // raised after `mark`. It gives up the processor between looks, so a thread the system woke
  // on this processor (the one that will raise the signal) is not kept waiting behind it. For
  // an answer expected within a park's wake-up time.
  static bool Watch(const WakeSignal* signal, uint32_t mark, int64_t micros);

  // How late a park may end beyond its time on this system, in microseconds: a wait that must
  // end close to a deadline parks until this long before it and spins the rest.
  static int64_t Lateness();

  // Windows: closes the high-resolution timers that ended waits left for the next ones (a few
  // are kept process-wide, so that a wait neither makes nor closes one); for a library that is
  // unloaded. Timers of waits still running are kept by them and closed or kept when they end.
  // Elsewhere nothing.
  static void ReleaseKeptTimers();
  // The high-resolution timers made so far in the process, and those open now, kept or in use
  // (for tests of their reuse; 0 where there are none).
  static uint32_t TimersMade();
  static uint32_t TimersOpen();
  // The calls into the system that parks have made so far in the process: the arming of their
  // timer and their waits (for tests; 0 elsewhere).
  static uint64_t SystemCalls();

 private:
  // Windows: a high-resolution waitable timer that ends a park on time where the system's wait
  // time-outs follow a coarse tick, made on the first park that needs it (-1: none).
  intptr_t timer_ = -1;
  bool timerTried_ = false;
};

#ifndef _WIN32
inline void ThreadParker::ReleaseKeptTimers() {}
inline uint32_t ThreadParker::TimersMade() { return 0; }
inline uint32_t ThreadParker::TimersOpen() { return 0; }
inline uint64_t ThreadParker::SystemCalls() { return 0; }
#endif

}  // namespace qx
