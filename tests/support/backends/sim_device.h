// The simulated device: a dispatcher device layer over a scripted line, so the dispatcher's
// rings, threads, status and line settings can be tested without hardware.
//
// SimLine is the line and its driver as the test drives them: bytes that arrive in the driver's
// input queue, driver error bits, modem input levels, and the record of everything the
// dispatcher did to the device (output bytes, DTR/RTS escapes, breaks, every state record
// written, purges). It is shared between the test and the device, so the record survives the
// dispatcher. Every member may be called from any thread; the line's own mutex is a leaf lock
// (no dispatcher call is made while it is held).
//
// SimDevice is the TQxBaseDispatcher subclass. With SimOptions::threads false its StartThreads
// starts nothing, so a test can drive FillInput and the status operations step by step on its
// own thread, as the dispatch thread would.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/dispatcher.h"

namespace qxtest {

constexpr char kSimDeviceName[] = "\\\\.\\COM7";
constexpr char kSimMissingName[] = "\\\\.\\COM99";

class SimLine {
 public:
  SimLine();

  // ---- the far end and the driver, as the test scripts them
  // Bytes arrive in the driver's input queue, with a character-received event unless
  // raiseEvent is false (then only the dispatch thread's regular pass finds them).
  void Feed(const std::vector<uint8_t>& bytes, bool raiseEvent = true);
  // The driver's input queue count reported from now on, whatever it holds (negative: the real
  // count again).
  void ScriptInQueueCount(int64_t count);
  // Driver error bits (kErr*), reported by the next error query, which clears them (line-error
  // or break event).
  void InjectErrors(uint32_t bits);
  // Modem input levels (kMs* bits); each line that changes raises its event.
  void SetModemInputs(uint32_t msBits);
  // A ring event, with no level left on the ring indicator.
  void Ring();

  // ---- knobs
  // While on, a write pends until the knob is off again or the output thread is told to abort.
  void StallWrites(bool on);
  // While on, a write pends until the knob is off again, whatever the output thread is told: a
  // driver that cannot cancel a write it has started.
  void DeafWrites(bool on);
  // The nth device read from now (1 = the next) fails with `result` (negative) and moves nothing.
  void FailRead(int nth, int32_t result);
  // Opening fails with this system error (0: opens).
  void FailOpen(int32_t systemError);
  // Sizing the driver queues fails with this system error (0: succeeds).
  void FailSetQueues(int32_t systemError);
  // Writing a state record fails with this negated system error (0: succeeds).
  void FailSetState(int32_t code);
  // Reading the state record fails (-1) and leaves the record as it was.
  void FailGetState(bool on);
  // The device accepts no output bytes (QueueOutputBlock then reports -3004).
  void RefuseOutput(bool on);
  // WaitLineIdle's sleeps really sleep (default) or only get recorded.
  void RealIdleSleeps(bool on);
  // The state record the driver starts from (and holds).
  void SetDriverState(const qx::TDeviceState& state);
  // The device goes away (an unplugged adapter): from now every device call fails, and the
  // first one reports the loss to the dispatcher with this system error, as a device layer
  // does; a pending event wait and a pending write come back at once. ComeBack: the device
  // can be opened again.
  void GoAway(int32_t systemError);
  void ComeBack();
  // The device goes away as the com thread first waits on it after the next open (an adapter
  // pulled while the port opens).
  void GoAwayAtFirstWait(int32_t systemError);

  // ---- what the dispatcher did
  std::vector<uint8_t> Output();
  // A write is inside the device now.
  bool WritePending();
  // Waits until at least n bytes were written or timeoutMs passed; takes up to n of them.
  std::vector<uint8_t> TakeOutput(size_t n, uint32_t timeoutMs);
  std::vector<int> Escapes();
  bool Dtr();
  bool Rts();
  int BreaksStarted();
  bool BreakOn();
  std::vector<qx::TDeviceState> StatesWritten();
  qx::TDeviceState DriverState();
  std::vector<int> Purges();
  std::vector<uint32_t> IdleSleeps();
  int ReadsFailedReported();
  // Device calls the dispatcher made after the loss was reported (closing not counted).
  int CallsAfterLoss();
  // The names of those calls, in order.
  std::vector<std::string> CallsAfterLossNames();
  uint32_t PendingInput();
  bool IsOpen();
  int OpenCount();  // opens that were not closed again

 private:
  friend class SimDevice;
  std::mutex m_;
  std::condition_variable cv_;

  std::vector<uint8_t> input_;
  int64_t scriptedInQueue_ = -1;
  uint32_t errors_ = 0;
  uint32_t modem_ = 0;
  uint32_t events_ = 0;

  bool stall_ = false;
  bool deaf_ = false;
  bool writing_ = false;
  int failReadCountdown_ = 0;
  int32_t failReadResult_ = -1;
  int32_t failOpen_ = 0;
  int32_t failSetQueues_ = 0;
  int32_t failSetState_ = 0;
  bool failGetState_ = false;
  bool refuseOutput_ = false;
  bool realIdleSleeps_ = true;

  std::vector<uint8_t> output_;
  std::vector<int> escapes_;
  bool dtr_ = false, rts_ = false;
  int breaks_ = 0;
  bool breakOn_ = false;
  std::vector<qx::TDeviceState> statesWritten_;
  qx::TDeviceState driverState_{};
  std::vector<int> purges_;
  std::vector<uint32_t> idleSleeps_;
  int readsFailedReported_ = 0;
  bool gone_ = false;
  int32_t goneError_ = 0;
  int32_t goneAtFirstWait_ = 0;
  std::vector<std::string> callsAfterLoss_;
  bool open_ = false;
  int opens_ = 0;
};

struct SimOptions {
  bool threads = true;  // false: StartThreads starts nothing
};

class SimDevice final : public qx::TQxBaseDispatcher {
 public:
  // owner: the port component the dispatcher belongs to (its notification window finds the
  // component through it); nullptr for a dispatcher driven by the test alone.
  explicit SimDevice(std::shared_ptr<SimLine> line, SimOptions options = {}, qx::TQxCustomComPort* owner = nullptr);
  ~SimDevice() override;

  SimLine& Line() { return *line_; }
  // Public here so tests can drive the start/stop protocol.
  void StartThreads() override;
  void StopThreads() override;
  // Reach-ins for the output ring's reader side, for tests that run without threads.
  using qx::TQxBaseDispatcher::AdvanceOutput;
  using qx::TQxBaseDispatcher::TakeOutputChunk;
  // Sets one running thread's level directly (0 com, 1 dispatch, 2 output).
  void ForcePriority(int which, int level);

 protected:
  int32_t DeviceEscape(int code) override;
  int32_t DevicePurge(int which) override;
  uint32_t DeviceErrors(qx::TDeviceStatus& status) override;
  int32_t DeviceReadFailed(int32_t code) override;
  int32_t DeviceGetState(qx::TDeviceState& record) override;
  int32_t DeviceRead(uint8_t* destination, uint32_t n) override;
  int32_t DeviceSetState(const qx::TDeviceState& record) override;
  int32_t DeviceQueueOutput(const uint8_t* data, uint32_t n) override;
  bool DeviceSetQueues(uint32_t inSize, uint32_t outSize) override;
  int32_t DeviceOpen(const std::string& name, uint32_t inSize, uint32_t outSize) override;
  int32_t DeviceClose() override;
  int32_t DeviceYield() override;
  int32_t LastDeviceError() override;
  void ComThreadSetup() override;
  qx::WaitOutcome DeviceWaitEvent(uint32_t& mask) override;
  void ComThreadTeardown() override;
  qx::WriteOutcome DeviceWrite(const uint8_t* data, uint32_t n, uint32_t& written) override;
  void DeviceCancelEventWait() override;
  uint32_t DeviceModemStatus() override;
  void DeviceSetBreak(bool on) override;
  void LineIdleSleep(uint32_t ms) override;

 private:
  // With the line's mutex held: true when the device is gone. The first call that finds it so
  // reports the loss (ReportDeviceGone takes only its own lock); every later one is counted.
  // A call already under way when the device went away (a pending wait or write) coming
  // back: reports the loss when no call did yet, counts nothing.
  bool Away(const char* what);
  bool AwayWhileUnderWay(const char* what);
  bool lossReported_ = false;  // under line_->m_
  std::shared_ptr<SimLine> line_;
  SimOptions options_;
  std::atomic<int32_t> lastError_{0};
  bool cancelWait_ = false;  // under line_->m_
  bool deviceClosed_ = true;  // under line_->m_
};

}  // namespace qxtest
