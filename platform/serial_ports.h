// The serial ports the system itself records as present, found without opening any device.
// Windows: the registry of serial ports (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), which each serial
// driver fills with the COM name of every port it has, whether or not a program holds it.
// Opening a port only to see it has effects: a Bluetooth port starts a connection attempt that
// can block for seconds, and a USB adapter may raise DTR/RTS and so reset the board behind it.
// Linux: the system keeps no such record; the caller looks at each device instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

// Fills `ports` with the COM numbers the system's registry of serial ports lists, ascending,
// each once, and returns true. An absent or unreadable registry lists nothing (still true: no
// port is known). A value that is not text of the form "COM<n>" (n in 1..65535, no leading
// zero, "COM" in any case), too long, or of another type than plain text is skipped. Returns
// false, with `ports` empty, where the system keeps no such registry (Linux).
bool ListSystemSerialPorts(std::vector<uint16_t>& ports);

// The number n of the name "COM<n>" as the registry of serial ports holds it; 0 for any other
// text (another prefix, no digits, a leading zero, a sign, spaces, n = 0 or above 65535).
uint16_t ComNumberOfName(const std::string& name);

}  // namespace qx
