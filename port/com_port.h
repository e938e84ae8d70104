// The port component: every setting of one serial port, opening and closing it, carrying a
// changed setting over to the open port, the operations the host interface calls, and the
// hidden notification window through which the engine's events reach the component.
//
// Class tree: TQxBaseComponent (read-only Version) -> TQxCustomComPort (all state and
// behaviour) -> TQxComPort (publishes the properties; adds nothing).
//
// The class is one object but several files, one per concern:
//   com_port.cpp             construction, destruction, Loaded, Assign, application hooks
//   com_port_open.cpp        validation, open and close, deferred close, the dispatcher getters
//   com_port_settings.cpp    line, flow and older setters
//   com_port_trace.cpp       tracing and logging with their sizes, the records written at exit
//   com_port_operations.cpp  status queries and actions
//   com_port_events.cpp      event setters, the trigger call-outs, the notification window
//
// Properties are pairs of accessors, `Baud()` / `SetBaud(v)`. Setters that the property table
// calls "plain" only store. Every other setter does nothing when the value is unchanged,
// except that while the apply-all flag is set (the open sequence hands every stored setting to
// a new dispatcher) the setters of Tracing, Logging, the flow settings, XOn/XOff, BufferFull,
// BufferResume, DTR, RTS, UseEventWord, CommNotificationLevel, RS485Mode, the data-available
// threshold and the priority boost go on with an unchanged value.
//
// Port state: closed -> open (open sequence) -> closing (close sequence) -> closed. A close
// asked for from inside a handler that the dispatch thread is waiting on is deferred: the
// state stays closing and Open reads True until the port-closed message (0x7E0A) reaches the
// notification window and the dispatcher's threads have ended.
//
// Errors: every dispatcher result passes CheckError; negative codes raise the matching
// exception of errors/exceptions.h. While the component is loading (BeginLoading .. Loaded)
// codes are returned as plain values and Open only records the wish.
//
// Threads: everything here runs on the component's owning thread (the thread that opens it;
// the notification window belongs to that thread and its procedure runs there when the thread
// pumps messages). The dispatcher's threads never call into the component directly. The
// window carries the component as its user pointer, and only the owning thread destroys the
// window and frees the dispatcher, so the procedure needs no lock to reach either.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "dispatch/dispatcher.h"
#include "platform/message_queue.h"

namespace qx {

enum TDeviceLayer : uint8_t { dlWin32 = 0, dlWinsock = 1 };
enum TParity : uint8_t { pNone = 0, pOdd = 1, pEven = 2, pMark = 3, pSpace = 4 };
enum THWFlowOptions : uint8_t { hwfUseDTR = 0, hwfUseRTS = 1, hwfRequireDSR = 2, hwfRequireCTS = 3 };
enum TSWFlowOptions : uint8_t { swfNone = 0, swfReceive = 1, swfTransmit = 2, swfBoth = 3 };
enum TTraceLogState : uint8_t { tlOff = 0, tlOn = 1, tlDump = 2, tlAppend = 3, tlClear = 4, tlPause = 5 };
enum TTapiMode : uint8_t { tmNone = 0, tmAuto = 1, tmOn = 2, tmOff = 3 };
enum TPortState : uint8_t { psClosed = 0, psClosing = 1, psOpen = 2 };

// A set of hardware flow options: bit n holds option n. Bits above the four options are never
// kept.
class THWFlowOptionSet {
 public:
  constexpr THWFlowOptionSet() = default;
  constexpr THWFlowOptionSet(std::initializer_list<THWFlowOptions> options) {
    for (auto o : options) bits_ = static_cast<uint8_t>(bits_ | (1u << (o & 3)));
  }
  static constexpr THWFlowOptionSet FromBits(uint32_t bits) {
    THWFlowOptionSet s;
    s.bits_ = static_cast<uint8_t>(bits & 0x0F);
    return s;
  }
  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool Has(THWFlowOptions o) const { return (bits_ >> (o & 3)) & 1u; }
  constexpr THWFlowOptionSet Without(THWFlowOptions o) const { return FromBits(bits_ & ~(1u << (o & 3))); }
  constexpr bool operator==(THWFlowOptionSet o) const { return bits_ == o.bits_; }
  constexpr bool operator!=(THWFlowOptionSet o) const { return bits_ != o.bits_; }

 private:
  uint8_t bits_ = 0;
};

// Set of device layers (bit n holds TDeviceLayer n).
using TDeviceLayers = uint8_t;

class TQxCustomComPort;

// Event handlers; the component is the first argument.
using TNotifyEvent = std::function<void(TQxCustomComPort& sender)>;
using TTriggerEvent =
    std::function<void(TQxCustomComPort& cp, uint16_t msg, uint16_t triggerHandle, uint16_t data)>;
using TTriggerAvailEvent = std::function<void(TQxCustomComPort& cp, uint16_t count)>;
using TTriggerDataEvent = std::function<void(TQxCustomComPort& cp, uint16_t triggerHandle)>;
using TTriggerStatusEvent = TTriggerDataEvent;
using TTriggerTimerEvent = TTriggerDataEvent;
using TTriggerLineErrorEvent = std::function<void(TQxCustomComPort& cp, uint16_t error, bool lineBreak)>;

// The window's own message, beside the dispatcher's four notifications (kMsgDataAvailable ..
// kMsgStatusTrigger): posted by a deferred close.
constexpr uint32_t kMsgPortClosed = 0x7E0A;

constexpr uint32_t kMaxTraceSize = 4000000;
constexpr uint32_t kMaxLogSize = 16000000;
constexpr size_t kMaxPassString = 255;

// The application's handler for exceptions that must not reach the caller: an open run by
// Loaded that fails, and a handler that raises inside the notification window on the main
// thread. The default shows the message in an error box. nullptr restores the default.
using ApplicationExceptionHandler = std::function<void(const std::exception& e)>;
void SetApplicationExceptionHandler(ApplicationExceptionHandler handler);
void HandleApplicationException(const std::exception& e);

// The process's main thread, in Thread::CurrentId() terms: set by the library when it starts
// (the thread that loads it), else the thread that constructed the first port component.
// Exceptions of handlers on any other thread are dropped.
void SetApplicationMainThread(uint64_t threadId);
uint64_t ApplicationMainThread();

// The platform component: an owner, a free number and the loading/designing states.
class TQxBaseComponent {
 public:
  explicit TQxBaseComponent(TQxBaseComponent* owner) : owner_(owner) {}
  virtual ~TQxBaseComponent() = default;
  TQxBaseComponent(const TQxBaseComponent&) = delete;
  TQxBaseComponent& operator=(const TQxBaseComponent&) = delete;

  static const char* Version() { return "v4.05"; }

  // The owner the platform component is constructed with; nothing in this library reads it.
  TQxBaseComponent* ComponentOwner() const { return owner_; }
  int32_t Tag() const { return tag_; }
  void SetTag(int32_t v) { tag_ = v; }

  // A stored description is applied between BeginLoading and Loaded; while loading, setters
  // store without raising and Open records the wish.
  void BeginLoading() { loading_ = true; }
  bool IsLoading() const { return loading_; }
  // A designed component never opens its port.
  void SetDesigning(bool on) { designing_ = on; }
  bool IsDesigning() const { return designing_; }
  // Ends loading. Derived classes run this first in their own Loaded.
  virtual void Loaded() { loading_ = false; }

 private:
  TQxBaseComponent* owner_;
  int32_t tag_ = 0;
  bool loading_ = false;
  bool designing_ = false;
};

class TQxCustomComPort : public TQxBaseComponent {
 public:
  explicit TQxCustomComPort(TQxBaseComponent* owner = nullptr);
  ~TQxCustomComPort() override;

  void Loaded() override;
  // Copies the settings of another port component (see the .cpp for what is copied).
  virtual void Assign(const TQxBaseComponent& source);

  // ---- properties in the order of the stored description
  TDeviceLayer DeviceLayer() const { return deviceLayer_; }
  void SetDeviceLayer(TDeviceLayer v);
  uint16_t ComNumber() const { return comNumber_; }
  void SetComNumber(uint16_t v);
  // The clock the host interface's speed rounding divides for ComNumber: 115200 unless the
  // system's port configuration gives the port another (device_factory.h, PortBaseClock).
  int32_t BaseClock() const;
  int32_t Baud() const { return baud_; }
  void SetBaud(int32_t v);
  bool PromptForPort() const { return promptForPort_; }
  void SetPromptForPort(bool v) { promptForPort_ = v; }
  TParity Parity() const { return parity_; }
  void SetParity(TParity v);
  uint16_t DataBits() const { return dataBits_; }
  void SetDataBits(uint16_t v);
  uint16_t StopBits() const { return stopBits_; }
  void SetStopBits(uint16_t v);
  uint16_t InSize() const { return inSize_; }
  void SetInSize(uint16_t v);
  uint16_t OutSize() const { return outSize_; }
  void SetOutSize(uint16_t v);
  bool AutoOpen() const { return autoOpen_; }
  void SetAutoOpen(bool v) { autoOpen_ = v; }
  bool Open() const { return open_; }
  void SetOpen(bool v);
  bool DTR() const { return dtr_; }
  void SetDTR(bool v);
  bool RTS() const { return rts_; }
  void SetRTS(bool v);
  THWFlowOptionSet HWFlowOptions() const { return hwFlow_; }
  void SetHWFlowOptions(THWFlowOptionSet v);
  TSWFlowOptions SWFlowOptions() const { return swFlow_; }
  void SetSWFlowOptions(TSWFlowOptions v);
  uint8_t XOnChar() const { return xonChar_; }
  void SetXOnChar(uint8_t v);
  uint8_t XOffChar() const { return xoffChar_; }
  void SetXOffChar(uint8_t v);
  uint16_t BufferFull() const { return bufferFull_; }
  void SetBufferFull(uint16_t v);
  uint16_t BufferResume() const { return bufferResume_; }
  void SetBufferResume(uint16_t v);
  TTraceLogState Tracing() const { return tracing_; }
  void SetTracing(TTraceLogState v);
  uint32_t TraceSize() const { return traceSize_; }
  void SetTraceSize(uint32_t v);
  const std::string& TraceName() const { return traceName_; }
  void SetTraceName(const std::string& v) { traceName_ = v.substr(0, kMaxPassString); }
  bool TraceHex() const { return traceHex_; }
  void SetTraceHex(bool v) { traceHex_ = v; }
  bool TraceAllHex() const { return traceAllHex_; }
  void SetTraceAllHex(bool v) { traceAllHex_ = v; }
  TTraceLogState Logging() const { return logging_; }
  void SetLogging(TTraceLogState v);
  uint32_t LogSize() const { return logSize_; }
  void SetLogSize(uint32_t v);
  const std::string& LogName() const { return logName_; }
  void SetLogName(const std::string& v) { logName_ = v.substr(0, kMaxPassString); }
  bool LogHex() const { return logHex_; }
  void SetLogHex(bool v) { logHex_ = v; }
  bool LogAllHex() const { return logAllHex_; }
  void SetLogAllHex(bool v) { logAllHex_ = v; }
  bool UseMSRShadow() const { return useMsrShadow_; }
  virtual void SetUseMSRShadow(bool v);
  bool UseEventWord() const { return useEventWord_; }
  void SetUseEventWord(bool v);
  uint16_t CommNotificationLevel() const { return commNotificationLevel_; }
  void SetCommNotificationLevel(uint16_t v);
  TTapiMode TapiMode() const { return tapiMode_; }
  void SetTapiMode(TTapiMode v) { tapiMode_ = v; }
  bool RS485Mode() const { return rs485Mode_; }
  void SetRS485Mode(bool v);

  // ---- settings that are not published
  uint16_t AvailThreshold() const { return availThreshold_; }
  void SetAvailThreshold(uint16_t v);
  int8_t PriorityBoost() const { return priorityBoost_; }
  void SetPriorityBoost(int8_t v);
  TDeviceLayers AllowedDeviceLayers() const { return allowedLayers_; }

  // ---- events
  const TNotifyEvent& OnPortClose() const { return onPortClose_; }
  void SetOnPortClose(TNotifyEvent h) { onPortClose_ = std::move(h); }
  const TNotifyEvent& OnPortOpen() const { return onPortOpen_; }
  void SetOnPortOpen(TNotifyEvent h) { onPortOpen_ = std::move(h); }
  const TTriggerEvent& OnTrigger() const { return onTrigger_; }
  void SetOnTrigger(TTriggerEvent h);
  const TTriggerAvailEvent& OnTriggerAvail() const { return onTriggerAvail_; }
  void SetOnTriggerAvail(TTriggerAvailEvent h);
  const TTriggerDataEvent& OnTriggerData() const { return onTriggerData_; }
  void SetOnTriggerData(TTriggerDataEvent h);
  const TTriggerStatusEvent& OnTriggerStatus() const { return onTriggerStatus_; }
  void SetOnTriggerStatus(TTriggerStatusEvent h);
  const TTriggerTimerEvent& OnTriggerTimer() const { return onTriggerTimer_; }
  void SetOnTriggerTimer(TTriggerTimerEvent h);
  const TTriggerLineErrorEvent& OnTriggerLineError() const { return onTriggerLineError_; }
  void SetOnTriggerLineError(TTriggerLineErrorEvent h);
  const TNotifyEvent& OnTriggerModemStatus() const { return onTriggerModemStatus_; }
  void SetOnTriggerModemStatus(TNotifyEvent h);
  const TNotifyEvent& OnTriggerOutbuffFree() const { return onTriggerOutbuffFree_; }
  void SetOnTriggerOutbuffFree(TNotifyEvent h);
  const TNotifyEvent& OnTriggerOutbuffUsed() const { return onTriggerOutbuffUsed_; }
  void SetOnTriggerOutbuffUsed(TNotifyEvent h);
  const TNotifyEvent& OnTriggerOutSent() const { return onTriggerOutSent_; }
  void SetOnTriggerOutSent(TNotifyEvent h);

  // ---- run-time state
  TPortState PortState() const { return state_; }
  WindowHandle NotificationWindow() const { return window_; }
  // The dispatcher; opens the port first when it is closed, AutoOpen is on and the component
  // is neither loading nor designed. nullptr while the port stays closed.
  TQxBaseDispatcher* Dispatcher();
  // The dispatcher getter, raising ECommNotOpen (-2007) where it gives nullptr.
  TQxBaseDispatcher& RequiredDispatcher();

  // ---- status queries: never open the port; on a port that is not open they give 0/False
  uint16_t InputCount();
  // Output not yet on the line: the output ring and what the driver still holds (at most 65535).
  uint16_t OutputCount();
  // Everything sent has left the transmitter: OutputCount is 0 and the driver's transmitter is
  // empty (where it reports one). True on a port that is not open.
  bool TransmitterEmpty();
  bool DsrState();
  bool CtsState();
  uint16_t LineErrorCode();
  bool BreakReceived();
  // The open port's device went away (unplugged, hung up): the port stays open until it is
  // closed, keeps what arrived before the loss for the receives, and sends nothing more. False
  // on a port that is not open.
  bool DeviceLost();
  // The loss as the host's error record tells it (TQxBaseDispatcher::DeviceGoneMessage); empty
  // when there is none.
  std::string DeviceLostMessage();

  // ---- actions: skipped while closing; open the port through AutoOpen or raise -2007
  virtual void YieldToEngine();
  void ClearInput();
  void ClearOutput();
  // On a device that went away both queue nothing and raise nothing (DeviceLost tells).
  void SendByte(uint8_t byte);
  // All or nothing; always 0.
  int32_t SendBlock(const void* data, uint16_t count);
  uint8_t ReceiveByte();
  // ReceiveByte for each byte waiting, up to count, ending after the first byte in stopMap (the
  // 32-byte map of a character set; nullptr: none). Returns how many were stored; 0 while closing.
  uint16_t ReceiveBlock(uint8_t* buffer, uint16_t count, const uint8_t* stopMap);
  void SendBreakFor(uint16_t ticks, bool pumpMessages);
  void HoldBreak(bool on);
  void AddTraceEntry(uint8_t kind, uint8_t byte);

  // ---- overridable steps
  virtual std::unique_ptr<TQxBaseDispatcher> CreateDispatcher();
  virtual void DeviceLayerChanged() {}
  virtual int32_t OpenDevice();
  virtual void SetNotificationWindow(bool on);
  virtual void ValidatePort();
  virtual void UpdateHandlerFlag();
  virtual void ClosePort();
  virtual void OpenPort();
  // For the end of the process, when every other thread is already gone: writes a trace and a
  // log still recording, as a close would, and nothing else. No thread is joined, the device
  // is left to the system, and a lock that a vanished thread may have held is not waited on
  // (nothing is written then). Never raises.
  void WriteRecordsAtExit() noexcept;

  virtual void DoTrigger(uint16_t msg, uint16_t triggerHandle, uint16_t data);
  virtual void DoTriggerAvail(uint16_t count);
  virtual void DoTriggerData(uint16_t triggerHandle);
  virtual void DoTriggerStatus(uint16_t triggerHandle);
  virtual void DoTriggerTimer(uint16_t triggerHandle);
  virtual void DoTriggerLineError(uint16_t error, bool lineBreak);
  virtual void DoTriggerModemStatus();
  virtual void DoTriggerOutbuffFree();
  virtual void DoTriggerOutbuffUsed();
  virtual void DoTriggerOutSent();
  // A further call-out with one value, kept because it has its slot among the component's
  // virtual operations. Nothing in this library calls it or gives it a handler, so here it
  // does nothing; a derived class may override it.
  virtual void DoPortCallback(uint32_t value);

 protected:
  virtual void PortOpened();
  virtual void PortClosed();
  virtual void PortClosing() {}

  int32_t Check(int32_t code) const;

 private:
  // What tells the trace and the dispatch log apart for the routines that serve both
  // (com_port_trace.cpp).
  struct RecordKind;
  static const RecordKind kTraceRecord;
  static const RecordKind kLogRecord;

  // com_port_open.cpp
  // The end of every close: window, dispatcher, state, Open.
  void FinishClose();
  // The port-closed message: finishes the deferred close once the dispatcher's threads are
  // gone, else posts the message again.
  void FinishDeferredClose(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                           int32_t dispatcherHandle);
  void FreeSavedTriggers();
  void SaveTriggersFrom(TQxBaseDispatcher& d);

  // com_port_settings.cpp
  template <class T>
  void SetLineSetting(T& setting, T v);
  void SetQueueSize(uint16_t& size, uint16_t v);
  void SetLineLevel(bool& level, bool v, int32_t (TQxBaseDispatcher::*drive)(bool));
  void SetFlowChar(uint8_t& flowChar, uint8_t v);
  void FillFlowThresholds(uint16_t full, uint16_t resume);
  void ReapplyFlowOptions();
  void ResizeDriverQueues();

  // com_port_trace.cpp
  void SetRecordState(const RecordKind& kind, TTraceLogState v);
  void SetRecordSize(const RecordKind& kind, uint32_t v);

  // com_port_events.cpp
  template <class Handler>
  void SetTriggerHandler(Handler& slot, Handler h);
  bool AnyTriggerHandler() const;
  // The notification window's procedure; `user` is the component that made the window.
  static intptr_t NotificationWindowProc(void* user, WindowHandle window, uint32_t message, uintptr_t wParam,
                                         intptr_t lParam);
  void HandleNotification(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

  // True when a setter of the apply-all group has nothing to do: the value is unchanged and
  // the apply-all flag is clear.
  template <class T>
  bool UnchangedUnlessApplyAll(const T& stored, const T& v) const {
    return v == stored && !applyAll_;
  }
  // Runs fn with the apply-all flag set, restoring its former value afterwards.
  template <class Fn>
  void WithApplyAll(Fn fn) {
    const bool former = applyAll_;
    applyAll_ = true;
    try {
      fn();
    } catch (...) {
      applyAll_ = former;
      throw;
    }
    applyAll_ = former;
  }
  TQxBaseDispatcher* OpenDispatcherRef() const { return state_ == psOpen ? dispatcher_.get() : nullptr; }

  // published settings
  TDeviceLayer deviceLayer_ = dlWin32;
  uint16_t comNumber_ = 0;
  int32_t baud_ = 19200;
  bool promptForPort_ = true;
  TParity parity_ = pNone;
  uint16_t dataBits_ = 8;
  uint16_t stopBits_ = 1;
  uint16_t inSize_ = 4096;
  uint16_t outSize_ = 4096;
  bool autoOpen_ = true;
  bool open_ = false;
  bool dtr_ = true;
  bool rts_ = true;
  THWFlowOptionSet hwFlow_;
  TSWFlowOptions swFlow_ = swfNone;
  uint8_t xonChar_ = 17;
  uint8_t xoffChar_ = 19;
  uint16_t bufferFull_ = 0;
  uint16_t bufferResume_ = 0;
  TTraceLogState tracing_ = tlOff;
  uint32_t traceSize_ = 10000;
  std::string traceName_ = "QXCOM.TRC";
  bool traceHex_ = true;
  bool traceAllHex_ = false;
  TTraceLogState logging_ = tlOff;
  uint32_t logSize_ = 10000;
  std::string logName_ = "QXCOM.LOG";
  bool logHex_ = true;
  bool logAllHex_ = false;
  bool useMsrShadow_ = true;
  bool useEventWord_ = true;
  uint16_t commNotificationLevel_ = 10;
  TTapiMode tapiMode_ = tmAuto;
  bool rs485Mode_ = false;

  // unpublished settings
  uint16_t availThreshold_ = 1;
  int8_t priorityBoost_ = 0;
  TDeviceLayers allowedLayers_ = 1u << dlWin32;

  // events
  TNotifyEvent onPortClose_, onPortOpen_;
  TTriggerEvent onTrigger_;
  TTriggerAvailEvent onTriggerAvail_;
  TTriggerDataEvent onTriggerData_;
  TTriggerStatusEvent onTriggerStatus_;
  TTriggerTimerEvent onTriggerTimer_;
  TTriggerLineErrorEvent onTriggerLineError_;
  TNotifyEvent onTriggerModemStatus_, onTriggerOutbuffFree_, onTriggerOutbuffUsed_, onTriggerOutSent_;

  // run-time state
  TPortState state_ = psClosed;
  std::unique_ptr<TQxBaseDispatcher> dispatcher_;
  WindowHandle window_ = 0;
  bool applyAll_ = false;
  bool openAfterLoad_ = false;
  bool reopen_ = false;
  bool restore_ = false;
  TQxSavedTriggers saved_{};
};

// Publishes the properties of TQxCustomComPort for stored descriptions; no behaviour of its own.
class TQxComPort : public TQxCustomComPort {
 public:
  using TQxCustomComPort::TQxCustomComPort;
};

// "\\.\COM<n>", the name the device layers open.
std::string ComDeviceName(uint32_t n);

}  // namespace qx
