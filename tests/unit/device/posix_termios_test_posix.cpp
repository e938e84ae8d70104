// The translation between the device state record and termios2, without a device: the speed
// codes, a character's time on the line, and each setting there and back.
#include <gtest/gtest.h>

#include "device/posix_termios_posix.h"

namespace {

using namespace qx;

// The baseline for the tests below: binary mode is the only flag set, so a test adds each further
// flag it wants to follow.
TDeviceState Record(uint32_t baud, uint8_t size, uint8_t parity, uint8_t stop) {
  TDeviceState r{};
  r.DCBlength = sizeof r;
  r.Flags = kDcbBinary;
  r.BaudRate = baud;
  r.ByteSize = size;
  r.Parity = parity;
  r.StopBits = stop;
  r.XonChar = 0x11;
  r.XoffChar = 0x13;
  return r;
}

TEST(PosixTermios, StandardRatesHaveTheirCodesAndOthersGoThroughBother) {
  struct Row {
    uint32_t rate;
    tcflag_t code;
  } rows[] = {{50, B50},           {9600, B9600},       {115200, B115200}, {4000000, B4000000},
              {31250, BOTHER},     {0, BOTHER},         {9601, BOTHER},    {4000001, BOTHER}};
  // 9601 and 4000001 lie one above a rate with a code, so the match must be exact, not nearest.
  // Rate 0 must not become B0, which termios takes as a hang-up.
  for (const Row& r : rows) EXPECT_EQ(SpeedCodeOf(r.rate), r.code) << r.rate;
}

// A character is a start bit, the data bits, a parity bit if there is one, and the stop bits. 5
// data bits with 1.5 stop bits make 7.5, and 7.5 / 9600 s is 781.25 us, so 782. Exactly 1250 us
// stays 1250, and rate 0 gives 0 instead of a division by zero.
TEST(PosixTermios, CharacterTimeCountsEveryBitRoundedUp) {
  struct Row {
    TDeviceState record;
    uint32_t us;
  } rows[] = {
      {Record(9600, 8, kParityNone, kStopOne), 1042},         // 10 bits
      {Record(9600, 8, kParityEven, kStopTwo), 1250},         // 12 bits
      {Record(9600, 5, kParityNone, kStopOneAndHalf), 782},   // 7.5 bits
      {Record(115200, 7, kParityOdd, kStopOne), 87},          // 10 bits
      {Record(1, 8, kParityNone, kStopOne), 10000000},
      {Record(0, 8, kParityNone, kStopOne), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(CharTimeUs(r.record), r.us) << r.record.BaudRate;
}

TEST(PosixTermios, EverySettingComesBackAsItWasWritten) {
  const uint8_t parities[] = {kParityNone, kParityOdd, kParityEven, kParityMark, kParitySpace};
  for (uint8_t size = 5; size <= 8; ++size) {
    for (uint8_t parity : parities) {
      for (uint8_t stop : {kStopOne, kStopOneAndHalf, kStopTwo}) {
        // 31250 has no code of its own and 19200 does, so both ways of carrying a speed make the
        // round trip.
        TDeviceState in = Record(size == 5 ? 31250 : 19200, size, parity, stop);
        in.Flags |= kDcbParityCheck | kDcbOutX;
        termios2 t{};
        t.c_lflag = ICANON | ECHO | ISIG;  // what a shell leaves
        t.c_iflag = ICRNL | IXOFF;
        TermiosFromState(in, false, t);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & ICRNL, 0u);
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_cflag & CBAUD, SpeedCodeOf(in.BaudRate));
        // termios has one stop-bit flag, CSTOPB, which cannot tell 1.5 from 2, so the record read
        // into must already hold the last written choice. Rate 0 is a wrong value on purpose.
        TDeviceState out = Record(0, 8, kParityNone, stop);  // the settings last written
        out.Flags = 0;
        StateFromTermios(t, out);
        SCOPED_TRACE(testing::Message() << int(size) << "/" << int(parity) << "/" << int(stop));
        EXPECT_EQ(out.BaudRate, in.BaudRate);
        EXPECT_EQ(out.ByteSize, size);
        EXPECT_EQ(out.Parity, parity);
        EXPECT_EQ(out.StopBits, stop);
        // An exact match: binary mode must come back though the flags were cleared, and the
        // earlier IXOFF must add nothing.
        EXPECT_EQ(out.Flags, kDcbBinary | kDcbParityCheck | kDcbOutX);
        EXPECT_EQ(out.XonChar, 0x11);
        EXPECT_EQ(out.XoffChar, 0x13);
      }
    }
  }
}

TEST(PosixTermios, KernelFlowReadsBackAsBothHalves) {
  TDeviceState in = Record(9600, 8, kParityNone, kStopOne);
  termios2 t{};
  TermiosFromState(in, true, t);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  // The copy has no flow flags, so both halves checked below can only come from CRTSCTS.
  TDeviceState out = in;
  StateFromTermios(t, out);
  EXPECT_NE(out.Flags & kDcbOutxCtsFlow, 0u);
  EXPECT_EQ(RtsControl(out), kControlHandshake);
  // And off again: a record without it clears what the tty held.
  TermiosFromState(in, false, t);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}

}  // namespace
