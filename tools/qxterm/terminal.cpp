// The interactive terminal: the keyboard in raw mode goes to the port, what the port receives
// goes to the screen. Ctrl-] quits (twice: sends one); Ctrl-T starts a command key (break, DTR,
// RTS, status, hex).
//
// The keyboard's terminal keeps output processing on, so a received LF starts a new line at
// the left edge; control bytes that could steer the screen are shown as <XX> instead.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "portmap/port_map.h"
#include "quarlix_serialcm2.h"
#include "qxterm.h"

namespace qxterm {

namespace {

constexpr unsigned char kQuitKey = 0x1D;     // Ctrl-]
constexpr unsigned char kCommandKey = 0x14;  // Ctrl-T
constexpr uint16_t kBreakTicks = 4;          // 5 ticks of 55 ms
// After Ctrl-]: a second Ctrl-] within this time sends one; no key, or another key, quits.
constexpr int64_t kQuitWindowUs = 500000;

const char kKeyHelp[] =
    "Ctrl-] quit (twice: send Ctrl-])   Ctrl-T then: b break  d DTR  r RTS  s status  x text/hex  h help"
    "  Ctrl-T send Ctrl-T  Ctrl-] send Ctrl-]";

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
  Screen(bool hex, bool marks) : hex_(hex), marks_(marks) {}

  void SetHex(bool hex) {
    if (hex_ != hex) EndLine();
    hex_ = hex;
  }
  bool Hex() const { return hex_; }

  // What arrived (typed false) or, with --echo, what was typed. In hex, typed and received
  // bytes never share a line: each line starts with '<' (received) or '>' (typed) once --echo
  // is on.
  void Show(const uint8_t* data, size_t n, bool typed = false) {
    std::string out;
    if (hex_ && n > 0 && column_ > 0 && typed != typedLine_) {
      out += '\n';
      column_ = 0;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = data[i];
      if (hex_) {
        char cell[4];
        std::snprintf(cell, sizeof cell, "%02X", c);
        if (column_ == 0 && marks_) out += typed ? "> " : "< ";
        typedLine_ = typed;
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
      Show(reinterpret_cast<const uint8_t*>(keys.data()) + at, end - at, true);
      const bool lfFollows = end < keys.size() && keys[end] == '\n';
      if (cr != std::string::npos && !hex_ && !lfFollows)
        Show(reinterpret_cast<const uint8_t*>("\n"), 1, true);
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
  bool marks_;              // mark hex lines by direction (with --echo)
  bool typedLine_ = false;  // the current hex line holds typed bytes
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
  Screen screen(o.hex, o.echo);
  const int32_t base = qx::PortBaseClock(o.com);
  screen.Note("qxterm: COM" + std::to_string(o.com) + " (" + route.path + ") " + LineText(o) +
              (base != qx::kDefaultBaseClock ? " on base " + std::to_string(base) : std::string()) +
              "; Ctrl-] quits, Ctrl-T h lists the keys");
  bool command = false;
  int64_t quitAsked = 0;  // when Ctrl-] came; 0: not waiting for a second one
  uint64_t rx = 0, tx = 0;
  uint8_t buf[4096];
  std::string out;  // keys to send, as typed (the output map applies when they go)
  // Sends what was typed so far; false when the send ended early.
  auto flush = [&]() {
    if (out.empty()) return true;
    const std::string line = ApplyMaps(o.omap, reinterpret_cast<const uint8_t*>(out.data()), out.size());
    out.clear();
    if (!Send(reinterpret_cast<const uint8_t*>(line.data()), line.size())) return false;
    tx += line.size();
    if (o.echo) screen.Echo(line);
    return true;
  };
  auto quit = [&]() {
    if (!flush()) return SendEnded(o, screen);
    screen.Note("quit");
    return static_cast<int>(kExitOk);
  };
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
      if (screen.Hex() || o.imap == 0) {
        screen.Show(buf, got);
      } else {
        const std::string shown = ApplyMaps(o.imap, buf, got);
        screen.Show(reinterpret_cast<const uint8_t*>(shown.data()), shown.size());
      }
    }
    if (quitAsked != 0 && NowUs() - quitAsked >= kQuitWindowUs) return quit();
    pollfd key{STDIN_FILENO, POLLIN, 0};
    if (poll(&key, 1, 10) <= 0) continue;
    if (key.revents & (POLLHUP | POLLERR | POLLNVAL)) return kExitOk;  // the terminal closed
    uint8_t keys[256];
    const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
    if (n <= 0) return kExitOk;
    for (ssize_t i = 0; i < n; ++i) {
      const uint8_t k = keys[i];
      if (quitAsked != 0) {
        // A second Ctrl-] sends one; any other key confirms the quit (and is not sent).
        if (k != kQuitKey) return quit();
        quitAsked = 0;
        out += static_cast<char>(kQuitKey);
        continue;
      }
      if (!command) {
        if (k == kQuitKey) quitAsked = NowUs();
        else if (k == kCommandKey) command = true;
        else out += static_cast<char>(k);
        continue;
      }
      command = false;
      // Keys typed before the command go out first, so the order on the line is kept.
      if (!flush()) return SendEnded(o, screen);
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
        case '?': screen.Note(kKeyHelp); break;
        case kCommandKey:
        case kQuitKey: {
          // The command and quit keys themselves, past the output map.
          const uint8_t itself = k;
          if (!Send(&itself, 1)) return SendEnded(o, screen);
          ++tx;
          if (o.echo) screen.Echo(std::string(1, static_cast<char>(itself)));
          break;
        }
        default: screen.Note("not a command key; Ctrl-T h lists them"); break;
      }
    }
    if (!flush()) return SendEnded(o, screen);
  }
}

}  // namespace qxterm
