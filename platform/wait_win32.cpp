#include <windows.h>
#include <mmsystem.h>

#include "platform/message_queue.h"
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

}  // namespace

WakeSignal::WakeSignal() {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  handle_ = h != nullptr ? reinterpret_cast<intptr_t>(h) : kNone;
}

WakeSignal::~WakeSignal() {
  if (handle_ != kNone) CloseHandle(H(handle_));
}

void WakeSignal::Raise() {
  count_.fetch_add(1, std::memory_order_seq_cst);
  // A parker counts itself in before it looks at the count, and this looks at the parkers after
  // counting up: one of the two sees the other.
  if (parked_.load(std::memory_order_seq_cst) > 0 && handle_ != kNone) SetEvent(H(handle_));
}

ThreadParker::~ThreadParker() {
  if (timer_ != -1) CloseHandle(H(timer_));
  if (periodAsked_) timeEndPeriod(1);
}

int64_t ThreadParker::Lateness() { return kLatenessMicros; }

ParkOutcome ThreadParker::Park(const WakeSignal* signal, uint32_t mark, int64_t micros) {
  const bool withHandle = signal != nullptr && signal->handle_ != WakeSignal::kNone;
  HANDLE handle = withHandle ? H(signal->handle_) : nullptr;
  const int64_t end = NowMicros() + (micros > 0 ? micros : 0);
  if (signal != nullptr) signal->parked_.fetch_add(1, std::memory_order_seq_cst);
  ParkOutcome outcome = ParkOutcome::kTimedOut;
  for (;;) {
    if (signal != nullptr && signal->count_.load(std::memory_order_seq_cst) != mark) {
      outcome = ParkOutcome::kRaised;
      break;
    }
    if (HandleMessages()) {
      outcome = ParkOutcome::kMessages;
      break;
    }
    int64_t left = end - NowMicros();
    if (signal != nullptr && !withHandle && left > kStepWithoutHandleMicros) left = kStepWithoutHandleMicros;
    // Whole milliseconds, rounded down: the caller spins what is left.
    const DWORD ms = left > 0 ? static_cast<DWORD>(left / 1000) : 0;
    if (ms == 0) break;
    // After a quit was put back only sent messages wake the park: the quit (and what was posted
    // after it) stays for the thread's own loop. MWMO_INPUTAVAILABLE: messages that came before
    // the wait began, and were only looked at, still count.
    const DWORD wake = quitPutBack_ ? QS_SENDMESSAGE : QS_ALLINPUT;
    // The wait's own time-out follows the system's timer tick (15.6 ms unless some program asked
    // for less); the high-resolution timer, armed for the same time, ends it on time.
    if (!timerTried_) {
      timerTried_ = true;
      HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
      if (t != nullptr) {
        timer_ = reinterpret_cast<intptr_t>(t);
      } else {
        periodAsked_ = timeBeginPeriod(1) == TIMERR_NOERROR;
      }
    }
    HANDLE handles[2];
    DWORD count = 0;
    if (withHandle) handles[count++] = handle;
    if (timer_ != -1) {
      LARGE_INTEGER due;
      due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, in 100 ns units
      if (SetWaitableTimer(H(timer_), &due, 0, nullptr, nullptr, FALSE)) handles[count++] = H(timer_);
    }
    const DWORD r = MsgWaitForMultipleObjectsEx(count, count > 0 ? handles : nullptr, ms, wake, MWMO_INPUTAVAILABLE);
    if (r == WAIT_FAILED) break;
    // Taking the signal's wake-up back is safe: a raise for this park changed the count, which
    // the next round sees.
    if (withHandle && r == WAIT_OBJECT_0) ResetEvent(handle);
  }
  if (signal != nullptr) signal->parked_.fetch_sub(1, std::memory_order_seq_cst);
  return outcome;
}

}  // namespace qx
