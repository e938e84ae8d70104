// Tracing and logging of the port component: one state machine and one size setter serve
// both the trace and the dispatch log, and the records written at the end of the process.
#include "port/com_port.h"

#include "errors/exceptions.h"

#include <algorithm>
#include <string>

namespace qx {

namespace {

bool IsOn(TTraceLogState s) { return s == tlOn || s == tlPause; }

}  // namespace

// The dispatcher's operations on one record and the component's settings of it.
struct TQxCustomComPort::RecordKind {
  TTraceLogState TQxCustomComPort::*state;
  uint32_t TQxCustomComPort::*size;
  const std::string TQxCustomComPort::*name;
  bool TQxCustomComPort::*hex;
  bool TQxCustomComPort::*allHex;
  uint32_t maxSize;
  int32_t (TQxBaseDispatcher::*start)(uint32_t size);
  int32_t (TQxBaseDispatcher::*clear)();
  void (TQxBaseDispatcher::*stop)();
  void (TQxBaseDispatcher::*pause)();
  void (TQxBaseDispatcher::*resume)();
  int32_t (TQxBaseDispatcher::*write)(const std::string& name, bool append, bool hex, bool allHex);
  // The log's start and clear give results that do not go through the error check.
  bool checkStartAndClear;
};

const TQxCustomComPort::RecordKind TQxCustomComPort::kTraceRecord = {
    &TQxCustomComPort::tracing_,
    &TQxCustomComPort::traceSize_,
    &TQxCustomComPort::traceName_,
    &TQxCustomComPort::traceHex_,
    &TQxCustomComPort::traceAllHex_,
    kMaxTraceSize,
    &TQxBaseDispatcher::StartTrace,
    &TQxBaseDispatcher::ClearTrace,
    &TQxBaseDispatcher::StopTrace,
    &TQxBaseDispatcher::PauseTrace,
    &TQxBaseDispatcher::ResumeTrace,
    &TQxBaseDispatcher::WriteTraceFile,
    true,
};

const TQxCustomComPort::RecordKind TQxCustomComPort::kLogRecord = {
    &TQxCustomComPort::logging_,
    &TQxCustomComPort::logSize_,
    &TQxCustomComPort::logName_,
    &TQxCustomComPort::logHex_,
    &TQxCustomComPort::logAllHex_,
    kMaxLogSize,
    &TQxBaseDispatcher::StartLog,
    &TQxBaseDispatcher::ClearLog,
    &TQxBaseDispatcher::StopLog,
    &TQxBaseDispatcher::PauseLog,
    &TQxBaseDispatcher::ResumeLog,
    &TQxBaseDispatcher::WriteLogFile,
    false,
};

void TQxCustomComPort::SetTracing(TTraceLogState v) { SetRecordState(kTraceRecord, v); }
void TQxCustomComPort::SetLogging(TTraceLogState v) { SetRecordState(kLogRecord, v); }
void TQxCustomComPort::SetTraceSize(uint32_t v) { SetRecordSize(kTraceRecord, v); }
void TQxCustomComPort::SetLogSize(uint32_t v) { SetRecordSize(kLogRecord, v); }

// A closed port keeps only tlOn or tlOff. On an open port each state acts only from the states
// where it makes sense; dump and append end the record only when the file was written.
void TQxCustomComPort::SetRecordState(const RecordKind& kind, TTraceLogState v) {
  TTraceLogState& state = this->*kind.state;
  if (UnchangedUnlessApplyAll(state, v)) return;
  TQxBaseDispatcher* d = OpenDispatcherRef();
  if (d == nullptr) {
    state = (v == tlOff || v == tlOn) ? v : tlOff;
    return;
  }
  const TTraceLogState current = state;
  switch (v) {
    case tlOff:
      if (IsOn(current)) {
        (d->*kind.stop)();
        state = tlOff;
      }
      break;
    case tlOn:
      if (current == tlPause) {
        (d->*kind.resume)();
      } else {
        const int32_t code = (d->*kind.start)(this->*kind.size);
        if (kind.checkStartAndClear) Check(code);
      }
      state = tlOn;
      break;
    case tlDump:
    case tlAppend:
      if (IsOn(current)) {
        (d->*kind.resume)();
        const std::string& name = this->*kind.name;
        const int32_t code = (d->*kind.write)(name, v == tlAppend, this->*kind.hex, this->*kind.allHex);
        try {
          Check(code);
        } catch (const EInOutError& e) {
          // The system's text alone does not say which file: a dump writes one of two.
          throw EInOutError(e.Message() + ": \"" + name + "\"", e.ErrorCode);
        }
        state = tlOff;
      }
      break;
    case tlClear:
      if (IsOn(current)) {
        const int32_t code = (d->*kind.clear)();
        if (kind.checkStartAndClear) Check(code);
      }
      break;
    case tlPause:
      if (current == tlOn) {
        (d->*kind.pause)();
        state = tlPause;
      }
      break;
    default: break;
  }
}

// A record that is on or paused on an open port is stopped and started again at the new size;
// a paused one finds itself off and stays off.
void TQxCustomComPort::SetRecordSize(const RecordKind& kind, uint32_t v) {
  uint32_t& size = this->*kind.size;
  if (v == size) return;
  size = std::min(v, kind.maxSize);
  TTraceLogState& state = this->*kind.state;
  if (auto* d = OpenDispatcherRef()) {
    if (IsOn(state)) {
      const TTraceLogState former = state;
      (d->*kind.stop)();
      state = tlOff;
      SetRecordState(kind, former);
    }
  }
}

void TQxCustomComPort::WriteRecordsAtExit() noexcept {
  if (state_ != psOpen || !dispatcher_) return;
  // The trace queue and the log ring are both under this lock.
  RecursiveLock& lock = dispatcher_->LogLock();
  if (!lock.TryEnter()) return;
  try {
    SetTracing(tlDump);
  } catch (...) {
  }
  try {
    SetLogging(tlDump);
  } catch (...) {
  }
  lock.Leave();
}

}  // namespace qx
