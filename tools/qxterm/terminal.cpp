// The interactive terminal: the keyboard in raw mode goes to the port, what the port receives
// goes to the screen. Ctrl-] quits; Ctrl-T starts a command key (break, DTR, RTS, status, hex).
//
// The keyboard's terminal keeps output processing on, so a received LF starts a new line at
// the left edge; control bytes that could steer the screen are shown as <XX> instead.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quarlix_serialcm2.h"
#include "qxterm.h"

namespace qxterm {

namespace {

constexpr unsigned char kQuitKey = 0x1D;     // Ctrl-]
constexpr unsigned char kCommandKey = 0x14;  // Ctrl-T
constexpr uint16_t kBreakTicks = 4;          // 5 ticks of 55 ms

const char kKeyHelp[] =
    "Ctrl-] quit   Ctrl-T then: b break  d DTR  r RTS  s status  x text/hex  h help  Ctrl-T send Ctrl-T";

// The keyboard's terminal in raw input mode for the life of the object.
class RawKeyboard {
 public:
  bool Enter() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return false;
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag = (raw.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
    active_ = true;
    return true;
  }
  ~RawKeyboard() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }

 private:
  termios saved_{};
  bool active_ = false;
};

class Screen {
 public:
  explicit Screen(bool hex) : hex_(hex) {}

  void SetHex(bool hex) {
    if (hex_ != hex) EndLine();
    hex_ = hex;
  }
  bool Hex() const { return hex_; }

  void Show(const uint8_t* data, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = data[i];
      if (hex_) {
        char cell[4];
        std::snprintf(cell, sizeof cell, "%02X", c);
        if (column_ > 0) out += ' ';
        out += cell;
        if (++column_ == 16) {
          out += '\n';
          column_ = 0;
        }
        continue;
      }
      if ((c >= 0x20 && c != 0x7F) || c == '\r' || c == '\n' || c == '\t' || c == '\b' || c == 0x07) {
        out += static_cast<char>(c);
        column_ = c == '\n' || c == '\r' ? 0 : column_ + 1;
      } else {
        char cell[8];
        std::snprintf(cell, sizeof cell, "<%02X>", c);
        out += cell;
        column_ += 4;
      }
    }
    Write(out);
  }

  // What the keyboard sent, with --echo: the Enter key (CR) also starts a new line, as the
  // far end's answer would otherwise be written over the typed line.
  void Echo(const std::string& keys) {
    for (size_t at = 0; at < keys.size();) {
      const size_t cr = keys.find('\r', at);
      const size_t end = cr == std::string::npos ? keys.size() : cr + 1;
      Show(reinterpret_cast<const uint8_t*>(keys.data()) + at, end - at);
      if (cr != std::string::npos && !hex_) Show(reinterpret_cast<const uint8_t*>("\n"), 1);
      at = end;
    }
  }

  // A message of qxterm's own, on a line of its own.
  void Note(const std::string& text) {
    EndLine();
    Write("[" + text + "]\n");
  }

 private:
  void EndLine() {
    if (column_ > 0) Write("\n");
    column_ = 0;
  }
  static void Write(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t w = write(STDOUT_FILENO, s.data() + done, s.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }

  bool hex_;
  size_t column_ = 0;
};

const char* LineErrorName(int code) {
  switch (code) {
    case QXSC_STATUS_OK: return "none";
    case QXSC_STATUS_RX_OVERFLOW: return "receive buffer overflow";
    case QXSC_STATUS_OVERRUN: return "overrun";
    case QXSC_STATUS_PARITY: return "parity";
    case QXSC_STATUS_FRAMING: return "framing";
    default: return "other";
  }
}

const char* OnOff(bool v) { return v ? "on" : "off"; }

// The device lost: shows what came before the loss, then the library's report of it (bounded:
// the input ring holds at most its size, taken a block at a time).
int TellLoss(const Options& o, Screen& screen) {
  uint8_t buf[4096];
  std::string loss;
  for (int rounds = 0; rounds < 1000 && !LossToReport(loss); ++rounds) {
    const size_t got = TakeInput(buf, sizeof buf);
    if (got > 0) screen.Show(buf, got);
  }
  const std::string line = LossLine(o, loss);
  screen.Note(line);
  Error(line);
  return kExitLost;
}

// A send that ended early: the device lost, or the stop signal.
int SendEnded(const Options& o, Screen& screen) { return LossSeen() ? TellLoss(o, screen) : kExitFailure; }

}  // namespace

int RunTerminal(const Options& o, const Route& route) {
  RawKeyboard keyboard;
  if (!keyboard.Enter()) {
    Error("the terminal needs a terminal on standard input (--send and --receive work with files)");
    return kExitUsage;
  }
  Screen screen(o.hex);
  screen.Note("qxterm: COM" + std::to_string(o.com) + " (" + route.path + ") " + LineText(o) +
              "; Ctrl-] quits, Ctrl-T h lists the keys");
  bool command = false;
  uint64_t rx = 0, tx = 0;
  uint8_t buf[4096];
  for (;;) {
    if (gStopSignal) {
      screen.Note("stopped by signal " + std::to_string(gStopSignal));
      return kExitFailure;
    }
    if (LossSeen()) return TellLoss(o, screen);
    for (int rounds = 0; rounds < 16; ++rounds) {
      const size_t got = TakeInput(buf, sizeof buf);
      if (got == 0) break;
      rx += got;
      screen.Show(buf, got);
    }
    pollfd key{STDIN_FILENO, POLLIN, 0};
    if (poll(&key, 1, 10) <= 0) continue;
    if (key.revents & (POLLHUP | POLLERR | POLLNVAL)) return kExitOk;  // the terminal closed
    uint8_t keys[256];
    const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
    if (n <= 0) return kExitOk;
    std::string out;
    for (ssize_t i = 0; i < n; ++i) {
      const uint8_t k = keys[i];
      if (!command) {
        if (k == kQuitKey) {
          if (!out.empty() && !Send(reinterpret_cast<const uint8_t*>(out.data()), out.size())) return SendEnded(o, screen);
          screen.Note("quit");
          return kExitOk;
        }
        if (k == kCommandKey) command = true;
        else out += static_cast<char>(k);
        continue;
      }
      command = false;
      // Keys typed before the command go out first, so the order on the line is kept.
      if (!out.empty()) {
        if (!Send(reinterpret_cast<const uint8_t*>(out.data()), out.size())) return SendEnded(o, screen);
        tx += out.size();
        if (o.echo) screen.Echo(out);
        out.clear();
      }
      switch (k | (k >= 'A' && k <= 'Z' ? 0x20 : 0)) {
        case 'b':
          Sendbreak(kBreakTicks);
          screen.Note("break sent");
          break;
        case 'd':
          Setdtr(!checkdtr());
          screen.Note(std::string("DTR ") + OnOff(checkdtr()));
          break;
        case 'r':
          Setrts(!checkrts());
          screen.Note(std::string("RTS ") + OnOff(checkrts()));
          break;
        case 's': {
          const int lineError = getlineerror();
          screen.Note("COM" + std::to_string(o.com) + " " + LineText(o) + "  DTR " + OnOff(checkdtr()) +
                      "  RTS " + OnOff(checkrts()) + "  CTS " + OnOff(checkcts()) + "  DSR " +
                      OnOff(checkdsr()) + "  line error " + LineErrorName(lineError) + "  rx " +
                      std::to_string(rx) + "  tx " + std::to_string(tx) + "  output queued " +
                      std::to_string(get_comport_outbuffused()));
          break;
        }
        case 'x':
          screen.SetHex(!screen.Hex());
          screen.Note(screen.Hex() ? "showing hex" : "showing text");
          break;
        case 'h':
        case '?':
          screen.Note(kKeyHelp);
          break;
        case kCommandKey:
          out += static_cast<char>(kCommandKey);
          break;
        default:
          screen.Note("not a command key; Ctrl-T h lists them");
          break;
      }
    }
    if (!out.empty()) {
      if (!Send(reinterpret_cast<const uint8_t*>(out.data()), out.size())) return SendEnded(o, screen);
      tx += out.size();
      if (o.echo) screen.Echo(out);
    }
  }
}

}  // namespace qxterm
