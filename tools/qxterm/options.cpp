// qxterm's command line.
#include <cstdlib>
#include <cstring>
#include <string>

#include "qxterm.h"

namespace qxterm {

const char kUsage[] =
    "usage: qxterm COM<n> [--baud 9600] [--parity N] [--data 8] [--stop 1] [--hex] [--echo]\n"
    "                     [--trace FILE]\n"
    "       qxterm --send FILE [--xonxoff] [settings] [--trace FILE] COM<n>\n"
    "       qxterm --receive FILE [--until-idle MS] [settings] [--trace FILE] COM<n>\n"
    "       qxterm --list\n"
    "\n"
    "The terminal: keys go to the port, what comes back is shown as text (or hex with --hex);\n"
    "--echo also shows what you type. Ctrl-] quits. Ctrl-T and then a key:\n"
    "  b  send a break (275 ms)       d  toggle DTR      r  toggle RTS\n"
    "  s  line and modem status       x  text / hex      h  this key list\n"
    "  Ctrl-T  send a Ctrl-T itself\n"
    "Control bytes other than CR, LF, tab, backspace and bell are shown as <1B>.\n"
    "\n"
    "--send FILE       sends the file with a progress bar; waits whenever the output buffer is\n"
    "                  full; with --xonxoff it also pauses on XOFF (0x13) from the far end\n"
    "                  until XON (0x11)\n"
    "--receive FILE    writes what arrives to FILE until nothing has come for --until-idle MS\n"
    "                  (default 2000, counted from the start as well)\n"
    "--trace FILE      records the traffic and writes the library's trace to FILE at the end\n"
    "--list            shows the COM port map and the machine's serial devices (opens none)\n"
    "Settings: --baud 115200/k (115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300, ...),\n"
    "--parity N|E|O|M|S, --data 5..8, --stop 1|2.\n"
    "\n"
    "COM n is the device in $SERIALCM_COM<n>, else the one ports.conf maps it to\n"
    "($XDG_CONFIG_HOME or ~/.config, then /etc: quarlix_serialcm2/ports.conf), else /dev/ttyS<n-1>.\n"
    "\n"
    "Exit codes: 0 done; 1 library error or interrupted; 2 bad command line or settings;\n"
    "3 no such port; 4 port busy or not permitted; 5 device lost; 6 file error.\n";

namespace {

// A whole decimal number in [lo, hi].
bool Number(const std::string& text, long lo, long hi, long& out) {
  if (text.empty() || text.size() > 10) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

std::string LineText(const Options& o) {
  return std::to_string(o.baud) + " " + std::to_string(o.dataBits) + o.parity + std::to_string(o.stopBits);
}

bool ParseOptions(int argc, const char* const* argv, Options& o, std::string& error) {
  bool haveSend = false, haveReceive = false, haveList = false, haveIdle = false;
  std::string port;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    }
    auto takeValue = [&](std::string& into) {
      if (inlineValue) {
        into = value;
        return true;
      }
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      into = argv[++i];
      return true;
    };
    long n = 0;
    if (arg == "-h" || arg == "--help") {
      o.mode = Mode::kHelp;
      return true;
    } else if (arg == "--version") {
      o.mode = Mode::kVersion;
      return true;
    } else if (arg == "--baud") {
      if (!takeValue(value)) return false;
      // The library runs the port at 115200 divided by a whole number; anything else would
      // quietly become another speed.
      if (!Number(value, 2, 115200, n) || 115200 % n != 0) {
        error = "bad --baud " + value + ": the port runs at 115200/k bits per second (115200, 57600, "
                "38400, 19200, 9600, 4800, 2400, 1200, 300, ...)";
        return false;
      }
      o.baud = static_cast<int32_t>(n);
    } else if (arg == "--parity") {
      if (!takeValue(value)) return false;
      const char* letters = "NEOMS";
      if (value.size() != 1 || !std::strchr(letters, value[0] & ~0x20) || value[0] == 0) {
        error = "bad --parity " + value + ": one of N (none), E (even), O (odd), M (mark), S (space)";
        return false;
      }
      o.parity = static_cast<char>(value[0] & ~0x20);
    } else if (arg == "--data") {
      if (!takeValue(value)) return false;
      if (!Number(value, 5, 8, n)) {
        error = "bad --data " + value + ": 5, 6, 7 or 8 data bits";
        return false;
      }
      o.dataBits = static_cast<int>(n);
    } else if (arg == "--stop") {
      if (!takeValue(value)) return false;
      if (!Number(value, 1, 2, n)) {
        error = "bad --stop " + value + ": 1 or 2 stop bits";
        return false;
      }
      o.stopBits = static_cast<int>(n);
    } else if (arg == "--hex" && !inlineValue) {
      o.hex = true;
    } else if (arg == "--echo" && !inlineValue) {
      o.echo = true;
    } else if (arg == "--xonxoff" && !inlineValue) {
      o.xonxoff = true;
    } else if (arg == "--list" && !inlineValue) {
      haveList = true;
    } else if (arg == "--trace") {
      if (!takeValue(o.trace)) return false;
      // The library takes the name as a short string.
      if (o.trace.empty() || o.trace.size() > 255) {
        error = "bad --trace name: 1 to 255 bytes";
        return false;
      }
    } else if (arg == "--send" || arg == "--receive") {
      if (!takeValue(o.file)) return false;
      if (o.file.empty()) {
        error = arg + " needs a file name";
        return false;
      }
      (arg == "--send" ? haveSend : haveReceive) = true;
    } else if (arg == "--until-idle") {
      if (!takeValue(value)) return false;
      if (!Number(value, 1, 86400000, n)) {
        error = "bad --until-idle " + value + ": milliseconds, 1 to 86400000";
        return false;
      }
      o.idleMs = n;
      haveIdle = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + std::string(argv[i]) + " (qxterm --help lists them)";
      return false;
    } else {
      if (!port.empty()) {
        error = "one port only: " + port + " and " + arg;
        return false;
      }
      port = arg;
    }
  }
  if (haveSend && haveReceive) {
    error = "--send and --receive exclude each other";
    return false;
  }
  if (haveList) {
    if (haveSend || haveReceive || !port.empty()) {
      error = "--list takes no port and no file";
      return false;
    }
    o.mode = Mode::kList;
    return true;
  }
  if (haveIdle && !haveReceive) {
    error = "--until-idle goes with --receive";
    return false;
  }
  if (o.xonxoff && !haveSend) {
    error = "--xonxoff goes with --send";
    return false;
  }
  if ((haveSend || haveReceive) && (o.hex || o.echo)) {
    error = "--hex and --echo are for the terminal, not for --send or --receive";
    return false;
  }
  o.mode = haveSend ? Mode::kSend : haveReceive ? Mode::kReceive : Mode::kTerminal;
  if (port.empty()) {
    error = "no port given (COM<n>; qxterm --list shows them)";
    return false;
  }
  long com = 0;
  const bool named = port.size() > 3 && (port[0] | 0x20) == 'c' && (port[1] | 0x20) == 'o' &&
                     (port[2] | 0x20) == 'm';
  if (!named || !Number(port.substr(3), 1, 65535, com)) {
    error = "not a port: " + port + " (COM1 to COM65535)";
    return false;
  }
  o.com = static_cast<int>(com);
  return true;
}

}  // namespace qxterm
