// qxterm's command line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/net_url.h"
#include "qxterm.h"

namespace qxterm {

// Turns argv into one Options object, checks which options go together, and holds the byte maps
// that --imap and --omap name. ParseOptions walks the arguments once: short options are first
// rewritten to their long form, then one chain of comparisons stores values in o and notes in
// flags what was seen. Modes and combinations are judged only after the loop, so the order of
// those options does not matter. On failure it returns false with the reason in error, which main
// prints before it exits with kExitUsage. ParseMaps builds a mask of the bits that ApplyMaps
// tests.
const char kUsage[] =
    "usage: qxterm PORT [-b BAUD] [-p N|E|O|M|S] [-d 5..8] [-s 1|2] [-x] [-e] [--imap MAPS]\n"
    "                   [--omap MAPS] [-t FILE]\n"
    "       qxterm --send FILE [--xonxoff] [settings] [-t FILE] PORT\n"
    "       qxterm --receive FILE [--until-idle MS] [settings] [-t FILE] PORT\n"
    "       qxterm --list | --help | --version\n"
    "PORT is COM<n> or a device path (/dev/ttyUSB0).\n"
    "\n"
    "The terminal: keys go to the port, what comes back is shown as text (or hex with --hex);\n"
    "--echo also shows what you type (in hex, typed bytes on lines of their own marked '>',\n"
    "received ones marked '<'). Ctrl-] quits; Ctrl-] twice sends one Ctrl-]. Ctrl-T, then:\n"
    "  b  send a break (275 ms)       d  toggle DTR      r  toggle RTS\n"
    "  s  line and modem status       x  text / hex      h  this key list\n"
    "  Ctrl-T  send a Ctrl-T itself   Ctrl-]  send a Ctrl-] itself\n"
    "Control bytes other than CR, LF, tab, backspace and bell are shown as <1B>.\n"
    "\n"
    "-b, --baud BAUD    the speed: the port's base clock divided by a whole number; the base is\n"
    "                   115200 (115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300, ...)\n"
    "                   unless the port is given another with base=<clock> in ports.conf or\n"
    "                   SERIALCM_COM<n>_BASE (base=921600 also gives 230400, 460800, 921600)\n"
    "-p, --parity       N|E|O|M|S     -d, --data 5..8     -s, --stop 1|2\n"
    "-x, --hex          show what arrives in hex\n"
    "-e, --echo         show what you type\n"
    "--imap MAPS        maps on what arrives (the text view; hex shows the bytes as they came)\n"
    "--omap MAPS        maps on what you type, before it goes to the port\n"
    "                   MAPS is a comma-separated list of picocom's names: crlf (CR to LF),\n"
    "                   crcrlf (CR to CR LF), igncr (drop CR), lfcr (LF to CR), lfcrlf (LF to\n"
    "                   CR LF), ignlf (drop LF), bsdel (BS to DEL), delbs (DEL to BS)\n"
    "--send FILE        sends the file with a progress bar; when the output buffer is full it\n"
    "                   waits and says whether the line still takes bytes; with --xonxoff it\n"
    "                   also pauses on XOFF (0x13) from the far end until XON (0x11)\n"
    "--receive FILE     writes what arrives to FILE until nothing has come for --until-idle MS\n"
    "                   (default 2000, counted from the start as well)\n"
    "-t, --trace FILE   records the traffic and writes the library's trace to FILE at the end\n"
    "-l, --list         shows the COM port map and the machine's serial devices (opens none)\n"
    "-v, --version      qxterm's and the library's version\n"
    "No RTS/CTS flow control (--rtscts): the library's exports have no setting that turns it\n"
    "on, so the port runs without it; RTS stays where Ctrl-T r puts it. --xonxoff is qxterm's\n"
    "own pause for --send.\n"
    "\n"
    "COM n is the device in $SERIALCM_COM<n>, else the one ports.conf maps it to\n"
    "($XDG_CONFIG_HOME or ~/.config, then /etc: quarlix_serialcm2/ports.conf), else /dev/ttyS<n-1>.\n"
    "A device path uses the COM number ports.conf gives that path, if any.\n"
    "\n"
    "Exit codes: 0 done; 1 library error or interrupted; 2 bad command line or settings;\n"
    "3 no such port; 4 port busy or not permitted; 5 device lost; 6 file error.\n";

namespace {

// A whole decimal number in [lo, hi].
bool Number(const std::string& text, long lo, long hi, long& out) {
  // Empty text would otherwise pass the loop and count as 0. The length limit includes leading
  // zeros: 007 gives 7, but eleven digits fail whatever their value.
  if (text.empty() || text.size() > 10) return false;
  long v = 0;
  for (char c : text) {
    // Digits only, so a sign, a space or a 0x prefix is refused.
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  // out is written only on success; after a refusal it still has its old value.
  out = v;
  return true;
}

// Ties a name on the command line to its mask bit. Entries with the same byte exclude each other,
// which ParseMaps enforces through the byte field.
struct MapName {
  const char* name;
  unsigned bit;
  uint8_t byte;  // the byte it maps
};
// CR and LF have three entries each, BS and DEL one each. As each byte may have one map only, an
// accepted mask holds at most four bits.
const MapName kMaps[] = {
    {"crlf", kMapCrLf, '\r'},   {"crcrlf", kMapCrCrLf, '\r'}, {"igncr", kMapIgnCr, '\r'},
    {"lfcr", kMapLfCr, '\n'},   {"lfcrlf", kMapLfCrLf, '\n'}, {"ignlf", kMapIgnLf, '\n'},
    {"bsdel", kMapBsDel, 0x08}, {"delbs", kMapDelBs, 0x7F},
};

// The long option a short one stands for.
const char* LongOf(char c) {
  // A letter without a long form gives nullptr, and ParseOptions then leaves the argument as
  // typed: -f is matched there in its short form, others end as unknown options.
  switch (c) {
    case 'b': return "--baud";
    case 'p': return "--parity";
    case 'd': return "--data";
    case 's': return "--stop";
    case 'x': return "--hex";
    case 'e': return "--echo";
    case 't': return "--trace";
    case 'l': return "--list";
    case 'h': return "--help";
    case 'v':
    case 'V': return "--version";
    default: return nullptr;
  }
}
// Decides whether text may be glued to a short option, as in -b9600. Options such as --send and
// --imap take values too, but have no short letter and so are not listed.
bool TakesValue(const std::string& option) {
  return option == "--baud" || option == "--parity" || option == "--data" || option == "--stop" ||
         option == "--trace";
}

}  // namespace

// Works through the list name by name. mask starts from 0, so a second --imap replaces the first
// instead of adding to it. After a false return, mask may still hold the names accepted before the
// bad one.
bool ParseMaps(const std::string& option, const std::string& text, unsigned& mask, std::string& error) {
  mask = 0;
  size_t at = 0;
  for (;;) {
    const size_t comma = text.find(',', at);
    const std::string name = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const MapName* found = nullptr;
    for (const MapName& m : kMaps) {
      if (name == m.name) found = &m;
    }
    // An empty name matches no entry, so empty text, a trailing comma or two commas in a row are
    // refused here.
    if (found == nullptr) {
      error = "bad " + option + " " + text + ": '" + name +
              "' is not a map (crlf, crcrlf, igncr, lfcr, lfcrlf, ignlf, bsdel, delbs)";
      return false;
    }
    // Looks for a map already taken that handles the same byte. With "crlf,igncr", igncr finds the
    // crlf bit set and both bytes are CR, so the list is refused. Repeating one name is allowed,
    // because its own bit is excluded.
    for (const MapName& m : kMaps) {
      if ((mask & m.bit) && m.byte == found->byte && m.bit != found->bit) {
        error =
            "bad " + option + " " + text + ": " + m.name + " and " + found->name + " both map the same byte";
        return false;
      }
    }
    mask |= found->bit;
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

// Makes a single pass, and what a map puts out is not mapped again. With crlf and lfcr together,
// CR and LF therefore trade places: CR LF comes out as LF CR.
std::string ApplyMaps(unsigned mask, const uint8_t* data, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(data[i]);
    // With igncr neither inner branch appends anything, which is how the byte is dropped. The
    // outer test matters: a CR without a map must reach the last else, or it would be lost too.
    if (c == '\r' && (mask & (kMapCrLf | kMapCrCrLf | kMapIgnCr))) {
      if (mask & kMapCrLf) out += '\n';
      else if (mask & kMapCrCrLf) out += "\r\n";
    } else if (c == '\n' && (mask & (kMapLfCr | kMapLfCrLf | kMapIgnLf))) {
      if (mask & kMapLfCr) out += '\r';
      else if (mask & kMapLfCrLf) out += "\r\n";
    } else if (c == 0x08 && (mask & kMapBsDel)) {
      out += '\x7F';
    } else if (c == 0x7F && (mask & kMapDelBs)) {
      out += '\x08';
    } else {
      out += c;
    }
  }
  return out;
}

// For example, 9600 baud, 7 data bits, parity E and 1 stop bit give "9600 7E1".
std::string LineText(const Options& o) {
  return std::to_string(o.baud) + " " + std::to_string(o.dataBits) + o.parity + std::to_string(o.stopBits);
}

// Values go into o as they are read, so after a false return o may be partly filled and only error
// is meaningful.
bool ParseOptions(int argc, const char* const* argv, Options& o, std::string& error) {
  bool haveSend = false, haveReceive = false, haveList = false, haveIdle = false;
  std::string port;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      // The split is at the first '=', so the value may contain more of them: --send=a=b names the
      // file a=b.
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    } else if (arg.size() >= 2 && arg[0] == '-' && LongOf(arg[1]) != nullptr) {
      // -b 115200, -b115200; flags may not be run together (-xe is not -x -e).
      const std::string full = LongOf(arg[1]);
      if (arg.size() > 2) {
        if (!TakesValue(full)) {
          error = "unknown option " + arg + " (qxterm --help lists them)";
          return false;
        }
        // Everything after the letter is the value, unchanged: -b=9600 yields "=9600", which
        // Number then refuses.
        value = arg.substr(2);
        inlineValue = true;
      }
      arg = full;
    }
    // Uses the attached value if there is one, else takes the next argument and moves i past it,
    // so the loop does not read it again as an option or port. That argument is taken whatever it
    // looks like: in "--baud -x" the speed is "-x".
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
    // Help and version end the parsing at once: later arguments are not looked at and no port is
    // needed. A mistake earlier on the line has already returned false by then.
    if (arg == "-h" || arg == "--help") {
      o.mode = Mode::kHelp;
      return true;
    } else if (arg == "--version") {
      o.mode = Mode::kVersion;
      return true;
    } else if (arg == "--baud") {
      if (!takeValue(value)) return false;
      // Whether the port's base clock divides it is known once the port is (OpenPort).
      if (!Number(value, 1, 12000000, n)) {
        error = "bad --baud " + value +
                ": the port runs at 115200/k bits per second (115200, 57600, "
                "38400, 19200, 9600, 4800, 2400, 1200, 300, ...), or its base=<clock>/k";
        return false;
      }
      o.baud = static_cast<int32_t>(n);
    } else if (arg == "--imap" || arg == "--omap") {
      if (!takeValue(value)) return false;
      if (!ParseMaps(arg, value, arg == "--imap" ? o.imap : o.omap, error)) return false;
    } else if (arg == "--rtscts" || arg == "--flow" || arg == "-f") {
      error = arg +
              ": no RTS/CTS flow control: the library's exports have no setting that turns it on "
              "(qxterm --help)";
      return false;
    } else if (arg == "--parity") {
      if (!takeValue(value)) return false;
      const char* letters = "NEOMS";
      if (value.size() != 1 || !std::strchr(letters, value[0] & ~0x20) || value[0] == 0) {
        error = "bad --parity " + value + ": one of N (none), E (even), O (odd), M (mark), S (space)";
        return false;
      }
      // Clearing bit 0x20 makes the letter upper case: 'e' (0x65) is stored as 'E' (0x45).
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
      // Both options write to o.file, so a later one overwrites the name. The two flags remember
      // that both were given, and the check after the loop refuses the pair.
      if (!takeValue(o.file)) return false;
      if (o.file.empty()) {
        error = arg + " needs a file name";
        return false;
      }
      (arg == "--send" ? haveSend : haveReceive) = true;
    } else if (arg == "--until-idle") {
      if (!takeValue(value)) return false;
      // The upper limit is 24 hours in milliseconds; 0 is refused.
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
  // Comes before the other checks, so the list needs no port, and terminal settings given along
  // with it are accepted without effect on these checks.
  if (haveList) {
    if (haveSend || haveReceive || !port.empty()) {
      error = "--list takes no port and no file";
      return false;
    }
    o.mode = Mode::kList;
    return true;
  }
  // The flag is needed because o.idleMs alone cannot tell whether the option was given.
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
  if ((haveSend || haveReceive) && (o.imap != 0 || o.omap != 0)) {
    error = "--imap and --omap are for the terminal: --send and --receive move the file's bytes as they are";
    return false;
  }
  o.mode = haveSend ? Mode::kSend : haveReceive ? Mode::kReceive : Mode::kTerminal;
  if (port.empty()) {
    error = "no port given (COM<n>, a device path or rfc2217://host:port; qxterm --list shows them)";
    return false;
  }
  // port is not empty here. For a path or URL o.com is left alone; main sets it from ComForDevice.
  if (port[0] == '/' || qx::net::IsNetworkUrl(port)) {
    o.device = port;
    return true;
  }
  long com = 0;
  // Setting bit 0x20 lowers the letters, so COM12 and com12 both match and hand "12" to Number.
  // The size test comes first, so a bare "COM" is refused before any number is read.
  const bool named =
      port.size() > 3 && (port[0] | 0x20) == 'c' && (port[1] | 0x20) == 'o' && (port[2] | 0x20) == 'm';
  if (!named || !Number(port.substr(3), 1, 65535, com)) {
    error = "not a port: " + port +
            " (COM1 to COM65535, a device path such as /dev/ttyUSB0, or rfc2217://host:port)";
    return false;
  }
  o.com = static_cast<int>(com);
  return true;
}

}  // namespace qxterm
