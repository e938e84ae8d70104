/*
 * Runs the client end of a telnet session that carries serial data and, if asked for, COM port
 * control, without doing any I/O itself. Received bytes go through Feed, a state machine that
 * hands out plain data, answers option verbs through Negotiate and passes finished subnegotiations
 * on to ComAnswer. Replies and requests gather in one output buffer, which the caller sends and
 * then releases with ConsumeOutput; while it lacks room, Feed stops early and Request returns
 * false. Start opens the negotiation, and requests are taken only once the server has accepted the
 * COM port option.
 */
#include "net/telnet_com.h"

#include <cstring>

namespace qx {
namespace net {

namespace {

constexpr uint8_t kCr = 13;

// Picks the slot that tracks a request's answer. All control requests share one command, so there
// the value decides. Commands without a slot, such as the flow suspend and resume pair, give
// false, and Request then refuses them.
bool SettingOf(ComCommand command, uint32_t value, ComSetting& setting) {
  switch (command) {
    case ComCommand::kSetBaudRate: setting = ComSetting::kBaudRate; return true;
    case ComCommand::kSetDataSize: setting = ComSetting::kDataSize; return true;
    case ComCommand::kSetParity: setting = ComSetting::kParity; return true;
    case ComCommand::kSetStopSize: setting = ComSetting::kStopSize; return true;
    case ComCommand::kSetControl: setting = ControlGroup(static_cast<uint8_t>(value)); return true;
    case ComCommand::kSetLineStateMask: setting = ComSetting::kLineStateMask; return true;
    case ComCommand::kSetModemStateMask: setting = ComSetting::kModemStateMask; return true;
    case ComCommand::kPurgeData: setting = ComSetting::kPurge; return true;
    default: return false;
  }
}

}  // namespace

// Serves requests and answers alike, so both reach the same slot: a DTR query and the "DTR on"
// that answers it both map to kDtr.
ComSetting ControlGroup(uint8_t value) {
  switch (value) {
    case kCtlBreakQuery:
    case kCtlBreakOn:
    case kCtlBreakOff: return ComSetting::kBreak;
    case kCtlDtrQuery:
    case kCtlDtrOn:
    case kCtlDtrOff: return ComSetting::kDtr;
    case kCtlRtsQuery:
    case kCtlRtsOn:
    case kCtlRtsOff: return ComSetting::kRts;
    case kCtlInboundFlowQuery:
    case kCtlInboundFlowNone:
    case kCtlInboundFlowXonXoff:
    case kCtlInboundFlowHardware:
    case kCtlInboundFlowDtr: return ComSetting::kInboundFlow;
    default:  // 0-3, 17, 19, and values no server should use
      return ComSetting::kOutboundFlow;
  }
}

TelnetComClient::TelnetComClient(bool comPort) : comPort_(comPort) {
  // OptionChanged returns early without COM port mode, so this state then stays for the life of
  // the object.
  if (!comPort_) comState_ = ComOptionState::kRefused;
}

// The COM port option is accepted only as something we perform; a server that offers to perform it
// itself is refused.
bool TelnetComClient::Wanted(bool local, uint8_t option) const {
  if (option == kOptBinary || option == kOptSuppressGoAhead) return true;
  return local && option == kOptComPort && comPort_;
}

// Queues all three bytes or none, so a command is never left half written.
bool TelnetComClient::Queue3(uint8_t verb, uint8_t option) {
  if (OutputRoom() < 3) return false;
  out_[outSize_++] = kIac;
  out_[outSize_++] = verb;
  out_[outSize_++] = option;
  return true;
}

// Sends at most one request per option side at a time. While an answer is pending, a change of
// mind only sets opposite, and Negotiate sends the new request when that answer arrives. Disabling
// in kWantYes, for example, queues nothing now; the later "yes" triggers the "no".
bool TelnetComClient::Ask(bool local, uint8_t option, bool enable) {
  OptionSide& side = local ? us_[option] : him_[option];
  const uint8_t yes = local ? kWill : kDo;
  const uint8_t no = local ? kWont : kDont;
  if (enable) {
    switch (side.state) {
      case Q::kNo:
        if (!Queue3(yes, option)) return false;
        side.state = Q::kWantYes;
        break;
      case Q::kWantNo: side.opposite = true; break;
      case Q::kWantYes: side.opposite = false; break;
      case Q::kYes: break;
    }
  } else {
    switch (side.state) {
      case Q::kYes:
        if (!Queue3(no, option)) return false;
        side.state = Q::kWantNo;
        break;
      case Q::kWantYes: side.opposite = true; break;
      case Q::kWantNo: side.opposite = false; break;
      case Q::kNo: break;
    }
  }
  OptionChanged();
  return true;
}

void TelnetComClient::Start() {
  // Set before the first Ask, because OptionChanged reads an inactive COM port option as pending
  // until this flag is set and as refused afterwards. An option the server has already opened is
  // in kYes, and Ask sends nothing for it.
  started_ = true;
  Ask(true, kOptBinary, true);
  Ask(false, kOptBinary, true);
  Ask(true, kOptSuppressGoAhead, true);
  Ask(false, kOptSuppressGoAhead, true);
  if (comPort_) Ask(true, kOptComPort, true);
  OptionChanged();
}

// RFC 1143: a reply only where the option's state changes, so no two sides can loop. The room
// for the reply is checked before any state changes, so a refused call can simply be repeated.
bool TelnetComClient::Negotiate(uint8_t verb, uint8_t option) {
  const bool local = verb == kDo || verb == kDont;  // DO/DONT are about what we perform
  const bool enable = verb == kWill || verb == kDo;
  OptionSide& side = local ? us_[option] : him_[option];
  const uint8_t yes = local ? kWill : kDo;
  const uint8_t no = local ? kWont : kDont;
  if (OutputRoom() < 3) {
    // Only some transitions reply; see whether this one would.
    bool replies = false;
    // These conditions must match the cases below that call Queue3. The results of those calls are
    // ignored on the strength of this check, so a new replying case missing here could change
    // state without its reply being queued.
    if (enable) {
      replies = side.state == Q::kNo || (side.state == Q::kWantYes && side.opposite);
    } else {
      replies = side.state == Q::kYes || (side.state == Q::kWantNo && side.opposite);
    }
    if (replies) return false;
  }
  if (enable) {
    switch (side.state) {
      case Q::kNo:
        if (Wanted(local, option)) {
          Queue3(yes, option);
          side.state = Q::kYes;
        } else {
          // The state stays kNo, so a repeated offer is refused and counted again.
          Queue3(no, option);
          ++counters_.refusedOptions;
        }
        break;
      case Q::kYes: break;
      case Q::kWantNo:
        // Our "no" was answered with "yes": the peer is wrong; take the answer as final.
        side.state = side.opposite ? Q::kYes : Q::kNo;
        side.opposite = false;
        break;
      case Q::kWantYes:
        // We changed our mind while waiting: the server has just agreed, so the withdrawal goes
        // out now and needs its own answer.
        if (side.opposite) {
          Queue3(no, option);
          side.state = Q::kWantNo;
          side.opposite = false;
        } else {
          side.state = Q::kYes;
        }
        break;
    }
  } else {
    switch (side.state) {
      case Q::kNo: break;
      case Q::kYes:
        Queue3(no, option);
        side.state = Q::kNo;
        break;
      case Q::kWantNo:
        if (side.opposite) {
          Queue3(yes, option);
          side.state = Q::kWantYes;
          side.opposite = false;
        } else {
          side.state = Q::kNo;
        }
        break;
      case Q::kWantYes:
        // A refusal of our request needs no reply, and a queued wish to disable is already met, so
        // it is dropped.
        side.state = Q::kNo;
        side.opposite = false;
        break;
    }
  }
  OptionChanged();
  return true;
}

void TelnetComClient::OptionChanged() {
  if (!comPort_) return;
  switch (us_[kOptComPort].state) {
    case Q::kYes: comState_ = ComOptionState::kAccepted; break;
    case Q::kWantYes: comState_ = ComOptionState::kPending; break;
    default: comState_ = started_ ? ComOptionState::kRefused : ComOptionState::kPending; break;
  }
}

// Parser state lives in members, so a command may be split across calls at any byte. When data is
// full or a reply has no room, consumed is less than n; the caller must make room and pass the
// rest again, starting at the first unconsumed byte.
FeedResult TelnetComClient::Feed(const uint8_t* in, size_t n, uint8_t* data, size_t capacity) {
  FeedResult r;
  size_t i = 0;
  auto emit = [&](uint8_t b) {
    if (r.produced >= capacity) return false;
    data[r.produced++] = b;
    return true;
  };
  auto append = [&](uint8_t b) {
    if (sbSize_ < sb_.size()) {
      sb_[sbSize_++] = b;
    } else {
      // Excess bytes are dropped but parsing goes on to IAC SE, so the stream stays in step and
      // the payload is not mistaken for data.
      sbOverlong_ = true;
    }
  };
  while (i < n) {
    const uint8_t b = in[i];
    switch (parse_) {
      case Parse::kData:
        if (b == kIac) {
          parse_ = Parse::kIac;
        } else {
          // The CR is delivered at once, without waiting for the byte after it. If there is no
          // room, parse_ has not changed yet and the same byte is handled again on the next call.
          if (!emit(b)) goto done;
          if (b == kCr && !BinaryFromServer()) parse_ = Parse::kCr;
        }
        break;
      case Parse::kCr:
        // Outside binary mode CR NUL is a bare CR: the NUL goes; anything else is data again.
        parse_ = Parse::kData;
        if (b != 0) continue;  // the same byte once more, as data
        break;
      case Parse::kIac:
        if (b == kIac) {
          if (!emit(kIac)) goto done;
          parse_ = Parse::kData;
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          parse_ = Parse::kVerb;
        } else if (b == kSb) {
          parse_ = Parse::kSb;
        } else {
          // NOP, GA, DM, AYT, a stray SE and the rest carry nothing for a serial stream.
          if (b != 241 && b != 249) ++counters_.unknownCommands;
          parse_ = Parse::kData;
        }
        break;
      case Parse::kVerb:
        // On failure the option byte stays unconsumed while verb_ and parse_ are kept, so the next
        // call retries the same negotiation.
        if (!Negotiate(verb_, b)) goto done;
        parse_ = Parse::kData;
        break;
      case Parse::kSb:
        sbSize_ = 0;
        sbOverlong_ = false;
        if (b == kIac) {
          parse_ = Parse::kSbIac;  // no option byte: IAC SE is an empty subnegotiation
        } else {
          append(b);
          parse_ = Parse::kSbData;
        }
        break;
      case Parse::kSbData:
        if (b == kIac) {
          parse_ = Parse::kSbIac;
        } else {
          append(b);
        }
        break;
      case Parse::kSbIac:
        if (b == kSe) {
          EndSubnegotiation();
          parse_ = Parse::kData;
        } else if (b == kIac) {
          append(kIac);
          parse_ = Parse::kSbData;
        } else {
          // A command inside an unfinished subnegotiation: the subnegotiation is dropped and
          // the command taken as one.
          ++counters_.malformedAnswers;
          parse_ = Parse::kIac;
          // Leaves i where it is, so this byte is read again as the command after an IAC.
          continue;
        }
        break;
    }
    ++i;
  }
done:
  r.consumed = i;
  return r;
}

void TelnetComClient::EndSubnegotiation() {
  // Tested first, because an overlong buffer holds only the start of the message and must not be
  // interpreted.
  if (sbOverlong_) {
    ++counters_.overlongSubnegotiations;
    return;
  }
  if (sbSize_ == 0 || sb_[0] != kOptComPort || !comPort_) {
    ++counters_.unknownCommands;
    return;
  }
  if (sbSize_ < 2) {
    ++counters_.malformedAnswers;
    return;
  }
  ComAnswer(sb_[1], sb_.data() + 2, sbSize_ - 2);
}

// Server answers carry the client's command code plus kServerOffset; the range check keeps the
// subtraction below from wrapping. A value of the wrong length is counted and changes no setting.
void TelnetComClient::ComAnswer(uint8_t command, const uint8_t* v, size_t n) {
  if (command < kServerOffset || command > kServerOffset + 12) {
    ++counters_.unknownCommands;
    return;
  }
  auto one = [&](ComSetting s) {
    if (n == 1) {
      Answered(s, v[0]);
    } else {
      ++counters_.malformedAnswers;
    }
  };
  switch (static_cast<ComCommand>(command - kServerOffset)) {
    case ComCommand::kSignature:
      signature_.clear();
      for (size_t k = 0; k < n && signature_.size() < kMaxSignature; ++k) {
        // Bytes outside printable ASCII become '?', so the stored signature holds no control
        // characters.
        signature_ += (v[k] >= 0x20 && v[k] < 0x7F) ? static_cast<char>(v[k]) : '?';
      }
      ++changes_;
      break;
    case ComCommand::kSetBaudRate:
      if (n == 4) {
        // Most significant byte first: 00 01 C2 00 is 115200.
        Answered(ComSetting::kBaudRate,
                 (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | uint32_t{v[3]});
      } else {
        ++counters_.malformedAnswers;
      }
      break;
    case ComCommand::kSetDataSize: one(ComSetting::kDataSize); break;
    case ComCommand::kSetParity: one(ComSetting::kParity); break;
    case ComCommand::kSetStopSize: one(ComSetting::kStopSize); break;
    case ComCommand::kSetControl:
      if (n == 1) {
        Answered(ControlGroup(v[0]), v[0]);
      } else {
        ++counters_.malformedAnswers;
      }
      break;
    case ComCommand::kNotifyLineState:
      if (n == 1) {
        lineState_ = v[0];
        // lineState_ keeps the latest report, while events add up until TakeLineEvents, so a brief
        // error between two polls is not lost.
        lineEvents_ |= v[0];
        ++changes_;
      } else {
        ++counters_.malformedAnswers;
      }
      break;
    case ComCommand::kNotifyModemState:
      if (n == 1) {
        modemState_ = v[0];
        modemDeltas_ |= v[0] & 0x0F;
        modemKnown_ = true;
        ++changes_;
      } else {
        ++counters_.malformedAnswers;
      }
      break;
    case ComCommand::kFlowControlSuspend:
      suspended_ = true;
      ++changes_;
      break;
    case ComCommand::kFlowControlResume:
      suspended_ = false;
      ++changes_;
      break;
    case ComCommand::kSetLineStateMask: one(ComSetting::kLineStateMask); break;
    case ComCommand::kSetModemStateMask: one(ComSetting::kModemStateMask); break;
    case ComCommand::kPurgeData: one(ComSetting::kPurge); break;
  }
}

// The value is recorded even if nobody asked, but it counts as the answer only when no request is
// left outstanding. After requests for 9600 and then 115200, the first answer takes outstanding
// from 2 to 1 and only updates value; the second reaches 0 and sets answer. An early reply is thus
// not taken for the latest one.
void TelnetComClient::Answered(ComSetting setting, uint32_t value) {
  Slot& s = slots_[Index(setting)];
  s.known = true;
  s.value = value;
  if (s.outstanding == 0) {
    ++counters_.unexpectedAnswers;
  } else if (--s.outstanding == 0) {
    s.answered = true;
    s.answer = value;
  }
  ++changes_;
}

// Queues one request, or returns false with nothing queued and no slot touched. Success means only
// that it was queued; the server's answer shows up later through AnswerOf.
bool TelnetComClient::Request(ComCommand command, uint32_t value) {
  ComSetting setting;
  if (comState_ != ComOptionState::kAccepted || !SettingOf(command, value, setting)) return false;
  uint8_t bytes[4];
  size_t count = 1;
  if (command == ComCommand::kSetBaudRate) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
    count = 4;
  } else {
    if (value > 0xFF) return false;
    bytes[0] = static_cast<uint8_t>(value);
  }
  size_t need = 6 + count;
  // A 0xFF in the value is sent twice so that it is not read as IAC. A baud rate of 255 is 00 00
  // 00 FF and needs 6 + 4 + 1 = 11 bytes.
  for (size_t k = 0; k < count; ++k) need += bytes[k] == kIac;
  if (OutputRoom() < need) return false;
  out_[outSize_++] = kIac;
  out_[outSize_++] = kSb;
  out_[outSize_++] = kOptComPort;
  out_[outSize_++] = static_cast<uint8_t>(command);
  for (size_t k = 0; k < count; ++k) {
    out_[outSize_++] = bytes[k];
    if (bytes[k] == kIac) out_[outSize_++] = kIac;
  }
  out_[outSize_++] = kIac;
  out_[outSize_++] = kSe;
  Slot& s = slots_[Index(setting)];
  if (s.outstanding < 0xFF) ++s.outstanding;
  // Hides the previous answer, so AnswerOf gives false until this request has been answered.
  s.answered = false;
  return true;
}

// No slot is involved, so nothing here tracks whether the server acted on it.
bool TelnetComClient::RequestFlow(bool suspend) {
  if (comState_ != ComOptionState::kAccepted || OutputRoom() < 6) return false;
  const uint8_t cmd =
      static_cast<uint8_t>(suspend ? ComCommand::kFlowControlSuspend : ComCommand::kFlowControlResume);
  const uint8_t msg[6] = {kIac, kSb, kOptComPort, cmd, kIac, kSe};
  std::memcpy(out_.data() + outSize_, msg, sizeof msg);
  outSize_ += sizeof msg;
  return true;
}

bool TelnetComClient::AnswerOf(ComSetting setting, uint32_t& value) const {
  const Slot& s = slots_[Index(setting)];
  if (!s.answered) return false;
  value = s.answer;
  return true;
}

// Unlike AnswerOf, this also reports values the server sent unasked, and keeps giving the last one
// while a new request is pending.
bool TelnetComClient::KnownValue(ComSetting setting, uint32_t& value) const {
  const Slot& s = slots_[Index(setting)];
  if (!s.known) return false;
  value = s.value;
  return true;
}

void TelnetComClient::ConsumeOutput(size_t n) {
  if (n >= outSize_) {
    outSize_ = 0;
    return;
  }
  // The ranges can overlap, which memcpy does not allow.
  std::memmove(out_.data(), out_.data() + n, outSize_ - n);
  outSize_ -= n;
}

// Escapes serial data into the caller's buffer, not the output queue. IAC becomes FF FF and,
// outside binary mode, CR becomes 0D 00. A pair that does not fit whole is left unconsumed, so the
// output never ends in half an escape.
EncodeResult TelnetComClient::EncodeData(const uint8_t* in, size_t n, uint8_t* out, size_t capacity) const {
  EncodeResult r;
  const bool binary = BinaryToServer();
  while (r.consumed < n) {
    const uint8_t b = in[r.consumed];
    const bool doubled = b == kIac || (b == kCr && !binary);
    if (r.produced + (doubled ? 2 : 1) > capacity) break;
    out[r.produced++] = b;
    if (doubled) out[r.produced++] = b == kIac ? kIac : 0;
    ++r.consumed;
  }
  return r;
}

uint8_t TelnetComClient::TakeLineEvents() {
  const uint8_t e = lineEvents_;
  lineEvents_ = 0;
  return e;
}

// Reading clears the bits, so each reported change is handed out once; a second reader would miss
// it.
uint8_t TelnetComClient::TakeModemDeltas() {
  const uint8_t d = modemDeltas_;
  modemDeltas_ = 0;
  return d;
}

}  // namespace net
}  // namespace qx
