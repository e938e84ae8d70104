// The input and output rings on the simulated device, driven without threads.
#include <cstring>
#include <string>

#include "errors/result_codes.h"
#include "sim_fixture.h"

namespace qxtest {
namespace {

using Rings = SimFixture;

// Leaves the input ring empty with head and tail at `at`.
void MoveRingTo(SimDevice& d, SimLine& line, uint32_t at) {
  line.Feed(std::vector<uint8_t>(at, 0xEE));
  ASSERT_TRUE(d.FillInput());
  ASSERT_EQ(TakeAll(d).size(), at);
}

struct FailedReadCase {
  const char* name;
  int failingRead;          // which read of the fill fails
  uint32_t afterFirstFill;  // bytes in the ring after the failing fill
};

class FailedRead : public SimFixture, public ::testing::WithParamInterface<FailedReadCase> {};

// 300 bytes arrive when the ring's free room runs 192 bytes to the end and 108 more from 0:
// the fill needs two reads. A read that fails moves nothing, and the next fill picks up the
// bytes still in the driver, in order.
TEST_P(FailedRead, MovesNothingAndLosesNothing) {
  OpenOrFail();
  MoveRingTo(*dev, *line, 8000);
  line->Feed(Sequence(300));
  line->FailRead(GetParam().failingRead, -5);

  EXPECT_TRUE(dev->FillInput());
  EXPECT_EQ(dev->InputWaiting(), GetParam().afterFirstFill);
  EXPECT_EQ(line->ReadsFailedReported(), 1);
  EXPECT_EQ(line->PendingInput(), 300 - GetParam().afterFirstFill);

  EXPECT_TRUE(dev->FillInput());
  EXPECT_EQ(TakeAll(*dev), Sequence(300));
}

INSTANTIATE_TEST_SUITE_P(Reads, FailedRead,
                         ::testing::Values(FailedReadCase{"FirstRead", 1, 0}, FailedReadCase{"SecondRead", 2, 192}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Rings, PeekAcrossTheEndWrapsTheTail) {
  OpenOrFail();
  MoveRingTo(*dev, *line, 8190);
  line->Feed(Sequence(5, 10));
  ASSERT_TRUE(dev->FillInput());
  uint8_t b = 0;
  for (uint32_t n = 1; n <= 5; ++n) {
    ASSERT_EQ(dev->PeekInput(n, b), 0);
    EXPECT_EQ(b, 10 + n - 1) << "peek " << n;
  }
  EXPECT_EQ(dev->PeekInput(6, b), qx::kErrBufferIsEmpty);
  EXPECT_EQ(TakeAll(*dev), Sequence(5, 10));  // the tail passes 8191 -> 0 on the way
}

TEST_F(Rings, FullRingLeavesTheRestInTheDriver) {
  OpenOrFail();
  line->Feed(Sequence(qx::kInputRingSize + 10));
  EXPECT_TRUE(dev->FillInput());
  EXPECT_TRUE(dev->InputFull());
  EXPECT_EQ(dev->InputWaiting(), 8192u);
  EXPECT_TRUE(dev->FillInput());  // full: reads nothing, still reports input
  EXPECT_EQ(line->PendingInput(), 10u);

  uint8_t b;
  ASSERT_EQ(dev->TakeInputByte(b), 0);
  EXPECT_FALSE(dev->InputFull());
  EXPECT_TRUE(dev->FillInput());
  EXPECT_EQ(dev->InputWaiting(), 8192u);
  EXPECT_EQ(line->PendingInput(), 9u);
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct BlockTakeCase {
  const char* name;
  uint32_t ringAt;      // head and tail before the bytes arrive
  const char* input;
  uint32_t max;
  const char* stops;    // bytes that end the run (kept in it)
  const char* taken;
};

class BlockTake : public SimFixture, public ::testing::WithParamInterface<BlockTakeCase> {};

TEST_P(BlockTake, TakesARunUpToTheLimits) {
  const BlockTakeCase& c = GetParam();
  OpenOrFail();
  if (c.ringAt > 0) MoveRingTo(*dev, *line, c.ringAt);
  line->Feed(Bytes(c.input));
  ASSERT_TRUE(dev->FillInput());
  uint8_t stopMap[32] = {};
  for (const char* p = c.stops; *p; ++p) stopMap[static_cast<uint8_t>(*p) >> 3] |= 1u << (*p & 7);
  std::vector<uint8_t> out(c.max + 1, 0xEE);
  uint32_t taken = 0;
  EXPECT_EQ(dev->TakeInputBlock(out.data(), c.max, stopMap, taken), 0);
  ASSERT_EQ(taken, std::strlen(c.taken));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + taken), Bytes(c.taken));
  EXPECT_EQ(out[taken], 0xEE);  // nothing written past the run
  EXPECT_EQ(dev->InputWaiting(), std::strlen(c.input) - taken);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BlockTake,
    ::testing::Values(BlockTakeCase{"TerminatorEndsTheRunAndIsKept", 0, "OK\rX", 64, "\r", "OK\r"},
                      BlockTakeCase{"MaximumEndsTheRun", 0, "ABCDEF", 4, "", "ABCD"},
                      BlockTakeCase{"EmptyRingEndsTheRun", 0, "ABC", 64, "Z", "ABC"},
                      BlockTakeCase{"RunCrossesTheRingEnd", 8190, "12345", 64, "", "12345"},
                      BlockTakeCase{"FirstByteIsATerminator", 0, ";;x", 64, ";", ";"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Rings, BlockTakeOfNothing) {
  OpenOrFail();
  uint8_t out[4] = {7, 7, 7, 7};
  uint32_t taken = 9;
  EXPECT_EQ(dev->TakeInputBlock(out, 4, nullptr, taken), qx::kErrBufferIsEmpty);
  EXPECT_EQ(taken, 0u);
  line->Feed(Bytes("ab"));
  ASSERT_TRUE(dev->FillInput());
  EXPECT_EQ(dev->TakeInputBlock(out, 0, nullptr, taken), 0);  // nothing asked, nothing taken
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(dev->TakeInputBlock(nullptr, 4, nullptr, taken), qx::kErrBadArgument);
  EXPECT_EQ(dev->InputWaiting(), 2u);
  EXPECT_EQ(out[0], 7);
}

TEST_F(Rings, EmptyDriverAndEmptyRing) {
  OpenOrFail();
  EXPECT_FALSE(dev->FillInput());
  uint8_t b = 0x5A;
  EXPECT_EQ(dev->TakeInputByte(b), qx::kErrBufferIsEmpty);
  EXPECT_EQ(dev->PeekInput(1, b), qx::kErrBufferIsEmpty);
  EXPECT_EQ(dev->PeekInput(0, b), qx::kErrBufferIsEmpty);
  EXPECT_EQ(b, 0x5A);
}

TEST_F(Rings, DiscardInputEmptiesRingAndDriver) {
  OpenOrFail();
  line->Feed(Sequence(50));
  ASSERT_TRUE(dev->FillInput());
  line->Feed(Sequence(20));
  EXPECT_EQ(dev->DiscardInput(), 0);
  EXPECT_EQ(dev->InputWaiting(), 0u);
  EXPECT_EQ(line->PendingInput(), 0u);
  EXPECT_FALSE(dev->FillInput());
}

struct QueueCase {
  const char* name;
  uint32_t before;  // bytes queued first
  uint32_t block;   // then this block
  int32_t rc;
  uint32_t waitingAfter;
  bool full;
};

class Queue : public SimFixture, public ::testing::WithParamInterface<QueueCase> {};

// The output ring holds 64 bytes; no output thread drains it.
TEST_P(Queue, AllOrNothing) {
  OpenArgs a;
  a.outSize = 64;
  OpenOrFail(a);
  const auto& c = GetParam();
  if (c.before) {
    ASSERT_EQ(dev->QueueOutputBlock(Sequence(c.before).data(), c.before), 0);
  }
  EXPECT_EQ(dev->QueueOutputBlock(Sequence(c.block).data(), c.block), c.rc);
  EXPECT_EQ(dev->OutputWaiting(), c.waitingAfter);
  EXPECT_EQ(dev->OutputRoom(), 64 - c.waitingAfter);
  EXPECT_EQ(dev->OutputFull(), c.full);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Queue,
                         ::testing::Values(QueueCase{"ExactlyTheRoom", 0, 64, 0, 64, true},
                                           QueueCase{"ExactlyTheRestOfTheRoom", 40, 24, 0, 64, true},
                                           QueueCase{"OneByteMoreThanTheRoom", 40, 25, qx::kErrOutputBufferTooSmall, 40, false},
                                           QueueCase{"OneMoreWhenFull", 64, 1, qx::kErrOutputBufferTooSmall, 64, true},
                                           QueueCase{"EmptyBlock", 10, 0, 0, 10, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PendingErrorCase {
  const char* name;
  uint32_t pending;    // reported by the driver before the send, not taken yet
  uint32_t atSend;     // reported by the driver while the byte is queued
  int32_t lineError;   // TakeLineError after the send
  bool breakReceived;  // TakeBreak after the send
};

class PendingError : public SimFixture, public ::testing::WithParamInterface<PendingErrorCase> {};

// Queueing output folds the driver's error bits into the line-error word: what arrived before
// and was not taken yet is still reported after the send.
TEST_P(PendingError, SurvivesASend) {
  OpenOrFail();
  const auto& c = GetParam();
  line->InjectErrors(c.pending);
  dev->RefreshLineStatus();
  line->InjectErrors(c.atSend);
  ASSERT_EQ(dev->QueueOutputByte('x'), 0);
  EXPECT_EQ(dev->LineErrorWord(), c.pending | c.atSend);
  EXPECT_EQ(dev->TakeBreak(), c.breakReceived);
  EXPECT_EQ(dev->TakeLineError(), c.lineError);
}

INSTANTIATE_TEST_SUITE_P(Words, PendingError,
                         ::testing::Values(PendingErrorCase{"Parity", qx::kErrParity, 0, 3, false},
                                           PendingErrorCase{"Break", qx::kErrBreak, 0, 0, true},
                                           PendingErrorCase{"OverrunThenFramingAtSend", qx::kErrOverrun,
                                                            qx::kErrFraming, 2, false},
                                           PendingErrorCase{"NothingPending", 0, 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write that reports success with no byte moved leaves a full ring as it was.
TEST_F(Rings, ZeroByteWriteOnAFullRingMovesNothing) {
  OpenArgs a;
  a.outSize = 16;
  OpenOrFail(a);
  auto bytes = Sequence(16, 1);
  ASSERT_EQ(dev->QueueOutputBlock(bytes.data(), 16), 0);
  ASSERT_TRUE(dev->OutputFull());
  const uint8_t* start = nullptr;
  uint32_t chunk = 0;
  ASSERT_TRUE(dev->TakeOutputChunk(start, chunk));
  dev->AdvanceOutput(0);
  EXPECT_TRUE(dev->OutputFull());
  EXPECT_EQ(dev->OutputWaiting(), 16u);
  ASSERT_TRUE(dev->TakeOutputChunk(start, chunk));
  EXPECT_EQ(std::vector<uint8_t>(start, start + chunk), bytes);
}

// A device that refuses a block that would fill the ring leaves the ring empty, not "full".
TEST_F(Rings, RefusedBlockDoesNotFillTheRing) {
  OpenArgs a;
  a.outSize = 16;
  OpenOrFail(a);
  line->RefuseOutput(true);
  auto bytes = Sequence(16, 1);
  EXPECT_EQ(dev->QueueOutputBlock(bytes.data(), 16), qx::kErrPutBlockFail);
  EXPECT_FALSE(dev->OutputFull());
  const uint8_t* start = nullptr;
  uint32_t chunk = 0;
  EXPECT_FALSE(dev->TakeOutputChunk(start, chunk));
}

TEST_F(Rings, DeviceThatAcceptsNothingFailsTheBlock) {
  OpenOrFail();
  line->RefuseOutput(true);
  EXPECT_EQ(dev->QueueOutputBlock("abc", 3), qx::kErrPutBlockFail);
}

TEST_F(Rings, NullBlockIsABadArgument) {
  OpenOrFail();
  EXPECT_EQ(dev->QueueOutputBlock(nullptr, 3), qx::kErrBadArgument);
  EXPECT_EQ(dev->OutputWaiting(), 0u);
}

struct ChunkCase {
  const char* name;
  uint32_t first, written, second;  // queue first, write `written` of it, queue second
};

class Chunk : public SimFixture, public ::testing::WithParamInterface<ChunkCase> {};

// Pending bytes that run past the end of the ring come out as one chunk, in order.
TEST_P(Chunk, WrappedBytesComeOutAsOnePiece) {
  OpenArgs a;
  a.outSize = 16;
  OpenOrFail(a);
  const auto& c = GetParam();
  auto first = Sequence(c.first, 0);
  auto second = Sequence(c.second, 100);
  ASSERT_EQ(dev->QueueOutputBlock(first.data(), c.first), 0);
  const uint8_t* start = nullptr;
  uint32_t chunk = 0;
  ASSERT_TRUE(dev->TakeOutputChunk(start, chunk));
  ASSERT_EQ(chunk, c.first);
  dev->AdvanceOutput(c.written);
  ASSERT_EQ(dev->QueueOutputBlock(second.data(), c.second), 0);

  std::vector<uint8_t> expected(first.begin() + c.written, first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  ASSERT_TRUE(dev->TakeOutputChunk(start, chunk));
  ASSERT_EQ(chunk, expected.size());
  EXPECT_EQ(std::vector<uint8_t>(start, start + chunk), expected);
  dev->AdvanceOutput(chunk);
  EXPECT_EQ(dev->OutputWaiting(), 0u);
  EXPECT_FALSE(dev->OutputFull());
  EXPECT_FALSE(dev->TakeOutputChunk(start, chunk));
}

INSTANTIATE_TEST_SUITE_P(Rotations, Chunk,
                         ::testing::Values(ChunkCase{"Wrapped", 12, 8, 8}, ChunkCase{"WrappedAndFull", 12, 8, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qxtest
