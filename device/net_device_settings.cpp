// The network device's line settings, modem lines, breaks, escapes, errors and purges: each a
// request to the server, answered within a bounded time, the server's answer kept.
#include "device/net_device.h"

#include <chrono>
#include <cstring>

#include "errors/result_codes.h"
#include "net/telnet_com.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;
using net::ComCommand;
using net::ComSetting;

// Maps the port's parity code to the protocol's value for SET-PARITY. A code outside the four
// named ones goes out as no parity; DeviceSetState has refused codes above kParitySpace before it
// gets here.
uint8_t ParityValue(uint8_t parity) {
  switch (parity) {
    case kParityOdd: return net::kParityOdd;
    case kParityEven: return net::kParityEven;
    case kParityMark: return net::kParityMark;
    case kParitySpace: return net::kParitySpace;
    default: return net::kParityNone;
  }
}

// The way back, for the server's answer: an unexpected value reads as no parity instead of failing
// the setting.
uint8_t ParityOfValue(uint32_t v) {
  switch (v) {
    case net::kParityOdd: return kParityOdd;
    case net::kParityEven: return kParityEven;
    case net::kParityMark: return kParityMark;
    case net::kParitySpace: return kParitySpace;
    default: return kParityNone;
  }
}

uint8_t StopValue(uint8_t stop) {
  return stop == kStopTwo ? net::kStopTwo : stop == kStopOneAndHalf ? net::kStopOneAndHalf : net::kStopOne;
}

// Reverse of StopValue for the server's answer; whatever is neither two nor one and a half counts
// as one stop bit.
uint8_t StopOfValue(uint32_t v) {
  return v == net::kStopTwo ? kStopTwo : v == net::kStopOneAndHalf ? kStopOneAndHalf : kStopOne;
}

}  // namespace

// ---- settings

TQxNetDispatcher::NotCarried TQxNetDispatcher::NotCarriedOf(const TDeviceState& r, uint32_t inSize) {
  NotCarried n;
  n.rtsToggle = RtsControl(r) == kControlToggle;
  const bool software = (r.Flags & (kDcbOutX | kDcbInX)) != 0;
  const bool hardware = (r.Flags & (kDcbOutxCtsFlow | kDcbOutxDsrFlow)) != 0 ||
                        RtsControl(r) == kControlHandshake || DtrControl(r) == kControlHandshake;
  // The characters and limits are kept even when they count as standard, because operator==
  // compares them too: a record refused for its RTS toggle and sent again with another XonLim is a
  // new record and is refused once more.
  n.xon = static_cast<uint8_t>(r.XonChar);
  n.xoff = static_cast<uint8_t>(r.XoffChar);
  n.customChars = software && (n.xon != 0x11 || n.xoff != 0x13);
  n.xonLim = r.XonLim;
  n.xoffLim = r.XoffLim;
  // The thresholds the port fills in when the host sets none: nine tenths and one tenth of the
  // input buffer for hardware flow, three quarters and one quarter for XON/XOFF; 2048 and 512
  // as a device reports them before any flow is set.
  auto pair = [&](uint32_t full, uint32_t resume) {
    // XoffLim is the room left when the sender is stopped, hence inSize - full, while XonLim is
    // the fill level at which it resumes. For a 4096 byte buffer hardware flow gives full 3686 and
    // resume 409, so XonLim 409 and XoffLim 410; XON/XOFF gives 1024 and 1024.
    return r.XonLim == static_cast<uint16_t>(resume) && r.XoffLim == static_cast<uint16_t>(inSize - full);
  };
  const bool defaults = (r.XonLim == 2048 && r.XoffLim == 512) ||
                        pair(static_cast<uint16_t>(inSize * 9 / 10), static_cast<uint16_t>(inSize / 10)) ||
                        pair(static_cast<uint16_t>(inSize * 3 / 4), static_cast<uint16_t>(inSize / 4));
  // Without flow control the thresholds have no effect, so odd values are no reason to refuse the
  // record.
  n.customThresholds = (software || hardware) && !defaults;
  return n;
}

// Queues the request under netLock_, sends it, then alternates between looking for the answer and
// pumping the socket until the answer, the deadline, a loss or a cancel. Each way out after the
// request was sent without an answer abandons it. The caller must hold neither netLock_ nor
// sendLock_, as both are taken here.
bool TQxNetDispatcher::Ask(uint8_t command, uint32_t value, uint8_t setting, uint32_t* answer, uint32_t ms) {
  const auto s = static_cast<ComSetting>(setting);
  // Data sent so far lies before the request in the stream.
  const uint64_t before = sentData_.load();
  {
    std::lock_guard<std::mutex> g(netLock_);
    if (!client_->Request(static_cast<ComCommand>(command), value)) return false;
  }
  // Outside the netLock_ block on purpose: SendControl takes sendLock_, which must come before
  // netLock_.
  if (!SendControl()) return false;
  const bool control = command == static_cast<uint8_t>(ComCommand::kSetControl);
  const uint32_t bit = 1u << setting;
  // The request itself has already gone out; only the wait is skipped for a control this server
  // has left unanswered before.
  if (control && (silentControls_.load() & bit) != 0) {
    std::lock_guard<std::mutex> g(netLock_);
    client_->Abandon(s);
    return false;
  }
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(netLock_);
      uint32_t v = 0;
      // Looked at before the deadline, so an answer parsed during the last pump still counts even
      // if the time has just run out.
      if (client_->AnswerOf(s, v)) {
        // Only moves forward, and only to the count taken before the request: if 5000 bytes were
        // sent then and 7000 by now, the answer proves 5000.
        if (confirmedData_ < before) confirmedData_ = before;
        if (answer) *answer = v;
        return true;
      }
      if (MsLeft(end) <= 0 || lost_ || cancelled_) {
        client_->Abandon(s);
        // Only a wait that ran its full time marks the control as silent; one cut short by a loss
        // or a cancel says nothing about the server.
        if (control && MsLeft(end) <= 0 && !lost_ && !cancelled_) {
          // DTR and RTS go together: a server without modem lines answers neither.
          const bool line = s == ComSetting::kDtr || s == ComSetting::kRts;
          silentControls_ |= line ? (1u << static_cast<uint8_t>(ComSetting::kDtr)) |
                                        (1u << static_cast<uint8_t>(ComSetting::kRts))
                                  : bit;
        }
        return false;
      }
    }
    // Short slices, with netLock_ released, let the loop notice the deadline, cancelled_ and
    // answers parsed by another thread.
    if (!PumpOrWait(20)) {
      std::lock_guard<std::mutex> g(netLock_);
      client_->Abandon(s);
      return false;
    }
  }
}

// Answers from the last record applied, without asking the server. Before the first set it reports
// 9600 baud and 8 data bits with DTR and RTS enabled; fields not named below stay zero.
int32_t TQxNetDispatcher::DeviceGetState(TDeviceState& record) {
  TDeviceState out{};
  std::lock_guard<std::mutex> g(stateLock_);
  if (haveLastSet_) {
    out = lastSet_;
  } else {
    out.Flags =
        kDcbBinary | (kControlEnable << kDcbDtrControlShift) | (kControlEnable << kDcbRtsControlShift);
    out.BaudRate = 9600;
    out.ByteSize = 8;
    out.XonLim = 2048;
    out.XoffLim = 512;
    out.XonChar = 0x11;
    out.XoffChar = 0x13;
  }
  out.DCBlength = sizeof(TDeviceState);
  record = out;
  return 0;
}

// Checks the record, refuses once what the protocol cannot carry, asks the server for what
// changed, and stores the result with the server's answers in it. A failure returns before
// lastSet_ is written, so the next call compares with the older record again.
int32_t TQxNetDispatcher::DeviceSetState(const TDeviceState& in) {
  const TDeviceState record = in;
  if (record.BaudRate == 0 || record.ByteSize < 5 || record.ByteSize > 8 || record.Parity > kParitySpace ||
      record.StopBits > kStopTwo) {
    lastError_ = 87;  // invalid parameter
    return kDeviceFailed;
  }
  if (lost_) return 0;  // the loss, not a failed setting, is reported
  // A setting the protocol cannot carry fails when it is asked for; the same record again (a
  // later change of something else) carries the rest.
  const NotCarried notCarried = NotCarriedOf(record, InSize());
  std::unique_lock<std::mutex> refusal(stateLock_);
  // With RTS toggle asked for, the first call fails with kSysNotSupported and the identical second
  // one passes.
  if (notCarried.Any() && !(haveRefused_ && refused_ == notCarried)) {
    refused_ = notCarried;
    haveRefused_ = true;
    lastError_ = kSysNotSupported;
    return kDeviceFailed;
  }
  // Must be released here: stateLock_ is taken again below and is not recursive, and the requests
  // can wait for seconds.
  refusal.unlock();
  TDeviceState applied = record;
  if (telnet_) {
    TDeviceState before{};
    bool have;
    {
      std::lock_guard<std::mutex> g(stateLock_);
      have = haveLastSet_;
      before = lastSet_;
    }
    const struct {
      uint8_t command;
      ComSetting setting;
      uint32_t value;
      bool changed;
    } settings[] = {
        {static_cast<uint8_t>(ComCommand::kSetBaudRate), ComSetting::kBaudRate, record.BaudRate,
         !have || before.BaudRate != record.BaudRate},
        {static_cast<uint8_t>(ComCommand::kSetDataSize), ComSetting::kDataSize, record.ByteSize,
         !have || before.ByteSize != record.ByteSize},
        {static_cast<uint8_t>(ComCommand::kSetParity), ComSetting::kParity, ParityValue(record.Parity),
         !have || before.Parity != record.Parity},
        {static_cast<uint8_t>(ComCommand::kSetStopSize), ComSetting::kStopSize, StopValue(record.StopBits),
         !have || before.StopBits != record.StopBits},
    };
    // Asked one after the other, each with its own kAnswerMs, so four changed settings can take up
    // to about 8 seconds.
    for (const auto& s : settings) {
      if (!s.changed) continue;
      uint32_t answer = 0;
      if (!Ask(s.command, s.value, static_cast<uint8_t>(s.setting), &answer)) {
        if (lost_) return 0;
        lastError_ = kSysSemTimeout;
        return kDeviceFailed;
      }
      switch (s.setting) {
        case ComSetting::kBaudRate:
          // A request for 115200 answered with 115384 stores 115384. A later record with 115200
          // then differs and is asked again, while one built from DeviceGetState is not. An answer
          // of zero keeps the requested speed.
          if (answer) applied.BaudRate = answer;
          break;
        case ComSetting::kDataSize:
          if (answer >= 5 && answer <= 8) applied.ByteSize = static_cast<uint8_t>(answer);
          break;
        case ComSetting::kParity: applied.Parity = ParityOfValue(answer); break;
        case ComSetting::kStopSize: applied.StopBits = StopOfValue(answer); break;
        default: break;
      }
    }
    // Flow control: the server's own, where it has it; no answer is no failure.
    const bool hardware = (record.Flags & kDcbOutxCtsFlow) != 0 && RtsControl(record) == kControlHandshake;
    const bool software = (record.Flags & (kDcbOutX | kDcbInX)) != 0;
    // Hardware flow wins when a record asks for both kinds.
    const uint8_t flow = hardware   ? net::kCtlOutboundFlowHardware
                         : software ? net::kCtlOutboundFlowXonXoff
                                    : net::kCtlOutboundFlowNone;
    const bool hadHardware =
        have && (before.Flags & kDcbOutxCtsFlow) != 0 && RtsControl(before) == kControlHandshake;
    const bool hadSoftware = have && (before.Flags & (kDcbOutX | kDcbInX)) != 0;
    if (!have || hardware != hadHardware || software != hadSoftware) {
      Ask(static_cast<uint8_t>(ComCommand::kSetControl), flow,
          static_cast<uint8_t>(ComSetting::kOutboundFlow), nullptr);
    }
    // Sent on every call without comparing: DeviceEscape changes these lines without touching
    // lastSet_, so a comparison could skip a request that is needed. Handshake and toggle modes
    // send nothing here.
    const uint32_t dtr = DtrControl(record), rts = RtsControl(record);
    if (dtr == kControlEnable || dtr == kControlDisable) {
      Ask(static_cast<uint8_t>(ComCommand::kSetControl),
          dtr == kControlEnable ? net::kCtlDtrOn : net::kCtlDtrOff, static_cast<uint8_t>(ComSetting::kDtr),
          nullptr);
    }
    if (rts == kControlEnable || rts == kControlDisable) {
      Ask(static_cast<uint8_t>(ComCommand::kSetControl),
          rts == kControlEnable ? net::kCtlRtsOn : net::kCtlRtsOff, static_cast<uint8_t>(ComSetting::kRts),
          nullptr);
    }
  }
  std::lock_guard<std::mutex> g(stateLock_);
  lastSet_ = applied;
  haveLastSet_ = true;
  return 0;
}

// ---- lines, break, escape, errors

int32_t TQxNetDispatcher::DeviceEscape(int code) {
  // After a loss the line, break and even unknown codes report success, since the loss is reported
  // elsewhere; the three codes the protocol lacks still fail.
  if (lost_ && code != kEscResetDevice && code != kEscSetXon && code != kEscSetXoff) return 0;
  const uint8_t setControl = static_cast<uint8_t>(ComCommand::kSetControl);
  // The result of Ask is dropped, so an unanswered line request counts as done.
  auto control = [&](uint8_t value, ComSetting s) {
    if (telnet_) Ask(setControl, value, static_cast<uint8_t>(s), nullptr);
    return 0;
  };
  switch (code) {
    case kEscSetRts: return control(net::kCtlRtsOn, ComSetting::kRts);
    case kEscClrRts: return control(net::kCtlRtsOff, ComSetting::kRts);
    case kEscSetDtr: return control(net::kCtlDtrOn, ComSetting::kDtr);
    case kEscClrDtr: return control(net::kCtlDtrOff, ComSetting::kDtr);
    case kEscSetBreak: DeviceSetBreak(true); return 0;
    case kEscClrBreak: DeviceSetBreak(false); return 0;
    case kEscSetXoff:
    case kEscSetXon:
    case kEscResetDevice:
      // Acting as if XON or XOFF came, and resetting the device, have no request in the
      // protocol.
      lastError_ = kSysNotSupported;
      return kDeviceFailed;
    default: lastError_ = 87; return kDeviceFailed;
  }
}

void TQxNetDispatcher::DeviceSetBreak(bool on) {
  if (lost_ || !telnet_) return;
  Ask(static_cast<uint8_t>(ComCommand::kSetControl), on ? net::kCtlBreakOn : net::kCtlBreakOff,
      static_cast<uint8_t>(ComSetting::kBreak), nullptr);
}

// Returns the levels last notified by the server, without a request; a plain tcp connection has no
// lines and reports none raised.
uint32_t TQxNetDispatcher::DeviceModemStatus() {
  if (!telnet_) return 0;
  std::lock_guard<std::mutex> g(netLock_);
  // The notification's upper four bits are the levels, at the engine's own bit positions.
  return client_->ModemState() & (kMsCts | kMsDsr | kMsRing | kMsRlsd);
}

uint32_t TQxNetDispatcher::DeviceErrors(TDeviceStatus& status) {
  uint32_t errors;
  {
    std::lock_guard<std::mutex> g(netLock_);
    // Reading clears the errors, so each one is reported to one caller only.
    errors = pendingErrors_;
    pendingErrors_ = 0;
    // Counts decoded bytes only; what still lies unparsed in raw_ is not included.
    status.InQueue = static_cast<uint32_t>(inSize_);
  }
  status.Flags = errors;
  status.OutQueue = OutputRingCount();
  return errors;
}

// Drops local data first, then asks the server to discard its own. Any value other than
// kPurgeOutputSide is taken as the input side.
int32_t TQxNetDispatcher::DevicePurge(int which) {
  if (lost_) return 0;
  if (which == kPurgeOutputSide) {
    if (OutputThreadRunning() && OutputRingCount() > 0) AbortOutputThread();
    // At the close, what the server holds is the line's: only the host's discard asks it away.
    if (telnet_ && !closing_) {
      std::lock_guard<std::mutex> g(netLock_);
      client_->Request(ComCommand::kPurgeData, net::kPurgeTransmit);
      // Abandoned at once because a purge does not wait for its answer.
      client_->Abandon(ComSetting::kPurge);
    }
  } else {
    {
      std::lock_guard<std::mutex> g(netLock_);
      inHead_ = inSize_ = 0;
      if (telnet_) {
        client_->Request(ComCommand::kPurgeData, net::kPurgeReceive);
        client_->Abandon(ComSetting::kPurge);
      }
    }
  }
  // Sent after netLock_ is released, as SendControl takes sendLock_; a failure here does not fail
  // the purge.
  SendControl();
  return 0;
}

}  // namespace qx
