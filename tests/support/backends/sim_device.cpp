/*
 * Carries out the dispatcher's device calls on an in-memory line that a test scripts. The test
 * side changes input, levels, error bits and failure knobs under the line's mutex; the device side
 * takes the same mutex, acts on that state and records what was done. Input flows from Feed to
 * DeviceRead, with DeviceWaitEvent delivering the event bits, and output flows from DeviceWrite to
 * TakeOutput. One condition variable serves several kinds of waiter, so changes notify all of them
 * and each wait tests its own condition. Until DeviceOpen succeeds, DeviceWaitEvent ends at once.
 */
#include "support/backends/sim_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qxtest {

using qx::TDeviceState;
using qx::TDeviceStatus;

namespace {

// Pairs each modem level bit with the event bit that SetModemInputs raises when that level
// changes.
constexpr uint32_t kLevelEvents[4][2] = {
    {qx::kMsCts, qx::kEvCts},
    {qx::kMsDsr, qx::kEvDsr},
    {qx::kMsRlsd, qx::kEvRlsd},
    {qx::kMsRing, qx::kEvRing},
};

TDeviceState DefaultDriverState() {
  TDeviceState s{};
  s.DCBlength = sizeof(TDeviceState);
  s.BaudRate = 9600;
  s.Flags = qx::kDcbBinary;
  s.XonLim = 2048;
  s.XoffLim = 512;
  s.ByteSize = 8;
  s.Parity = 0;
  s.StopBits = 0;
  s.XonChar = 17;
  s.XoffChar = 19;
  return s;
}

}  // namespace

// ---- SimLine

SimLine::SimLine() : driverState_(DefaultDriverState()) {}

void SimLine::Feed(const std::vector<uint8_t>& bytes, bool raiseEvent) {
  std::lock_guard<std::mutex> g(m_);
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  // DeviceWaitEvent wakes on event bits, not on queued bytes, so without this bit the bytes stay
  // in the queue and the wait goes on.
  if (raiseEvent) events_ |= qx::kEvRxChar;
  cv_.notify_all();
}

void SimLine::ScriptInQueueCount(int64_t count) {
  std::lock_guard<std::mutex> g(m_);
  scriptedInQueue_ = count;
}

void SimLine::InjectErrors(uint32_t bits) {
  std::lock_guard<std::mutex> g(m_);
  errors_ |= bits;
  // A mixed injection raises both events: break plus parity sets the break event here and the
  // error event on the next line.
  if (bits & qx::kErrBreak) events_ |= qx::kEvBreak;
  if (bits & ~qx::kErrBreak) events_ |= qx::kEvErr;
  cv_.notify_all();
}

void SimLine::SetModemInputs(uint32_t msBits) {
  std::lock_guard<std::mutex> g(m_);
  // XOR leaves the bits that differ, and the mask keeps the four level bits: going from 0x10 to
  // 0x30 gives 0x20, so only that one line can raise an event.
  uint32_t changed = (modem_ ^ msBits) & 0xF0;
  modem_ = msBits & 0xF0;
  for (const auto& le : kLevelEvents) {
    // The ring event marks the indicator's rising edge only.
    if ((changed & le[0]) && (le[0] != qx::kMsRing || (msBits & qx::kMsRing))) events_ |= le[1];
  }
  cv_.notify_all();
}

void SimLine::Ring() {
  std::lock_guard<std::mutex> g(m_);
  events_ |= qx::kEvRing;
  cv_.notify_all();
}

void SimLine::StallWrites(bool on) {
  std::lock_guard<std::mutex> g(m_);
  stall_ = on;
  cv_.notify_all();
}

void SimLine::DeafWrites(bool on) {
  std::lock_guard<std::mutex> g(m_);
  deaf_ = on;
  cv_.notify_all();
}

bool SimLine::WritePending() {
  std::lock_guard<std::mutex> g(m_);
  return writing_;
}

void SimLine::FailRead(int nth, int32_t result) {
  std::lock_guard<std::mutex> g(m_);
  // DeviceRead counts this down before testing it: 1 fails the next read, 3 lets two reads through
  // first, and 0 disarms the knob.
  failReadCountdown_ = nth;
  failReadResult_ = result;
}

void SimLine::FailOpen(int32_t systemError) {
  std::lock_guard<std::mutex> g(m_);
  failOpen_ = systemError;
}

void SimLine::FailSetQueues(int32_t systemError) {
  std::lock_guard<std::mutex> g(m_);
  failSetQueues_ = systemError;
}

void SimLine::FailSetState(int32_t code) {
  std::lock_guard<std::mutex> g(m_);
  failSetState_ = code;
}

void SimLine::FailGetState(bool on) {
  std::lock_guard<std::mutex> g(m_);
  failGetState_ = on;
}

void SimLine::RefuseOutput(bool on) {
  std::lock_guard<std::mutex> g(m_);
  refuseOutput_ = on;
}

void SimLine::RealIdleSleeps(bool on) {
  std::lock_guard<std::mutex> g(m_);
  realIdleSleeps_ = on;
}

void SimLine::SetDriverState(const TDeviceState& state) {
  std::lock_guard<std::mutex> g(m_);
  driverState_ = state;
}

std::vector<uint8_t> SimLine::Output() {
  std::lock_guard<std::mutex> g(m_);
  return output_;
}

std::vector<uint8_t> SimLine::TakeOutput(size_t n, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_);
  cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return output_.size() >= n; });
  // After a timeout there may be fewer than n bytes: with n = 5 and 3 written, those 3 are
  // returned. Taken bytes leave the record, so a later Output no longer shows them.
  size_t k = std::min(n, output_.size());
  std::vector<uint8_t> taken(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(k));
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(k));
  return taken;
}

std::vector<int> SimLine::Escapes() {
  std::lock_guard<std::mutex> g(m_);
  return escapes_;
}

bool SimLine::Dtr() {
  std::lock_guard<std::mutex> g(m_);
  return dtr_;
}

bool SimLine::Rts() {
  std::lock_guard<std::mutex> g(m_);
  return rts_;
}

int SimLine::BreaksStarted() {
  std::lock_guard<std::mutex> g(m_);
  return breaks_;
}

bool SimLine::BreakOn() {
  std::lock_guard<std::mutex> g(m_);
  return breakOn_;
}

std::vector<TDeviceState> SimLine::StatesWritten() {
  std::lock_guard<std::mutex> g(m_);
  return statesWritten_;
}

TDeviceState SimLine::DriverState() {
  std::lock_guard<std::mutex> g(m_);
  return driverState_;
}

std::vector<int> SimLine::Purges() {
  std::lock_guard<std::mutex> g(m_);
  return purges_;
}

std::vector<uint32_t> SimLine::IdleSleeps() {
  std::lock_guard<std::mutex> g(m_);
  return idleSleeps_;
}

int SimLine::ReadsFailedReported() {
  std::lock_guard<std::mutex> g(m_);
  return readsFailedReported_;
}

void SimLine::GoAway(int32_t systemError) {
  std::lock_guard<std::mutex> g(m_);
  gone_ = true;
  goneError_ = systemError;
  // Wakes a pending event wait; a stalled write finds the loss on its next polling round instead.
  cv_.notify_all();
}

void SimLine::GoAwayAtFirstWait(int32_t systemError) {
  std::lock_guard<std::mutex> g(m_);
  // Zero means unarmed, so the error given here must be nonzero to have an effect.
  goneAtFirstWait_ = systemError;
}

void SimLine::ComeBack() {
  std::lock_guard<std::mutex> g(m_);
  // Only the line's flag is reset. The device keeps its record of having reported the loss until
  // DeviceOpen clears it.
  gone_ = false;
}

int SimLine::CallsAfterLoss() {
  std::lock_guard<std::mutex> g(m_);
  return static_cast<int>(callsAfterLoss_.size());
}

std::vector<std::string> SimLine::CallsAfterLossNames() {
  std::lock_guard<std::mutex> g(m_);
  return callsAfterLoss_;
}

uint32_t SimLine::PendingInput() {
  std::lock_guard<std::mutex> g(m_);
  return static_cast<uint32_t>(input_.size());
}

bool SimLine::IsOpen() {
  std::lock_guard<std::mutex> g(m_);
  return open_;
}

int SimLine::OpenCount() {
  std::lock_guard<std::mutex> g(m_);
  return opens_;
}

// ---- SimDevice

SimDevice::SimDevice(std::shared_ptr<SimLine> line, SimOptions options, qx::TQxCustomComPort* owner)
    : TQxBaseDispatcher(owner), line_(std::move(line)), options_(options) {}

// Shutdown has to run here, while the overrides and the line still exist: once the base destructor
// runs, virtual calls no longer reach this class.
SimDevice::~SimDevice() { Shutdown(); }

void SimDevice::ForcePriority(int which, int level) {
  qx::LockGuard g(mainLock_);
  std::atomic<qx::TQxDispatcherThread*>* refs[3] = {&comThread_, &dispThread_, &outThread_};
  // An index outside 0 to 2 is ignored, as is a thread whose pointer is null.
  if (which < 0 || which > 2) return;
  if (auto* t = refs[which]->load()) t->SetPriority(level);
}

bool SimDevice::Away(const char* what) {
  if (!line_->gone_) return false;
  if (lossReported_) {
    // The call that reports the loss is not listed itself: a read, a purge and an error query
    // after the loss leave "purge" and "errors" here.
    line_->callsAfterLoss_.push_back(what);
  } else {
    lossReported_ = true;
    ReportDeviceGone(line_->goneError_, what);
  }
  return true;
}

bool SimDevice::AwayWhileUnderWay(const char* what) {
  if (!line_->gone_) return false;
  if (!lossReported_) {
    lossReported_ = true;
    ReportDeviceGone(line_->goneError_, what);
  }
  return true;
}

int32_t SimDevice::DeviceEscape(int code) {
  std::lock_guard<std::mutex> g(line_->m_);
  if (Away("escape")) return -1;
  // Every code is logged, even one that changes neither line or repeats the present level.
  line_->escapes_.push_back(code);
  if (code == qx::kEscSetRts) line_->rts_ = true;
  if (code == qx::kEscClrRts) line_->rts_ = false;
  if (code == qx::kEscSetDtr) line_->dtr_ = true;
  if (code == qx::kEscClrDtr) line_->dtr_ = false;
  return 0;
}

int32_t SimDevice::DevicePurge(int which) {
  {
    // The mutex is released before AbortOutputThread, because a stalled DeviceWrite must take it
    // again before it can return as aborted.
    std::lock_guard<std::mutex> g(line_->m_);
    if (Away("purge")) return -1;
    line_->purges_.push_back(which);
  }
  if (which == 0 && OutputThreadRunning()) {
    AbortOutputThread();
    return 0;
  }
  // The receive side of the driver.
  std::lock_guard<std::mutex> g(line_->m_);
  line_->input_.clear();
  return 0;
}

uint32_t SimDevice::DeviceErrors(TDeviceStatus& status) {
  uint32_t errors;
  {
    std::lock_guard<std::mutex> g(line_->m_);
    if (Away("errors")) {
      status = TDeviceStatus{};
      return 0;
    }
    errors = line_->errors_;
    line_->errors_ = 0;  // the query clears what it reports
    status.Flags = errors;
    // A scripted count replaces the real one even when it is 0: a script of 5000 with 3 bytes
    // queued reports 5000, while DeviceRead still delivers 3.
    status.InQueue = line_->scriptedInQueue_ >= 0 ? static_cast<uint32_t>(line_->scriptedInQueue_)
                                                  : static_cast<uint32_t>(line_->input_.size());
  }
  // Read after the line's mutex is released, so no dispatcher call is made under it here.
  status.OutQueue = OutputRingCount();
  return errors;
}

int32_t SimDevice::DeviceReadFailed(int32_t) {
  std::lock_guard<std::mutex> g(line_->m_);
  ++line_->readsFailedReported_;
  return 0;
}

int32_t SimDevice::DeviceGetState(TDeviceState& record) {
  std::lock_guard<std::mutex> g(line_->m_);
  if (Away("get state")) return -1;
  if (line_->failGetState_) return -1;
  record = line_->driverState_;
  return 0;
}

int32_t SimDevice::DeviceRead(uint8_t* destination, uint32_t n) {
  std::lock_guard<std::mutex> g(line_->m_);
  if (Away("read")) return 0;
  // The loss check comes first, so reads on a lost device do not use up the countdown. A scripted
  // failure leaves the queue intact, and the next read gets the same bytes.
  if (line_->failReadCountdown_ > 0 && --line_->failReadCountdown_ == 0) return line_->failReadResult_;
  auto& in = line_->input_;
  uint32_t k = std::min<uint32_t>(n, static_cast<uint32_t>(in.size()));
  // An empty queue may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (k > 0) std::memcpy(destination, in.data(), k);
  in.erase(in.begin(), in.begin() + k);
  return static_cast<int32_t>(k);
}

int32_t SimDevice::DeviceSetState(const TDeviceState& record) {
  std::lock_guard<std::mutex> g(line_->m_);
  if (Away("set state")) return -31;
  // Logged before the scripted failure, so a test also sees refused records; a refused one leaves
  // the driver state and both lines unchanged.
  line_->statesWritten_.push_back(record);
  if (line_->failSetState_ != 0) return line_->failSetState_;
  line_->driverState_ = record;
  // The driver puts the lines where the control fields say.
  uint32_t dtr = qx::DtrControl(record), rts = qx::RtsControl(record);
  // Any other control value leaves the line at its present level.
  if (dtr == qx::kControlEnable || dtr == qx::kControlDisable) line_->dtr_ = dtr == qx::kControlEnable;
  if (rts == qx::kControlEnable || rts == qx::kControlDisable) line_->rts_ = rts == qx::kControlEnable;
  return 0;
}

int32_t SimDevice::DeviceQueueOutput(const uint8_t* data, uint32_t n) {
  {
    std::lock_guard<std::mutex> g(line_->m_);
    if (Away("queue output")) return 0;
    if (line_->refuseOutput_) return 0;
  }
  return CopyIntoOutputRing(data, n);
}

bool SimDevice::DeviceSetQueues(uint32_t, uint32_t) {
  std::lock_guard<std::mutex> g(line_->m_);
  if (Away("set queues")) return false;
  if (line_->failSetQueues_ != 0) {
    // The caller only gets false; the reason is kept for LastDeviceError.
    lastError_ = line_->failSetQueues_;
    return false;
  }
  return true;
}

void SimDevice::StartThreads() {
  if (options_.threads) StartThreadsCommon();
}

void SimDevice::StopThreads() { StopThreadsCommon(); }

int32_t SimDevice::DeviceOpen(const std::string& name, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> g(line_->m_);
  int32_t error = 0;
  // The order decides which error wins: a wrong name gives 2 even if the port is open, and an open
  // port gives 5 even if FailOpen is set.
  if (name != kSimDeviceName) {
    error = 2;  // not found
  } else if (line_->open_) {
    error = 5;  // in use
  } else {
    error = line_->failOpen_;
  }
  if (error != 0) {
    lastError_ = error;
    return -1;
  }
  line_->open_ = true;
  ++line_->opens_;
  // Each open starts afresh: a new loss is reported again, and a cancel left from the previous
  // session cannot end the first wait.
  lossReported_ = false;
  line_->callsAfterLoss_.clear();
  deviceClosed_ = false;
  cancelWait_ = false;
  return 1;
}

int32_t SimDevice::DeviceClose() {
  // Called before the line's mutex is taken, since a com thread inside DeviceWaitEvent needs that
  // mutex to come out of its wait.
  ReleaseComThreadForClose();
  std::lock_guard<std::mutex> g(line_->m_);
  // Only the device that opened the line gives it back. A second close, or a close after a failed
  // open, must not lower the count or free a port another device holds.
  if (!deviceClosed_) {
    deviceClosed_ = true;
    line_->open_ = false;
    --line_->opens_;
  }
  line_->cv_.notify_all();
  return 0;
}

int32_t SimDevice::DeviceYield() {
  qx::Thread::YieldSlice();
  return 0;
}

int32_t SimDevice::LastDeviceError() { return lastError_.load(); }

void SimDevice::ComThreadSetup() {}
void SimDevice::ComThreadTeardown() {}

qx::WaitOutcome SimDevice::DeviceWaitEvent(uint32_t& mask) {
  std::unique_lock<std::mutex> g(line_->m_);
  if (line_->goneAtFirstWait_ != 0) {
    line_->gone_ = true;
    line_->goneError_ = line_->goneAtFirstWait_;
    line_->goneAtFirstWait_ = 0;
  }
  // A closed device skips the loss report and falls through to the wait, which returns at once
  // with kEnd.
  if (!deviceClosed_ && Away("wait")) return qx::WaitOutcome::kEvent;
  line_->cv_.wait(g, [&] { return deviceClosed_ || cancelWait_ || line_->events_ != 0 || line_->gone_; });
  // Closing is tested first, so it wins over a loss or events that arrived at the same time.
  if (deviceClosed_) return qx::WaitOutcome::kEnd;
  // A failed wait completes with no event bits; what the thread does next is the engine's.
  if (AwayWhileUnderWay("wait")) return qx::WaitOutcome::kEvent;
  // A cancelled wait completes with no event bits.
  cancelWait_ = false;
  // Events gathered since the last wait come back in one mask: two Feed calls give a single
  // character event, so the reader must go by the queue and not by the number of events.
  mask = line_->events_;
  line_->events_ = 0;
  return qx::WaitOutcome::kEvent;
}

void SimDevice::DeviceCancelEventWait() {
  std::lock_guard<std::mutex> g(line_->m_);
  // The flag stays set until a wait consumes it, so a cancel that comes just before the wait
  // begins is not lost.
  cancelWait_ = true;
  line_->cv_.notify_all();
}

qx::WriteOutcome SimDevice::DeviceWrite(const uint8_t* data, uint32_t n, uint32_t& written) {
  std::unique_lock<std::mutex> g(line_->m_);
  if (Away("write")) return qx::WriteOutcome::kGone;
  line_->writing_ = true;
  // A deaf write pends until the knob is off, whatever happens meanwhile.
  line_->cv_.wait(g, [&] { return !line_->deaf_; });
  // A stalled write pends; only the output-abort signal, the end of the stall or the loss of
  // the device ends it.
  while (line_->stall_) {
    if (AwayWhileUnderWay("write")) {
      line_->writing_ = false;
      return qx::WriteOutcome::kGone;
    }
    // The mutex is dropped while polling for the abort signal; otherwise StallWrites and GoAway
    // could not get in to end the stall.
    g.unlock();
    const bool aborted = outputAbort_.Wait(5);
    g.lock();
    if (aborted) {
      line_->writing_ = false;
      return qx::WriteOutcome::kAborted;
    }
  }
  // The block is recorded whole or not at all: the aborted and lost paths return before this and
  // leave written untouched.
  line_->output_.insert(line_->output_.end(), data, data + n);
  written = n;
  line_->writing_ = false;
  line_->cv_.notify_all();
  return qx::WriteOutcome::kWritten;
}

uint32_t SimDevice::DeviceModemStatus() {
  std::lock_guard<std::mutex> g(line_->m_);
  if (Away("modem status")) return 0;
  return line_->modem_;
}

void SimDevice::DeviceSetBreak(bool on) {
  std::lock_guard<std::mutex> g(line_->m_);
  if (Away("set break")) return;
  // Only the change from off to on counts: on, on, off, on makes two breaks.
  if (on && !line_->breakOn_) ++line_->breaks_;
  line_->breakOn_ = on;
}

void SimDevice::LineIdleSleep(uint32_t ms) {
  bool real;
  {
    std::lock_guard<std::mutex> g(line_->m_);
    line_->idleSleeps_.push_back(ms);
    real = line_->realIdleSleeps_;
  }
  // Sleeping after the mutex is released keeps the line usable by the test and the other threads
  // meanwhile.
  if (real) qx::Thread::Sleep(ms);
}

}  // namespace qxtest
