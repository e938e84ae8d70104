// The port map on Linux: which device path COM n opens when no environment variable names one.
//
// Two mapping files, the user's first:
//   $XDG_CONFIG_HOME/quarlix_serialcm2/ports.conf   (XDG_CONFIG_HOME unset or empty: ~/.config)
//   /etc/quarlix_serialcm2/ports.conf
// One mapping a line, "COM<n> = <absolute path> [base=<clock>]" or "COM<n> = <network address>"
// (rfc2217://host:port or tcp://host:port, net/net_url.h; the name in any case, blanks around '='
// optional); blank lines and lines starting with '#' or ';' are comments, and so is the rest
// of a line from a '#' that follows a blank. The first file that maps COM n decides; within a
// file a second line for the same COM n is a bad line. A bad line is ignored and reported
// with its file and line number.
//
// Options follow the path, each a blank-separated word name=value at the end of the line:
//   base=<clock>  the clock the exports' speed rounding divides for this port (below), a whole
//                 number of kMinBaseClock to kMaxBaseClock; without it 115200.
// An unknown option or a bad value makes the line a bad line.
//
// The base clock: change_baud_rate (and InitPort) run every requested speed at the base
// divided by a whole number, cut to the base, so on the default 115200 nothing changes. A USB
// adapter that runs faster gets, e.g., base=921600: 230400 is then 921600 / 4. PortBaseClock
// gives the base of COM n: the environment variable SERIALCM_COM<n>_BASE when set (on both
// systems), else (Linux) the option of COM n's entry in the mapping files, else 115200. A bad
// value of the variable is reported to stderr once and 115200 is used.
//
// The order a port name goes through (TQxPosixDispatcher::DevicePath): the environment
// variable SERIALCM_COM<n>, then these files, then /dev/ttyS<n-1>.
//
// Everything but PortMapPath, PortBaseClock and EnvironmentBaseClock is pure: it reads only the files it is
// given, so tests point it at directories of their own. PortMapPath reads the files at every call (an edit
// takes effect at the next open) and reports each bad line to stderr once per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

constexpr long kPortMapMaxCom = 65535;  // the exports take 16-bit port numbers

constexpr int32_t kDefaultBaseClock = 115200;
constexpr int32_t kMinBaseClock = 115200;    // below it the default rounding already applies
constexpr int32_t kMaxBaseClock = 12000000;  // the fastest USB adapters' clock

struct TPortMapEntry {
  long com = 0;
  std::string path;
  int32_t base = 0;  // base=<clock>; 0: none given (115200)
  std::string file;  // where it came from
  int line = 0;
};

struct TPortMapProblem {
  std::string file;
  int line = 0;  // 0: the file itself (it exists but cannot be read)
  std::string text;
  // "file:line: text", the form in which problems are reported.
  std::string Describe() const;
};

struct TPortMap {
  std::vector<TPortMapEntry> entries;  // in file order, user file first; no com twice
  std::vector<TPortMapProblem> problems;
  // The entry for COM n, or null.
  const TPortMapEntry* Find(long com) const;
};

// Parses the text of one mapping file (fileName only labels entries and problems).
void ParsePortMap(const std::string& text, const std::string& fileName, TPortMap& into);

// The mapping files in the order they are consulted, from the given configuration directory
// (the value of XDG_CONFIG_HOME), home directory and system configuration directory (/etc).
std::vector<std::string> PortMapFiles(const std::string& configHome, const std::string& home,
                                      const std::string& systemDir = "/etc");
// The same from the environment of this process.
std::vector<std::string> DefaultPortMapFiles();

// Reads the files in order (a missing file counts as empty); an entry of an earlier file
// hides the same COM n of a later one.
TPortMap LoadPortMap(const std::vector<std::string>& files);

// The path COM n opens when no environment variable names it: its entry in the default
// mapping files, else /dev/ttyS<n-1>. Bad lines go to stderr, each once per process.
std::string PortMapPath(long com);

// A base clock's text: a whole decimal number of kMinBaseClock to kMaxBaseClock. False with the
// reason in problem otherwise.
bool ParseBaseClock(const std::string& text, int32_t& base, std::string& problem);

// SERIALCM_COM<n>_BASE read as a base clock; 0 when it is unset or empty, or bad (reported to
// stderr once per process and value).
int32_t EnvironmentBaseClock(long com);

// The base clock of COM n, as described above (115200 for n outside 1..kPortMapMaxCom).
int32_t PortBaseClock(long com);

}  // namespace qx
