// Construction, destruction, Loaded, Assign and the application-wide hooks of the port
// component (the file map is at the top of com_port.h).
#include "port/com_port.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "errors/exceptions.h"
#include "platform/message_box.h"
#include "platform/thread.h"

namespace qx {

namespace {

std::mutex& AppMutex() {
  static auto* m = new std::mutex();
  return *m;
}
ApplicationExceptionHandler& AppHandler() {
  static auto* h = new ApplicationExceptionHandler();
  return *h;
}
std::atomic<uint64_t> g_mainThread{0};

}  // namespace

// ---- application-wide hooks

void SetApplicationExceptionHandler(ApplicationExceptionHandler handler) {
  std::lock_guard<std::mutex> g(AppMutex());
  AppHandler() = std::move(handler);
}

void HandleApplicationException(const std::exception& e) {
  ApplicationExceptionHandler handler;
  {
    std::lock_guard<std::mutex> g(AppMutex());
    handler = AppHandler();
  }
  if (handler) {
    handler(e);
  } else {
    ShowErrorBox(e.what());
  }
}

void SetApplicationMainThread(uint64_t threadId) { g_mainThread = threadId; }
uint64_t ApplicationMainThread() { return g_mainThread.load(); }

// ---- construction and destruction

TQxCustomComPort::TQxCustomComPort(TQxBaseComponent* owner) : TQxBaseComponent(owner) {
  uint64_t none = 0;
  g_mainThread.compare_exchange_strong(none, Thread::CurrentId());
}

TQxCustomComPort::~TQxCustomComPort() {
  // A dump that fails at close keeps the port open once; the dispatcher has ended the trace or
  // log anyway, so a second close goes through.
  for (int attempt = 0; attempt < 2 && state_ == psOpen; ++attempt) {
    try {
      ClosePort();
    } catch (...) {
    }
  }
  // A close still deferred (or one that kept failing): the window goes first so that no
  // message reaches this component again, then the dispatcher waits for its own threads.
  reopen_ = false;
  if (dispatcher_) {
    try {
      SetNotificationWindow(false);
    } catch (...) {
    }
    dispatcher_.reset();
    state_ = psClosed;
  }
  FreeSavedTriggers();
}

int32_t TQxCustomComPort::Check(int32_t code) const { return CheckError(code, IsLoading()); }

// ---- loading

void TQxCustomComPort::Loaded() {
  TQxBaseComponent::Loaded();
  if (IsDesigning()) return;
  if (openAfterLoad_) open_ = true;
  if (!open_) return;
  openAfterLoad_ = false;
  try {
    OpenPort();
  } catch (const std::exception& e) {
    open_ = false;
    HandleApplicationException(e);
  }
}

// ---- Assign

void TQxCustomComPort::Assign(const TQxBaseComponent& source) {
  auto* src = dynamic_cast<const TQxCustomComPort*>(&source);
  if (src == nullptr || src == this) return;
  if (src->state_ == psOpen && src->dispatcher_) {
    SaveTriggersFrom(*src->dispatcher_);
    restore_ = true;
  }
  applyAll_ = src->applyAll_;
  deviceLayer_ = src->deviceLayer_;
  comNumber_ = src->comNumber_;
  baud_ = src->baud_;
  parity_ = src->parity_;
  dataBits_ = src->dataBits_;
  stopBits_ = src->stopBits_;
  inSize_ = src->inSize_;
  outSize_ = src->outSize_;
  autoOpen_ = src->autoOpen_;
  promptForPort_ = src->promptForPort_;
  rs485Mode_ = src->rs485Mode_;
  priorityBoost_ = src->priorityBoost_;
  dtr_ = src->dtr_;
  rts_ = src->rts_;
  bufferFull_ = src->bufferFull_;
  bufferResume_ = src->bufferResume_;
  hwFlow_ = src->hwFlow_;
  swFlow_ = src->swFlow_;
  xonChar_ = src->xonChar_;
  xoffChar_ = src->xoffChar_;
  tracing_ = src->tracing_;
  traceSize_ = src->traceSize_;
  traceName_ = src->traceName_;
  traceHex_ = src->traceHex_;
  traceAllHex_ = src->traceAllHex_;
  logging_ = src->logging_;
  logSize_ = src->logSize_;
  logName_ = src->logName_;
  logHex_ = src->logHex_;
  logAllHex_ = src->logAllHex_;
  availThreshold_ = src->availThreshold_;
  SetOnTrigger(src->onTrigger_);
  SetOnTriggerAvail(src->onTriggerAvail_);
  SetOnTriggerData(src->onTriggerData_);
  SetOnTriggerStatus(src->onTriggerStatus_);
  SetOnTriggerTimer(src->onTriggerTimer_);
  onPortOpen_ = src->onPortOpen_;
  onPortClose_ = src->onPortClose_;
  tapiMode_ = src->tapiMode_;
  open_ = false;
}

}  // namespace qx
