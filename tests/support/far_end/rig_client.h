// Client of the pty rig's control mode (tests/support/far_end/ptyrig.py --mode control).
//
// The rig owns pseudo-terminal pairs and plays their far ends; a test program, native or a
// Windows program under Wine, drives them over a TCP connection to 127.0.0.1:QX_RIG_PORT.
// Each pty the rig made is named by a small id: 0 is the one the rig made at start (the port
// in QX_TEST_PORT / SERIALCM_COM<n>); NewPty() makes more, which live as long as the
// connection that made them.
//
// Far-end model per pty: the rig reads the master continuously into a buffer (unless stalled)
// and Read() takes from that buffer. With the modem shim in the program under test
// (ptyrig.py --shim DIR), the modem inputs, the error counters and the view of the program's
// DTR/RTS/break live in a shared state file the rig writes and the shim serves.
//
// Every call is blocking and made from one thread (the client is not thread-safe). Failures
// (no rig, a refused command) return false / empty and leave the reason in LastError().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/helpers/modem_inputs.h"

namespace qxtest {

// What the far end sees of the program's outputs: DTR and RTS levels, the number of breaks
// the program started (TIOCSBRK calls, or a break on/off pair) and whether a break is on now.
struct RigModemOutputs {
  bool dtr = false;
  bool rts = false;
  int breaks = 0;
  bool breakOn = false;
};

// The line settings of a pty slave as the kernel holds them (read with termios2 at the rig).
struct RigLineSettings {
  uint32_t baud = 0;      // output speed in bits per second
  int dataBits = 0;       // 5..8
  char parity = 'N';      // N, O, E, M, S
  int stopBits = 0;       // 1 or 2
  bool rtscts = false;    // CRTSCTS
  bool ixon = false;      // IXON
  bool ixoff = false;     // IXOFF
  uint8_t xonChar = 0;    // VSTART
  uint8_t xoffChar = 0;   // VSTOP
};

// The termios2 of a pty slave, word by word (read with TCGETS2 at the rig).
struct RigTermios {
  uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
  uint32_t ispeed = 0, ospeed = 0;
  std::vector<uint8_t> cc;  // the 19 control characters
  bool operator==(const RigTermios& o) const {
    return iflag == o.iflag && oflag == o.oflag && cflag == o.cflag && lflag == o.lflag && ispeed == o.ispeed &&
           ospeed == o.ospeed && cc == o.cc;
  }
  bool operator!=(const RigTermios& o) const { return !(*this == o); }
};

class RigClient {
 public:
  RigClient();
  ~RigClient();
  RigClient(const RigClient&) = delete;
  RigClient& operator=(const RigClient&) = delete;

  // True when this program runs under the rig in control mode (QX_RIG_PORT is set).
  static bool Available();
  // True when the rig preloaded the modem shim into this program (QX_SHIM_STATE is set).
  static bool ShimActive();
  // True when the port is the real UART of the QEMU guest (scripts/uart-rig sets QX_UART).
  static bool RealUart();
  // True when the far end can set the modem inputs and see the outputs and breaks: the shim
  // here, or the real UART with the shim in the emulator (QX_UART_MODEM).
  static bool ModemLines();
  // True when the guest's device in use is its USB serial adapter (QX_UART_KIND=usb), not the
  // 16550A.
  static bool UsbAdapter();

  // Connects to 127.0.0.1:QX_RIG_PORT (or the given port). Idempotent.
  bool Connect(int port = 0);
  void Disconnect();
  bool Connected() const { return sock_ != kNoSocket; }

  // Makes a new pty pair with a fresh far end. com > 0 also maps it as COM<com> under Wine
  // (the dosdevices symlink of the rig's --prefix). Gives the id and the slave path; -1 on
  // failure. The pty is closed when Close(id) is called or the connection ends.
  int NewPty(int com, std::string* slavePath = nullptr);
  bool Close(int id);

  // Bytes from the far end to the program.
  bool Write(int id, const std::vector<uint8_t>& bytes);
  bool Write(int id, const std::string& bytes) { return Write(id, std::vector<uint8_t>(bytes.begin(), bytes.end())); }
  // What the program sent: waits until n bytes came or timeoutMs passed, returns what came.
  std::vector<uint8_t> Read(int id, size_t n, uint32_t timeoutMs);
  // The far end sends n bytes of Pattern(n, seed) (support/helpers/pattern.h) at about bytesPerSecond,
  // in the background; n = 0 stops it. Streamed() gives how many of them the line has taken
  // so far (-1 on failure).
  bool Stream(int id, size_t n, uint32_t seed, uint32_t bytesPerSecond);
  long Streamed(int id);
  // Drops whatever the program sent and the far end has not read yet.
  bool Flush(int id);
  // While on, the far end reads nothing from the master, so the pty's buffer fills and the
  // program's writes stay pending; off lets it drain into the read buffer again.
  bool Stall(int id, bool on);

  // ---- through the modem shim (need ShimActive() in the program under test)
  bool SetModemInputs(int id, const ModemInputs& in);
  bool GetModemOutputs(int id, RigModemOutputs& out);
  // Adds to the driver's error counters (as TIOCGICOUNT shows them).
  bool BumpErrors(int id, uint32_t overrun, uint32_t parity, uint32_t framing, uint32_t brk,
                  uint32_t bufOverrun = 0);

  // ---- the real UART (RealUart())
  // The far end sends a break: the driver counts it and reads it as a NUL byte.
  bool Break(int id);
  // ---- the USB adapter (UsbAdapter())
  // The adapter leaves the guest; returns once the emulator has removed it (the guest's driver
  // has already seen it go).
  bool Unplug(int id);
  // The adapter comes back; returns once the guest has its node again, which *node gets (the
  // old name, or a new one while the old is still held). A program should still allow for
  // the node to be late.
  bool Plug(int id, std::string* node = nullptr);

  // ---- termios of the slave, as the kernel holds it
  bool GetLine(int id, RigLineSettings& out);
  // The whole termios2 of the slave, as another program sees it.
  bool GetTermios(int id, RigTermios& out);

  // ---- the shim's transmitter model (ShimActive()): the program's writes to the pty fill a
  // modelled transmit queue that empties at the line speed; TIOCOUTQ and TIOCSERGETLSR report
  // it, and RTS lowered while it holds bytes counts as a cut frame.
  bool SetTransmitterModel(int id, bool on);
  // A slow far end: it reads no more than bytesPerSecond (0: as fast as bytes come).
  bool Pace(int id, uint32_t bytesPerSecond);
  // How often RTS fell while the modelled queue held bytes; -1 on failure.
  int RtsCuts(int id);
  // How often the line speed changed while the modelled queue held bytes (those bytes would go
  // out garbled); -1 on failure.
  int SpeedCuts(int id);
  // Output flushes (TCOFLUSH) of the modelled queue so far; -1 on failure.
  int OutputFlushes(int id);
  // Each output flush returns only after holding the program this long (0: at once), so a test
  // can act between the flush and what its caller does next.
  bool HoldOutputFlush(int id, uint32_t ms);

  const std::string& LastError() const { return error_; }

 private:
  // Sends one command line and reads one reply line; true when it starts with "OK". The text
  // after "OK " goes to *reply.
  bool Command(const std::string& line, std::string* reply);
  bool SendAll(const std::string& s);
  bool ReadLine(std::string& line);
  // The socket calls of this system: bytes sent or received (> 0), or 0 / negative on failure
  // or a closed connection; an interrupted call is repeated.
  long SendSome(const char* data, size_t n);
  long RecvSome(char* data, size_t n);
  // The port to connect to: port, or QX_RIG_PORT when port is 0; 0 (with error_ set) if none.
  int RigPort(int port);

#ifdef _WIN32
  using Socket = uintptr_t;
#else
  using Socket = int;
#endif
  static constexpr Socket kNoSocket = static_cast<Socket>(-1);
  Socket sock_ = kNoSocket;
  std::string inbuf_;
  std::string error_;
};

}  // namespace qxtest
