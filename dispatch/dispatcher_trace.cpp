// The trace queue and trace file of the dispatcher. The queue itself is TQxTraceQueue; here it
// gets the main lock, and the switch is mirrored into tracing_ so that the rings can skip the
// lock when tracing is off.
#include "dispatch/dispatcher.h"

namespace qx {

int32_t TQxBaseDispatcher::StartTrace(uint32_t capacity) {
  LockGuard g(mainLock_);
  int32_t result = trace_.StartTrace(capacity);
  tracing_ = trace_.Tracing();
  return result;
}

int32_t TQxBaseDispatcher::ClearTrace() {
  LockGuard g(mainLock_);
  return trace_.ClearTrace();
}

void TQxBaseDispatcher::StopTrace() {
  LockGuard g(mainLock_);
  trace_.StopTrace();
  tracing_ = false;
}

void TQxBaseDispatcher::PauseTrace() {
  LockGuard g(mainLock_);
  trace_.PauseTrace();
  tracing_ = false;
}

void TQxBaseDispatcher::ResumeTrace() {
  LockGuard g(mainLock_);
  trace_.ResumeTrace();
  tracing_ = trace_.Tracing();
}

int32_t TQxBaseDispatcher::WriteTraceFile(const std::string& name, bool append, bool hex, bool allHex) {
  // The lock is held for the whole file write: entries of other threads wait for it.
  LockGuard g(mainLock_);
  // A loss that the dispatch thread's next pass would record goes into the file written now.
  RecordDeviceGone();
  tracing_ = false;
  int32_t result = trace_.WriteTraceFile(name, append, hex, allHex);
  tracing_ = trace_.Tracing();
  return result;
}

bool TQxBaseDispatcher::TracingOn() {
  LockGuard g(mainLock_);
  return trace_.Tracing();
}

void TQxBaseDispatcher::RecordTraceEntry(char kind, uint8_t byte) {
  // 'T' and 'R' come from the rings, which call only while tracing is on; under the input lock
  // for 'R', which is allowed before the main lock.
  LockGuard g(mainLock_);
  trace_.RecordTraceEntry(static_cast<uint8_t>(kind), byte);
}

void TQxBaseDispatcher::ResetTraceAndLog() {
  LockGuard g(mainLock_);
  trace_.StopTrace();
  tracing_ = false;
  log_.ResetForOpen(portName_);
}

}  // namespace qx
