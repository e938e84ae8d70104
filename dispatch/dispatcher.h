// TQxBaseDispatcher: the engine object between one open port component and one serial device.
//
// It owns the 8192-byte input ring and the output ring, the device state record (line and flow
// settings), line errors and the modem status shadow, the three worker threads, and the trace,
// dispatch log and trigger state. Device access goes only through the device seam
// (device_seam.h), filled by a device layer (TQxWin32Dispatcher, TQxPosixDispatcher) or by the
// simulated device of the tests.
//
// The class is one object but several files, one per concern:
//   device_seam.h           the device operations, their constants and outcomes
//   dispatcher.cpp          construction, the global dispatcher list, open/close, both rings
//   byte_ring.h/.cpp        the ring type behind the input and output rings
//   dispatcher_thread.h     the thread objects and their priorities
//   dispatcher_threads.cpp  the three threads, start/stop protocol, priorities
//   dispatcher_gone.cpp     a device that went away: its report and its texts
//   dispatcher_status.cpp   line errors, modem status, DTR/RTS, break, RS485
//   line_options.h          the option bits of OpenDispatcher and the flow settings
//   dispatcher_line.cpp     line settings and flow control
//   trigger_records.h       notification messages, trigger kinds and records, handler types
//   dispatcher_notify.cpp   notification targets, handlers, event delivery
//   dispatcher_triggers.cpp the data-available threshold, triggers and their checks
//   dispatcher_trace.cpp    trace queue and trace file
//   dispatcher_log.cpp      dispatch log and log file
//
// Locks (all re-entrant):
//   mainLock_   device state record, device status record, line settings, modem shadow, the
//               line-error word, triggers, trace queue, log ring
//   outLock_    the output ring (positions, full flag, bytes)
//   inLock_     the input ring (positions, full flag, bytes) and the look-ahead fields
//   lifeLock_   thread start and stop, releasing the rings. Kept apart from mainLock_ so that a
//               dispatch pass that needs mainLock_ can finish while a close waits for the thread.
// A ring lock may be held while mainLock_ is taken, never the reverse. lifeLock_ is taken before
// any other. The global dispatcher lock is taken alone. abortLock_ (the output-abort counts) may
// be taken while outLock_ is held, never the reverse.
//
// Threads: the owner's thread (host calls), the com thread, the dispatch thread and the output
// thread. The dispatch thread runs every trigger and handler. Input: the dispatch thread fills
// the input ring; on a device that allows it (DeviceComThreadReads) the com thread fills it too,
// as soon as its wait reports input, and wakes the dispatch thread only when a pass has
// something to do. Output: the holder of the drain token writes: the output thread, or, on a
// device that can take a write without waiting (DeviceWritesAtOnce), the thread that queues a
// block on an idle ring, which writes what the device takes at once and leaves the rest to the
// output thread. The token is taken with a compare-and-swap, never waited for.
#pragma once

#include <atomic>
#include <exception>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/byte_ring.h"
#include "dispatch/device_seam.h"
#include "dispatch/device_state.h"
#include "dispatch/dispatch_log.h"
#include "dispatch/dispatcher_thread.h"
#include "dispatch/line_options.h"
#include "dispatch/trace_queue.h"
#include "dispatch/trigger_records.h"
#include "clock/engine_clock.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/message_queue.h"
#include "platform/thread.h"
#include "platform/wait.h"

namespace qx {

class TQxCustomComPort;
class TQxBaseDispatcher;

constexpr uint32_t kInputRingSize = 8192;
// The dispatch thread's regular pass when nothing else wakes it.
constexpr uint32_t kDispatchRhythmMs = 50;

class TQxBaseDispatcher : public TQxDeviceSeam {
 public:
  explicit TQxBaseDispatcher(TQxCustomComPort* owner);
  virtual ~TQxBaseDispatcher();
  TQxBaseDispatcher(const TQxBaseDispatcher&) = delete;
  TQxBaseDispatcher& operator=(const TQxBaseDispatcher&) = delete;

  // Call from the most derived destructor: closes and waits for the threads while the device
  // layer's operations still exist.
  void Shutdown();

  // ---- lifetime (dispatcher.cpp)
  int32_t OpenDispatcher(const std::string& deviceName, uint32_t baud, uint8_t parity, uint8_t dataBits,
                         uint8_t stopBits, uint32_t inSize, uint32_t outSize, uint8_t lineFlags);
  void CloseDispatcher();
  virtual void ReleaseDispatcher();

  // ---- input ring (dispatcher.cpp)
  uint32_t InputWaiting();
  int32_t PeekInput(uint32_t n, uint8_t& byte);
  int32_t TakeInputByte(uint8_t& byte);
  // TakeInputByte again and again under one lock: stops at max bytes, an empty ring, or after a
  // byte whose bit is set in stopMap (32 bytes, bit v&7 of byte v>>3; nullptr: none). taken
  // says how many; 0, -3007 when the ring held nothing, -1002 for no destination.
  int32_t TakeInputBlock(uint8_t* destination, uint32_t max, const uint8_t* stopMap, uint32_t& taken);
  int32_t DiscardInput();
  bool FillInput();  // dispatch thread, and the com thread (ComThreadFill)
  // The fill of `waiting` bytes the device holds (UINT32_MAX: as many as the room takes, for a
  // device whose reads come back short once it is empty), the input lock held.
  bool FillInputOf(uint32_t waiting);

  // The device's own driver queues resized on an open port, and the device's yield: the two
  // device operations the port component calls itself.
  bool ResizeDriverQueues(uint32_t inSize, uint32_t outSize) {
    return gone_ || DeviceSetQueues(inSize, outSize);
  }
  int32_t YieldToDevice() { return DeviceYield(); }

  // ---- output ring (dispatcher.cpp)
  // Output not yet on the line: the ring's bytes plus what the device's driver still holds
  // (DeviceOutputHeld). Refreshes the line-error word.
  uint32_t OutputWaiting();
  // Room for new output: the ring's free bytes only (what the driver holds takes none of it).
  uint32_t OutputRoom();
  // Everything queued has left: nothing waits in the ring or the driver, and the device's
  // transmitter has sent its last bit (where the device reports it).
  bool TransmitterEmpty();
  int32_t QueueOutputBlock(const void* data, uint32_t n);
  int32_t QueueOutputByte(uint8_t byte);
  int32_t DiscardOutput();

  // ---- line status, modem status, break (dispatcher_status.cpp)
  void RefreshLineStatus();
  int32_t TakeLineError();
  bool TakeBreak();
  uint32_t ReadModemStatus(uint8_t mask);
  void RefreshModemStatus();
  bool CtsOn();
  bool DsrOn();
  int32_t DriveDtr(bool level);
  int32_t DriveRts(bool level);
  void TimedBreak(int32_t ticks, bool pumpMessages);
  void DriveBreak(bool on);
  void ChangeRS485(bool on);

  // ---- line settings and flow control (dispatcher_line.cpp)
  int32_t ChangeLine(uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
  void ReadLine(uint32_t& baud, uint16_t& parity, uint8_t& dataBits, uint8_t& stopBits);
  int32_t ConfigureHardwareFlow(uint32_t full, uint32_t resume, uint32_t options);
  int32_t ConfigureSoftwareFlow(uint32_t full, uint32_t resume, uint32_t options);
  int32_t DisableSoftwareFlow();
  int32_t ChangeFlowChars(uint8_t xon, uint8_t xoff);
  int32_t ApplyDeviceState(TDeviceState& record);
  void WaitLineIdle();
  static uint32_t BaudFromCode(uint32_t b);
  // The pause after the output ring drained, in ms: 18 character times of the record's frame at
  // the given baud (code), doubled below 1 ms.
  static uint32_t LineIdleMs(uint32_t baud, const TDeviceState& record);

  // ---- threads (dispatcher_threads.cpp)
  virtual void ChangePriorityBoost(int8_t boost);
  void ComThreadRun(TQxDispatcherThread* self);
  void DispThreadRun(TQxDispatcherThread* self);
  void OutThreadRun(TQxDispatcherThread* self);
  // The longest the dispatch thread waits between passes (50 ms; the timer triggers run on
  // these passes). kWaitInfinite leaves only the passes that events and freed room start, which
  // shows whether every byte is picked up without the rhythm's help.
  void SetDispatchRhythm(uint32_t ms) { rhythmMs_ = ms; }

  // ---- trace (dispatcher_trace.cpp); each under the main lock
  // With a queue: empties it and switches on. Else a zero-filled queue of `capacity` entries
  // (-1002 above 4,000,000, -8 without memory; capacity 0 gives no queue and leaves it off).
  int32_t StartTrace(uint32_t capacity);
  int32_t ClearTrace();
  void StopTrace();
  void PauseTrace();
  void ResumeTrace();
  // Writes the queue to the file and ends the trace, whatever happens; 0 or -(I/O error code).
  int32_t WriteTraceFile(const std::string& name, bool append, bool hex, bool allHex);
  // Sent and received bytes are being recorded.
  bool TracingOn();
  // Stores an entry when a queue exists (the switch is the caller's to test). The rings call it
  // for 'T' and 'R' only while tracing is on; the port component adds the host's entries.
  // Allocates nothing.
  void RecordTraceEntry(char kind, uint8_t byte);

  // ---- dispatch log (dispatcher_log.cpp); each under the main lock
  // With a ring: empties it, the switch unchanged. Else a ring of `size` bytes, switched on
  // (-1002 above 16,000,000, -8 without memory).
  int32_t StartLog(uint32_t size);
  int32_t ClearLog();
  void StopLog();
  void PauseLog();
  void ResumeLog();
  // Writes the log to the file and stops it; 0 or -(I/O error code). A failed open keeps the
  // ring and its entries with the switch off.
  int32_t WriteLogFile(const std::string& name, bool append, bool hex, bool allHex);
  bool LoggingOn();
  // One entry while logging is on (time from the engine clock). Allocates nothing.
  void AddLogEntry(uint8_t type, uint8_t subtype, uint32_t data, const uint8_t* bytes = nullptr,
                   uint32_t count = 0);
  // The log itself, for tests (its clock and file-header source); lock with LogLock().
  TQxDispatchLog& DispatchLog() { return log_; }
  RecursiveLock& LogLock() { return mainLock_; }

  // ---- trace and log hooks of the rings
  // FillInput, per device read, under the input lock: a read entry, and the stream count that
  // the data-trigger scan positions are measured in.
  void LogDeviceRead(const uint8_t* data, uint32_t n);
  // QueueOutputBlock, under the main lock: a write entry with the accepted bytes.
  void LogDeviceWrite(const uint8_t* data, uint32_t n);
  // At open: tracing off without a queue, logging off without a ring, log time base now.
  void ResetTraceAndLog();

  // ---- notification targets and handlers (dispatcher_notify.cpp); host thread, main lock
  void AddNotificationTarget(WindowHandle window);
  // Removed at once, or only marked (and freed when delivery ends) while a delivery runs.
  void RemoveNotificationTarget(WindowHandle window);
  // Mode 0 recomputes from the lists, 1 forces notifications on, 2 lifts the forcing.
  virtual void NotificationSwitch(int mode);
  bool NotificationsOn() const { return notificationsOn_.load(); }
  // Handler lists beside the targets. Nothing in the library fills them; for tests and internal
  // use. A handler is called on the dispatch thread without any dispatcher lock held.
  void AddProcedureHandler(TQxProcedureHandler routine);
  void RemoveProcedureHandler(TQxProcedureHandler routine);
  void AddMethodHandler(TQxMethodHandler routine, void* user);
  void RemoveMethodHandler(TQxMethodHandler routine, void* user);
  // Records in the lists, marked ones included (they go when delivery ends).
  size_t NotificationTargetCount();
  size_t HandlerCount();

  // ---- data-available threshold and triggers (dispatcher_triggers.cpp)
  // Fewest waiting bytes for a data-available event; 0 = none.
  void SetAvailThreshold(uint16_t threshold);
  uint16_t AvailThreshold();
  // Replaces the record's old copies with the threshold and copies of the three trigger lists.
  void SaveTriggers(TQxSavedTriggers& saved);
  // Threshold and trigger lists become copies of the saved ones; the record keeps its copies.
  void RestoreTriggers(const TQxSavedTriggers& saved);
  static void FreeSavedTriggers(TQxSavedTriggers& saved);

  // Adding and removing triggers. Nothing in the library adds any; for tests and internal use.
  // Each takes the next trigger handle and arms the trigger, under the main lock, and returns
  // the handle (> 0) or a negative code: -1002 bad argument, -5002 pattern longer than 22
  // bytes, -5003 no such trigger.
  int32_t AddTimerTrigger(int32_t ticks);
  int32_t AddDataTrigger(const uint8_t* pattern, uint32_t length, bool ignoreCase);
  int32_t AddStatusTrigger(uint8_t kind, uint32_t value);
  int32_t RemoveTimerTrigger(uint32_t handle);
  int32_t RemoveDataTrigger(uint32_t handle);
  int32_t RemoveStatusTrigger(uint32_t handle);
  // Restarts a timer trigger with a new length and makes it active again.
  int32_t ResetTimerTrigger(uint32_t handle, int32_t ticks);
  // Arms a status trigger again, with a new value.
  int32_t ResetStatusTrigger(uint32_t handle, uint32_t value);

  // ---- event delivery (dispatcher_notify.cpp) and the trigger checks, dispatch thread only
  // Calls the handlers and sends to the targets; false when a close became pending, or when a
  // data-available handler did not take exactly the announced count.
  bool DeliverEvent(uint32_t message, uint32_t wParam, uint32_t value);
  bool CheckStatusTriggers();
  bool CheckDataTriggers();
  bool CheckTimerTriggers();
  void RearmStatusTriggers();
  void ResetDataMatches();
  // Threshold 0, every trigger freed, next handle 1, scan positions at the start of the stream.
  void ClearTriggers();

  // ---- accessors
  int32_t Handle() const { return handle_; }
  bool IsOpen() const { return deviceOpen_; }
  uint32_t InSize() const { return inSize_; }
  uint32_t OutSize() const { return outSize_; }
  uint32_t LineErrorWord() {
    LockGuard g(mainLock_);
    return lineErrors_;
  }
  uint32_t ModemShadow() {
    LockGuard g(mainLock_);
    return modemShadow_;
  }
  TDeviceState DeviceStateRecord() {
    LockGuard g(mainLock_);
    return state_;
  }
  bool OutputFull() {
    LockGuard g(outLock_);
    return outRing_.Full();
  }
  bool InputFull() {
    LockGuard g(inLock_);
    return inRing_.Full();
  }
  bool Tracing() const { return tracing_; }
  int NotificationMode() const { return notificationMode_; }
  uint32_t AppliedBaud() {
    LockGuard g(mainLock_);
    return appliedBaud_;
  }
  bool DtrState() const { return dtrState_; }
  bool RtsState() const { return rtsState_; }
  bool DtrFlow() const { return dtrFlow_; }
  bool RtsFlow() const { return rtsFlow_; }
  bool RS485() const { return rs485_; }
  int8_t PriorityBoost() const { return priorityBoost_; }
  bool ThreadsStarted() const { return threadsStarted_.load(); }
  int32_t ActiveThreadCount() const { return activeThreads_.load(); }
  // Dispatcher threads of the whole process that have not ended yet (each counts itself out as
  // the last thing it does).
  static int32_t LiveThreadCount();
  // Priority of a running thread (kComThreadIndex, kDispatchThreadIndex, kOutputThreadIndex),
  // -1 when it does not run.
  int ThreadPriority(int which);
  void SetPortName(const std::string& name) { portName_ = name; }
  const std::string& PortName() const { return portName_; }
  bool Dispatching() const { return dispatching_.load(); }
  bool ClosePending() const { return closePending_.load(); }

  // The dispatcher registered under a handle, or nullptr; caller holds GlobalDispatcherLock().
  // The engine finds its dispatchers through pointers; this look-up lets a check see the table.
  static TQxBaseDispatcher* FromHandle(int32_t handle);
  static RecursiveLock& GlobalDispatcherLock();

  // Raised by every dispatcher of the process when bytes entered an input ring, output left an
  // output ring (or the ring was emptied), or the line or modem status changed: a host thread
  // waiting for any of these parks on it (platform/wait.h) and looks again when it is raised.
  // One for the process, so that it outlives any dispatcher a waiter may still be looking at.
  static WakeSignal& HostSignal();

  // ---- a device that went away (dispatcher_gone.cpp): unplugged, hung up, disconnected
  // True once the device layer has reported the loss; stays true until the next open. The
  // error is the system's (errno, GetLastError), what names the call that saw it.
  // Once gone, no engine thread calls the device again until the next open: the com thread
  // ends (a close does not wait for it), the dispatch thread's passes and every host-side
  // operation answer from the rings and the shadows (queue counts, modem lines, line settings)
  // or do nothing (DTR/RTS, break, the driver side of a purge), the output thread's drain ends
  // with the unsent bytes left in the ring, and QueueOutputBlock takes nothing
  // (kErrDeviceLost). The bytes already in the input ring stay and can be taken.
  bool DeviceGone() const { return gone_.load(); }
  int32_t DeviceGoneError();
  std::string DeviceGoneWhat();
  // The text of the loss for the host's error record: the code's message, the device's path,
  // the system's text of the error and its number, e.g.
  // "ie_DeviceLost - device lost: /dev/ttyUSB0: Input/output error (5)". Empty while not gone.
  std::string DeviceGoneMessage();
  // Writes the loss into the dispatch log (an "Error" entry: Data the system error, the text
  // attached) and, while tracing, into the trace (kind 'X' entries), once per opening. The
  // dispatch thread calls it on its first pass after the loss; a close calls it before the
  // files are written.
  void RecordDeviceGone();
  // The device's name as the system knows it, for messages (the device layer's path; here the
  // port name).
  virtual std::string DevicePathText() { return portName_; }

 protected:
  // A device layer calls this (from any thread, with any of its own locks held; it takes only
  // goneLock_) the first time a device call's outcome says the device is gone. The first
  // report wins; later ones change nothing. Raises the host signal, so a waiting host looks.
  void ReportDeviceGone(int32_t osError, const std::string& what);
  // Before reporting the loss: reads what the device still hands over into the input ring, as
  // far as the ring has room, without asking the driver's count (a device that is going away
  // may not answer that). Any thread that may take the input lock (no output lock held).
  void DrainDeviceInput();

  // ---- the device seam's defaults that use the engine (device_seam.h)
  void StartThreads() override { StartThreadsCommon(); }
  void StopThreads() override { StopThreadsCommon(); }
  int32_t DeviceQueueOutput(const uint8_t* data, uint32_t n) override { return CopyIntoOutputRing(data, n); }
  // WaitLineIdle's sleeps; a seam so tests can see the times asked for.
  virtual void LineIdleSleep(uint32_t ms) { Thread::Sleep(ms); }

  // ---- shared building blocks for device layers
  // StartThreads' body: flag checks, three threads with their 3000 ms handshakes.
  void StartThreadsCommon();
  // StopThreads' body: the stop protocol and closing the six events.
  void StopThreadsCommon();
  // DeviceQueueOutput's body: copies into the output ring and signals the output thread (not
  // while the queueing thread holds the drain token: it writes, or signals when it leaves).
  int32_t CopyIntoOutputRing(const uint8_t* data, uint32_t n);
  // The output thread's side of the ring: the next contiguous chunk (rotating a wrapped ring
  // into one piece), false when nothing is pending; then the advance after a write.
  bool TakeOutputChunk(const uint8_t*& start, uint32_t& chunk);
  void AdvanceOutput(uint32_t written);
  // Empties the output ring (after an abort): at position 0, in the ring's spare block when the
  // output thread's chunk is still being written from the block in use (see GiveUpOutputAbort).
  void ResetOutputRing();
  // DeviceErrors' second half: the output count from the ring, under the output lock.
  uint32_t OutputRingCount();
  // DevicePurge(0)'s handshake with a running output thread and the ring reset. Returns once
  // the output thread has acknowledged this abort (not an earlier one), or after 5 s, having
  // emptied the ring itself (GiveUpOutputAbort).
  void AbortOutputThread();
  bool OutputThreadRunning();
  // DeviceClose's thread part: stop flag, cancel the event wait, release the com thread.
  void ReleaseComThreadForClose();
  // Handshake lines the device cannot drive itself (dispatcher_line.cpp): with dtr or rts set
  // the engine drives that line from the input ring's fill level after each dispatch pass:
  // low once more than InSize - xoffLim bytes wait (or the ring is full), high again once fewer
  // than xonLim wait. Called by DeviceSetState; drives the lines at once.
  void SetEngineHandshake(bool dtr, bool rts, uint16_t xonLim, uint16_t xoffLim);
  // The device's state into the record (mainLock_ held); a device that went away is asked
  // nothing and the record keeps what was last read or asked for.
  void ReadStateRecord();

  // ---- state (see the lock notes above)
  int32_t handle_ = -1;
  bool deviceOpen_ = false;
  uint32_t lineErrors_ = 0;
  uint32_t inSize_ = 0;
  uint32_t outSize_ = 0;
  uint32_t modemShadow_ = 0;
  // The device status record as the last refresh left it. Callers use the copy that
  // RefreshLineStatusRecord returns; this one is kept because the record is part of the
  // dispatcher's state (the driver's error flags and queue counts beside the line settings).
  TDeviceStatus status_{};
  TDeviceState state_{};
  uint32_t appliedBaud_ = 0;
  // written by the owner's thread, read by the output thread (RS485 by hand)
  std::atomic<bool> dtrState_{false}, rtsState_{false};
  std::atomic<bool> dtrFlow_{false}, rtsFlow_{false};
  // RS485 mode. This platform counts as the NT family: the driver's RTS toggle frames each
  // transmission, so no UART base address is asked for or kept (kErrBaseAddressNotSet, which
  // only the older family's RS485 raises, has nothing here that produces it).
  std::atomic<bool> rs485_{false};
  std::string portName_;

  // flags read across threads without a lock
  std::atomic<bool> dispatching_{false};
  std::atomic<bool> closePending_{false};
  std::atomic<bool> outputSent_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> rhythmMs_{kDispatchRhythmMs};
  std::atomic<bool> threadsStarted_{false};
  std::atomic<bool> releaseOnExit_{false};
  std::atomic<int32_t> activeThreads_{0};
  std::atomic<uint32_t> eventMask_{0};
  std::atomic<bool> ringSeen_{false};
  // The loss of the device (ReportDeviceGone): the flag, and under goneLock_ (taken alone) the
  // system error and the call that saw it. Cleared by OpenDispatcher.
  std::atomic<bool> gone_{false};
  std::atomic<bool> goneRecorded_{false};  // RecordDeviceGone has written it
  int32_t goneError_ = 0;
  std::string goneWhat_;
  RecursiveLock goneLock_;

  // input ring (inLock_): kInputRingSize bytes whatever InSize says. It keeps its positions
  // when emptied: the data-trigger scan reads slots behind the tail.
  TQxByteRing inRing_{TQxByteRing::kKeepPositions};
  // Set by FillInput when it left bytes in the driver (the ring had no room for them). Taking
  // bytes out of the ring then wakes the filling thread once half the ring is free, so the
  // driver's bytes are read at once instead of on the next 50 ms rhythm pass.
  bool inputStalled_ = false;
  bool lookAhead_ = false;
  int32_t lookAheadCount_ = 0;
  uint32_t lookAheadConsumed_ = 0;

  // output ring (outLock_): OutSize bytes; back to position 0 whenever the output thread has
  // taken its last byte, and rotated into one piece when the waiting bytes wrap, so that one
  // device write sends them all.
  TQxByteRing outRing_{TQxByteRing::kRewind};
  // Resets of the ring so far: a chunk taken before a reset is not advanced after it (the
  // writer may be a thread other than the one that discards).
  uint32_t outResets_ = 0;
  // The output thread's chunk lies in the ring's block in use and its write has not come back
  // (outLock_). A reset then moves the ring to its spare block (TQxByteRing::SetAside), so the write reads
  // the bytes it was given to the end; the block is the spare again when the write comes back.
  bool chunkInFlight_ = false;
  // The newest abort whose caller stopped waiting and emptied the ring itself (outLock_ and
  // abortLock_): the output thread's late answer empties it again only for an abort asked after
  // that one, whose caller still waits.
  uint32_t abortsGivenUp_ = 0;

  RecursiveLock mainLock_, outLock_, inLock_, lifeLock_;

  // the events; created by OpenDispatcher, closed by StopThreads. wakeEvent_ releases the
  // dispatch thread's wait without standing for a com-thread event: room freed in a stalled
  // input ring, or the threads being stopped.
  Event commEvent_, dispatchDone_, handshake_, outputReady_, writeComplete_, outputAbort_, wakeEvent_;

  // Output aborts asked for and acknowledged (counted under abortLock_, together with setting
  // and taking the signal), so an abort never takes the acknowledgement of an earlier one.
  std::atomic<uint32_t> abortsAsked_{0}, abortsTaken_{0};
  RecursiveLock abortLock_;

  // Who holds the drain token: kDrainFree, kDrainOutputThread or kDrainQueueing.
  static constexpr int kDrainFree = 0, kDrainOutputThread = 1, kDrainQueueing = 2;
  std::atomic<int> drainOwner_{kDrainFree};
  // Bytes were copied into the ring without signalling the output thread, which held the token
  // (under outLock_).
  bool outputUnsignalled_ = false;

  // The engine's input handshake (SetEngineHandshake; written under mainLock_): lines it
  // drives, thresholds, and whether it holds the sender off now. The resume threshold and the
  // held flag are atomics so that taking bytes (WakeIfRoom) looks at them without the lock.
  std::atomic<bool> engineDtrHandshake_{false}, engineRtsHandshake_{false};
  uint32_t handshakeFull_ = 0;
  std::atomic<uint32_t> handshakeResume_{0};
  std::atomic<bool> inputHeld_{false};

  // threads: each reference is cleared by the thread itself as it ends
  std::atomic<TQxDispatcherThread*> comThread_{nullptr}, dispThread_{nullptr}, outThread_{nullptr};
  int8_t priorityBoost_ = 0;

  // trigger hand-off state (dispatch thread)
  bool statusTriggerFired_ = false;
  std::atomic<int> notificationMode_{0};
  // trace switch: a copy of the queue's own, so the rings can test it without the main lock
  std::atomic<bool> tracing_{false};
  TQxTraceQueue trace_;  // mainLock_
  TQxDispatchLog log_;   // mainLock_

  // handler and trigger lists (mainLock_)
  using TargetRecord = TQxTargetRecord;
  using ProcedureRecord = TQxProcedureRecord;
  using MethodRecord = TQxMethodRecord;
  std::vector<TargetRecord> targets_;
  std::vector<ProcedureRecord> procedures_;
  std::vector<MethodRecord> methods_;
  bool listChanged_ = false;
  std::atomic<bool> notificationsOn_{false};
  bool forcedNotification_ = false;
  std::vector<TQxTimerTrigger> timerTriggers_;
  std::vector<TQxDataTrigger> dataTriggers_;
  std::vector<TQxStatusTrigger> statusTriggers_;
  uint16_t availThreshold_ = 0;
  uint32_t nextTriggerHandle_ = 1;
  // Positions in the input stream, counted in bytes since the open (inLock_): bytes put into
  // the ring, the next byte the data-trigger scan has not seen, and the scan position at the
  // last data-available event. Counting the stream rather than ring slots keeps "not seen yet"
  // and "nothing new since" apart also when the ring is full or wrapped all the way round.
  // The scan is never pushed past bytes it has not seen: a byte the host took before the scan
  // came to it is still offered, from its ring slot, which FillInput leaves alone until the
  // scan has passed it.
  uint64_t inStream_ = 0;
  uint64_t scanPos_ = 0;
  uint64_t lastAvailPos_ = 0;
  // Stream spans [From, To) that DiscardInput threw away before the scan reached them: the scan
  // jumps over each and forgets its partial matches there, as a discard does. At most
  // kMaxDiscardSpans are kept; a further one widens the last (inLock_).
  struct StreamSpan {
    uint64_t From, To;
  };
  static constexpr size_t kMaxDiscardSpans = 8;
  StreamSpan discardSpans_[kMaxDiscardSpans] = {};
  size_t discardSpanCount_ = 0;

 private:
  // After bytes left the ring (inLock_ held): wakes the dispatch thread when it left bytes in
  // the driver and half the ring is free now, or when the engine's input handshake holds the
  // sender off and the fill is below the resume threshold now.
  void WakeIfRoom();
  // A data trigger with a pattern exists (mainLock_).
  bool HasDataPatterns();
  // Room a fill may use (inLock_ held): free slots short of those the data-trigger scan has
  // not passed yet.
  uint32_t FillRoom();

  friend class TComThread;
  friend class TDispThread;
  friend class TOutThread;
  void ComEventPass();
  void TimerPass();
  // Com thread, after a device event: fills the input ring itself where the device allows it.
  // True when the dispatch thread has nothing to do for the event (the com thread then goes
  // straight to its next wait).
  bool ComThreadFill(uint32_t mask);
  // The pass after an input event has work besides the fill: triggers, a data-available
  // threshold whose event someone gets or the log records, the engine's input handshake, or a
  // handler running.
  bool InputPassWanted();
  // WakeIfRoom, once a stalled ring has room: whoever fills the ring is told (the com thread
  // through the device where it fills, else the dispatch thread).
  void InputRoomFreed();
  // TakeInputBlock's run without look-ahead (input lock held): the bytes up to max,
  // the first stop byte or the end of what waits, copied in at most two pieces; the count.
  uint32_t CopyInputRun(uint8_t* destination, uint32_t max, const uint8_t* stopMap);
  // The drain token (drainOwner_): taken by the output thread for DrainOutput, or by a thread
  // that queues output (QueueOutputBlock) on a device that writes at once. Only the holder
  // takes chunks, writes and advances the ring.
  bool TakeDrainToken(int owner);
  // The drain token holder's chunk: TakeOutputChunk, with the reset count it was taken at; and
  // the advance after its write, only when no abort was asked for and the ring was not reset
  // since (the bytes went to the line, but the ring is no longer theirs).
  bool TakeChunkAt(const uint8_t*& start, uint32_t& chunk, uint32_t& resets, uint32_t& aborts);
  void AdvanceChunk(uint32_t written, uint32_t resets, uint32_t aborts);
  // Queueing thread, output lock held, before the copy: takes the token when the ring and the
  // output thread are idle and the device writes at once.
  bool BeginDirectWrite();
  // Queueing thread, no lock held, after the trace and log entries: writes what the device
  // takes at once, gives the token back, and signals the output thread for what is left.
  void FinishDirectWrite();
  void Done();
  bool RunStatusTriggers();
  void DrainOutput();
  // Output thread, once it has seen the output-abort signal: takes it and acknowledges every
  // abort asked for so far.
  void TakeOutputAbort();
  // Output thread, holding the drain token, once it has seen the output-abort signal: empties
  // the ring unless every abort asked has been given up by its caller (each of those emptied
  // it, and what is queued since is new output), acknowledges, and signals the handshake.
  void AnswerOutputAbort();
  // AbortOutputThread once its wait ran out: unless the answer came meanwhile, empties the ring
  // without the output thread and records the abort as given up.
  void GiveUpOutputAbort(uint32_t mine);
  // Output thread, as its write comes back: the chunk is no longer read from the ring.
  void ChunkReturned();
  // Dispatch thread, after each pass: the engine's input handshake (SetEngineHandshake).
  void InputHandshakePass();
  void DriveHandshakeLines(bool on);
  void ThreadFinished(TQxDispatcherThread* thread);
  template <class T>
  void StartOne(std::atomic<TQxDispatcherThread*>& ref);
  void ApplyThreadPriorities();
  static void ShowThreadException(const std::exception& e);
  void ReleaseRings();
  bool CreateEvents();
  void CloseEvents();
  // DeviceErrors into a fresh status record, kept as the device status record; the line-error
  // word gains the error bits.
  // forOutput: the errors and the output count only (DeviceErrorsForOutput).
  TDeviceStatus RefreshLineStatusRecord(bool forOutput = false);
  // DeliverEvent's end: clears the dispatching flag and frees the records marked meanwhile.
  void EndDelivery();
  bool NotificationsWanted() const;
  bool shutdown_ = false;
};

}  // namespace qx
