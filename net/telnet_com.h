// The client side of a telnet connection to a serial device server that takes the COM port
// control option (option 44): option negotiation, the data stream with its IAC escapes, the
// port-setting requests and the server's answers and notifications.
//
// Pure code: no sockets, no clock, no threads. The device feeds it what the socket received and
// sends what it hands out; it waits for answers by asking AnswerOf with a time limit of its own.
//
// Bytes from the network are untrusted. Every buffer here has a fixed size: a subnegotiation
// longer than kMaxSubnegotiation is read to its end and dropped (counted in Counters), a reply the
// negotiation owes waits in the fixed output queue, and when that queue has no room for a reply
// the parser stops taking input (Feed consumes less) until the caller has sent what is queued:
// nothing is lost and nothing grows. A server that answers the same option request forever gets
// at most one reply per change of the option's state (the negotiation keeps each option's state
// on both sides, so two sides that disagree cannot loop).
//
// One thread at a time: the caller serialises Feed, the requests and the output calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {
namespace net {

// Telnet commands and the options this client negotiates.
constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;
constexpr uint8_t kOptBinary = 0;
constexpr uint8_t kOptSuppressGoAhead = 3;
constexpr uint8_t kOptComPort = 44;

// Commands of the COM port option, as the client sends them; the server answers with the same
// command plus kServerOffset.
enum class ComCommand : uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
constexpr uint8_t kServerOffset = 100;

// SET-CONTROL values.
enum ControlValue : uint8_t {
  kCtlOutboundFlowQuery = 0,
  kCtlOutboundFlowNone = 1,
  kCtlOutboundFlowXonXoff = 2,
  kCtlOutboundFlowHardware = 3,
  kCtlBreakQuery = 4,
  kCtlBreakOn = 5,
  kCtlBreakOff = 6,
  kCtlDtrQuery = 7,
  kCtlDtrOn = 8,
  kCtlDtrOff = 9,
  kCtlRtsQuery = 10,
  kCtlRtsOn = 11,
  kCtlRtsOff = 12,
  kCtlInboundFlowQuery = 13,
  kCtlInboundFlowNone = 14,
  kCtlInboundFlowXonXoff = 15,
  kCtlInboundFlowHardware = 16,
  kCtlOutboundFlowDcd = 17,
  kCtlInboundFlowDtr = 18,
  kCtlOutboundFlowDsr = 19,
};

// SET-PARITY values; SET-STOPSIZE values (1.5 stop bits is 3); PURGE-DATA values.
enum ParityValue : uint8_t {
  kParityQuery = 0,
  kParityNone = 1,
  kParityOdd = 2,
  kParityEven = 3,
  kParityMark = 4,
  kParitySpace = 5
};
enum StopSizeValue : uint8_t { kStopQuery = 0, kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3 };
enum PurgeValue : uint8_t { kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3 };

// NOTIFY-LINESTATE bits.
constexpr uint8_t kLsTimeout = 0x80;
constexpr uint8_t kLsTransmitterEmpty = 0x40;
constexpr uint8_t kLsHoldingEmpty = 0x20;
constexpr uint8_t kLsBreak = 0x10;
constexpr uint8_t kLsFraming = 0x08;
constexpr uint8_t kLsParity = 0x04;
constexpr uint8_t kLsOverrun = 0x02;
constexpr uint8_t kLsDataReady = 0x01;
// NOTIFY-MODEMSTATE bits.
constexpr uint8_t kMsCd = 0x80;
constexpr uint8_t kMsRi = 0x40;
constexpr uint8_t kMsDsr = 0x20;
constexpr uint8_t kMsCts = 0x10;
constexpr uint8_t kMsDeltaCd = 0x08;
constexpr uint8_t kMsRiTrailingEdge = 0x04;
constexpr uint8_t kMsDeltaDsr = 0x02;
constexpr uint8_t kMsDeltaCts = 0x01;

// What a request sets, one answer slot each. SET-CONTROL has five of them, one per group of its
// values, because the server answers each group on its own.
enum class ComSetting : uint8_t {
  kBaudRate,
  kDataSize,
  kParity,
  kStopSize,
  kOutboundFlow,
  kBreak,
  kDtr,
  kRts,
  kInboundFlow,
  kLineStateMask,
  kModemStateMask,
  kPurge,
  kCount
};

// The setting a SET-CONTROL value belongs to.
ComSetting ControlGroup(uint8_t value);

// Where the negotiation of the COM port option stands.
enum class ComOptionState : uint8_t {
  kPending,   // asked for, no answer yet
  kAccepted,  // the server agreed (DO)
  kRefused,   // the server refused (DONT), or turned it off later
};

struct FeedResult {
  size_t consumed = 0;  // input bytes taken; fewer than given when `data` or the reply queue filled
  size_t produced = 0;  // data bytes written to `data`
};

struct EncodeResult {
  size_t consumed = 0;  // data bytes taken
  size_t produced = 0;  // network bytes written
};

// What the parser met that it did not use, for the dispatch log and the tests.
struct ProtocolCounters {
  uint32_t overlongSubnegotiations = 0;  // longer than kMaxSubnegotiation, dropped
  uint32_t malformedAnswers = 0;         // COM port subnegotiations of the wrong length or value
  uint32_t unexpectedAnswers = 0;        // answers to no request of ours (kept as the known value)
  uint32_t unknownCommands = 0;          // other subnegotiations and telnet commands, ignored
  uint32_t refusedOptions = 0;           // option requests of the server that this client refused
};

class TelnetComClient {
 public:
  static constexpr size_t kMaxSubnegotiation = 64;
  static constexpr size_t kOutputCapacity = 512;
  static constexpr size_t kMaxSignature = 64;
  // Room a single queued request or reply may need (a 4-byte value, every byte doubled).
  static constexpr size_t kMaxRequestBytes = 16;

  // comPort false: plain telnet with BINARY and SGA only (no request may then be sent).
  explicit TelnetComClient(bool comPort = true);

  // Queues the client's opening offers: WILL/DO BINARY, WILL/DO SGA and WILL COM-PORT-OPTION.
  void Start();

  // Takes network bytes: data goes to `data` (at most `capacity`), telnet commands and
  // subnegotiations update the state. Stops early when `data` is full or a reply the parser owes
  // finds the output queue full; call again with the rest after sending the queued output.
  FeedResult Feed(const uint8_t* in, size_t n, uint8_t* data, size_t capacity);

  // Encodes data for the network: 0xFF doubled, and CR followed by NUL while the server has not
  // agreed to binary data from us. Never splits the escape of one byte across two calls.
  EncodeResult EncodeData(const uint8_t* in, size_t n, uint8_t* out, size_t capacity) const;

  // Queues a request (one of the setting commands above, with its value; SET-BAUDRATE takes the
  // speed, the others the byte value). Returns false, queueing nothing, when the output queue
  // lacks room, the server has not accepted the COM port option, or the command is no setting.
  // Answers are matched to requests by count: with two requests for one setting in flight, the
  // first answer is the first request's, and only the answer to the newest one is reported.
  bool Request(ComCommand command, uint32_t value);
  // Queues FLOWCONTROL-SUSPEND or -RESUME (the server is to stop or go on sending to us).
  bool RequestFlow(bool suspend);

  // The server's answer to the newest request for `setting`, once it came; false until then.
  bool AnswerOf(ComSetting setting, uint32_t& value) const;
  // True while a request for `setting` has had no answer.
  bool AnswerPending(ComSetting setting) const { return slots_[Index(setting)].outstanding > 0; }
  // Gives up on the answers still owed for `setting` (after the caller's time limit): an answer
  // that comes later only updates the known value.
  void Abandon(ComSetting setting) { slots_[Index(setting)].outstanding = 0; }
  // The value the server last reported for `setting` (answered or unasked); false when none.
  bool KnownValue(ComSetting setting, uint32_t& value) const;

  // The queued output (replies and requests) and its removal once sent.
  const uint8_t* OutputData() const { return out_.data(); }
  size_t OutputSize() const { return outSize_; }
  void ConsumeOutput(size_t n);
  size_t OutputRoom() const { return kOutputCapacity - outSize_; }

  ComOptionState ComOption() const { return comState_; }
  bool BinaryToServer() const { return us_[kOptBinary].state == Q::kYes; }
  bool BinaryFromServer() const { return him_[kOptBinary].state == Q::kYes; }

  // The last NOTIFY-LINESTATE and NOTIFY-MODEMSTATE values, and all line-state bits and modem
  // delta bits seen since the last take (so a break or error between two looks is not lost).
  uint8_t LineState() const { return lineState_; }
  uint8_t ModemState() const { return modemState_; }
  bool ModemStateKnown() const { return modemKnown_; }
  uint8_t TakeLineEvents();
  uint8_t TakeModemDeltas();
  // True between the server's FLOWCONTROL-SUSPEND and its RESUME: we are not to send data.
  bool OutputSuspended() const { return suspended_; }
  // Count of notifications and answers taken, so a waiter can tell that something came.
  uint32_t Changes() const { return changes_; }
  const std::string& ServerSignature() const { return signature_; }
  const ProtocolCounters& Counters() const { return counters_; }

 private:
  // The option states of RFC 1143 ("Q method"): each side's view of one option.
  enum class Q : uint8_t { kNo, kYes, kWantNo, kWantYes };
  struct OptionSide {
    Q state = Q::kNo;
    bool opposite = false;  // a request for the other way queued behind the pending one
  };
  enum class Parse : uint8_t { kData, kCr, kIac, kVerb, kSb, kSbData, kSbIac };
  struct Slot {
    uint8_t outstanding = 0;  // requests sent and not answered yet (saturates)
    bool answered = false;
    bool known = false;
    uint32_t asked = 0;
    uint32_t answer = 0;
    uint32_t value = 0;
  };

  static size_t Index(ComSetting s) { return static_cast<size_t>(s); }
  bool Wanted(bool local, uint8_t option) const;
  bool Queue3(uint8_t verb, uint8_t option);
  bool Ask(bool local, uint8_t option, bool enable);
  // Handles WILL/WONT/DO/DONT; false when a reply is owed and the queue has no room.
  bool Negotiate(uint8_t verb, uint8_t option);
  void EndSubnegotiation();
  void ComAnswer(uint8_t command, const uint8_t* v, size_t n);
  void Answered(ComSetting setting, uint32_t value);
  void OptionChanged();

  bool comPort_;
  std::array<OptionSide, 256> us_{};   // options we perform (WILL/WONT from us)
  std::array<OptionSide, 256> him_{};  // options the server performs (DO/DONT from us)
  ComOptionState comState_ = ComOptionState::kPending;
  bool started_ = false;

  Parse parse_ = Parse::kData;
  uint8_t verb_ = 0;
  std::array<uint8_t, kMaxSubnegotiation> sb_{};
  size_t sbSize_ = 0;
  bool sbOverlong_ = false;

  std::array<uint8_t, kOutputCapacity> out_{};
  size_t outSize_ = 0;

  std::array<Slot, static_cast<size_t>(ComSetting::kCount)> slots_{};
  uint8_t lineState_ = 0;
  uint8_t modemState_ = 0;
  bool modemKnown_ = false;
  uint8_t lineEvents_ = 0;
  uint8_t modemDeltas_ = 0;
  bool suspended_ = false;
  uint32_t changes_ = 0;
  std::string signature_;
  ProtocolCounters counters_{};
};

}  // namespace net
}  // namespace qx
