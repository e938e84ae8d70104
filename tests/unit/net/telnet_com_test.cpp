// The telnet client with the COM port option, byte for byte: what it offers, how it answers the
// server's option requests, the data stream's escapes, the answers matched to requests, and
// what it does with a server that sends too much, too long or the wrong thing.
#include "net/telnet_com.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx {
namespace net {
namespace {

using Bytes = std::vector<uint8_t>;

// The option these tests use wherever the client must say no: it refuses echo in both directions,
// so each request for it costs one three-byte reply.
constexpr uint8_t kEcho = 1;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Builds one whole COM port subnegotiation as the server sends it. The client's command numbers
// come back raised by 100, so 101 answers the speed request 1. An 0xFF in the value is doubled, or
// the parser would read it as the start of a command; the command byte itself is not escaped and
// must not be 0xFF. Sb(101, {0, 0, 0x4B, 0}) gives IAC SB 44 101 0 0 0x4B 0 IAC SE.
Bytes Sb(uint8_t command, Bytes value) {
  Bytes b = {kIac, kSb, kOptComPort, command};
  for (uint8_t v : value) {
    b.push_back(v);
    if (v == kIac) b.push_back(kIac);
  }
  b.push_back(kIac);
  b.push_back(kSe);
  return b;
}

// The server's agreement to everything the client offers.
const Bytes kAgree = {kIac, kDo, kOptBinary, kIac, kWill, kOptBinary, kIac, kDo, kOptSuppressGoAhead,
                      kIac, kWill, kOptSuppressGoAhead, kIac, kDo, kOptComPort};

// The bytes are copied before ConsumeOutput, because OutputData points into the client's own
// queue.
Bytes TakeOutput(TelnetComClient& c) {
  Bytes out(c.OutputData(), c.OutputData() + c.OutputSize());
  c.ConsumeOutput(c.OutputSize());
  return out;
}

// Feeds everything, sending (dropping) the queued output whenever the parser stops for room.
Bytes FeedAll(TelnetComClient& c, const Bytes& in, Bytes* replies = nullptr) {
  // Decoding never makes data longer than its wire form, so one byte more than the input leaves
  // room for output in every round, and a stop can only come from the reply queue.
  Bytes data(in.size() + 1);
  size_t at = 0, produced = 0;
  // The round limit turns a parser that stops making progress into a failed check on `at` below
  // instead of a test that hangs.
  for (int rounds = 0; at < in.size() && rounds < 100000; ++rounds) {
    const FeedResult r = c.Feed(in.data() + at, in.size() - at, data.data() + produced,
                                data.size() - produced);
    EXPECT_LE(r.consumed, in.size() - at);
    at += r.consumed;
    produced += r.produced;
    // The queue is emptied even when the caller wants no replies, since a full one would stop the
    // parser for good.
    Bytes out = TakeOutput(c);
    if (replies) replies->insert(replies->end(), out.begin(), out.end());
  }
  EXPECT_EQ(at, in.size());
  data.resize(produced);
  return data;
}

// Gives a client for which everything is negotiated and whose output queue is empty, so that what
// a test takes next was caused by that test alone. The server's agreement answers the client's own
// offers and must draw no reply. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value.
TelnetComClient Agreed() {
  TelnetComClient c;
  c.Start();
  TakeOutput(c);
  Bytes replies;
  FeedAll(c, kAgree, &replies);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(c.ComOption(), ComOptionState::kAccepted);
  return c;
}

// WILL offers what the client does itself and DO asks the same of the server, so binary and
// suppress-go-ahead need both. The COM port option goes out only as WILL, and the server agrees
// with DO. Sending the offers settles nothing: the option stays pending until an answer comes.
TEST(TelnetComTest, StartOffersBinaryBothWaysSuppressGoAheadAndTheComPortOption) {
  TelnetComClient c;
  EXPECT_EQ(c.ComOption(), ComOptionState::kPending);
  c.Start();
  EXPECT_EQ(TakeOutput(c), (Bytes{kIac, kWill, kOptBinary, kIac, kDo, kOptBinary, kIac, kWill,
                                   kOptSuppressGoAhead, kIac, kDo, kOptSuppressGoAhead, kIac, kWill,
                                   kOptComPort}));
  EXPECT_EQ(c.ComOption(), ComOptionState::kPending);
}

TEST(TelnetComTest, PlainTelnetOffersNoComPortOptionAndSendsNoRequest) {
  TelnetComClient c(false);
  c.Start();
  const Bytes out = TakeOutput(c);
  // Four offers of three bytes; the fifth, for the COM port option, is left out.
  EXPECT_EQ(out.size(), 12u);
  // Refused from the start rather than pending, so code that waits for the option to be settled
  // does not wait for an answer that nobody was asked for.
  EXPECT_EQ(c.ComOption(), ComOptionState::kRefused);
  Bytes replies;
  FeedAll(c, {kIac, kDo, kOptComPort}, &replies);
  EXPECT_EQ(replies, (Bytes{kIac, kWont, kOptComPort}));
  EXPECT_FALSE(c.Request(ComCommand::kSetBaudRate, 9600));
}

// One server message sequence, with the replies it must draw and the states it must leave behind.
struct NegotiationRow {
  const char* name;
  Bytes server;   // after Start
  Bytes replies;  // what the client answers
  ComOptionState com;
  bool binaryTo, binaryFrom;
};

// A reply is due only when the server's message changes a settled option or asks for an unwanted
// one; answering mere confirmations could keep two ends replying to each other without end. After
// full agreement, DONT BINARY sent twice gets a single WONT, as the second finds the option
// already off. A refusal of a fresh offer gets no reply at all. Echo was never on, yet each
// request for it is refused anew.
TEST(TelnetComTest, NegotiationAnswersOnlyWhereAnOptionChanges) {
  const NegotiationRow rows[] = {
      {"all agreed, no reply", kAgree, {}, ComOptionState::kAccepted, true, true},
      {"com port refused", {kIac, kDont, kOptComPort}, {}, ComOptionState::kRefused, false, false},
      {"echo asked of us is refused", {kIac, kDo, kEcho}, {kIac, kWont, kEcho}, ComOptionState::kPending,
       false, false},
      {"echo offered is refused", {kIac, kWill, kEcho}, {kIac, kDont, kEcho}, ComOptionState::kPending,
       false, false},
      {"each unwanted offer refused again", {kIac, kWill, kEcho, kIac, kWill, kEcho},
       {kIac, kDont, kEcho, kIac, kDont, kEcho}, ComOptionState::kPending, false, false},
      {"a repeated agreement is no news", {kIac, kDo, kOptBinary, kIac, kDo, kOptBinary}, {},
       ComOptionState::kPending, true, false},
      {"binary turned off later is acknowledged once",
       Cat({kAgree, {kIac, kDont, kOptBinary, kIac, kDont, kOptBinary}}), {kIac, kWont, kOptBinary},
       ComOptionState::kAccepted, false, true},
      {"com port taken back later", Cat({kAgree, {kIac, kDont, kOptComPort}}),
       {kIac, kWont, kOptComPort}, ComOptionState::kRefused, true, true},
      {"binary refused both ways", {kIac, kDont, kOptBinary, kIac, kWont, kOptBinary}, {},
       ComOptionState::kPending, false, false},
  };
  for (const NegotiationRow& row : rows) {
    SCOPED_TRACE(row.name);
    TelnetComClient c;
    c.Start();
    TakeOutput(c);
    Bytes replies;
    // No row carries data, so any byte that comes out is a piece of a command taken for data.
    EXPECT_TRUE(FeedAll(c, row.server, &replies).empty());
    EXPECT_EQ(replies, row.replies);
    EXPECT_EQ(c.ComOption(), row.com);
    EXPECT_EQ(c.BinaryToServer(), row.binaryTo);
    EXPECT_EQ(c.BinaryFromServer(), row.binaryFrom);
  }
}

// `binary` picks the client: one with everything agreed, or one that has only sent its offers and
// so still reads the stream as text.
struct DataRow {
  const char* name;
  bool binary;
  Bytes network;
  Bytes data;
};

// In text mode only a NUL directly after CR is dropped. In 13 13 0 the first CR is followed by
// another CR and stays as it is, while the second loses its NUL, which leaves 13 13.
TEST(TelnetComTest, DataComesOutOfTheStreamWithItsEscapesUndone) {
  const DataRow rows[] = {
      {"plain", true, {'a', 'b'}, {'a', 'b'}},
      {"doubled 0xFF is one", true, {'a', kIac, kIac, 'b', kIac, kIac, kIac, kIac}, {'a', 0xFF, 'b', 0xFF, 0xFF}},
      {"binary keeps CR NUL", true, {13, 0, 13, 10}, {13, 0, 13, 10}},
      {"text drops the NUL after CR", false, {13, 0, 'x', 13, 10, 13, 13, 0}, {13, 'x', 13, 10, 13, 13}},
      {"NOP and GA vanish", true, {'a', kIac, 241, 'b', kIac, 249}, {'a', 'b'}},
      {"option requests inside data", true, {'a', kIac, kDo, kEcho, 'b'}, {'a', 'b'}},
      {"notification inside data", true, Cat({{'a'}, Sb(106, {0x10}), {'b'}}), {'a', 'b'}},
      {"unknown subnegotiation", true, {'a', kIac, kSb, 24, 1, kIac, kSe, 'b'}, {'a', 'b'}},
  };
  for (const DataRow& row : rows) {
    SCOPED_TRACE(row.name);
    TelnetComClient c = row.binary ? Agreed() : TelnetComClient();
    if (!row.binary) c.Start();
    EXPECT_EQ(FeedAll(c, row.network), row.data);
  }
}

// The stream of a whole session, fed once at a time and byte by byte: the same data, the same
// answers and states. A parser that forgets its place between two reads fails here.
TEST(TelnetComTest, AnyCuttingOfTheStreamGivesTheSameResult) {
  // The pieces are cut at awkward places on purpose: 'x' IAC and IAC 13 0 join into one escaped
  // 0xFF, and CR NUL survives because binary is agreed at the head of the stream. The speed answer
  // 0x4B00 is 19200.
  const Bytes stream = Cat({kAgree, {'x', kIac}, {kIac, 13, 0}, Sb(101, {0, 0, 0x4B, 0}), {kIac, kWill, kEcho},
                            Sb(107, {0xB1}), {'y'}, Sb(106, {0x12}), Sb(100, {'s', 'r', 'v'}),
                            {kIac, kIac}, Sb(105, {kCtlDtrOn})});
  TelnetComClient whole;
  whole.Start();
  TakeOutput(whole);
  Bytes wholeReplies;
  const Bytes wholeData = FeedAll(whole, stream, &wholeReplies);
  EXPECT_EQ(wholeData, (Bytes{'x', 0xFF, 13, 0, 'y', 0xFF}));

  TelnetComClient bytewise;
  bytewise.Start();
  TakeOutput(bytewise);
  Bytes bytewiseData, bytewiseReplies;
  // One byte per call puts a cut inside each escape, option request and subnegotiation, so the
  // parser's place has to live in the client and not in the call.
  for (uint8_t b : stream) {
    const Bytes d = FeedAll(bytewise, {b}, &bytewiseReplies);
    bytewiseData.insert(bytewiseData.end(), d.begin(), d.end());
  }
  EXPECT_EQ(bytewiseData, wholeData);
  EXPECT_EQ(bytewiseReplies, wholeReplies);
  EXPECT_EQ(bytewiseReplies, (Bytes{kIac, kDont, kEcho}));
  uint32_t a = 0, b = 0;
  // No request was made, so these speeds are readable only as known values, not as answers.
  ASSERT_TRUE(whole.KnownValue(ComSetting::kBaudRate, a));
  ASSERT_TRUE(bytewise.KnownValue(ComSetting::kBaudRate, b));
  EXPECT_EQ(a, 19200u);
  EXPECT_EQ(b, a);
  EXPECT_EQ(bytewise.ModemState(), 0xB1);
  EXPECT_EQ(bytewise.LineState(), 0x12);
  EXPECT_EQ(bytewise.ServerSignature(), "srv");
  EXPECT_EQ(bytewise.Changes(), whole.Changes());
}

struct RequestRow {
  const char* name;
  ComCommand command;
  uint32_t value;
  Bytes wire;
};

// The speed travels as four bytes, highest first: 9600 is 0x2580, hence 0 0 0x25 0x80. The other
// settings here take one byte. Doubling applies to each 0xFF of the value, so 0x0001FFFF becomes 0
// 1 and four 0xFF bytes, and a mask of 0xFF becomes two.
TEST(TelnetComTest, RequestsGoOutAsSubnegotiationsWithTheirValueEscaped) {
  const RequestRow rows[] = {
      {"speed 9600", ComCommand::kSetBaudRate, 9600, {kIac, kSb, 44, 1, 0, 0, 0x25, 0x80, kIac, kSe}},
      {"speed with 0xFF bytes", ComCommand::kSetBaudRate, 0x0001FFFF,
       {kIac, kSb, 44, 1, 0, 1, kIac, kIac, kIac, kIac, kIac, kSe}},
      {"7 data bits", ComCommand::kSetDataSize, 7, {kIac, kSb, 44, 2, 7, kIac, kSe}},
      {"even parity", ComCommand::kSetParity, kParityEven, {kIac, kSb, 44, 3, 3, kIac, kSe}},
      {"1.5 stop bits", ComCommand::kSetStopSize, kStopOneAndHalf, {kIac, kSb, 44, 4, 3, kIac, kSe}},
      {"DTR off", ComCommand::kSetControl, kCtlDtrOff, {kIac, kSb, 44, 5, 9, kIac, kSe}},
      {"line state mask all", ComCommand::kSetLineStateMask, 0xFF, {kIac, kSb, 44, 10, kIac, kIac, kIac, kSe}},
      {"modem state mask", ComCommand::kSetModemStateMask, 0xFB, {kIac, kSb, 44, 11, 0xFB, kIac, kSe}},
      {"purge both", ComCommand::kPurgeData, kPurgeBoth, {kIac, kSb, 44, 12, 3, kIac, kSe}},
  };
  for (const RequestRow& row : rows) {
    SCOPED_TRACE(row.name);
    TelnetComClient c = Agreed();
    ASSERT_TRUE(c.Request(row.command, row.value));
    EXPECT_EQ(TakeOutput(c), row.wire);
  }
}

// A refused request must leave the queue untouched; half a subnegotiation on the wire would spoil
// whatever follows it.
TEST(TelnetComTest, RequestsAreRefusedBeforeTheServerAgreedAndForNoSetting) {
  TelnetComClient c;
  c.Start();
  TakeOutput(c);
  EXPECT_FALSE(c.Request(ComCommand::kSetBaudRate, 9600));
  EXPECT_FALSE(c.RequestFlow(true));
  EXPECT_EQ(c.OutputSize(), 0u);
  c = Agreed();
  // A notification is something the server sends, not a setting to ask for, and 256 does not fit
  // the single byte of the data size.
  EXPECT_FALSE(c.Request(ComCommand::kNotifyLineState, 1));
  EXPECT_FALSE(c.Request(ComCommand::kSetDataSize, 256));
  EXPECT_EQ(c.OutputSize(), 0u);
  // True sends command 8 (suspend) and false command 9 (resume), both without a value.
  ASSERT_TRUE(c.RequestFlow(true));
  ASSERT_TRUE(c.RequestFlow(false));
  EXPECT_EQ(TakeOutput(c), (Bytes{kIac, kSb, 44, 8, kIac, kSe, kIac, kSb, 44, 9, kIac, kSe}));
}

// Answers carry no request number, so they are matched per setting by order. The value is not
// compared with the one asked, because a server may round: 19201 is answered by 19200 and still
// counts as the answer.
TEST(TelnetComTest, TheAnswerIsTheServersValueAndMatchesTheNewestRequest) {
  TelnetComClient c = Agreed();
  uint32_t v = 0;
  ASSERT_TRUE(c.Request(ComCommand::kSetBaudRate, 19201));
  EXPECT_TRUE(c.AnswerPending(ComSetting::kBaudRate));
  EXPECT_FALSE(c.AnswerOf(ComSetting::kBaudRate, v));
  FeedAll(c, Sb(101, {0, 0, 0x4B, 0x00}));  // rounded to 19200
  ASSERT_TRUE(c.AnswerOf(ComSetting::kBaudRate, v));
  EXPECT_EQ(v, 19200u);
  EXPECT_FALSE(c.AnswerPending(ComSetting::kBaudRate));

  // Two requests in flight: the first answer is the first request's.
  ASSERT_TRUE(c.Request(ComCommand::kSetBaudRate, 9600));
  ASSERT_TRUE(c.Request(ComCommand::kSetBaudRate, 57600));
  FeedAll(c, Sb(101, {0, 0, 0x25, 0x80}));
  // 0x2580 (9600) settles only the older request. Returning it here would pass off a stale speed
  // as the result of asking for 57600.
  EXPECT_FALSE(c.AnswerOf(ComSetting::kBaudRate, v));
  FeedAll(c, Sb(101, {0, 0, 0xE1, 0x00}));
  ASSERT_TRUE(c.AnswerOf(ComSetting::kBaudRate, v));
  EXPECT_EQ(v, 57600u);

  // SET-CONTROL answers by group: DTR's answer leaves RTS pending.
  ASSERT_TRUE(c.Request(ComCommand::kSetControl, kCtlDtrOn));
  ASSERT_TRUE(c.Request(ComCommand::kSetControl, kCtlRtsOff));
  FeedAll(c, Sb(105, {kCtlDtrOn}));
  ASSERT_TRUE(c.AnswerOf(ComSetting::kDtr, v));
  EXPECT_EQ(v, kCtlDtrOn);
  EXPECT_TRUE(c.AnswerPending(ComSetting::kRts));
  FeedAll(c, Sb(105, {kCtlRtsOff}));
  ASSERT_TRUE(c.AnswerOf(ComSetting::kRts, v));
  EXPECT_EQ(v, kCtlRtsOff);

  // An answer nobody asked for is only the known value; an abandoned request's late answer too.
  FeedAll(c, Sb(102, {7}));
  EXPECT_FALSE(c.AnswerOf(ComSetting::kDataSize, v));
  ASSERT_TRUE(c.KnownValue(ComSetting::kDataSize, v));
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(c.Counters().unexpectedAnswers, 1u);
  ASSERT_TRUE(c.Request(ComCommand::kSetParity, kParityOdd));
  // Abandoning gives up the wait, so the answer that arrives afterwards finds no request and
  // raises the count from 1 to 2.
  c.Abandon(ComSetting::kParity);
  FeedAll(c, Sb(103, {kParityOdd}));
  EXPECT_FALSE(c.AnswerOf(ComSetting::kParity, v));
  EXPECT_EQ(c.Counters().unexpectedAnswers, 2u);
}

// All control values share one command, and the group decides which pending request an answer
// settles. The rows test the first and last value of each run: 0 to 3 outbound flow, 4 to 6 break,
// 7 to 9 DTR, 10 to 12 RTS, 13 to 16 inbound flow. The values 17 to 19 alternate, and the
// out-of-range 200 lands in outbound flow.
TEST(TelnetComTest, ControlValuesFallIntoTheirGroups) {
  const struct {
    uint8_t value;
    ComSetting group;
  } rows[] = {{0, ComSetting::kOutboundFlow},  {3, ComSetting::kOutboundFlow}, {4, ComSetting::kBreak},
              {6, ComSetting::kBreak},         {7, ComSetting::kDtr},          {9, ComSetting::kDtr},
              {10, ComSetting::kRts},          {12, ComSetting::kRts},         {13, ComSetting::kInboundFlow},
              {16, ComSetting::kInboundFlow},  {17, ComSetting::kOutboundFlow}, {18, ComSetting::kInboundFlow},
              {19, ComSetting::kOutboundFlow}, {200, ComSetting::kOutboundFlow}};
  for (const auto& row : rows) {
    EXPECT_EQ(ControlGroup(row.value), row.group) << int(row.value);
  }
}

// The state is the latest notification, while events and deltas are ORed together until taken. A
// break followed by a 0 therefore leaves line state 0 but still reports the break, once; the
// second take returns 0.
TEST(TelnetComTest, LineAndModemNotificationsKeepEveryEventUntilTaken) {
  TelnetComClient c = Agreed();
  EXPECT_FALSE(c.ModemStateKnown());
  FeedAll(c, Cat({Sb(106, {kLsBreak | kLsDataReady}), Sb(106, {kLsParity}), Sb(106, {0}),
                  Sb(107, {kMsCts | kMsDeltaCts}), Sb(107, {kMsCts | kMsDsr | kMsDeltaDsr})}));
  EXPECT_EQ(c.LineState(), 0);
  EXPECT_EQ(c.TakeLineEvents(), kLsBreak | kLsDataReady | kLsParity);
  EXPECT_EQ(c.TakeLineEvents(), 0);
  EXPECT_TRUE(c.ModemStateKnown());
  EXPECT_EQ(c.ModemState(), kMsCts | kMsDsr | kMsDeltaDsr);
  EXPECT_EQ(c.TakeModemDeltas(), kMsDeltaCts | kMsDeltaDsr);
  EXPECT_EQ(c.TakeModemDeltas(), 0);

  // Commands 108 and 109 are the server's suspend and resume; they have no value, and an empty one
  // is not malformed here.
  FeedAll(c, Sb(108, {}));
  EXPECT_TRUE(c.OutputSuspended());
  FeedAll(c, Sb(109, {}));
  EXPECT_FALSE(c.OutputSuspended());
}

TEST(TelnetComTest, WrongLengthsAndOverlongSubnegotiationsAreDroppedAndTheStreamGoesOn) {
  TelnetComClient c = Agreed();
  Bytes flood = {kIac, kSb, 44, 106};
  flood.insert(flood.end(), 100000, 0x10);
  const Bytes stream =
      Cat({Sb(101, {0, 0x4B, 0}), Sb(106, {1, 2}), {kIac, kSb, 44, kIac, kSe}, flood, {kIac, kSe, 'a'},
           Sb(150, {1}), {kIac, kSb, kIac, kSe}, {'b'}, Sb(102, {8})});
  EXPECT_EQ(FeedAll(c, stream), (Bytes{'a', 'b'}));
  // Besides the flood the stream holds five bad subnegotiations, and the counts 3 and 2 account
  // for them. The flood counts once, however long it runs.
  EXPECT_EQ(c.Counters().malformedAnswers, 3u);
  EXPECT_EQ(c.Counters().overlongSubnegotiations, 1u);
  EXPECT_EQ(c.Counters().unknownCommands, 2u);
  // Neither the two-byte line state nor the 0x10 bytes of the flood may take effect, and the
  // three-byte speed must not become a known value. The good data size at the end shows that the
  // parser is back in step.
  EXPECT_EQ(c.LineState(), 0);
  uint32_t v = 0;
  EXPECT_FALSE(c.KnownValue(ComSetting::kBaudRate, v));
  ASSERT_TRUE(c.KnownValue(ComSetting::kDataSize, v));
  EXPECT_EQ(v, 8u);
}

// IAC followed by anything but IAC or SE breaks off the subnegotiation. Its 0x10 is thrown away,
// WILL ECHO is handled as an ordinary request and refused, and 'z' is data again.
TEST(TelnetComTest, ACommandInsideAnUnfinishedSubnegotiationEndsItAndCounts) {
  TelnetComClient c = Agreed();
  Bytes replies;
  EXPECT_EQ(FeedAll(c, {kIac, kSb, 44, 106, 0x10, kIac, kWill, kEcho, 'z'}, &replies), (Bytes{'z'}));
  EXPECT_EQ(replies, (Bytes{kIac, kDont, kEcho}));
  EXPECT_EQ(c.LineState(), 0);
  EXPECT_EQ(c.Counters().malformedAnswers, 1u);
}

// A server that asks for an unwanted option without end: the replies wait in the queue, and
// when it is full the parser takes no more input until the caller has sent them. Nothing is
// dropped, nothing grows.
TEST(TelnetComTest, AFloodOfOptionRequestsWaitsForTheRepliesToBeSent) {
  TelnetComClient c = Agreed();
  Bytes flood;
  for (int k = 0; k < 1000; ++k) flood.insert(flood.end(), {kIac, kDo, kEcho});
  flood.push_back('q');
  uint8_t data[8];
  const FeedResult r = c.Feed(flood.data(), flood.size(), data, sizeof data);
  EXPECT_LT(r.consumed, flood.size());
  EXPECT_EQ(r.produced, 0u);
  EXPECT_LE(c.OutputSize(), TelnetComClient::kOutputCapacity);
  // Each refusal takes three bytes, so the parser stops only when one more would not fit.
  EXPECT_LT(c.OutputRoom(), 3u);
  EXPECT_EQ(c.Feed(flood.data() + r.consumed, flood.size() - r.consumed, data, sizeof data).consumed, 0u);

  Bytes replies(c.OutputData(), c.OutputData() + c.OutputSize());
  c.ConsumeOutput(c.OutputSize());
  const Bytes rest(flood.begin() + static_cast<long>(r.consumed), flood.end());
  // The replies are collected across the stop: 1000 requests of three bytes each must give exactly
  // 3000, none lost and none sent twice.
  EXPECT_EQ(FeedAll(c, rest, &replies), (Bytes{'q'}));
  EXPECT_EQ(replies.size(), 3000u);
  EXPECT_EQ(c.Counters().refusedOptions, 1000u);
}

// Alternates calls with no room and with room for one byte. With no room the parser may pass over
// commands, but it must not count a data byte as consumed, or that byte would be missing from the
// output.
TEST(TelnetComTest, AFullDataBufferStopsTheParserWithoutLosingAByte) {
  TelnetComClient c = Agreed();
  const Bytes in = {'a', kIac, kIac, 'b', kIac, kWill, kEcho, 'c'};
  Bytes out;
  size_t at = 0;
  for (int k = 0; k < 100 && at < in.size(); ++k) {
    uint8_t one = 0;
    const FeedResult zero = c.Feed(in.data() + at, in.size() - at, &one, 0);
    EXPECT_EQ(zero.produced, 0u);
    at += zero.consumed;
    const FeedResult r = c.Feed(in.data() + at, in.size() - at, &one, 1);
    at += r.consumed;
    if (r.produced) out.push_back(one);
  }
  EXPECT_EQ(at, in.size());
  EXPECT_EQ(out, (Bytes{'a', 0xFF, 'b', 'c'}));
}

TEST(TelnetComTest, EncodingDoublesIacAndNeverSplitsAnEscape) {
  TelnetComClient c = Agreed();
  const Bytes in = {'a', 0xFF, 13, 0xFF};
  uint8_t out[16];
  EncodeResult r = c.EncodeData(in.data(), in.size(), out, sizeof out);
  EXPECT_EQ(Bytes(out, out + r.produced), (Bytes{'a', 0xFF, 0xFF, 13, 0xFF, 0xFF}));
  EXPECT_EQ(r.consumed, 4u);
  // An 0xFF needs two bytes. With room for one nothing is taken, so a later call can send the pair
  // whole.
  r = c.EncodeData(in.data() + 1, 3, out, 1);
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_EQ(r.produced, 0u);
  // 'a', the doubled 0xFF and 13 fill the four bytes; the last 0xFF stays with the caller, which
  // goes on from `consumed`.
  r = c.EncodeData(in.data(), in.size(), out, 4);
  EXPECT_EQ(r.consumed, 3u);
  EXPECT_EQ(r.produced, 4u);

  // Until the server agrees to binary data from us, CR goes out as CR NUL.
  TelnetComClient text;
  text.Start();
  r = text.EncodeData(in.data(), in.size(), out, sizeof out);
  EXPECT_EQ(Bytes(out, out + r.produced), (Bytes{'a', 0xFF, 0xFF, 13, 0, 0xFF, 0xFF}));
}

// One client can serve as both ends because binary is agreed in both directions, so neither side
// touches CR.
TEST(TelnetComTest, EncodedDataDecodesToItselfForEveryByteValue) {
  TelnetComClient c = Agreed();
  Bytes all;
  for (int k = 0; k < 256; ++k) all.push_back(static_cast<uint8_t>(k));
  all.insert(all.end(), {0xFF, 0xFF, 13, 0, 13, 10});
  // Twice the input is the worst case, when each byte needs an escape. Here 262 bytes with three
  // 0xFF among them become 265.
  Bytes wire(all.size() * 2);
  const EncodeResult r = c.EncodeData(all.data(), all.size(), wire.data(), wire.size());
  ASSERT_EQ(r.consumed, all.size());
  wire.resize(r.produced);
  EXPECT_EQ(FeedAll(c, wire), all);
}

}  // namespace
}  // namespace net
}  // namespace qx
