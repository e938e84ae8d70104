// The host's waits: HostWait, and what waits through it (the delays, the receive loops, sends
// with their pauses, line settling, breaks, the drain).
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <algorithm>
#include <cstring>
#include <string>

#pragma GCC visibility push(default)
#include "errors/exceptions.h"
#include "errors/result_codes.h"
#pragma GCC visibility pop
#include "host/export_logic.h"
#include "host/host_internal.h"
#include "platform/wait.h"
#include "port/engine_threads.h"

namespace qx::host_impl {

namespace {

// ---- waits
//
// Every wait parks the thread while its end is further away than a park may overrun
// (ThreadParker::Lateness), and makes the passes it always made, spinning, only over the last
// stretch: so a wait ends as close to its time as a spin would, and costs no processor while it
// is far from it. A wait that ends on the engine's doing (input, output leaving the ring, a line
// change) parks on the engine's signal too, marked before each look at what it waits for, so a
// raise between the look and the park ends the park at once. A wait handles no messages of the
// host's thread (posted, sent or thread messages): they stay queued for the host's own loop, so
// no host code runs inside a library call. The dispatch thread's notifications to the port's
// window on this thread are sent with a time limit, so a wait holds them up no longer than that.

class HostWait {
 public:
  // engine: the engine's signal ends a park as well as time.
  explicit HostWait(bool engine) : signal_(engine ? &EngineSignal() : nullptr) {}
  // Before each look at what the wait waits for.
  void Mark() {
    if (signal_ != nullptr) mark_ = signal_->Mark();
  }
  // Parks for what is left of the wait (microseconds) less the park's lateness; nothing when
  // that leaves nothing, so the caller's passes spin the last stretch. True when the engine's
  // signal ended it; false when it ran its time out (or there was none).
  bool Park(int64_t left) {
    const int64_t span = ParkSpan(left, ThreadParker::Lateness());
    if (span <= 0) return false;
    if (g_park != nullptr) {
      g_park(span);
      return false;
    }
    return parker_.Park(signal_, mark_, span) == ParkOutcome::kRaised;
  }
  // Parks for at most `micros`, overrun included (a short park whose lateness the caller
  // accepts), until the signal is raised after `mark`, a mark the caller took earlier. True when
  // the signal ended it.
  bool ParkSince(uint32_t mark, int64_t micros) {
    if (g_park != nullptr) {
      g_park(micros);
      return false;
    }
    return parker_.Park(signal_, mark, micros) == ParkOutcome::kRaised;
  }
  // Watches the signal for at most `micros` without parking (ThreadParker::Watch); true when
  // it was raised after the mark. Nothing with a park of the tests' own.
  bool Spin(int64_t micros) {
    if (g_park != nullptr) return false;
    return ThreadParker::Watch(signal_, mark_, micros);
  }

 private:
  const WakeSignal* signal_;
  uint32_t mark_ = 0;
  ThreadParker parker_;
};

// A wait for one byte watches the engine's signal this long before its first park: an answer
// to a byte just sent comes within about that time on a fast line, and a park costs it a
// thread wake-up on top.
constexpr int64_t kAnswerSpinMicros = 200;
// Getchar's wait for the next byte has no end; it parks this long at most between looks.
constexpr int64_t kUnboundedParkMicros = 50000;
// Setrts and Setdtr wait this long at most for news of the line they set.
constexpr int64_t kLineSettleParkMicros = 3000;

// A delay of `limit` microseconds on the wait clock (none when it is 0 or less): step() lets
// the engine run before each look at the time.
template <class Step>
void DelayFor(int64_t limit, Step step) {
  ElapsedMicros timer(g_clock);
  HostWait wait(false);
  for (;;) {
    step();
    const int64_t elapsed = timer.Elapsed();
    if (elapsed > limit) break;
    wait.Park(limit - elapsed);
  }
}

}  // namespace

// Lets an open port's engine run; with no port open there is nothing to run.
void KDelay(int32_t ms) {
  if (ms == 0) return;
  auto yieldIfOpen = [] {
    if (HolderOpen()) Yield();
  };
  DelayFor(Product32(ms, 1000), yieldIfOpen);
  yieldIfOpen();
}

void DoProcessCommunicationsImpl() { Yield(); }

namespace {

// A host that waits for the engine by calling DoProcessCommunications in a loop (for room in
// the output ring, for input) would keep a processor busy yielding. So a call that comes soon
// after this thread's previous one returned, with no news from the engine since then, parks on
// the engine's signal after its yield, for a short while at most: the loop costs no processor
// between the engine's steps and goes on at the engine's next news (input, output leaving the
// ring, a line change). The mark is the signal's count when the previous call returned, so
// news that came while the host looked at what it waits for ends the park at once. A call
// after a longer gap only yields, as every call did before.
constexpr int64_t kPollGapMicros = 1000;
// A park of a polling call lasts this long at most: the overrun of a host's own timing loop.
// Shorter than a park can be on Windows, where its whole milliseconds round it to none.
constexpr int64_t kPollParkMicros = 100;

struct PollingCall {
  bool seen = false;
  uint32_t mark = 0;
  int64_t returnedAt = 0;
};
thread_local PollingCall t_polling;

}  // namespace

void PollEngineImpl() {
  Yield();
  PollingCall& last = t_polling;
  const int64_t gap = g_clock() - last.returnedAt;
  if (last.seen && gap >= 0 && gap <= kPollGapMicros) {
    HostWait wait(true);
    wait.ParkSince(last.mark, kPollParkMicros);
  }
  last.mark = EngineSignal().Mark();
  last.returnedAt = g_clock();
  last.seen = true;
}

// Reaches the port at each step, so it raises the port-not-open error after detach.
void DelayMicrosImpl(int32_t us) {
  if (us == 0) return;
  DelayFor(us, DoProcessCommunicationsImpl);
}

// ---- receiving

uint16_t GetLineErrorImpl() {
  g_status = Port().LineErrorCode();
  if (g_status == 9) g_status = 0;  // a received break is not a line error here
  return static_cast<uint16_t>(g_status);
}

bool CharReadyImpl() {
  TQxComPort& port = Port();
  if (port.InputCount() != 0) return true;
  if (port.Open()) port.YieldToEngine();
  return port.InputCount() != 0;
}

namespace {

void WaitDelayImpl(int32_t ms) {
  if (ms == 0) ms = 1;
  const int32_t limit = Product32(ms, 1000);
  ElapsedMicros timer(g_clock);
  HostWait wait(true);
  bool spun = false;
  for (;;) {
    wait.Mark();
    // Looked at before the input: the last bytes of a device that went away enter the ring
    // before the loss shows.
    const bool lost = DeviceLost();
    if (CharReadyImpl()) return;
    if (lost) return;  // nothing more can come
    Yield();
    const int64_t elapsed = timer.Elapsed();
    if (elapsed > limit) {
      Yield();
      return;
    }
    if (!spun) {
      spun = true;
      if (wait.Spin(std::min<int64_t>(kAnswerSpinMicros, limit - elapsed))) continue;
    }
    wait.Park(limit - elapsed);
  }
}

}  // namespace

void WaitdelayImpl(int32_t ms) {
  WaitDelayImpl(ms);
  if (!CharReadyImpl()) NoteLoss();
}

// Waits without a time limit for a byte on an open port. On a port that is not open no byte
// can ever come, so instead of waiting for ever it raises the port-not-open error. On a port
// whose device went away the bytes that came before the loss are still taken; after them the
// wait ends with status 101 and the destination not stored.
void GetCharImpl(unsigned char* destination) {
  if (destination == nullptr) Raise(kErrBadArgument);
  GetLineErrorImpl();
  HostWait wait(true);
  for (;;) {
    wait.Mark();
    const bool lost = DeviceLost();  // before the input: see WaitDelayImpl
    if (CharReadyImpl()) break;
    if (Port().PortState() != psOpen) Raise(kErrCommNotOpen);
    if (lost) {
      NoteLoss();
      return;
    }
    wait.Park(kUnboundedParkMicros);
  }
  *destination = Port().ReceiveByte();
  GetLineErrorImpl();
}

namespace {

// Getchar for each waiting byte, a run of waiting bytes at a time: the line error is read into
// the status word before and after the run as Getchar reads it before and after its byte, and
// the ring's lock is taken once per run. Ends after a byte in stopMap; 0 while closing.
uint16_t ReceiveRun(TQxComPort& port, uint8_t* buffer, uint16_t max, const uint8_t* stopMap) {
  GetLineErrorImpl();
  const uint16_t n = port.ReceiveBlock(buffer, max, stopMap);
  GetLineErrorImpl();
  return n;
}

// The count received so far is handed to store(count) after each run, so the host's count
// matches its buffer also when an error ends the receive.
template <class Store>
uint16_t GetBlockImpl(unsigned char* buffer, uint16_t maximum, const CharSet& terminators, int32_t ticks,
                      Store store) {
  GetLineErrorImpl();
  g_status = 0;
  uint16_t received = 0;
  bool done = false;
  bool timedOut = false;
  bool stop = false;
  const int32_t limit = Product32(ticks, 55000, g_multiplier);
  ElapsedMicros timer(g_clock);
  HostWait wait(true);
  TQxComPort& port = Port();
  while (received < maximum && !done && !stop) {
    wait.Mark();
    const bool lost = DeviceLost();  // before the input: see WaitDelayImpl
    while (!done && CharReadyImpl()) {
      const uint16_t n = ReceiveRun(port, buffer + received, static_cast<uint16_t>(maximum - received),
                                    terminators.Bits().data());
      if (n == 0) break;  // the port is closing
      received = static_cast<uint16_t>(received + n);
      store(received);
      done = terminators.Contains(buffer[received - 1]) || received == maximum;
    }
    // One more pass after the limit takes what arrived meanwhile. A device that went away
    // ends the wait once what came before the loss is taken.
    stop = timedOut || lost;
    const int64_t elapsed = timer.Elapsed();
    timedOut = elapsed > limit;
    Yield();
    if (!done && !stop && received < maximum && !timedOut) wait.Park(limit - elapsed);
  }
  if (received < maximum && (received == 0 || !terminators.Contains(buffer[received - 1]))) {
    if (!NoteLoss()) g_status = QXSC_STATUS_TIMEOUT;
  }
  if (g_status == 0) GetLineErrorImpl();
  return received;
}

}  // namespace

void GetCharTimeoutImpl(unsigned char* destination, uint16_t ticks) {
  if (destination == nullptr) Raise(kErrBadArgument);
  GetLineErrorImpl();
  WaitDelayImpl(Product32(ticks, 55, g_multiplier));
  if (!CharReadyImpl()) Yield();
  if (CharReadyImpl()) {
    g_status = QXSC_STATUS_OK;
    *destination = Port().ReceiveByte();
  } else if (!NoteLoss()) {
    g_status = QXSC_STATUS_TIMEOUT;
  }
  if (g_status == 0) GetLineErrorImpl();
}

void GetBlockTimeoutImpl(void* buffer, uint16_t maximum, uint16_t* received, const void* terminators,
                         int32_t ticks) {
  if (received == nullptr || (maximum != 0 && buffer == nullptr)) Raise(kErrBadArgument);
  const CharSet set = CharSet::FromMap(terminators);
  // The count is written as it grows, as bytes of a 16-bit value: the host's count may sit
  // at any address.
  const uint16_t zero = 0;
  std::memcpy(received, &zero, sizeof zero);
  auto store = [received](uint16_t n) { std::memcpy(received, &n, sizeof n); };
  store(GetBlockImpl(static_cast<unsigned char*>(buffer), maximum, set, ticks, store));
}

void GetStringTimeoutImpl(void* destination, unsigned char maximum, const void* terminators, uint16_t ticks) {
  if (destination == nullptr) Raise(kErrBadArgument);
  const CharSet set = CharSet::FromMap(terminators);
  auto* bytes = static_cast<unsigned char*>(destination);
  auto store = [bytes](uint16_t n) { bytes[0] = static_cast<unsigned char>(n); };
  store(GetBlockImpl(bytes + 1, maximum, set, ticks, store));
}

void FlushInImpl() {
  if (!HolderOpen()) return;
  // Every waiting byte passes through the port's receive (the trace sees it).
  TQxComPort& port = Port();
  uint8_t scratch[256];
  while (CharReadyImpl() && ReceiveRun(port, scratch, sizeof scratch, nullptr) != 0) {
  }
  port.ClearInput();
}

void FlushOutImpl() {
  if (HolderOpen()) Port().ClearOutput();
}

// ---- sending

// False when the device went away (status 101, the byte not queued).
bool PutCharImpl(unsigned char c) {
  Port().SendByte(c);
  if (NoteLoss()) return false;
  KDelay(static_cast<int32_t>(g_charDelay) - 1);
  if (c == 13) KDelay(static_cast<int32_t>(g_crDelay) - 1);
  return true;
}

void PutStringImpl(const std::string& text) {
  for (unsigned char c : text) {
    if (!PutCharImpl(c)) return;  // status 101
  }
  g_status = QXSC_STATUS_OK;
}

void PutBlockImpl(const void* data, int32_t count) {
  const auto n = static_cast<uint16_t>(static_cast<uint32_t>(count) & 0xFFFFu);
  if (n != 0 && data == nullptr) Raise(kErrBadArgument);
  static const unsigned char kNothing = 0;
  Port().SendBlock(n != 0 ? data : &kNothing, n);
  NoteLoss();
}

// Drained: the transmitter has sent everything (the ring, the driver's queue, its FIFO). The
// engine's signal marks output leaving the ring; the driver raises none as it empties, so a
// park lasts about kDrainLookMicros at most while the output moves. Output that stands still
// (flow control holds it, the far end takes nothing) is looked at less and less often, up to
// every kDrainStillLookMicros, so such a drain costs next to no processor; the first look that
// sees it move, or news of the engine, brings the short looks back.
void DrainImpl(int32_t ms) {
  constexpr int64_t kDrainLookMicros = 2000;
  constexpr int64_t kDrainStillLookMicros = 32000;
  TQxComPort& port = Port();
  if (port.TransmitterEmpty()) return;
  // What a device that went away did not take is never sent.
  if (NoteLoss()) return;
  const int32_t limit = Product32(ms, 1000, g_multiplier);
  ElapsedMicros timer(g_clock);
  HostWait wait(true);
  int64_t look = kDrainLookMicros;
  bool news = true;
  uint16_t pendingBefore = 0;
  for (;;) {
    wait.Mark();
    const int64_t elapsed = timer.Elapsed();
    if (elapsed >= limit) return;
    if (port.TransmitterEmpty()) return;
    if (NoteLoss()) return;
    const uint16_t pending = port.OutputCount();
    look = news || pending != pendingBefore ? kDrainLookMicros : std::min(look * 2, kDrainStillLookMicros);
    pendingBefore = pending;
    port.YieldToEngine();
    news = wait.Park(std::min<int64_t>(limit - elapsed, look + ThreadParker::Lateness()));
  }
}

// ---- modem lines

bool CheckLineBreakImpl() {
  bool result = false;
  if (Port().BreakReceived()) {
    // The byte that comes with a break may still be on its way.
    if (!CharReadyImpl()) KDelay(12);
    result = true;
  }
  if (CharReadyImpl()) {
    unsigned char b = 0xFF;
    GetCharImpl(&b);
    if (b == 0) result = true;
  }
  return result;
}

void SetLineImpl(bool on, bool (TQxComPort::*get)() const, void (TQxComPort::*set)(bool)) {
  TQxComPort& port = Port();
  (port.*set)(on);
  if (!port.Open()) return;
  port.YieldToEngine();
  // The setter stores the level when the device took it; a line that hardware flow control
  // drives keeps its old level, and waiting longer would not change that: the passes wait for
  // the engine's news of a line and stop at the first short park that brings none.
  HostWait wait(true);
  for (int pass = 0; pass < host::kLineSettlePasses; ++pass) {
    wait.Mark();
    if ((port.*get)() == on) return;
    port.YieldToEngine();
    if (!wait.Park(kLineSettleParkMicros)) return;
  }
}

void SendBreakImpl(uint16_t ticks) {
  Port().SendBreakFor(static_cast<uint16_t>(ticks + 1u), false);
  KDelay(10);
  Yield();
  for (int i = 0; i < 3; ++i) CheckLineBreakImpl();
}

void SetBreakImpl(bool on) {
  if (!HolderOpen()) return;
  Port().HoldBreak(on);
  if (!on) {
    for (int i = 0; i < 3; ++i) CheckLineBreakImpl();
  }
}

}  // namespace qx::host_impl
