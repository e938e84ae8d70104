// The dispatch log and log file of the dispatcher. The ring itself is TQxDispatchLog; here it
// gets the main lock and the entries of the rings.
#include "dispatch/dispatcher.h"

namespace qx {

int32_t TQxBaseDispatcher::StartLog(uint32_t size) {
  LockGuard g(mainLock_);
  return log_.StartLog(size);
}

int32_t TQxBaseDispatcher::ClearLog() {
  LockGuard g(mainLock_);
  log_.ClearLog();
  return 0;
}

void TQxBaseDispatcher::StopLog() {
  LockGuard g(mainLock_);
  log_.StopLog();
}

void TQxBaseDispatcher::PauseLog() {
  LockGuard g(mainLock_);
  log_.PauseLog();
}

void TQxBaseDispatcher::ResumeLog() {
  LockGuard g(mainLock_);
  log_.ResumeLog();
}

int32_t TQxBaseDispatcher::WriteLogFile(const std::string& name, bool append, bool hex, bool allHex) {
  // Held for the whole file write: the dispatch thread's entries wait until the file is closed.
  LockGuard g(mainLock_);
  // A loss that the dispatch thread's next pass would record goes into the file written now.
  RecordDeviceGone();
  return log_.WriteLogFile(name, append, hex, allHex);
}

bool TQxBaseDispatcher::LoggingOn() {
  LockGuard g(mainLock_);
  return log_.Logging();
}

void TQxBaseDispatcher::AddLogEntry(uint8_t type, uint8_t subtype, uint32_t data, const uint8_t* bytes,
                                    uint32_t count) {
  LockGuard g(mainLock_);
  log_.AddLogEntry(type, subtype, data, bytes, count);
}

void TQxBaseDispatcher::LogDeviceRead(const uint8_t* data, uint32_t n) {
  // Called by FillInput under the input lock; the main lock comes second.
  inStream_ += n;
  AddLogEntry(kLogDispatch, kLogReadCom, n, n ? data : nullptr, n);
}

void TQxBaseDispatcher::LogDeviceWrite(const uint8_t* data, uint32_t n) {
  AddLogEntry(kLogDispatch, kLogWriteCom, n, n ? data : nullptr, n);
}

}  // namespace qx
