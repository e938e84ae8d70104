// The port map: parsing the mapping files and looking COM n up in them.
#include "portmap/port_map.h"
#include "net/net_url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace qx {

namespace {

constexpr off_t kMaxFileSize = 1 << 20;  // a mapping file is a few lines; more is a mistake
// Starts with a slash because it is appended to a directory name as it stands.
constexpr const char* kMapSubPath = "/quarlix_serialcm2/ports.conf";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips blanks and tabs only. For a string of nothing else the two ends meet and the result is
// empty.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// For problem texts: the offending word as it was, control bytes shown as \xNN, cut short.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size() && i < 80; ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the < 0x20
    // test and turn UTF-8 names into escapes.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > 80) out += "...";
  return out + "'";
}

// "COM<n>" in any case with n in 1..kPortMapMaxCom; 0 when it is not such a name.
long ComNumber(const std::string& key) {
  // "COM" plus one to five digits: n stays at or below 99999, so the sum below cannot overflow
  // even a 32-bit long.
  if (key.size() < 4 || key.size() > 8) return 0;
  for (size_t i = 0; i < 3; ++i) {
    // Setting bit 0x20 folds upper case to lower: 'C' is 0x43 and becomes 0x63, 'c'.
    if ((key[i] | 0x20) != "com"[i]) return 0;
  }
  long n = 0;
  for (size_t i = 3; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return 0;
    n = n * 10 + (key[i] - '0');
  }
  // Leading zeros are accepted, so COM07 and COM7 are the same port and count as duplicates.
  return n >= 1 && n <= kPortMapMaxCom ? n : 0;
}

// Reads a whole regular file; false with a problem text when it exists but cannot be read,
// false with an empty text when it does not exist.
bool ReadFile(const std::string& name, std::string& text, std::string& problem) {
  problem.clear();
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is checked only afterwards, on the
  // descriptor, so the file checked is the file read.
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a directory, so the file counts as missing
    // too.
    if (errno != ENOENT && errno != ENOTDIR) problem = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (fstat(fd, &st) != 0) {
    problem = std::string("cannot read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_size > kMaxFileSize) {
    problem = "too large for a mapping file (over 1 MiB)";
  } else {
    text.clear();
    char buf[4096];
    ok = true;
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        problem = std::string("cannot read: ") + std::strerror(errno);
        ok = false;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
      // Checked again while reading, since the file can grow after fstat. On failure text may hold
      // a part of the file, so callers use it only when the result is true.
      if (text.size() > static_cast<size_t>(kMaxFileSize)) {
        problem = "too large for a mapping file (over 1 MiB)";
        ok = false;
        break;
      }
    }
  }
  close(fd);
  return ok;
}

}  // namespace

std::string TPortMapProblem::Describe() const {
  return line > 0 ? file + ":" + std::to_string(line) + ": " + text : file + ": " + text;
}

// The pointer leads into entries: it is valid only while this map lives and entries is not
// changed.
const TPortMapEntry* TPortMap::Find(long com) const {
  for (const TPortMapEntry& e : entries) {
    if (e.com == com) return &e;
  }
  return nullptr;
}

// Each line either adds one entry to own or one problem to into, or is skipped as a comment or
// blank. Entries reach into only at the end, so earlier files' mappings are not mistaken for
// duplicates.
void ParsePortMap(const std::string& text, const std::string& fileName, TPortMap& into) {
  TPortMap own;  // this file's entries, so that duplicates are found within the file only
  size_t at = 0;
  int number = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts; at then passes the end of the text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto bad = [&](const std::string& why) { into.problems.push_back({fileName, number, why}); };
    // A NUL would end the path early once it is used as a C string. The test comes before comments
    // are dropped, so it applies to them as well.
    if (line.find('\0') != std::string::npos) {
      bad("NUL byte in the line");
      continue;
    }
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    for (size_t i = 1; i < line.size(); ++i) {
      // "/dev/a #left" is cut to "/dev/a", while "/dev/a#left" stays whole.
      if (line[i] == '#' && IsBlank(line[i - 1])) {
        line = Trim(line.substr(0, i));
        break;
      }
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      bad("expected COM<n> = path, got " + Quote(line));
      continue;
    }
    const std::string key = Trim(line.substr(0, eq));
    std::string path = Trim(line.substr(eq + 1));
    // Options: trailing blank-separated words name=value (a path may hold blanks itself).
    int32_t base = 0;
    std::string optionProblem;
    // Peels words off the right end. "/dev/my port base=921600" first gives base 921600 and leaves
    // "/dev/my port"; "port" has no '=', so the loop stops there. A first word is never taken as
    // an option, even with an '=' in it.
    for (;;) {
      size_t cut = path.size();
      while (cut > 0 && !IsBlank(path[cut - 1])) --cut;
      if (cut == 0) break;
      const std::string word = path.substr(cut);
      const size_t wordEq = word.find('=');
      if (wordEq == std::string::npos) break;
      path = Trim(path.substr(0, cut));
      const std::string name = word.substr(0, wordEq);
      if (name != "base") {
        optionProblem = "unknown option " + Quote(word) + " for " + key + " (known: base=<clock>)";
        break;
      }
      // An accepted clock is at least kMinBaseClock, so 0 can stand for "not given yet".
      if (base != 0) {
        optionProblem = "base given twice for " + key;
        break;
      }
      std::string why;
      if (!ParseBaseClock(word.substr(wordEq + 1), base, why)) {
        optionProblem = why + " for " + key;
        break;
      }
    }
    const long com = ComNumber(key);
    if (com == 0) {
      bad("not a port name: " + Quote(key) + " (COM1 to COM" + std::to_string(kPortMapMaxCom) + ")");
      continue;
    }
    if (path.empty()) {
      bad("no path for " + key);
      continue;
    }
    if (net::IsNetworkUrl(path)) {
      net::NetAddress address;
      std::string why;
      if (!net::ParseNetworkUrl(path, address, why)) {
        bad("the network address of " + key + " is wrong (" + why + "): " + Quote(path));
        continue;
      }
    } else if (path[0] != '/') {
      bad("the path of " + key + " must be absolute: " + Quote(path));
      continue;
    }
    // Held back until here so that a wrong port name or path is reported first; a line yields one
    // problem at most.
    if (!optionProblem.empty()) {
      bad(optionProblem);
      continue;
    }
    bool control = false;
    // Tabs inside a path are refused here too; bytes from 0x80 up pass.
    for (unsigned char c : path) control = control || c < 0x20 || c == 0x7F;
    if (control) {
      bad("control character in the path of " + key + ": " + Quote(path));
      continue;
    }
    // Only accepted lines are in own, so a bad line does not block a later good one for the same
    // port.
    if (const TPortMapEntry* first = own.Find(com)) {
      bad("COM" + std::to_string(com) + " is already mapped on line " + std::to_string(first->line));
      continue;
    }
    own.entries.push_back({com, path, base, fileName, number});
  }
  for (TPortMapEntry& e : own.entries) {
    // A port already mapped by an earlier file is dropped without a problem.
    if (!into.Find(e.com)) into.entries.push_back(std::move(e));
  }
}

std::vector<std::string> PortMapFiles(const std::string& configHome, const std::string& home,
                                      const std::string& systemDir) {
  std::vector<std::string> files;
  // A relative XDG_CONFIG_HOME is not valid and is ignored, as the XDG rules say.
  if (!configHome.empty() && configHome[0] == '/') files.push_back(configHome + kMapSubPath);
  else if (!home.empty() && home[0] == '/') files.push_back(home + "/.config" + kMapSubPath);
  if (!systemDir.empty()) files.push_back(systemDir + kMapSubPath);
  return files;
}

std::vector<std::string> DefaultPortMapFiles() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  return PortMapFiles(config ? config : "", home ? home : "");
}

TPortMap LoadPortMap(const std::vector<std::string>& files) {
  TPortMap map;
  for (const std::string& f : files) {
    std::string text, problem;
    if (ReadFile(f, text, problem)) ParsePortMap(text, f, map);
    else if (!problem.empty()) map.problems.push_back({f, 0, problem});
  }
  return map;
}

namespace {

// The default mapping files, their bad lines reported to stderr, each once per process.
TPortMap LoadReported() {
  TPortMap map = LoadPortMap(DefaultPortMapFiles());
  if (!map.problems.empty()) {
    static std::mutex lock;
    // Never deleted, so a call during process exit does not meet a destroyed set.
    static std::set<std::string>* reported = new std::set<std::string>;  // lives to the end
    std::lock_guard<std::mutex> hold(lock);
    for (const TPortMapProblem& p : map.problems) {
      // The key is the whole message: after an edit, a bad line that moved or fails differently is
      // reported again.
      if (reported->insert(p.Describe()).second) {
        std::fprintf(stderr, "quarlix_serialcm2: %s (ignored)\n", p.Describe().c_str());
      }
    }
  }
  return map;
}

}  // namespace

std::string PortMapPath(long com) {
  const TPortMap map = LoadReported();
  // The path may also be a network address, returned as written in the file.
  if (const TPortMapEntry* e = map.Find(com)) return e->path;
  return "/dev/ttyS" + std::to_string(com - 1);
}

int32_t PortBaseClock(long com) {
  if (com < 1 || com > kPortMapMaxCom) return kDefaultBaseClock;
  // A clock from the environment settles it without reading the files.
  if (const int32_t base = EnvironmentBaseClock(com)) return base;
  const TPortMap map = LoadReported();
  const TPortMapEntry* e = map.Find(com);
  // One entry decides alone: if the user's file maps COM3 without base=, the result is 115200 even
  // where the system file gives COM3 base=921600.
  return e != nullptr && e->base != 0 ? e->base : kDefaultBaseClock;
}

}  // namespace qx
