// TQxNetDispatcher: the dispatcher's device operations on a network port, the same code on
// both systems (its sockets are platform/socket.h).
//
// The device name is the port's address, or "\\.\COM<n>" for the address COM n maps to
// (NetworkAddressOf, device/device_factory.h): rfc2217://host:port (telnet with the COM port control
// option: the line settings, DTR, RTS, breaks, the discards and the server's line and modem
// notifications travel with the data) or tcp://host:port (the data alone; settings are kept
// but reach no line).
//
// Opening connects within kConnectMs and, for rfc2217://, waits up to kNegotiateMs for the
// server to take the COM port option; a server that refuses it or never answers fails the open
// (the reason in the open-failure text). A setting waits up to kAnswerMs for the server's
// answer and keeps the value answered (a server may round the speed); the speed, data size,
// parity and stop bits fail without one. DTR, RTS and break requests wait for their answer in
// the same way but do not fail without it: a server whose line has no modem control may not
// answer them at all.
//
// Input: the socket is read by whichever thread pumps it (the com thread, or a thread waiting
// for an answer), one at a time (readLock_); what arrives is parsed into a decoded input
// buffer of kNetInput bytes, which DeviceRead takes from. A full buffer stops the reading, so
// TCP holds the server off. Output: the output thread encodes a chunk (0xFF doubled) and sends
// it whole under sendLock_, which also keeps the protocol's own frames whole. Between the
// server's FLOWCONTROL-SUSPEND and RESUME the output waits, as under a low CTS.
//
// A connection that ends or fails (the server closed it, a reset, a failed send) is a lost
// device; a server that only takes nothing for a while (its line stalled) is not: the com thread takes what
// was decoded into the input ring, reports the loss (ReportDeviceGone) and ends; writes report kGone. Close
// first lets the server read all the output sent (the answer to a request sent after the
// data shows it has, within the time the line needs for those bytes, at most
// kCloseDrainMaxMs), asks no discard of it, ends the sending side, reads and drops what the
// server still sends until it closes (at most kCloseLingerMs: a close with unread input would
// reset the connection, and a server that is reset may throw away what it has not yet
// written to its line), and gives the socket back once the engine's threads are gone.
//
// Locks: netLock_ guards the protocol client, the decoded and raw input buffers, the pending
// events and errors and the loss record; readLock_ and sendLock_ are taken before netLock_,
// never while it is held; stateLock_ guards the settings last applied.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dispatch/dispatcher.h"
#include "platform/event.h"
#include "platform/socket.h"

namespace qx {

namespace net {
class TelnetComClient;
}

// The network address in SERIALCM_COM<n>, or "" when the variable holds none.
std::string NetworkAddressOfVariable(uint32_t com);

class TQxNetDispatcher : public TQxBaseDispatcher {
 public:
  static constexpr uint32_t kConnectMs = 3000;
  static constexpr uint32_t kNegotiateMs = 3000;
  static constexpr uint32_t kAnswerMs = 2000;
  static constexpr size_t kNetInput = 16384;
  static constexpr size_t kRawInput = 4096;
  static constexpr uint32_t kMaxChunk = 2048;
  // The close waits for the server to have read what was sent for at most this long, and then
  // for the server's end of the connection for at most kCloseLingerMs.
  static constexpr uint32_t kCloseDrainMaxMs = 10000;
  static constexpr uint32_t kCloseLingerMs = 1000;

  explicit TQxNetDispatcher(TQxCustomComPort* owner);
  ~TQxNetDispatcher() override;

  std::string DevicePathText() override { return url_.empty() ? PortName() : url_; }

  // System error numbers the engine reports for a failed open (the host's error text names them).
  static constexpr int32_t kSysNotSupported = 50;
  static constexpr int32_t kSysBadNetName = 67;
  static constexpr int32_t kSysInvalidName = 123;
  static constexpr int32_t kSysSemTimeout = 121;
  static constexpr int32_t kSysConnectionRefused = 1225;
  static constexpr int32_t kSysNetworkUnreachable = 1231;
  static constexpr int32_t kSysNetNameDeleted = 64;  // the connection went away
  static constexpr int32_t kSysGenFailure = 31;

 protected:
  int32_t DeviceEscape(int code) override;
  int32_t DevicePurge(int which) override;
  uint32_t DeviceErrors(TDeviceStatus& status) override;
  int32_t DeviceGetState(TDeviceState& record) override;
  int32_t DeviceRead(uint8_t* destination, uint32_t n) override;
  int32_t DeviceSetState(const TDeviceState& record) override;
  bool DeviceSetQueues(uint32_t inSize, uint32_t outSize) override;
  void StopThreads() override;
  int32_t DeviceOpen(const std::string& name, uint32_t inSize, uint32_t outSize) override;
  int32_t DeviceClose() override;
  void DeviceCloseBegins() override;
  int32_t DeviceYield() override;
  int32_t LastDeviceError() override;

  void ComThreadSetup() override;
  WaitOutcome DeviceWaitEvent(uint32_t& mask) override;
  WriteOutcome DeviceWrite(const uint8_t* data, uint32_t n, uint32_t& written) override;
  void DeviceCancelEventWait() override;
  uint32_t DeviceModemStatus() override;
  void DeviceSetBreak(bool on) override;

 private:
  // Milliseconds until end (negative once it has passed).
  static int64_t MsLeft(std::chrono::steady_clock::time_point end);
  // Reads what the socket has within ms (with wake: or until cancel_ is set), parses it and
  // sends the replies the protocol owes. False once the connection is lost.
  bool Pump(uint32_t ms, bool wake);
  // Pump, or, while another thread pumps, a wait of up to ms for what it parses.
  bool PumpOrWait(uint32_t ms);
  // Parses raw_ into in_ as far as there is room (netLock_ held); wakes the waiters of
  // PumpOrWait when answers or notifications came.
  void ParseLocked();
  // Sends the protocol's queued frames (sendLock_ taken here), waiting at most 50 ms for room;
  // what the server does not take stays queued in control_, in order, for the next sender.
  bool SendControl();
  // sendLock_ held: moves the client's queued output into control_ as far as it has room;
  // whether anything of the protocol's is still to go.
  void TakeControlLocked();
  bool ControlQueuedLocked();
  // sendLock_ held (through `lock` when given: let go while waiting for room): sends control_,
  // waiting at most ms (kWaitInfinite: until sent, `abort`, a close or a loss).
  bool FlushControlLocked(uint32_t ms, Event* abort, bool& aborted, std::unique_lock<std::mutex>* lock);
  // Sends n bytes whole (sendLock_ held, through `lock` when given: it is let go while waiting
  // for room at an escape boundary); an abort signalled meanwhile ends it at such a boundary
  // with sentWire bytes gone. False once the connection is lost.
  bool SendAllLocked(const uint8_t* wire, size_t n, Event* abort, bool& aborted, size_t& sentWire,
                     std::unique_lock<std::mutex>* lock);
  // Waits up to ms for room to send (`abort` set ends it; `lock`, when given, is let go
  // meanwhile): kGoOn to try again, kAborted, or kLost once the wait failed (the loss noted).
  enum class RoomWait { kGoOn, kAborted, kLost };
  RoomWait WaitForRoom(uint32_t ms, Event* abort, std::unique_lock<std::mutex>* lock);
  // A request and the wait for its answer; false when none came within ms. An answer also
  // shows that the server has read every data byte sent before the request (confirmedData_).
  bool Ask(uint8_t command, uint32_t value, uint8_t setting, uint32_t* answer, uint32_t ms = kAnswerMs);
  void NoteLoss(int32_t error, const std::string& what);
  int32_t FailOpen(int32_t error, const std::string& text);

  TcpSocket sock_;
  std::unique_ptr<net::TelnetComClient> client_;
  bool telnet_ = true;
  std::string url_;

  std::mutex netLock_;
  std::condition_variable changed_;  // with netLock_: the client took an answer or notification
  std::mutex readLock_;
  std::mutex sendLock_;
  std::array<uint8_t, 4096> control_{};  // sendLock_: the protocol's frames not yet sent
  size_t controlSize_ = 0;
  std::array<uint8_t, kRawInput> raw_{};
  size_t rawSize_ = 0;
  std::array<uint8_t, kNetInput> in_{};
  size_t inHead_ = 0, inSize_ = 0;
  bool rxNews_ = false;
  uint32_t pendingEvents_ = 0;
  uint32_t pendingErrors_ = 0;
  int32_t lossError_ = 0;
  std::string lossWhat_;
  std::atomic<bool> lost_{false};
  // The line controls (DTR and RTS, flow, break) whose request the server of this connection
  // left unanswered for a whole answer time, one bit per ComSetting: later requests of theirs
  // are sent without waiting again, so a server that never answers them (ser2net on a device
  // without modem lines) costs one wait per connection, not one per setting.
  std::atomic<uint32_t> silentControls_{0};
  std::atomic<uint64_t> sentData_{0};  // data bytes handed to the socket since the open
  uint64_t confirmedData_ = 0;         // netLock_: of those, read by the server for sure
  std::atomic<bool> closing_{false};   // DeviceCloseBegins ran: the server keeps what it holds

  Event cancel_;  // manual reset: ends the com thread's wait (DeviceCancelEventWait, close)
  std::atomic<bool> cancelled_{false};
  std::atomic<int32_t> lastError_{0};

  std::mutex stateLock_;
  TDeviceState lastSet_{};
  bool haveLastSet_ = false;
  // What of a record the protocol cannot carry, as one value to compare: the RTS toggle of
  // RS485, XON/XOFF characters other than the standard ones while XON/XOFF flow is on, and flow
  // thresholds other than the port's defaults while any flow control is on (the server runs
  // its flow control with thresholds of its own).
  struct NotCarried {
    bool rtsToggle = false, customChars = false, customThresholds = false;
    uint8_t xon = 0, xoff = 0;
    uint16_t xonLim = 0, xoffLim = 0;
    bool Any() const { return rtsToggle || customChars || customThresholds; }
    bool operator==(const NotCarried& o) const {
      return rtsToggle == o.rtsToggle && customChars == o.customChars &&
             customThresholds == o.customThresholds && xon == o.xon && xoff == o.xoff && xonLim == o.xonLim &&
             xoffLim == o.xoffLim;
    }
  };
  static NotCarried NotCarriedOf(const TDeviceState& record, uint32_t inSize);
  NotCarried refused_{};  // stateLock_: the last record refused
  bool haveRefused_ = false;
};

}  // namespace qx
