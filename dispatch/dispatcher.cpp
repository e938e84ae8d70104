// Construction, the global dispatcher list, open and close, and the two rings.
#include "dispatch/dispatcher.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "clock/engine_clock.h"
#include "errors/result_codes.h"
#include "errors/string_map.h"
#include "platform/os_message.h"
#include "platform/scope_guard.h"

namespace qx {

namespace {

// The process-wide dispatcher list: the index of a dispatcher is its handle; freed slots hold
// nullptr and are reused lowest first.
std::vector<TQxBaseDispatcher*>& DispatcherList() {
  static auto* list = new std::vector<TQxBaseDispatcher*>();
  return *list;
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

TQxBaseDispatcher::TQxBaseDispatcher(TQxCustomComPort* /*owner: the component that made it*/) {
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
  if (handle_ >= 0 && static_cast<size_t>(handle_) < list.size())
    list[static_cast<size_t>(handle_)] = nullptr;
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
                                          uint8_t dataBits, uint8_t stopBits, uint32_t inSize,
                                          uint32_t outSize, uint8_t lineFlags) {
  ringSeen_ = false;
  dispatching_ = false;
  {
    LockGuard g(goneLock_);
    gone_ = false;
    goneRecorded_ = false;
    goneError_ = 0;
    goneWhat_.clear();
  }
  // Whatever stops the open on the way (a failure, or heap exhaustion propagating) leaves the
  // dispatcher closed again: device, rings and events.
  ScopeGuard undoOpen([this] {
    CloseDispatcher();
    CloseEvents();
  });

  if (!CreateEvents()) return kErrOutOfMemory;
  const int32_t device = DeviceOpen(deviceName, inSize, outSize);
  if (device < 0) return device == kErrOutOfMemory ? kErrOutOfMemory : -LastDeviceError();
  deviceOpen_ = true;
  if (!DeviceSetQueues(inSize, outSize)) return -LastDeviceError();

  {
    LockGuard in(inLock_);
    LockGuard out(outLock_);
    // Both empty at position 0.
    inRing_.Allocate(kInputRingSize, false);
    // The output ring's spare block takes new output while a write that an abort could not
    // stop still reads from the block it was given (ResetOutputRing).
    outRing_.Allocate(outSize, true, true);
    chunkInFlight_ = false;
    inSize_ = inSize;
    outSize_ = outSize;
    lookAheadCount_ = 0;
  }
  {
    LockGuard g(mainLock_);
    lineErrors_ = 0;
  }
  outputSent_ = false;
  closePending_ = false;
  rs485_ = false;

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
    lookAhead_ = false;
  }

  {
    LockGuard g(mainLock_);
    modemShadow_ = 0;
  }
  // The line levels are read and no change bit survives.
  ReadModemStatus(kMsCts | kMsDsr | kMsRing | kMsRlsd);
  {
    LockGuard g(mainLock_);
    appliedBaud_ = 115200;
  }

  const int32_t outcome = ChangeLine(baud, parity, dataBits, stopBits);
  if (outcome != 0) return outcome;

  RefreshLineStatus();
  ResetTraceAndLog();
  // Open from here: a failure to start the threads raises with the device open, for the owner
  // to close.
  undoOpen.Dismiss();
  StartThreads();
  return 0;
}

void TQxBaseDispatcher::CloseDispatcher() {
  RecordDeviceGone();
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
  inRing_.Release();
  outRing_.Release();
}

// ---- input ring

uint32_t TQxBaseDispatcher::InputWaiting() {
  LockGuard g(inLock_);
  uint32_t used = inRing_.Used();
  if (lookAhead_) used -= std::min<uint32_t>(used, static_cast<uint32_t>(lookAheadCount_));
  return used;
}

int32_t TQxBaseDispatcher::PeekInput(uint32_t n, uint8_t& byte) {
  LockGuard g(inLock_);
  if (n == 0 || inRing_.Used() < n || !inRing_.Allocated()) return kErrBufferIsEmpty;
  byte = inRing_.At(n - 1);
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
      inRing_.AdvanceTail(1);
      WakeIfRoom();
    }
  }
  if (result == 0 && tracing_) RecordTraceEntry('R', byte);
  return result;
}

uint32_t TQxBaseDispatcher::CopyInputRun(uint8_t* destination, uint32_t max, const uint8_t* stopMap) {
  if (!inRing_.Allocated()) return 0;
  uint32_t n = std::min(max, inRing_.Used());
  if (n == 0) return 0;
  if (stopMap != nullptr && std::any_of(stopMap, stopMap + 32, [](uint8_t bits) { return bits != 0; })) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t b = inRing_.At(i);
      if ((stopMap[b >> 3] >> (b & 7)) & 1) {
        n = i + 1;
        break;
      }
    }
  }
  // At most two pieces: up to the end of the ring, then from its start.
  for (uint32_t done = 0; done < n;) {
    const uint32_t piece = std::min(n - done, inRing_.ContiguousUsed());
    std::memcpy(destination + done, inRing_.TailData(), piece);
    inRing_.AdvanceTail(piece);
    done += piece;
  }
  return n;
}

int32_t TQxBaseDispatcher::TakeInputBlock(uint8_t* destination, uint32_t max, const uint8_t* stopMap,
                                          uint32_t& taken) {
  taken = 0;
  if (max == 0) return 0;
  if (destination == nullptr) return kErrBadArgument;
  LockGuard g(inLock_);
  if (!lookAhead_) {
    taken = CopyInputRun(destination, max, stopMap);
    if (taken == 0) return kErrBufferIsEmpty;
    if (tracing_) {
      // The trace takes the main lock; held once for the run, not once per byte.
      LockGuard m(mainLock_);
      for (uint32_t i = 0; i < taken; ++i) trace_.RecordTraceEntry('R', destination[i]);
    }
    WakeIfRoom();
    return 0;
  }
  // Look-ahead: nothing is consumed, each byte is peeked at one place further on.
  std::optional<LockGuard> traceLock;
  if (tracing_) traceLock.emplace(mainLock_);
  while (taken < max) {
    uint8_t byte = 0;
    if (PeekInput(static_cast<uint32_t>(lookAheadCount_) + 1, byte) != 0) break;
    ++lookAheadCount_;
    destination[taken++] = byte;
    if (traceLock) trace_.RecordTraceEntry('R', byte);
    if (stopMap != nullptr && ((stopMap[byte >> 3] >> (byte & 7)) & 1)) break;
  }
  return taken == 0 ? kErrBufferIsEmpty : 0;
}

void TQxBaseDispatcher::WakeIfRoom() {
  const uint32_t used = inRing_.Used();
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
  // A device that went away holds nothing more: only the ring is emptied.
  int32_t result = gone_ ? 0 : DevicePurge(kPurgeInputSide);
  const uint32_t used = inRing_.Used();
  const uint64_t tailPos = inStream_ - used;
  if (lookAhead_) {
    // The bytes go when the handler call ends. A full ring (head on the tail) reads empty at
    // once: its full flag goes, as with every discard.
    lookAheadConsumed_ = used;
    if (inRing_.Full()) inRing_.Discard();
  } else {
    inRing_.Discard();
    lookAheadCount_ = 0;
  }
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

uint32_t TQxBaseDispatcher::FillRoom() {
  // Slots of bytes the data-trigger scan has not reached yet stay as they are while there is a
  // pattern to offer them to: the room is what lies between the head and the oldest of them
  // (or the tail, whichever comes first).
  const uint64_t tailPos = inStream_ - inRing_.Used();
  if (scanPos_ < tailPos && !HasDataPatterns()) scanPos_ = tailPos;
  const uint64_t unscanned = inStream_ - std::min(scanPos_, inStream_);
  return std::min<uint32_t>(
      inRing_.Free(), kInputRingSize - static_cast<uint32_t>(std::min<uint64_t>(unscanned, kInputRingSize)));
}

void TQxBaseDispatcher::DrainDeviceInput() {
  LockGuard g(inLock_);
  if (!inRing_.Allocated() || inRing_.Full()) return;
  uint32_t got = 0;
  for (;;) {
    const uint32_t want = std::min(inRing_.ContiguousFree(), FillRoom());
    if (want == 0) break;
    uint8_t* at = inRing_.HeadData();
    const int32_t n = DeviceRead(at, want);
    if (n <= 0) break;
    LogDeviceRead(at, static_cast<uint32_t>(n));
    inRing_.AdvanceHead(static_cast<uint32_t>(n));
    got += static_cast<uint32_t>(n);
    if (static_cast<uint32_t>(n) < want) break;
  }
  // Nothing is left for a later fill to fetch: the device goes.
  inputStalled_ = false;
  if (got > 0) HostSignal().Raise();
}

bool TQxBaseDispatcher::FillInput() {
  LockGuard g(inLock_);
  if (inRing_.Full()) {
    inputStalled_ = true;
    return true;
  }
  if (!inRing_.Allocated()) return false;
  return FillInputOf(RefreshLineStatusRecord().InQueue);
}

bool TQxBaseDispatcher::FillInputOf(uint32_t waiting) {
  LockGuard g(inLock_);
  if (inRing_.Full()) {
    inputStalled_ = true;
    return true;
  }
  if (!inRing_.Allocated() || waiting == 0) return false;

  const uint32_t room = FillRoom();
  const uint32_t take = std::min(waiting, room);
  if (take == 0) {
    inputStalled_ = true;
    return true;
  }

  // At most two reads: the first asks for all the room up to the end of the ring (the device
  // hands over at once what it holds), never past the room, so unscanned slots before the end
  // are left alone; the second, from position 0, for the rest of `take`. A read that comes back
  // short (or fails, moving nothing) ends the fill.
  const uint32_t first = std::min(inRing_.ContiguousFree(), room);
  const uint32_t spans[2] = {first, take > first ? take - first : 0};
  uint32_t got = 0;
  for (uint32_t want : spans) {
    if (want == 0) continue;
    uint8_t* at = inRing_.HeadData();
    int32_t n = DeviceRead(at, want);
    if (n < 0) {
      n = 0;
      DeviceReadFailed(kDeviceFailed);
    }
    LogDeviceRead(at, static_cast<uint32_t>(n));
    inRing_.AdvanceHead(static_cast<uint32_t>(n));
    got += static_cast<uint32_t>(n);
    if (static_cast<uint32_t>(n) < want) break;
  }
  // Without a count, a fill that took all it asked for may have left bytes in the driver.
  inputStalled_ = waiting == UINT32_MAX ? got == take : waiting > got;
  if (got > 0) HostSignal().Raise();
  return true;
}

// ---- output ring

uint32_t TQxBaseDispatcher::OutputRingCount() {
  LockGuard g(outLock_);
  return outRing_.Used();
}

uint32_t TQxBaseDispatcher::OutputWaiting() {
  LockGuard g(outLock_);
  const uint64_t ring = RefreshLineStatusRecord(true).OutQueue;
  // The ring first: a chunk leaves it only after its write, so a byte on its way from the ring
  // to the driver is counted once or twice, never missed.
  const uint64_t held = gone_ ? 0 : DeviceOutputHeld();
  return static_cast<uint32_t>(std::min<uint64_t>(ring + held, UINT32_MAX));
}

uint32_t TQxBaseDispatcher::OutputRoom() {
  LockGuard g(outLock_);
  return outSize_ - std::min(outSize_, RefreshLineStatusRecord(true).OutQueue);
}

bool TQxBaseDispatcher::TransmitterEmpty() {
  return OutputWaiting() == 0 && (gone_ || DeviceTransmitterEmpty());
}

int32_t TQxBaseDispatcher::QueueOutputBlock(const void* data, uint32_t n) {
  if (n == 0) return 0;
  if (data == nullptr) return kErrBadArgument;
  auto bytes = static_cast<const uint8_t*>(data);
  int32_t result = 0;
  uint32_t accepted;
  bool direct = false;
  {
    LockGuard g(outLock_);
    if (!outRing_.Allocated()) return kErrOutputBufferTooSmall;
    // Nothing is taken for a device that went away: no byte would ever leave the ring.
    if (gone_) return kErrDeviceLost;
    // The driver's error bits join the line-error word: an error or break that arrived and
    // was not taken yet must survive any send.
    const TDeviceStatus status = RefreshLineStatusRecord(true);
    uint32_t room = outSize_ - std::min(outSize_, status.OutQueue);
    if (room < n) return kErrOutputBufferTooSmall;
    // A block of exactly the room fills the ring: the ring's write sets the full flag as the
    // head reaches the tail, so only bytes that went in can fill it.
    direct = BeginDirectWrite();
    int32_t got = DeviceQueueOutput(bytes, n);
    accepted = static_cast<uint32_t>(got);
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

int32_t TQxBaseDispatcher::DiscardOutput() {
  if (!gone_) return DevicePurge(kPurgeOutputSide);
  // The device is gone: what the ring still holds is emptied without it, through the output
  // thread when it runs (it may still be coming back from a write).
  if (OutputThreadRunning() && OutputRingCount() > 0) {
    AbortOutputThread();
  } else {
    ResetOutputRing();
  }
  return 0;
}

int32_t TQxBaseDispatcher::CopyIntoOutputRing(const uint8_t* data, uint32_t n) {
  bool signal;
  uint32_t copied;
  {
    LockGuard g(outLock_);
    // Only an idle token needs the signal: the output thread looks at the ring again after it
    // gives the token back (OutThreadRun), and a queueing thread holding it does the same.
    signal = drainOwner_.load() == kDrainFree;
    copied = outRing_.Write(data, n);
    if (!signal && copied > 0) outputUnsignalled_ = true;
  }
  if (signal) outputReady_.Set();
  return static_cast<int32_t>(copied);
}

bool TQxBaseDispatcher::TakeOutputChunk(const uint8_t*& start, uint32_t& chunk) {
  LockGuard g(outLock_);
  if (!outRing_.Allocated() || outRing_.Used() == 0) return false;
  // Pending bytes that run past the end are rotated into one piece, so one write sends them.
  chunk = outRing_.MakeContiguous();
  start = outRing_.TailData();
  return true;
}

void TQxBaseDispatcher::AdvanceOutput(uint32_t written) {
  LockGuard g(outLock_);
  // A write that moved nothing moves nothing: on a full ring head equals tail, and the ring
  // would take itself for an empty one. Taking the last byte puts the ring back at 0.
  if (!outRing_.Allocated() || written == 0) return;
  outRing_.AdvanceTail(written);
  HostSignal().Raise();
}

void TQxBaseDispatcher::ResetOutputRing() {
  LockGuard g(outLock_);
  ++outResets_;
  // Only an abort that gave up resets under a chunk in flight: the output thread resets only
  // after its write came back. The chunk's block is then left to the write, untouched; at most
  // one block is set aside, as the output thread takes no chunk before its write comes back.
  if (chunkInFlight_ && outRing_.SetAside()) {
    chunkInFlight_ = false;
  } else {
    outRing_.Reset();
  }
  HostSignal().Raise();
}

void TQxBaseDispatcher::ChunkReturned() {
  LockGuard g(outLock_);
  chunkInFlight_ = false;
  outRing_.GiveBack();
}

}  // namespace qx
