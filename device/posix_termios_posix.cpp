// The translation between the device state record and the kernel's termios2 (posix_termios_posix.h).
#include "device/posix_termios_posix.h"

#include <algorithm>

namespace qx {

namespace {

// The rates with a standard speed code. Any other rate goes through BOTHER.
struct SpeedCode {
  uint32_t rate;
  tcflag_t code;
};
constexpr SpeedCode kSpeedCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

tcflag_t SpeedCodeOf(uint32_t rate) {
  for (const SpeedCode& s : kSpeedCodes)
    if (s.rate == rate) return s.code;
  return BOTHER;
}

uint32_t CharTimeUs(const TDeviceState& r) {
  if (r.BaudRate == 0) return 0;
  // In half bits, so that one and a half stop bits count exactly.
  const uint64_t stopHalfBits = r.StopBits == kStopOne ? 2u : r.StopBits == kStopOneAndHalf ? 3u : 4u;
  const uint64_t halfBits = 2u * (1u + r.ByteSize + (r.Parity != kParityNone ? 1u : 0u)) + stopHalfBits;
  const uint64_t us = (halfBits * 1000000u + 2u * r.BaudRate - 1) / (2u * r.BaudRate);
  return static_cast<uint32_t>(std::min<uint64_t>(us, 0xFFFFFFFFu));
}

void MakeRaw(termios2& t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY |
                                      IGNPAR | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN | ECHOE | ECHOK);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
}

void TermiosFromState(const TDeviceState& record, bool kernelRtsCts, termios2& t) {
  MakeRaw(t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | INPCK);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD |
                                      (CBAUD << IBSHIFT));
  // The input speed field stays 0: the same as the output speed.
  t.c_cflag |= SpeedCodeOf(record.BaudRate);
  t.c_ispeed = t.c_ospeed = record.BaudRate;
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= sizes[record.ByteSize - 5];
  switch (record.Parity) {
    case kParityOdd: t.c_cflag |= PARENB | PARODD; break;
    case kParityEven: t.c_cflag |= PARENB; break;
    case kParityMark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case kParitySpace: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (record.StopBits != kStopOne) t.c_cflag |= CSTOPB;
  if (record.Flags & kDcbParityCheck) t.c_iflag |= INPCK;
  if (record.Flags & kDcbOutX) t.c_iflag |= IXON;
  if (record.Flags & kDcbInX) t.c_iflag |= IXOFF;
  if (kernelRtsCts) t.c_cflag |= CRTSCTS;
  t.c_cc[VSTART] = static_cast<cc_t>(record.XonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(record.XoffChar);
}

void StateFromTermios(const termios2& t, TDeviceState& out) {
  out.DCBlength = sizeof(TDeviceState);
  out.BaudRate = t.c_ospeed;
  switch (t.c_cflag & CSIZE) {
    case CS5: out.ByteSize = 5; break;
    case CS6: out.ByteSize = 6; break;
    case CS7: out.ByteSize = 7; break;
    default: out.ByteSize = 8; break;
  }
  if (!(t.c_cflag & PARENB)) {
    out.Parity = kParityNone;
  } else if (t.c_cflag & CMSPAR) {
    out.Parity = (t.c_cflag & PARODD) ? kParityMark : kParitySpace;
  } else {
    out.Parity = (t.c_cflag & PARODD) ? kParityOdd : kParityEven;
  }
  // One and a half stop bits (5 data bits) is CSTOPB too; keep which of the two was asked.
  if (!(t.c_cflag & CSTOPB)) out.StopBits = kStopOne;
  else out.StopBits = out.StopBits == kStopOneAndHalf ? kStopOneAndHalf : kStopTwo;

  auto flag = [&out](uint32_t bit, bool on) { out.Flags = on ? (out.Flags | bit) : (out.Flags & ~bit); };
  flag(kDcbBinary, true);
  flag(kDcbParityCheck, (t.c_iflag & INPCK) != 0);
  flag(kDcbOutX, (t.c_iflag & IXON) != 0);
  flag(kDcbInX, (t.c_iflag & IXOFF) != 0);
  // CRTSCTS stands for both halves together; each half alone is the engine's and comes back
  // from the settings last written.
  if (t.c_cflag & CRTSCTS) {
    flag(kDcbOutxCtsFlow, true);
    SetRtsControl(out, kControlHandshake);
  }
  out.XonChar = static_cast<char>(t.c_cc[VSTART]);
  out.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
}

}  // namespace qx
