// The translation between the device state record and the kernel's termios2, with the table of
// standard speed codes: pure functions, testable without a device.
#pragma once

#include <cstdint>

// After sys/ioctl.h: the kernel's termios2 without glibc's struct termios.
#include <sys/ioctl.h>
#include <asm/termbits.h>

#include "dispatch/device_seam.h"

namespace qx {

// The rate's standard speed code, BOTHER for a rate without one.
tcflag_t SpeedCodeOf(uint32_t rate);
// One character's time on the line in microseconds: start bit, data, parity, stop bits (0 for
// a rate of 0).
uint32_t CharTimeUs(const TDeviceState& r);
// Raw mode, as a Windows port always is: no line editing, echo, translation or signals; the
// line settings and flow flags are left as they are. A received break reads as one NUL byte,
// as a Windows driver delivers it (IGNBRK, BRKINT and PARMRK off), and the driver counts it
// too (TIOCGICOUNT), which is how it reaches the line status.
void MakeRaw(termios2& t);
// The record's speed, frame, parity check, XON/XOFF flow and flow characters into t, in raw
// mode; the rest of t stays. kernelRtsCts: the kernel's CRTSCTS does the hardware flow (both
// halves were asked for together).
void TermiosFromState(const TDeviceState& record, bool kernelRtsCts, termios2& t);
// What t holds into out: speed, frame, the flow flags termios can hold and the flow
// characters. The fields termios cannot hold stay as out has them (the settings last written);
// so does one and a half stop bits against two, which CSTOPB stands for both.
void StateFromTermios(const termios2& t, TDeviceState& out);

}  // namespace qx
