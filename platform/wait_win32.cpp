// Windows: parking a thread until what it waits for may have happened (platform/wait.h).
#include <windows.h>
#include <mmsystem.h>

#include "platform/wait.h"

namespace qx {

namespace {

// Waits are counted in whole milliseconds, and the system's wake-up adds up to about one more.
constexpr int64_t kLatenessMicros = 2000;
// Steps of a park on a signal that has no system object.
constexpr int64_t kStepWithoutHandleMicros = 1000;

int64_t NowMicros() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart : 1000;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<int64_t>(static_cast<long double>(c.QuadPart) * 1000000 / frequency);
}

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
#ifndef CREATE_WAITABLE_TIMER_MANUAL_RESET
#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001
#endif

// The 1 ms timer period, asked for while a park waits where the system has no high-resolution
// timer: wait time-outs follow the system's timer tick (15.6 ms unless some program asked for
// less).
class FinePeriod {
 public:
  explicit FinePeriod(bool wanted) : asked_(wanted && timeBeginPeriod(1) == TIMERR_NOERROR) {}
  ~FinePeriod() {
    if (asked_) timeEndPeriod(1);
  }
  FinePeriod(const FinePeriod&) = delete;
  FinePeriod& operator=(const FinePeriod&) = delete;

 private:
  const bool asked_;
};

// The high-resolution timers of parks that ended, kept for the next waits: making and closing
// one costs a call into the system each, and under Wine a round trip to its server, about once
// per host wait. A wait takes a timer out of a slot for its parks and puts it back when it ends,
// so no two waits ever share one; a wait that finds every slot empty makes one, and a timer
// given back with every slot full is closed. Plain atomics, no destructor: nothing here runs at
// thread or process exit, and the library's unload closes what the slots hold.
constexpr int kKeptTimers = 4;
constexpr intptr_t kNoTimer = -1;
std::atomic<intptr_t> g_keptTimers[kKeptTimers] = {{kNoTimer}, {kNoTimer}, {kNoTimer}, {kNoTimer}};
std::atomic<uint32_t> g_timersMade{0};
std::atomic<uint32_t> g_timersClosed{0};
std::atomic<uint64_t> g_systemCalls{0};

void CloseTimer(intptr_t t) {
  CloseHandle(H(t));
  g_timersClosed.fetch_add(1, std::memory_order_relaxed);
}

intptr_t TakeTimer() {
  for (auto& slot : g_keptTimers) {
    if (slot.load(std::memory_order_relaxed) == kNoTimer) continue;
    const intptr_t t = slot.exchange(kNoTimer, std::memory_order_acq_rel);
    if (t != kNoTimer) return t;
  }
  HANDLE t = CreateWaitableTimerExW(
      nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION | CREATE_WAITABLE_TIMER_MANUAL_RESET,
      TIMER_ALL_ACCESS);
  if (t == nullptr) return kNoTimer;
  g_timersMade.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<intptr_t>(t);
}

// A timer given back may still be armed, and go off while it is kept. The next wait arms it
// again before each system wait on it, and arming a manual-reset timer takes back a signalled
// state it was left in (Wine keeps that state of an auto-reset timer across the arming, and the
// next park would wake at once for nothing).
void GiveBackTimer(intptr_t t) {
  for (auto& slot : g_keptTimers) {
    intptr_t empty = kNoTimer;
    if (slot.compare_exchange_strong(empty, t, std::memory_order_acq_rel)) return;
  }
  CloseTimer(t);
}

}  // namespace

void ThreadParker::ReleaseKeptTimers() {
  for (auto& slot : g_keptTimers) {
    const intptr_t t = slot.exchange(kNoTimer, std::memory_order_acq_rel);
    if (t != kNoTimer) CloseTimer(t);
  }
}

uint32_t ThreadParker::TimersMade() { return g_timersMade.load(std::memory_order_relaxed); }

uint64_t ThreadParker::SystemCalls() { return g_systemCalls.load(std::memory_order_relaxed); }

uint32_t ThreadParker::TimersOpen() {
  return g_timersMade.load(std::memory_order_relaxed) - g_timersClosed.load(std::memory_order_relaxed);
}

WakeSignal::~WakeSignal() { ReleaseSystemObject(); }

intptr_t WakeSignal::Handle() const {
  intptr_t h = handle_.load(std::memory_order_seq_cst);
  if (h != kNone) return h;
  // Auto-reset: the wait that a raise ends takes the wake-up itself, with no call to take it back.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return kNone;
  const intptr_t made = reinterpret_cast<intptr_t>(event);
  // Two parkers may make one each at once: the first kept wins, the other is closed.
  if (handle_.compare_exchange_strong(h, made, std::memory_order_seq_cst)) return made;
  CloseHandle(event);
  return h;
}

void WakeSignal::ReleaseSystemObject() {
  const intptr_t h = handle_.exchange(kNone, std::memory_order_seq_cst);
  if (h != kNone) CloseHandle(H(h));
}

void WakeSignal::Raise() {
  count_.fetch_add(1, std::memory_order_seq_cst);
  // A parker makes the object and counts itself in before it looks at the count, and this looks
  // at the parkers after counting up: one of the two sees the other.
  // Each setting of the event ends one thread's wait, or stays for the next wait if none waits:
  // one for every parker counted in ends them all.
  int32_t parked = parked_.load(std::memory_order_seq_cst);
  if (parked > 0) {
    const intptr_t h = handle_.load(std::memory_order_seq_cst);
    if (h != kNone) {
      for (; parked > 0; --parked) SetEvent(H(h));
    }
  }
}

ThreadParker::~ThreadParker() {
  if (timer_ != -1) GiveBackTimer(timer_);
}

int64_t ThreadParker::Lateness() { return kLatenessMicros; }

// Everything between the parker's count-in and count-out, and between asking for the timer
// period and giving it back, is this function's own code and system waits that run nothing of
// anyone else: the waits are not alertable (no asynchronous procedure call runs) and are not
// message waits (no window procedure, hook or timer routine runs), so no exception can leave
// from in between with the period or the count still taken.
ParkOutcome ThreadParker::Park(const WakeSignal* signal, uint32_t mark, int64_t micros) {
  const int64_t end = NowMicros() + (micros > 0 ? micros : 0);
  const intptr_t h = signal != nullptr ? signal->Handle() : WakeSignal::kNone;
  const bool withHandle = h != WakeSignal::kNone;
  HANDLE event = withHandle ? H(h) : nullptr;
  ParkOutcome outcome = ParkOutcome::kTimedOut;
  if (signal != nullptr && signal->count_.load(std::memory_order_seq_cst) != mark)
    return ParkOutcome::kRaised;
  if ((end - NowMicros()) / 1000 <= 0) return outcome;
  // The wait's own time-out follows the system's timer tick; the high-resolution timer, armed
  // for the same time, ends it on time.
  if (!timerTried_) {
    timerTried_ = true;
    timer_ = TakeTimer();
  }
  const FinePeriod period(timer_ == -1);
  if (signal != nullptr) signal->parked_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    if (signal != nullptr && signal->count_.load(std::memory_order_seq_cst) != mark) {
      outcome = ParkOutcome::kRaised;
      break;
    }
    int64_t left = end - NowMicros();
    if (signal != nullptr && !withHandle && left > kStepWithoutHandleMicros) left = kStepWithoutHandleMicros;
    // Whole milliseconds, rounded down: the caller spins what is left.
    const DWORD ms = left > 0 ? static_cast<DWORD>(left / 1000) : 0;
    if (ms == 0) break;
    HANDLE handles[2];
    DWORD count = 0;
    if (withHandle) handles[count++] = event;
    if (timer_ != -1) {
      LARGE_INTEGER due;
      due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, in 100 ns units
      g_systemCalls.fetch_add(1, std::memory_order_relaxed);
      if (SetWaitableTimer(H(timer_), &due, 0, nullptr, nullptr, FALSE)) handles[count++] = H(timer_);
    }
    DWORD r;
    g_systemCalls.fetch_add(1, std::memory_order_relaxed);
    if (count > 0) {
      r = WaitForMultipleObjectsEx(count, handles, FALSE, ms, FALSE);
    } else {
      r = SleepEx(ms, FALSE) == 0 ? WAIT_TIMEOUT : WAIT_FAILED;
    }
    if (r == WAIT_FAILED) break;
    // A wake-up the wait took (the event resets itself) ends the park only if the count moved,
    // which the next round sees: one left over from a raise that an earlier park already saw in
    // the count costs one more round, nothing else.
  }
  if (signal != nullptr) signal->parked_.fetch_sub(1, std::memory_order_seq_cst);
  return outcome;
}

}  // namespace qx
