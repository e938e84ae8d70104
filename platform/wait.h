// Parking a thread until what it waits for may have happened, instead of spinning.
//
// WakeSignal is a count that a thread raises after it changed something another thread may be
// waiting for. A waiter takes a mark (the count) before it looks at what it waits for, then
// parks with that mark: a raise after the mark ends the park at once, so a raise that comes
// between the look and the park is never lost.
//
// A park also ends when a message reaches the calling thread's queue (platform/message_queue.h),
// after handling it: messages sent to the thread's windows, then posted ones, each dispatched to
// its window. A quit message taken this way is put back for the thread's own loop, and for the
// rest of that ThreadParker's life only sent messages are handled, so the quit stays the
// thread's to take. Windows that a waiting thread owns keep working while it waits.
//
// Windows: a kernel event and MsgWaitForMultipleObjectsEx. Linux: an eventfd for the signal and
// one for the thread's message queue, waited on together with ppoll.
#pragma once

#include <atomic>
#include <cstdint>

namespace qx {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Any thread. With nobody parked it costs two atomic operations and no system call.
  void Raise();
  // The count of raises so far, to park with.
  uint32_t Mark() const { return count_.load(std::memory_order_seq_cst); }

 private:
  friend class ThreadParker;
  std::atomic<uint32_t> count_{0};
  mutable std::atomic<int32_t> parked_{0};
  // The system object the parked threads wait on: eventfd (Linux), manual-reset event
  // (Windows); kNone when the system refused one (parks then wake for time and messages only,
  // in short steps so that a raise is still seen soon).
  intptr_t handle_;
  static constexpr intptr_t kNone = -1;
};

enum class ParkOutcome {
  kRaised,    // the signal was raised after the mark
  kMessages,  // messages of the calling thread were handled
  kTimedOut,  // the time passed
};

// The parks of one wait on one thread; make one per wait, on the waiting thread. Several threads
// may park on one signal at once, but one thread's wake may then take another's raise; a park
// that misses a raise so still ends at its time limit.
class ThreadParker {
 public:
  ThreadParker() = default;
  ~ThreadParker();
  ThreadParker(const ThreadParker&) = delete;
  ThreadParker& operator=(const ThreadParker&) = delete;

  // Parks the calling thread for at most `micros` microseconds, until `signal` (nullptr: none)
  // is raised after `mark`, or messages came for the thread. Messages waiting already are
  // handled first. micros <= 0 only handles waiting messages.
  ParkOutcome Park(const WakeSignal* signal, uint32_t mark, int64_t micros);

  // Watches `signal` for at most `micros` microseconds without parking; true as soon as it was
  // raised after `mark`. It gives up the processor between looks, so a thread the system woke
  // on this processor (the one that will raise the signal) is not kept waiting behind it. For
  // an answer expected within a park's wake-up time; messages are not looked at.
  static bool Watch(const WakeSignal* signal, uint32_t mark, int64_t micros);

  // How late a park may end beyond its time on this system, in microseconds: a wait that must
  // end close to a deadline parks until this long before it and spins the rest.
  static int64_t Lateness();

 private:
  // Handles what is waiting on the calling thread's queue; true when anything was.
  bool HandleMessages();
  bool quitPutBack_ = false;
  // Windows: a high-resolution waitable timer that ends a park on time where the system's wait
  // time-outs follow a coarse tick; where the system has no such timer, the wait asks for a
  // 1 ms timer period instead (periodAsked_) and gives it back when it ends.
  intptr_t timer_ = -1;
  bool timerTried_ = false;
  bool periodAsked_ = false;
};

}  // namespace qx
