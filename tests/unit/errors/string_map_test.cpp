/*
 * Checks the table of message texts and the lookup built on it. MessageText reduces a code to the
 * low 16 bits of its absolute value and looks for a text in the map; without one it takes the
 * system's message, passed through FoldSystemMessage, or returns an empty string. The first tests
 * check the table's order and ranges, the later ones the lookup, the fallback and the folding.
 */
#include "errors/string_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "errors/result_codes.h"
#include "platform/os_message.h"

namespace qx {
namespace {

// INT32_MIN must not be passed, since its negation overflows. The callers here use map codes,
// range bounds and small literals.
int32_t Abs(int32_t code) { return code < 0 ? -code : code; }

// Scans linearly, so it does not rely on the sort order under test. It matches the sign too:
// Find(4101) succeeds where Find(-4101) gives null, although MessageText treats both alike.
const StringMapEntry* Find(int32_t code) {
  const StringMapEntry* map = StringMap();
  for (size_t i = 0; i < kStringMapSize; ++i) {
    if (map[i].code == code) return &map[i];
  }
  return nullptr;
}

TEST(StringMap, SortedByAbsoluteCodeWithoutRepeats) {
  const StringMapEntry* map = StringMap();
  ASSERT_NE(map, nullptr);
  // Adding or removing an entry means changing this count.
  EXPECT_EQ(kStringMapSize, 893u);
  for (size_t i = 0; i < kStringMapSize; ++i) {
    ASSERT_NE(map[i].text, nullptr) << map[i].code;
    if (i > 0) {
      // The strict comparison also rules out a code and its negative both being present.
      EXPECT_LT(Abs(map[i - 1].code), Abs(map[i].code)) << "entry " << i;
    }
  }
}

// Every entry lies in one of the map's code ranges, with that range's sign, and every range
// has its first and last code.
TEST(StringMap, EntriesStayWithinTheirRanges) {
  struct Range {
    int32_t first, last;  // signed codes, first nearer to zero
  };
  // The I/O block must stay second, because ranges[1] is counted at the end of this test.
  const Range ranges[] = {
      {0, 0},           {-2, -162},       {-1001, -1009},   {-2001, -2012},   {-3001, -3011},
      {-4001, -4021},   {-5001, -5003},   {-5501, -5506},   {-6001, -6016},   {-7001, -7014},
      {-7500, -7502},   {-8001, -8092},   {-8100, -8103},   {-8300, -8340},   {-8500, -8500},
      {4101, 4843},     {9001, 9007},     {10000, 10101},   {11001, 11004},   {13501, 13670},
      {13933, 13933},   {-13801, -13980}, {15001, 15021},   {15100, 15351},   {15501, 15502},
      {15601, 15608},   {15700, 15742},
  };
  auto within = [](const Range& r, int32_t code) {
    // Without the sign check, 13933 would also pass as part of the negative block from -13801 to
    // -13980. Zero counts as non-negative.
    if ((code < 0) != (r.first < 0)) return false;
    return Abs(code) >= Abs(r.first) && Abs(code) <= Abs(r.last);
  };
  const StringMapEntry* map = StringMap();
  for (size_t i = 0; i < kStringMapSize; ++i) {
    bool found = false;
    for (const Range& r : ranges) found = found || within(r, map[i].code);
    EXPECT_TRUE(found) << map[i].code << " lies outside every range";
  }
  for (const Range& r : ranges) {
    EXPECT_NE(Find(r.first), nullptr) << r.first;
    EXPECT_NE(Find(r.last), nullptr) << r.last;
  }
  int in_out_entries = 0;
  // Adds 1 for each match. The block spans 161 codes but has only 27 entries; the other codes have
  // no text in the map.
  for (size_t i = 0; i < kStringMapSize; ++i) in_out_entries += within(ranges[1], map[i].code);
  EXPECT_EQ(in_out_entries, 27);
}

TEST(MessageText, FixedTextsOfBothSigns) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, "OK"},
      {-2, "File not found"},
      {-8, "Insufficient memory"},
      {-18, "No more files"},
      {-162, "General failure"},
      {-1001, "Bad handle passed to com function"},
      {qx::kErrBufferTooBig, "Terminal buffer greater than 65521"},
      {qx::kErrBadId, "ie_BadId - Specified comport doesn't exist"},
      {qx::kErrCommNotOpen, "ie_NOpen - device not open"},
      {qx::kErrNoPortSelected, "The ComNumber property of the TQxComPort has not been set"},
      {-3002, "Function not supported by driver"},
      {qx::kErrBaseAddressNotSet, "Base address not set"},
      {qx::kErrDeviceLost, "ie_DeviceLost - device lost"},
      {qx::kErrBadTriggerHandle, "Bad trigger handle"},
      {15001, "No event"},
      {15021, "Script"},
      {15101, "ReadCom"},
      {15103, "Line status"},
      {15117, "Window"},
      {15119, "Method"},
      {15501, "Time      Type      SubType       Data      OtherData"},
      {15502, "--------  --------  ------------  --------  ---------"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageText(c.code), c.text) << c.code;
    // The sign does not matter to the lookup: 2 gives "File not found" just as -2 does.
    EXPECT_EQ(MessageText(-c.code), c.text) << -c.code;
  }
}

TEST(MessageText, OnlyTheLow16BitsAndTheAbsoluteValueCount) {
  const StringMapEntry* modem = Find(4101);
  ASSERT_NE(modem, nullptr);
  // An empty text would send MessageText to the system's message and spoil the comparisons below.
  ASSERT_STRNE(modem->text, "");
  EXPECT_EQ(MessageText(-4101), modem->text);
  // 4101 + 0x10000 is 69637, whose low 16 bits are 4101 again. By the same rule 0x10000 and
  // INT32_MIN both reduce to 0 and give "OK".
  EXPECT_EQ(MessageText(4101 + 0x10000), modem->text);
  EXPECT_EQ(MessageText(qx::kErrCommNotOpen - 0x10000), "ie_NOpen - device not open");
  EXPECT_EQ(MessageText(0x10000), "OK");
  EXPECT_EQ(MessageText(INT32_MIN), "OK");
}

TEST(MessageText, EveryEntryIsFoundByItsSearch) {
  const StringMapEntry* map = StringMap();
  for (size_t i = 0; i < kStringMapSize; ++i) {
    // An entry with an empty text, such as 15100, is answered by the system instead.
    if (map[i].text[0] == '\0') continue;
    EXPECT_EQ(MessageText(map[i].code), map[i].text) << map[i].code;
  }
}

// Codes without a text of their own take the system's message, cleaned up; which text that
// is depends on the system, so only its relation to the system's answer is checked.
TEST(MessageText, FallsBackToTheSystemMessage) {
  const int32_t codes[] = {7, 13, 22, -87, 4500, -13804, 15100 /* empty text in the map */};
  for (int32_t code : codes) {
    // Declared inside the loop so that no text carries over, since a failed call can leave its
    // output unchanged.
    std::string raw;
    const bool has = SystemMessageText(static_cast<uint32_t>(Abs(code)), raw);
    const std::string text = MessageText(code);
    EXPECT_EQ(text, has ? internal::FoldSystemMessage(raw) : std::string()) << code;
    EXPECT_LE(text.size(), kMaxMessageTextLength);
    EXPECT_EQ(text.find("  "), std::string::npos) << code;
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison without
    // the cast.
    for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 32u) << code;
  }
  // Both systems know error number 13.
  EXPECT_NE(MessageText(13), "");
}

TEST(MessageText, EmptyWhenNeitherMapNorSystemKnowsTheCode) {
  std::string untouched = "kept";
  EXPECT_FALSE(SystemMessageText(29999, untouched));
  EXPECT_EQ(untouched, "kept");
  EXPECT_EQ(MessageText(29999), "");
  EXPECT_EQ(MessageText(-29999), "");
}

TEST(FoldSystemMessage, ControlCharactersBecomeBlanksAndBlanksFold) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "Access is denied.\r\n" both control characters become blanks and fold into one, which
  // stays at the end because nothing is trimmed. Bytes from 0x7f up are kept. "\x01" and "A" are
  // separate literals because A is a hex digit and would otherwise join the escape.
  const Case cases[] = {
      {"", ""},
      {"Access is denied.\r\n", "Access is denied. "},
      {"two\r\nlines\r\n", "two lines "},
      {"a  b   c", "a b c"},
      {"\t\t x \x1f", " x "},
      {"    ", " "},
      {"\x01" "A" "\x02", " A "},
      {"keep \x7f and \x80\xff", "keep \x7f and \x80\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::FoldSystemMessage(c.in), c.out) << '"' << c.in << '"';
  }
}

}  // namespace
}  // namespace qx
