// The com, dispatch and output threads: start and stop protocol, event flow, priorities.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "dispatch/dispatcher.h"
#include "clock/engine_clock.h"
#include "errors/exceptions.h"
#include "platform/diagnostics.h"

namespace qx {

namespace {

constexpr uint32_t kHandshakeMs = 3000;
constexpr int32_t kStopWaitTicks = 36;
// How long an output abort waits for the output thread to acknowledge it.
constexpr auto kAbortWait = std::chrono::milliseconds(5000);

std::atomic<int32_t> g_liveThreads{0};

// On a dispatch thread: whether the pass in progress answers a com-thread event (true) or is
// one of the 50 ms rhythm (false). Only an answer signals the com thread's wait: a signal left
// by a rhythm pass would release its next wait before that event was handled, and the com
// thread would then look at the device before the dispatch thread had read it.
thread_local bool t_answeringEvent = false;

void RunThread(void* self) {
  auto* thread = static_cast<TQxDispatcherThread*>(self);
  thread->Run();
}

// Waits, pumping the calling thread's messages, until the reference is cleared or the timer
// (when given) expires. True when the reference was cleared.
bool PumpUntilGone(std::atomic<TQxDispatcherThread*>& ref, const EventTimer* timer) {
  while (ref.load() != nullptr) {
    if (timer && TimerExpired(*timer)) return false;
    if (PumpMessageStep() == 0) Thread::Sleep(1);
  }
  return true;
}

}  // namespace

void TQxDispatcherThread::Start() {
  g_liveThreads.fetch_add(1);
  // The new thread counts itself out as its very last step (platform/thread.h).
  if (!thread_.Start(RunThread, this, &g_liveThreads)) {
    g_liveThreads.fetch_sub(1);
    throw Exception("Cannot start dispatcher thread");
  }
  launched_ = true;
}

void TQxDispatcherThread::Run() {
  // The object must outlive Start() on the creating thread, which still touches it after the
  // system started this thread.
  while (!launched_.load()) Thread::YieldSlice();
  // The thread object frees itself when its routine ends; the dispatcher watches the reference
  // it cleared and the active thread count.
  Execute();
  delete this;
}

int32_t TQxBaseDispatcher::LiveThreadCount() { return g_liveThreads.load(); }

void TComThread::Execute() { dispatcher_.ComThreadRun(this); }
void TDispThread::Execute() { dispatcher_.DispThreadRun(this); }
void TOutThread::Execute() { dispatcher_.OutThreadRun(this); }

// ---- start and stop

void TQxBaseDispatcher::StartThreadsCommon() {
  LockGuard g(lifeLock_);
  if (threadsStarted_) throw Exception("Dispatcher already started");
  // A start after a completed stop finds the events closed: make them anew.
  if (!commEvent_.Valid()) {
    CloseEvents();
    if (!CreateEvents()) throw Exception("Cannot create dispatcher events");
  }
  // Signals left over from the last run would cut the handshakes short.
  handshake_.Reset();
  commEvent_.Reset();
  dispatchDone_.Reset();
  outputAbort_.Reset();
  wakeEvent_.Reset();
  threadsStarted_ = true;
  stop_ = false;
  // The start counts itself among the active threads until all three are on their way: a com
  // thread that ends at once (a device gone as it opens) must not be taken for the last one
  // and clear the started flag while the other two are still being started, or no stop would
  // ever reach them.
  activeThreads_.fetch_add(1);
  struct StartCount {
    TQxBaseDispatcher& d;
    ~StartCount() { d.CountThreadOut(); }
  } counted{*this};
  StartOne<TComThread>(comThread_);
  StartOne<TDispThread>(dispThread_);
  StartOne<TOutThread>(outThread_);
}

void TQxBaseDispatcher::CountThreadOut() {
  // Once the count reaches 0 the dispatcher may be destroyed at once, so the last one out
  // clears the started flag just before counting out.
  int32_t n = activeThreads_.load();
  do {
    if (n == 1) threadsStarted_ = false;
  } while (!activeThreads_.compare_exchange_weak(n, n - 1));
}

template <class T>
void TQxBaseDispatcher::StartOne(std::atomic<TQxDispatcherThread*>& ref) {
  auto* thread = new T(*this);
  ref = thread;
  // Counted before it runs, so that nobody sees 0 while a thread is on its way in.
  activeThreads_.fetch_add(1);
  try {
    thread->Start();
  } catch (...) {
    ref = nullptr;
    delete thread;
    CountThreadOut();
    throw;
  }
  // A thread that does not answer in time does not hold up the next one.
  handshake_.Wait(kHandshakeMs);
}

void TQxBaseDispatcher::StopThreadsCommon() {
  LockGuard g(lifeLock_);
  if (!threadsStarted_) return;
  stop_ = true;
  if (outThread_.load()) {
    outputAbort_.Set();
    PumpUntilGone(outThread_, nullptr);
  }
  if (comThread_.load()) {
    DeviceCancelEventWait();
    dispatchDone_.Set();
    handshake_.Reset();
    PumpUntilGone(comThread_, nullptr);
  }
  if (dispThread_.load()) {
    stop_ = true;
    // Ends a rhythm wait at once; a thread busy in a pass sees the flag when the pass ends.
    wakeEvent_.Set();
    EventTimer timer;
    SetTimer(timer, kStopWaitTicks);
    if (!PumpUntilGone(dispThread_, &timer)) {
      commEvent_.Set();
      SetTimer(timer, kStopWaitTicks);
      // A dispatch thread still running now is stuck in a handler. It is not killed: it ends
      // by itself when the handler returns (the stop flag is set), and destruction waits for
      // the active thread count to reach 0 before the dispatcher goes away.
      PumpUntilGone(dispThread_, &timer);
    }
  }
  // Events stay open while a thread that outlived the waits may still touch them; Shutdown
  // closes them once the last thread has counted itself out.
  if (activeThreads_.load() == 0) CloseEvents();
}

void TQxBaseDispatcher::ThreadFinished(TQxDispatcherThread* thread) {
  bool is_dispatch = false;
  {
    // Under mainLock_, so that whoever finds a reference set under that lock (the priority
    // setters) may use the object: it frees itself only after this.
    LockGuard g(mainLock_);
    if (comThread_.load() == thread) comThread_ = nullptr;
    if (outThread_.load() == thread) outThread_ = nullptr;
    if (dispThread_.load() == thread) {
      dispThread_ = nullptr;
      is_dispatch = true;
    }
  }
  if (is_dispatch && releaseOnExit_) {
    ReleaseDispatcher();
    releaseOnExit_ = false;
  }
  // The count is the last thing this thread touches.
  CountThreadOut();
}

bool TQxBaseDispatcher::OutputThreadRunning() { return outThread_.load() != nullptr; }

void TQxBaseDispatcher::AbortOutputThread() {
  uint32_t mine;
  {
    LockGuard g(abortLock_);
    mine = ++abortsAsked_;
    // An acknowledgement still signalled from an abort that gave up waiting is not this one's.
    handshake_.Reset();
    outputAbort_.Set();
  }
  const auto end = std::chrono::steady_clock::now() + kAbortWait;
  auto answered = [&] { return static_cast<int32_t>(abortsTaken_.load() - mine) >= 0; };
  while (!answered()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    handshake_.Wait(static_cast<uint32_t>(left.count()));
  }
  // The output thread empties the ring before it answers, holding the drain token, so a block
  // another thread queued since then stays, and no chunk being written is overwritten by new
  // output. Without an answer the ring is emptied here.
  if (!answered()) GiveUpOutputAbort(mine);
}

void TQxBaseDispatcher::GiveUpOutputAbort(uint32_t mine) {
  // Both locks: the answer (AnswerOutputAbort) and this give-up exclude each other, so each
  // abort empties the ring once, either here or by the output thread.
  LockGuard g(outLock_);
  LockGuard a(abortLock_);
  if (static_cast<int32_t>(abortsTaken_.load() - mine) >= 0) return;
  if (static_cast<int32_t>(mine - abortsGivenUp_) > 0) abortsGivenUp_ = mine;
  // A write the driver could not cancel may still be reading its chunk from the ring: the reset
  // then moves the ring to its spare block, so output queued from now on is not written over
  // the bytes still being sent, and the room is the whole ring at once. The output thread is
  // the drain token's holder all along and sends that output once its write came back; until
  // then no direct write starts (an abort is unanswered).
  ResetOutputRing();
}

void TQxBaseDispatcher::AnswerOutputAbort() {
  {
    LockGuard g(outLock_);
    LockGuard a(abortLock_);
    // An abort whose caller gave up emptied the ring itself; the output queued after it is not
    // that abort's to discard. A stop empties it as before.
    if (stop_ || abortsAsked_.load() != abortsGivenUp_) ResetOutputRing();
    TakeOutputAbort();
    // The output queued after a give-up waits for this thread (its copy signalled the output
    // thread, as the token was held); the signal is given again so that none is lost.
    if (outRing_.Allocated() && outRing_.Used() != 0) outputReady_.Set();
  }
  handshake_.Set();
}

void TQxBaseDispatcher::TakeOutputAbort() {
  LockGuard g(abortLock_);
  // Whichever wait saw the signal may have left it set; an abort asked for after this point
  // sets it again and counts beyond what is acknowledged here.
  outputAbort_.Reset();
  abortsTaken_ = abortsAsked_.load();
}

void TQxBaseDispatcher::ReleaseComThreadForClose() {
  if (!threadsStarted_) return;
  stop_ = true;
  DeviceCancelEventWait();
  dispatchDone_.Set();
  handshake_.Reset();
}

// ---- com thread

void TQxBaseDispatcher::ComThreadRun(TQxDispatcherThread* self) {
  try {
    ComThreadSetup();
    handshake_.Set();
    do {
      uint32_t mask = 0;
      // A device that went away has nothing more to wait for: the thread ends, and the close
      // has no thread of it to stop. Its last fill took what the device layer still held.
      if (DeviceWaitEvent(mask) == WaitOutcome::kEnd || gone_) break;
      // A ring may be over before the modem status is read; the change bit must still show it.
      if (mask & (kEvRing | kEvRingTe)) ringSeen_ = true;
      eventMask_ = mask;
      if (stop_) break;
      if (ComThreadFill(mask)) continue;
      commEvent_.Set();
      dispatchDone_.Wait(kWaitInfinite);
    } while (!stop_);
    handshake_.Set();
    ComThreadTeardown();
  } catch (const std::exception& e) {
    ShowThreadException(e);
  }
  ThreadFinished(self);
}

bool TQxBaseDispatcher::ComThreadFill(uint32_t mask) {
  if (!(mask & kEvRxChar) || !DeviceComThreadReads()) return false;
  {
    LockGuard in(inLock_);
    // While a handler reads ahead on the dispatch thread the ring is left to that thread, as
    // it is when the dispatch thread fills it: the fill waits for the pass after the handler.
    if (lookAhead_) return false;
    if (DeviceReadsWithoutCount()) FillInputOf(UINT32_MAX);
    else FillInput();
  }
  // Line and modem events, and whatever looks at the input, still take the dispatch thread's
  // pass; bytes that reached the ring with nothing to look at them need none.
  return mask == kEvRxChar && !InputPassWanted();
}

bool TQxBaseDispatcher::InputPassWanted() {
  // Bytes left in the driver need no pass: room freed in the ring is news for the com thread's
  // wait (InputRoomFreed), and it fills again.
  if (engineDtrHandshake_ || engineRtsHandshake_ || dispatching_) return true;
  LockGuard g(mainLock_);
  if (!dataTriggers_.empty() || !statusTriggers_.empty() || !timerTriggers_.empty()) return true;
  // A data-available event that only the port component's own window would get, with no
  // handler assigned there (NotificationsWanted and the forced flag say so), and that the log
  // does not record, changes nothing: the next pass that runs (50 ms at most) brings the scan
  // up to date.
  return availThreshold_ != 0 && (NotificationsWanted() || forcedNotification_ || log_.Logging());
}

void TQxBaseDispatcher::InputRoomFreed() {
  if (!DeviceComThreadReads()) {
    wakeEvent_.Set();
    return;
  }
  // Input lock held. Bytes the device layer holds go to the ring from here; a pass follows
  // when something looks at the input, as after the com thread's fill.
  const uint32_t held = lookAhead_ ? 0 : DeviceInputHeld();
  if (held == 0) {
    DeviceInputRoom();
    return;
  }
  FillInputOf(held);
  if (InputPassWanted()) wakeEvent_.Set();
}

// ---- dispatch thread

void TQxBaseDispatcher::DispThreadRun(TQxDispatcherThread* self) {
  try {
    handshake_.Set();
    bool ended_by_stop = false;
    do {
      t_answeringEvent = Event::WaitAny(commEvent_, wakeEvent_, rhythmMs_.load()) == 0;
      if (stop_) {
        ended_by_stop = true;
        break;
      }
      ComEventPass();
      TimerPass();
      InputHandshakePass();
      if (gone_) RecordDeviceGone();
    } while (!stop_ && !closePending_);
    if (!ended_by_stop) handshake_.Set();
  } catch (const std::exception& e) {
    ShowThreadException(e);
  }
  releaseOnExit_ = closePending_.load() || stop_.load();
  ThreadFinished(self);
}

// Repeats the status-trigger check while it fires; false when a close became pending.
bool TQxBaseDispatcher::RunStatusTriggers() {
  while (CheckStatusTriggers()) {
    statusTriggerFired_ = true;
    if (closePending_) return false;
  }
  return !closePending_;
}

void TQxBaseDispatcher::ComEventPass() {
  uint32_t mask = eventMask_.load();
  if (mask & (kEvCts | kEvDsr | kEvRlsd | kEvRing | kEvRingTe)) {
    RefreshModemStatus();
    if (!dispatching_) {
      if (!RunStatusTriggers()) return Done();
      if (statusTriggerFired_) RearmStatusTriggers();
    }
  }
  if ((mask & 0xFF) >= kEvBreak) {
    RefreshLineStatus();
    if (!dispatching_) {
      if (!RunStatusTriggers()) return Done();
      if (statusTriggerFired_) RearmStatusTriggers();
    }
  }
  FillInput();
  if (!dispatching_) {
    if (!RunStatusTriggers()) return Done();
    while (CheckDataTriggers()) {
      if (closePending_) return Done();
    }
  }
  if (statusTriggerFired_) RearmStatusTriggers();
  Done();
}

void TQxBaseDispatcher::Done() {
  if (t_answeringEvent) dispatchDone_.Set();
}

void TQxBaseDispatcher::TimerPass() {
  if (closePending_ || dispatching_) return;
  statusTriggerFired_ = false;
  while (!closePending_) {
    bool fired = CheckStatusTriggers();
    if (fired) statusTriggerFired_ = true;
    if (!fired) fired = CheckTimerTriggers();
    if (!fired) break;
  }
  if (statusTriggerFired_) RearmStatusTriggers();
}

// ---- output thread

void TQxBaseDispatcher::OutThreadRun(TQxDispatcherThread* self) {
  // Bytes copied in while this thread held the token did not signal it (CopyIntoOutputRing):
  // once the token is free again, what the ring holds is looked at under the output lock, and
  // a copy after that look sees the token free and signals itself.
  auto freeToken = [this] {
    drainOwner_ = kDrainFree;
    if (stop_ || gone_) return;
    bool left;
    {
      // Only bytes that came unsignalled: a ring a failing write left full is not retried.
      LockGuard g(outLock_);
      left = outputUnsignalled_ && outRing_.Allocated() && outRing_.Used() != 0;
      outputUnsignalled_ = false;
    }
    if (left) outputReady_.Set();
  };
  try {
    handshake_.Set();
    do {
      int which = Event::WaitAny(outputReady_, outputAbort_, kWaitInfinite);
      if (which == 0) {
        if (stop_) break;
        // A queueing thread that holds the token signals again for what it leaves.
        if (TakeDrainToken(kDrainOutputThread)) {
          DrainOutput();
          freeToken();
        }
      } else if (which == 1) {
        // An abort that found nothing being written: the ring is emptied here, under the
        // token, before the acknowledgement (see DrainOutput).
        while (!TakeDrainToken(kDrainOutputThread)) Thread::YieldSlice();
        AnswerOutputAbort();
        freeToken();
      } else {
        break;  // the events are gone
      }
    } while (!stop_ && !closePending_);
  } catch (const std::exception& e) {
    ShowThreadException(e);
  }
  ThreadFinished(self);
}

bool TQxBaseDispatcher::TakeDrainToken(int owner) {
  int free = kDrainFree;
  return drainOwner_.compare_exchange_strong(free, owner);
}

bool TQxBaseDispatcher::TakeChunkAt(const uint8_t*& start, uint32_t& chunk, uint32_t& resets,
                                    uint32_t& aborts) {
  LockGuard g(outLock_);
  if (!TakeOutputChunk(start, chunk)) return false;
  chunkInFlight_ = true;
  resets = outResets_;
  aborts = abortsAsked_.load();
  return true;
}

void TQxBaseDispatcher::AdvanceChunk(uint32_t written, uint32_t resets, uint32_t aborts) {
  LockGuard g(outLock_);
  if (outResets_ != resets || abortsAsked_.load() != aborts) return;
  AdvanceOutput(written);
}

bool TQxBaseDispatcher::BeginDirectWrite() {
  // Only with the threads running, so that a port without them keeps its bytes in the ring as
  // before, and only on an empty ring: queued output goes out in order behind what waits.
  if (stop_ || gone_ || closePending_ || !threadsStarted_ || !OutputThreadRunning()) return false;
  if (outRing_.Used() != 0) return false;
  if (abortsAsked_.load() != abortsTaken_.load()) return false;
  if (!DeviceWritesAtOnce()) return false;
  return TakeDrainToken(kDrainQueueing);
}

void TQxBaseDispatcher::FinishDirectWrite() {
  bool left;
  {
    // The writes never wait, so the output lock is held over them: no reset or release of the
    // ring comes between a chunk and its advance. Giving the token back under the same lock
    // makes a block copied in after this see it free and signal the output thread itself.
    LockGuard g(outLock_);
    for (;;) {
      if (stop_ || gone_ || abortsAsked_.load() != abortsTaken_.load()) break;
      const uint8_t* start = nullptr;
      uint32_t chunk = 0;
      if (!TakeOutputChunk(start, chunk)) break;
      const int32_t written = DeviceWriteAtOnce(start, chunk);
      if (written <= 0) break;
      AdvanceOutput(static_cast<uint32_t>(written));
      if (static_cast<uint32_t>(written) < chunk) break;
    }
    drainOwner_ = kDrainFree;
    left = outRing_.Allocated() && outRing_.Used() != 0;
  }
  if (left) outputReady_.Set();
}

void TQxBaseDispatcher::DrainOutput() {
  const uint8_t* start = nullptr;
  uint32_t chunk = 0, resets = 0, aborts = 0;
  // An abort is looked at before every chunk and after every write, whatever the device's
  // write did: a write that never has to wait (a drained line) would otherwise not see it
  // until the ring is empty, and a write that outlasted the abort must not advance a ring the
  // aborting thread has emptied meanwhile.
  auto abortAsked = [this] { return abortsAsked_.load() != abortsTaken_.load(); };
  for (;;) {
    if (stop_ || gone_) return;
    if (abortAsked()) break;
    if (!TakeChunkAt(start, chunk, resets, aborts)) return;
    uint32_t written = 0;
    const WriteOutcome outcome = DeviceWrite(start, chunk, written);
    ChunkReturned();
    if (outcome == WriteOutcome::kGone) return;  // the bytes stay in the ring, unsent
    if (outcome == WriteOutcome::kAborted || abortAsked()) break;
    if (outcome == WriteOutcome::kRetry) {
      Thread::Sleep(1);  // the same bytes go again, without spinning on a failing device
      continue;
    }
    AdvanceChunk(outcome == WriteOutcome::kWritten ? written : chunk, resets, aborts);
    DeviceAfterChunk();
  }
  // Emptied here, before the handshake: once the aborting thread goes on, this thread may be
  // back for a chunk at once (outputReady_ is still signalled), and a chunk taken before that
  // thread's own reset would send stale ring bytes out of order. A write that came back after
  // its abort gave up empties nothing the abort's caller has not emptied already.
  AnswerOutputAbort();
}

// ---- priorities

void TQxBaseDispatcher::ChangePriorityBoost(int8_t boost) {
  LockGuard g(mainLock_);
  if (boost == priorityBoost_) return;
  priorityBoost_ = boost;
  ApplyThreadPriorities();
}

void TQxBaseDispatcher::ApplyThreadPriorities() {
  LockGuard g(mainLock_);
  if (auto* t = comThread_.load()) t->SetPriority(priorityBoost_ + kDispatcherThreadPriority);
  if (auto* t = dispThread_.load()) t->SetPriority(priorityBoost_ + kDispatcherThreadPriority);
  if (auto* t = outThread_.load())
    t->SetPriority(priorityBoost_ + (rs485_ ? kRS485OutputThreadPriority : kDispatcherThreadPriority));
}

int TQxBaseDispatcher::ThreadPriority(int which) {
  LockGuard g(mainLock_);
  std::atomic<TQxDispatcherThread*>* refs[] = {&comThread_, &dispThread_, &outThread_};
  static_assert(kComThreadIndex == 0 && kDispatchThreadIndex == 1 && kOutputThreadIndex == 2,
                "refs is in the order of the indices");
  if (which < kComThreadIndex || which > kOutputThreadIndex) return -1;
  auto* t = refs[which]->load();
  return t ? t->Priority() : -1;
}

void TQxBaseDispatcher::ShowThreadException(const std::exception& e) { ReportThreadException(e.what()); }

}  // namespace qx
