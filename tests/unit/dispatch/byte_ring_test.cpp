// The byte ring on its own: positions, the full flag, the wrap, the two rules for an emptied
// ring, the contiguous pieces and the rotation, against a plain queue of the bytes expected.
#include "dispatch/byte_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace qx {
namespace {

enum class Op {
  kWrite,    // Write(n) of the next n bytes of a counting sequence
  kFill,     // n bytes put at HeadData() by hand (n <= ContiguousFree()), then AdvanceHead(n)
  kTake,     // AdvanceTail(n)
  kDiscard,  // Discard()
  kReset,    // Reset()
  kRotate,   // MakeContiguous(), which must return n
};

struct Step {
  Op op;
  uint32_t n;
};

struct RingCase {
  const char* name;
  uint32_t size;
  TQxByteRing::Emptied emptied;
  std::vector<Step> steps;
  // Afterwards:
  uint32_t head, tail;
  bool full;
  uint32_t used, contiguousFree, contiguousUsed;
};

constexpr auto kKeep = TQxByteRing::kKeepPositions;
constexpr auto kRewind = TQxByteRing::kRewind;

class ByteRing : public ::testing::TestWithParam<RingCase> {};

TEST_P(ByteRing, FollowsItsRules) {
  const RingCase& c = GetParam();
  TQxByteRing ring(c.emptied);
  ring.Allocate(c.size, true);
  ASSERT_TRUE(ring.Allocated());
  std::deque<uint8_t> model;  // the bytes waiting, oldest first
  uint8_t next = 1;

  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const uint32_t free = c.size - static_cast<uint32_t>(model.size());
    switch (s.op) {
      case Op::kWrite: {
        std::vector<uint8_t> bytes(s.n);
        for (auto& b : bytes) b = next++;
        const uint32_t in = std::min(s.n, free);
        EXPECT_EQ(ring.Write(bytes.data(), s.n), in);  // never more than the room
        model.insert(model.end(), bytes.begin(), bytes.begin() + in);
        break;
      }
      case Op::kFill: {
        ASSERT_LE(s.n, ring.ContiguousFree());
        for (uint32_t k = 0; k < s.n; ++k) {
          ring.HeadData()[k] = next;
          model.push_back(next++);
        }
        ring.AdvanceHead(s.n);
        break;
      }
      case Op::kTake: {
        const uint32_t out = std::min<uint32_t>(s.n, static_cast<uint32_t>(model.size()));
        for (uint32_t k = 0; k < out; ++k) EXPECT_EQ(ring.At(k), model[k]) << "byte " << k;
        ring.AdvanceTail(s.n);  // never more than waits
        model.erase(model.begin(), model.begin() + out);
        break;
      }
      case Op::kDiscard:
        ring.Discard();
        model.clear();
        break;
      case Op::kReset:
        ring.Reset();
        model.clear();
        break;
      case Op::kRotate:
        EXPECT_EQ(ring.MakeContiguous(), s.n);
        break;
    }
    ASSERT_EQ(ring.Used(), model.size());
  }

  EXPECT_EQ(ring.Head(), c.head);
  EXPECT_EQ(ring.Tail(), c.tail);
  EXPECT_EQ(ring.Full(), c.full);
  EXPECT_EQ(ring.Used(), c.used);
  EXPECT_EQ(ring.Free(), c.size - c.used);
  EXPECT_EQ(ring.ContiguousFree(), c.contiguousFree);
  EXPECT_EQ(ring.ContiguousUsed(), c.contiguousUsed);
  // The bytes come out in the order they went in: by offset from the tail, and as the
  // contiguous piece at the tail.
  for (uint32_t k = 0; k < ring.Used(); ++k) EXPECT_EQ(ring.At(k), model[k]) << "offset " << k;
  for (uint32_t k = 0; k < ring.ContiguousUsed(); ++k) EXPECT_EQ(ring.TailData()[k], model[k]) << "piece " << k;
}

// Rings of 8 bytes unless a case says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteRing,
    ::testing::Values(
        RingCase{"EmptyAtTheStart", 8, kKeep, {}, 0, 0, false, 0, 8, 0},
        RingCase{"SomeWritten", 8, kKeep, {{Op::kWrite, 5}}, 5, 0, false, 5, 3, 5},
        RingCase{"WrittenFullFromZero", 8, kKeep, {{Op::kWrite, 8}}, 0, 0, true, 8, 0, 8},
        RingCase{"WriteRunsPastTheEnd", 8, kKeep, {{Op::kWrite, 6}, {Op::kTake, 4}, {Op::kWrite, 3}}, 1, 4, false, 5,
                 3, 4},
        RingCase{"FullAfterTheWrap", 8, kKeep, {{Op::kWrite, 6}, {Op::kTake, 4}, {Op::kWrite, 6}}, 4, 4, true, 8, 0,
                 4},
        RingCase{"WriteBeyondTheRoomIsCut", 8, kKeep, {{Op::kWrite, 5}, {Op::kWrite, 5}}, 0, 0, true, 8, 0, 8},
        RingCase{"FillByHandUpToTheEndWraps", 8, kKeep, {{Op::kWrite, 3}, {Op::kTake, 3}, {Op::kFill, 5}}, 0, 3, false,
                 5, 3, 5},
        RingCase{"FillByHandToTheTailIsFull", 8, kKeep, {{Op::kWrite, 3}, {Op::kTake, 3}, {Op::kFill, 5}, {Op::kFill, 3}},
                 3, 3, true, 8, 0, 5},
        RingCase{"TakeFromAFullRingClearsTheFlag", 8, kKeep, {{Op::kWrite, 8}, {Op::kTake, 1}}, 0, 1, false, 7, 1, 7},
        RingCase{"NothingTakenLeavesItFull", 8, kKeep, {{Op::kWrite, 8}, {Op::kTake, 0}, {Op::kFill, 0}}, 0, 0, true, 8,
                 0, 8},
        RingCase{"TakeBeyondWhatWaitsIsCut", 8, kKeep, {{Op::kWrite, 3}, {Op::kTake, 5}}, 3, 3, false, 0, 5, 0},
        RingCase{"EmptiedKeepsItsPositions", 8, kKeep, {{Op::kWrite, 5}, {Op::kTake, 5}}, 5, 5, false, 0, 3, 0},
        RingCase{"EmptiedRewinds", 8, kRewind, {{Op::kWrite, 5}, {Op::kTake, 5}}, 0, 0, false, 0, 8, 0},
        RingCase{"FullEmptiedKeepsItsPositions", 8, kKeep, {{Op::kWrite, 6}, {Op::kTake, 4}, {Op::kWrite, 6},
                                                              {Op::kTake, 8}},
                 4, 4, false, 0, 4, 0},
        RingCase{"FullEmptiedRewinds", 8, kRewind, {{Op::kWrite, 6}, {Op::kTake, 4}, {Op::kWrite, 6}, {Op::kTake, 8}},
                 0, 0, false, 0, 8, 0},
        RingCase{"PartlyTakenDoesNotRewind", 8, kRewind, {{Op::kWrite, 6}, {Op::kTake, 4}}, 6, 4, false, 2, 2, 2},
        RingCase{"TailWrapsAtTheEnd", 8, kKeep, {{Op::kWrite, 7}, {Op::kTake, 7}, {Op::kWrite, 3}, {Op::kTake, 3}}, 2, 2,
                 false, 0, 6, 0},
        RingCase{"DiscardKeepsThePositions", 8, kKeep, {{Op::kWrite, 6}, {Op::kTake, 2}, {Op::kDiscard, 0}}, 6, 6, false,
                 0, 2, 0},
        RingCase{"DiscardOfAFullRing", 8, kKeep, {{Op::kWrite, 8}, {Op::kDiscard, 0}}, 0, 0, false, 0, 8, 0},
        RingCase{"DiscardRewinds", 8, kRewind, {{Op::kWrite, 6}, {Op::kTake, 2}, {Op::kDiscard, 0}}, 0, 0, false, 0, 8,
                 0},
        RingCase{"ResetGoesBackToZero", 8, kKeep, {{Op::kWrite, 8}, {Op::kTake, 3}, {Op::kReset, 0}}, 0, 0, false, 0, 8,
                 0},
        RingCase{"RotateOnePieceMovesNothing", 8, kRewind, {{Op::kWrite, 5}, {Op::kTake, 2}, {Op::kRotate, 3}}, 5, 2,
                 false, 3, 3, 3},
        RingCase{"RotateWithTheHeadAtZeroMovesNothing", 8, kRewind, {{Op::kWrite, 8}, {Op::kTake, 3}, {Op::kRotate, 5}},
                 0, 3, false, 5, 3, 5},
        RingCase{"RotateWrappedBytesIntoOnePiece", 8, kRewind, {{Op::kWrite, 6}, {Op::kTake, 4}, {Op::kWrite, 4},
                                                                  {Op::kRotate, 6}},
                 6, 0, false, 6, 2, 6},
        RingCase{"RotateAFullWrappedRing", 8, kRewind, {{Op::kWrite, 6}, {Op::kTake, 4}, {Op::kWrite, 6},
                                                          {Op::kRotate, 8}},
                 0, 0, true, 8, 0, 8},
        RingCase{"RotateAnEmptyRing", 8, kRewind, {{Op::kRotate, 0}}, 0, 0, false, 0, 8, 0},
        RingCase{"RotatedThenWrittenAndTaken", 8, kRewind, {{Op::kWrite, 6}, {Op::kTake, 4}, {Op::kWrite, 4},
                                                              {Op::kRotate, 6}, {Op::kWrite, 2}, {Op::kTake, 8}},
                 0, 0, false, 0, 8, 0},
        RingCase{"SizeOneFlipsBetweenEmptyAndFull", 1, kKeep, {{Op::kWrite, 1}, {Op::kTake, 1}, {Op::kWrite, 1}}, 0, 0,
                 true, 1, 0, 1},
        RingCase{"SizeZeroTakesNothing", 0, kRewind, {{Op::kWrite, 3}, {Op::kTake, 1}, {Op::kRotate, 0}}, 0, 0, false,
                 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The slots behind the head keep their bytes after they were taken, until the head comes round:
// counted back from the head, across the wrap, as the data-trigger scan reads them.
TEST(ByteRingBehindHead, ReadsTakenSlotsAcrossTheWrap) {
  TQxByteRing ring(kKeep);
  ring.Allocate(8, false);
  std::vector<uint8_t> history;
  uint8_t next = 1;
  auto write = [&](uint32_t n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = next++;
    ASSERT_EQ(ring.Write(bytes.data(), n), n);
    history.insert(history.end(), bytes.begin(), bytes.end());
  };
  write(6);
  ring.AdvanceTail(6);
  write(5);  // runs past the end: the head is at 3
  ring.AdvanceTail(5);
  ASSERT_EQ(ring.Head(), 3u);
  ASSERT_EQ(ring.Used(), 0u);
  for (uint32_t back = 1; back <= 8; ++back) {
    EXPECT_EQ(ring.BehindHead(back), history[history.size() - back]) << "back " << back;
  }
  // A whole number of turns further back is the same slot.
  EXPECT_EQ(ring.BehindHead(8 + 2), ring.BehindHead(2));
}

TEST(ByteRingStorage, ReleaseKeepsThePositionsAndAllocateStartsAfresh) {
  TQxByteRing ring(kKeep);
  EXPECT_FALSE(ring.Allocated());
  EXPECT_EQ(ring.Used(), 0u);
  ring.Allocate(8, false);
  const uint8_t bytes[5] = {9, 8, 7, 6, 5};
  ASSERT_EQ(ring.Write(bytes, 5), 5u);
  ring.Release();
  EXPECT_FALSE(ring.Allocated());
  EXPECT_EQ(ring.Used(), 5u);  // only the storage went
  ring.Allocate(4, false);
  EXPECT_TRUE(ring.Allocated());
  EXPECT_EQ(ring.Size(), 4u);
  EXPECT_EQ(ring.Used(), 0u);
  EXPECT_EQ(ring.Head(), 0u);
  EXPECT_EQ(ring.HeadData()[0], 0u);  // zeroed
}

// A reader outside the lock keeps the block it was given: the ring goes on in the spare one,
// which exists once at a time, and the block set aside comes back as the spare.
TEST(ByteRingStorage, SetAsideLeavesTheOldBlockToItsReader) {
  TQxByteRing ring(kRewind);
  ring.Allocate(4, true, true);
  const uint8_t old[3] = {1, 2, 3};
  ASSERT_EQ(ring.Write(old, 3), 3u);
  const uint8_t* reading = ring.TailData();
  ASSERT_TRUE(ring.SetAside());
  EXPECT_TRUE(ring.HasSetAside());
  EXPECT_EQ(ring.Used(), 0u);
  EXPECT_EQ(ring.Head(), 0u);
  const uint8_t fresh[4] = {7, 7, 7, 7};
  ASSERT_EQ(ring.Write(fresh, 4), 4u);  // the whole room, over none of the reader's bytes
  EXPECT_TRUE(ring.Full());
  EXPECT_EQ(std::vector<uint8_t>(reading, reading + 3), std::vector<uint8_t>(old, old + 3));
  EXPECT_FALSE(ring.SetAside()) << "a second block set aside while the first is still read";
  EXPECT_TRUE(ring.Full());
  ring.GiveBack();
  EXPECT_FALSE(ring.HasSetAside());
  EXPECT_TRUE(ring.Full());
  EXPECT_TRUE(ring.SetAside());

  TQxByteRing single(kRewind);
  single.Allocate(4, true);
  EXPECT_FALSE(single.SetAside()) << "no spare block was allocated";
  EXPECT_TRUE(single.Allocated());
}

}  // namespace
}  // namespace qx
