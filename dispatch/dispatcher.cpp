// Construction, the global dispatcher list, open and close, and the two rings.
#include "dispatch/dispatcher.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "errors/engine_clock.h"
#include "errors/result_codes.h"

namespace qx {

namespace {

// The process-wide dispatcher list: the index of a dispatcher is its handle; freed slots hold
// nullptr and are reused lowest first.
std::vector<TQxBaseDispatcher*>& DispatcherList() {
  static auto* list = new std::vector<TQxBaseDispatcher*>();
  return *list;
}

uint32_t UsedCount(uint32_t head, uint32_t tail, bool full, uint32_t size) {
  if (head > tail) return head - tail;
  if (head < tail) return size - tail + head;
  return full ? size : 0;
}

}  // namespace

RecursiveLock& TQxBaseDispatcher::GlobalDispatcherLock() {
  static auto* lock = new RecursiveLock();
  return *lock;
}

WakeSignal& TQxBaseDispatcher::HostSignal() {
  static auto* signal = new WakeSignal();
  return *signal;
}

TQxBaseDispatcher* TQxBaseDispatcher::FromHandle(int32_t handle) {
  auto& list = DispatcherList();
  if (handle < 0 || static_cast<size_t>(handle) >= list.size()) return nullptr;
  return list[static_cast<size_t>(handle)];
}

TQxBaseDispatcher::TQxBaseDispatcher(TQxCustomComPort* owner) : owner_(owner) {
  LockGuard g(GlobalDispatcherLock());
  auto& list = DispatcherList();
  auto free_slot = std::find(list.begin(), list.end(), nullptr);
  if (free_slot != list.end()) {
    *free_slot = this;
    handle_ = static_cast<int32_t>(free_slot - list.begin());
  } else {
    list.push_back(this);
    handle_ = static_cast<int32_t>(list.size() - 1);
  }
}

void TQxBaseDispatcher::Shutdown() {
  if (shutdown_) return;
  shutdown_ = true;
  if (closePending_) {
    ReleaseDispatcher();
  } else {
    CloseDispatcher();
  }
  // The last thread counts itself out after it cleared its reference; wait for it, keeping
  // this thread's messages flowing so a thread blocked in a send to our window can finish.
  while (activeThreads_.load() > 0) {
    if (PumpMessageStep() == 0) Thread::Sleep(1);
  }
  CloseEvents();
}

TQxBaseDispatcher::~TQxBaseDispatcher() {
  // A device layer calls Shutdown() in its own destructor; this is the last resort for a
  // dispatcher that never opened.
  if (!shutdown_ && (deviceOpen_ || threadsStarted_)) {
    // Device operations are gone here; only the waits that need none remain.
    while (activeThreads_.load() > 0) Thread::Sleep(1);
  }
  LockGuard g(GlobalDispatcherLock());
  auto& list = DispatcherList();
  if (handle_ >= 0 && static_cast<size_t>(handle_) < list.size()) list[static_cast<size_t>(handle_)] = nullptr;
  while (!list.empty() && list.back() == nullptr) list.pop_back();
}

bool TQxBaseDispatcher::CreateEvents() {
  return commEvent_.Create(false) && dispatchDone_.Create(false) && handshake_.Create(false) &&
         outputReady_.Create(false) && writeComplete_.Create(true) && outputAbort_.Create(false) &&
         wakeEvent_.Create(false);
}

void TQxBaseDispatcher::CloseEvents() {
  commEvent_.Close();
  dispatchDone_.Close();
  handshake_.Close();
  outputReady_.Close();
  writeComplete_.Close();
  outputAbort_.Close();
  wakeEvent_.Close();
}

int32_t TQxBaseDispatcher::OpenDispatcher(const std::string& deviceName, uint32_t baud, uint8_t parity,
                                          uint8_t dataBits, uint8_t stopBits, uint32_t inSize, uint32_t outSize,
                                          uint8_t lineFlags) {
  ringSeen_ = false;
  dispatching_ = false;
  int32_t outcome = 0;

  if (!CreateEvents()) {
    outcome = kErrOutOfMemory;
  } else {
    int32_t device = DeviceOpen(deviceName, inSize, outSize);
    if (device < 0) {
      outcome = device == kErrOutOfMemory ? kErrOutOfMemory : -LastDeviceError();
    } else {
      deviceOpen_ = true;
      if (!DeviceSetQueues(inSize, outSize)) outcome = -LastDeviceError();
    }
  }
  if (outcome != 0) {
    CloseDispatcher();
    CloseEvents();
    return outcome;
  }

  try {
    LockGuard in(inLock_);
    LockGuard out(outLock_);
    inRing_.reset(new uint8_t[kInputRingSize]());
    outRing_.reset(new uint8_t[outSize ? outSize : 1]());
    rotateScratch_.reset(new uint8_t[outSize ? outSize : 1]);
    outHead_ = outTail_ = 0;
    outFull_ = false;
    inSize_ = inSize;
    outSize_ = outSize;
    inFull_ = false;
    lookAheadCount_ = 0;
  } catch (...) {
    // Heap exhaustion propagates, with the device closed again.
    CloseDispatcher();
    CloseEvents();
    throw;
  }
  {
    LockGuard g(mainLock_);
    lineErrors_ = 0;
  }
  outputSent_ = false;
  closePending_ = false;
  rs485_ = false;
  uartBase_ = 0;

  {
    LockGuard g(mainLock_);
    DeviceGetState(state_);
  }
  if (lineFlags & kLineDtrFlow) {
    dtrFlow_ = true;
  } else {
    dtrFlow_ = false;
    DriveDtr((lineFlags & kLineRaiseDtr) != 0);
  }
  if (lineFlags & kLineRtsFlow) {
    rtsFlow_ = true;
  } else {
    rtsFlow_ = false;
    DriveRts((lineFlags & kLineRaiseRts) != 0);
  }

  ClearTriggers();
  RearmStatusTriggers();
  {
    LockGuard in(inLock_);
    inHead_ = inTail_ = 0;
    lookAhead_ = false;
  }

  {
    LockGuard g(mainLock_);
    modemShadow_ = 0;
  }
  ReadModemStatus(0xF0);
  {
    LockGuard g(mainLock_);
    appliedBaud_ = 115200;
  }

  outcome = ChangeLine(baud, parity, dataBits, stopBits);
  if (outcome != 0) {
    CloseDispatcher();
    CloseEvents();
    return outcome;
  }

  RefreshLineStatus();
  ResetTraceAndLog();
  StartThreads();
  return 0;
}

void TQxBaseDispatcher::CloseDispatcher() {
  if (deviceOpen_) {
    DiscardOutput();
    DiscardInput();
    if (DeviceClose() == 0) deviceOpen_ = false;
  }
  if (dispatching_) {
    closePending_ = true;
  } else {
    ReleaseDispatcher();
  }
}

void TQxBaseDispatcher::ReleaseDispatcher() {
  LockGuard g(lifeLock_);
  releaseOnExit_ = false;
  if (threadsStarted_) StopThreads();
  ReleaseRings();
}

void TQxBaseDispatcher::ReleaseRings() {
  LockGuard in(inLock_);
  LockGuard out(outLock_);
  inRing_.reset();
  outRing_.reset();
  rotateScratch_.reset();
}

// ---- input ring

uint32_t TQxBaseDispatcher::InputWaiting() {
  LockGuard g(inLock_);
  uint32_t used = UsedCount(inHead_, inTail_, inFull_, kInputRingSize);
  if (lookAhead_) used -= std::min<uint32_t>(used, static_cast<uint32_t>(lookAheadCount_));
  return used;
}

int32_t TQxBaseDispatcher::PeekInput(uint32_t n, uint8_t& byte) {
  LockGuard g(inLock_);
  uint32_t used = UsedCount(inHead_, inTail_, inFull_, kInputRingSize);
  if (n == 0 || used < n || !inRing_) return kErrBufferIsEmpty;
  byte = inRing_[(inTail_ + n - 1) % kInputRingSize];
  return 0;
}

int32_t TQxBaseDispatcher::TakeInputByte(uint8_t& byte) {
  LockGuard g(inLock_);
  int32_t result;
  if (lookAhead_) {
    ++lookAheadCount_;
    result = PeekInput(static_cast<uint32_t>(lookAheadCount_), byte);
    if (result != 0) {
      --lookAheadCount_;
      return result;
    }
  } else {
    result = PeekInput(1, byte);
    if (result == 0) {
      inTail_ = (inTail_ + 1) % kInputRingSize;
      inFull_ = false;
      WakeIfRoom();
    }
  }
  if (result == 0 && tracing_) RecordTraceEntry('R', byte);
  return result;
}

int32_t TQxBaseDispatcher::TakeInputBlock(uint8_t* destination, uint32_t max, const uint8_t* stopMap,
                                           uint32_t& taken) {
  taken = 0;
  if (max == 0) return 0;
  if (destination == nullptr) return kErrBadArgument;
  LockGuard g(inLock_);
  if (!lookAhead_ && !tracing_) {
    taken = CopyInputRun(destination, max, stopMap);
    if (taken == 0) return kErrBufferIsEmpty;
    WakeIfRoom();
    return 0;
  }
  // The trace takes the main lock; held once for the run, not once per byte.
  std::optional<LockGuard> traceLock;
  if (tracing_) traceLock.emplace(mainLock_);
  while (taken < max) {
    uint8_t byte = 0;
    if (lookAhead_) {
      if (PeekInput(static_cast<uint32_t>(lookAheadCount_) + 1, byte) != 0) break;
      ++lookAheadCount_;
    } else {
      if (!inRing_ || UsedCount(inHead_, inTail_, inFull_, kInputRingSize) == 0) break;
      byte = inRing_[inTail_];
      inTail_ = (inTail_ + 1) % kInputRingSize;
      inFull_ = false;
    }
    destination[taken++] = byte;
    if (traceLock) trace_.RecordTraceEntry('R', byte);
    if (stopMap != nullptr && ((stopMap[byte >> 3] >> (byte & 7)) & 1)) break;
  }
  if (taken == 0) return kErrBufferIsEmpty;
  if (!lookAhead_) WakeIfRoom();
  return 0;
}

void TQxBaseDispatcher::WakeIfRoom() {
  const uint32_t used = UsedCount(inHead_, inTail_, inFull_, kInputRingSize);
  // A sender the engine's handshake holds off is let go by the next pass: start it now. The
  // fields are atomics: no main lock for each byte taken.
  if ((engineDtrHandshake_ || engineRtsHandshake_) && inputHeld_ && (used < handshakeResume_ || used == 0))
    wakeEvent_.Set();
  if (!inputStalled_) return;
  if (used > kInputRingSize / 2) return;
  inputStalled_ = false;
  InputRoomFreed();
}

int32_t TQxBaseDispatcher::DiscardInput() {
  LockGuard g(inLock_);
  int32_t result = DevicePurge(1);
  const uint32_t used = UsedCount(inHead_, inTail_, inFull_, kInputRingSize);
  const uint64_t tailPos = inStream_ - used;
  if (lookAhead_) {
    lookAheadConsumed_ = used;
  } else {
    inTail_ = inHead_;
    lookAheadCount_ = 0;
  }
  inFull_ = false;
  if (scanPos_ >= tailPos) {
    // The scan has seen everything up to the discarded bytes: it goes on after them.
    scanPos_ = std::max(scanPos_, inStream_);
    ResetDataMatches();
  } else if (tailPos < inStream_) {
    // Bytes taken before the discard are still to be scanned; the discarded ones are not.
    if (discardSpanCount_ == kMaxDiscardSpans) {
      discardSpans_[kMaxDiscardSpans - 1].To = inStream_;
    } else {
      discardSpans_[discardSpanCount_++] = StreamSpan{tailPos, inStream_};
    }
  }
  return result;
}

bool TQxBaseDispatcher::FillInput() {
  LockGuard g(inLock_);
  if (inFull_) {
    inputStalled_ = true;
    return true;
  }
  if (!inRing_) return false;
  uint32_t waiting = RefreshLineStatusRecord().InQueue;
  if (waiting == 0) return false;

  uint32_t free_room, first;
  if (inHead_ == inTail_) {
    free_room = kInputRingSize;
    first = kInputRingSize - inHead_;
  } else if (inHead_ > inTail_) {
    free_room = inTail_ + kInputRingSize - inHead_;
    first = kInputRingSize - inHead_;
  } else {
    free_room = first = inTail_ - inHead_;
  }
  uint32_t take = std::min(waiting, free_room);
  // Slots of bytes the data-trigger scan has not reached yet stay as they are while there is a
  // pattern to offer them to.
  const uint64_t tailPos = inStream_ - UsedCount(inHead_, inTail_, inFull_, kInputRingSize);
  if (scanPos_ < tailPos && !HasDataPatterns()) scanPos_ = tailPos;
  const uint64_t unscanned = inStream_ - std::min(scanPos_, inStream_);
  take = std::min<uint32_t>(take, kInputRingSize - static_cast<uint32_t>(std::min<uint64_t>(unscanned, kInputRingSize)));
  if (take == 0) {
    inputStalled_ = true;
    return true;
  }
  uint32_t second = take > first ? take - first : 0;

  int32_t n = 0;
  if (first > 0) {
    n = DeviceRead(inRing_.get() + inHead_, first);
    if (n < 0) {
      n = 0;
      DeviceReadFailed(-1);
    }
    LogDeviceRead(inRing_.get() + inHead_, static_cast<uint32_t>(n));
    inHead_ += static_cast<uint32_t>(n);
    if (static_cast<uint32_t>(n) < first) second = 0;
  }
  if (inHead_ == kInputRingSize) inHead_ = 0;
  if (n > 0) inFull_ = inHead_ == inTail_;
  int32_t m = 0;
  if (second > 0) {
    m = DeviceRead(inRing_.get() + inHead_, second);
    // A failed read moves nothing, as for the first read.
    if (m < 0) {
      m = 0;
      DeviceReadFailed(-1);
    }
    LogDeviceRead(inRing_.get() + inHead_, static_cast<uint32_t>(m));
    inHead_ += static_cast<uint32_t>(m);
    if (m > 0) inFull_ = inHead_ == inTail_;
  }
  inputStalled_ = waiting > static_cast<uint32_t>(n) + static_cast<uint32_t>(m);
  if (n > 0 || m > 0) HostSignal().Raise();
  return true;
}

// ---- output ring

uint32_t TQxBaseDispatcher::OutputRingCount() {
  LockGuard g(outLock_);
  return UsedCount(outHead_, outTail_, outFull_, outSize_);
}

uint32_t TQxBaseDispatcher::OutputWaiting() {
  LockGuard g(outLock_);
  return RefreshLineStatusRecord().OutQueue;
}

uint32_t TQxBaseDispatcher::OutputRoom() { return outSize_ - std::min(outSize_, OutputWaiting()); }

int32_t TQxBaseDispatcher::QueueOutputBlock(const void* data, uint32_t n) {
  if (n == 0) return 0;
  if (data == nullptr) return kErrBadArgument;
  auto bytes = static_cast<const uint8_t*>(data);
  int32_t result = 0;
  uint32_t accepted;
  bool direct = false;
  {
    LockGuard g(outLock_);
    if (!outRing_) return kErrOutputBufferTooSmall;
    // The driver's error bits join the line-error word: an error or break that arrived and
    // was not taken yet must survive any send.
    const TDeviceStatus status = RefreshLineStatusRecord();
    uint32_t room = outSize_ - std::min(outSize_, status.OutQueue);
    if (room < n) return kErrOutputBufferTooSmall;
    direct = BeginDirectWrite();
    int32_t got = DeviceQueueOutput(bytes, n);
    accepted = static_cast<uint32_t>(got);
    // Only bytes that went in can fill the ring (the output lock keeps the output thread out
    // until the flag is right).
    if (got > 0 && room == n) outFull_ = true;
    if (got <= 0) {
      RefreshLineStatusRecord();
      accepted = got == INT32_MIN ? 0 : static_cast<uint32_t>(-got);
      result = kErrPutBlockFail;
    }
    outputSent_ = true;
  }
  {
    LockGuard m(mainLock_);
    LogDeviceWrite(bytes, accepted);
    if (trace_.Tracing()) {
      // The main lock is held already: straight into the queue.
      for (uint32_t i = 0; i < accepted; ++i) trace_.RecordTraceEntry('T', bytes[i]);
    }
  }
  if (direct) FinishDirectWrite();
  return result;
}

int32_t TQxBaseDispatcher::QueueOutputByte(uint8_t byte) { return QueueOutputBlock(&byte, 1); }

int32_t TQxBaseDispatcher::DiscardOutput() { return DevicePurge(0); }

int32_t TQxBaseDispatcher::CopyIntoOutputRing(const uint8_t* data, uint32_t n) {
  bool signal;
  {
    LockGuard g(outLock_);
    signal = drainOwner_.load() != kDrainQueueing;
    uint32_t tail_room = outSize_ - outHead_;
    if (n > tail_room) {
      std::memcpy(outRing_.get() + outHead_, data, tail_room);
      std::memcpy(outRing_.get(), data + tail_room, n - tail_room);
      outHead_ = n - tail_room;
    } else {
      std::memcpy(outRing_.get() + outHead_, data, n);
      outHead_ += n;
      if (outHead_ == outSize_) outHead_ = 0;
    }
  }
  if (signal) outputReady_.Set();
  return static_cast<int32_t>(n);
}

bool TQxBaseDispatcher::TakeOutputChunk(const uint8_t*& start, uint32_t& chunk) {
  LockGuard g(outLock_);
  if (!outRing_ || (!outFull_ && outHead_ == outTail_)) return false;
  if (outTail_ < outHead_) {
    chunk = outHead_ - outTail_;
  } else if (outHead_ != 0) {
    // The pending bytes run past the end: rotate them into one piece from position 0 so one
    // write sends them all.
    uint8_t* ring = outRing_.get();
    std::memcpy(rotateScratch_.get(), ring, outHead_);
    std::memmove(ring, ring + outTail_, outSize_ - outTail_);
    std::memcpy(ring + (outSize_ - outTail_), rotateScratch_.get(), outHead_);
    outHead_ = outHead_ + outSize_ - outTail_;
    outTail_ = 0;
    chunk = outHead_;
    if (outHead_ == outSize_) outHead_ = 0;  // a full ring rotated: head wraps onto tail
  } else {
    chunk = outSize_ - outTail_;
  }
  start = outRing_.get() + outTail_;
  return true;
}

void TQxBaseDispatcher::AdvanceOutput(uint32_t written) {
  LockGuard g(outLock_);
  // A write that moved nothing moves nothing: on a full ring head equals tail, and the reset
  // below would take it for an empty one.
  if (!outRing_ || written == 0) return;
  outTail_ += written;
  if (outTail_ >= outSize_) outTail_ -= outSize_;
  if (outTail_ == outHead_) outHead_ = outTail_ = 0;
  outFull_ = false;
  HostSignal().Raise();
}

void TQxBaseDispatcher::ResetOutputRing() {
  LockGuard g(outLock_);
  ++outResets_;
  outFull_ = false;
  outHead_ = outTail_ = 0;
  HostSignal().Raise();
}

}  // namespace qx
