// End-to-end figures over a pseudo-terminal pair, each beside a raw termios loop on the same
// kind of pty: echo round trip, 16 MB bulk each way with the process's CPU time, the delays'
// overshoot, and the bulk figure with the trace and the dispatch log on. It also runs the
// independent peers with the same far end: pyserial (a Python script), libserialport (a C
// program on Debian's library) and, when given, the Windows host program under Wine, whose
// bulk phases each run the program once with the far end as sink or source.
//
// The far end is a forked child playing echo, sink or source on the pty master, so the CPU
// time measured here (getrusage of this process) is the host's and the library's alone.
//
// Output: one line per figure, "name<TAB>value<TAB>value...", read by bench/report.py.
//
// Usage: qx_e2e_bench [--echo N] [--bulk-mb N] [--reps N] [--com N]
//                     [--pyserial PYTHON SCRIPT] [--libserialport PROGRAM]
//                     [--only echo|bulk|delays|waits|wine|one-SECTION]
//
// --only one-lib-echo, one-raw-echo, one-lib-in, one-raw-in, one-lib-out or one-raw-out runs
// that loop alone, once (--echo N round trips and a tenth to warm up, or --bulk-mb N), and says
// the far end's pid first ("far_pid"): bench/count_syscalls.py runs it under strace, and the
// far end's calls are left out of the counts. one-wine-echo-raw and one-wine-echo-lib run the
// Windows program's echo loop alone (the WINE COMMAND given, prefixed as the counter needs).
//                     [--wine-link PATH -- WINE COMMAND...]
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/library_entry.h"
#include "host/holder.h"
#include "pty_pair.h"

extern char** environ;

namespace {

// ---- helpers

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)); }

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "e2e_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles Of(std::vector<int64_t> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto at = [&v](double q) { return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]); };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  return p;
}

// The 0th to 100th percentiles, for the report's distribution plot.
std::vector<double> Centiles(std::vector<int64_t> v) {
  std::vector<double> out;
  if (v.empty()) return out;
  std::sort(v.begin(), v.end());
  for (int q = 0; q <= 100; ++q) out.push_back(static_cast<double>(v[std::min(v.size() - 1, v.size() * q / 100)]));
  return out;
}

void Emit(const std::string& name, const std::vector<double>& values) {
  std::printf("%s", name.c_str());
  for (double v : values) std::printf("\t%.6g", v);
  std::printf("\n");
  std::fflush(stdout);
}

// The 1, 5 and 15 minute load averages of the machine (other work beside the bench shows here).
void EmitLoad(const char* name) {
  double l[3] = {-1, -1, -1};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &l[0], &l[1], &l[2]) != 3) l[0] = l[1] = l[2] = -1;
    std::fclose(f);
  }
  Emit(name, {l[0], l[1], l[2]});
}

void SetRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) Die("tcgetattr");
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

// ---- the far end: a child process on the pty master, driven over a socket pair

// Stall: reads nothing, so the slave's output fills and stays queued (a flow-stopped line).
enum : uint32_t { kFarEcho = 1, kFarSink = 2, kFarSource = 3, kFarIdle = 4, kFarQuit = 5, kFarStall = 6 };
struct FarCommand {
  uint32_t mode;
  uint64_t count;
};
struct FarReply {
  uint64_t bytes;
  uint64_t errors;  // bytes that did not match the pattern (sink)
};

bool WriteAll(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd q{fd, POLLOUT, 0};
      poll(&q, 1, 100);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  auto p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

[[noreturn]] void FarEndMain(int master, int ctl) {
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> buf(65536);
  uint32_t mode = kFarIdle;
  uint64_t target = 0, done = 0, errors = 0;
  auto reply = [&] {
    FarReply r{done, errors};
    WriteAll(ctl, &r, sizeof r);
  };
  for (;;) {
    pollfd p[2] = {{ctl, POLLIN, 0}, {master, 0, 0}};
    if (mode == kFarEcho || mode == kFarSink || mode == kFarIdle) p[1].events = POLLIN;
    if (mode == kFarSource && done < target) p[1].events = POLLOUT;
    int k = poll(p, 2, -1);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) _exit(3);
    if (p[0].revents & (POLLIN | POLLHUP)) {
      FarCommand c{};
      if (!ReadAll(ctl, &c, sizeof c) || c.mode == kFarQuit) _exit(0);
      mode = c.mode;
      target = c.count;
      done = errors = 0;
      if (mode == kFarIdle || mode == kFarEcho || mode == kFarStall) {
        // Drop what is left over from the last phase, then confirm.
        while (read(master, buf.data(), buf.size()) > 0) {
        }
        reply();
      }
      continue;
    }
    if (mode == kFarSource && (p[1].revents & POLLOUT)) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), target - done));
      for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(done + i);
      ssize_t w = write(master, buf.data(), n);
      if (w > 0) done += static_cast<uint64_t>(w);
      if (done == target) reply();
      continue;
    }
    if (p[1].revents & POLLIN) {
      ssize_t r = read(master, buf.data(), buf.size());
      if (r <= 0) continue;
      if (mode == kFarEcho) {
        WriteAll(master, buf.data(), static_cast<size_t>(r));
      } else if (mode == kFarSink) {
        for (ssize_t i = 0; i < r; ++i) errors += buf[static_cast<size_t>(i)] != PatternByte(done + static_cast<uint64_t>(i));
        done += static_cast<uint64_t>(r);
        if (done == target) reply();
      }
    }
  }
}

struct FarEnd {
  qxpty::PtyPair pty;
  int ctl = -1;
  pid_t pid = -1;
  std::string path;

  void Start() {
    qxpty::PtyOptions options;
    options.raw = options.holdSlave = true;
    if (!pty.Open(options)) Die("openpty");
    path = pty.SlavePath();
    const int master = pty.Master();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) Die("socketpair");
    pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      close(sv[0]);
      // The child keeps the slave open too, so the master never reads EIO between opens.
      FarEndMain(master, sv[1]);
    }
    close(sv[1]);
    ctl = sv[0];
    close(pty.ReleaseMaster());  // the child's now
  }
  void Send(uint32_t mode, uint64_t count = 0) {
    FarCommand c{mode, count};
    if (!WriteAll(ctl, &c, sizeof c)) Die("far end command");
  }
  // The far end's reply within ms milliseconds; false when none came.
  bool WaitFor(int ms, FarReply& r) {
    pollfd p{ctl, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && ReadAll(ctl, &r, sizeof r);
  }
  FarReply Wait() {
    FarReply r{};
    if (!ReadAll(ctl, &r, sizeof r)) Die("far end reply");
    return r;
  }
  void Mode(uint32_t mode) {
    Send(mode);
    Wait();
  }
  // The far end goes away: the child closes the master and ends (a hang-up on the slave); the
  // slave held here stays open, so the node stays until Stop or Close.
  void HangUp() {
    if (pid < 0) return;
    Send(kFarQuit);
    int st = 0;
    waitpid(pid, &st, 0);
    close(ctl);
    pid = -1;
  }
  void Stop() {
    HangUp();
    pty.Close();
  }
};

// ---- the raw loop: poll/read/write on the slave, as a C program would do it

int OpenRaw(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Die("open pty slave");
  SetRaw(fd);
  return fd;
}

std::vector<int64_t> RawEcho(FarEnd& far, int n) {
  far.Mode(kFarEcho);
  int fd = OpenRaw(far.path);
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = -n / 10; i < n; ++i) {  // the first tenth warms up
    uint8_t b = static_cast<uint8_t>(i), r = 0;
    int64_t t0 = NowNs();
    if (write(fd, &b, 1) != 1) Die("raw write");
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 1000);
      if (read(fd, &r, 1) == 1) break;
    }
    int64_t t1 = NowNs();
    if (r != b) {
      std::fprintf(stderr, "raw echo: byte mismatch\n");
      std::exit(2);
    }
    if (i >= 0) out.push_back(t1 - t0);
  }
  close(fd);
  far.Mode(kFarIdle);
  return out;
}

struct Bulk {
  double seconds = 0, cpu = 0;
  uint64_t errors = 0;
};

Bulk RawOut(FarEnd& far, uint64_t total) {
  int fd = OpenRaw(far.path);
  std::vector<uint8_t> buf(4096);
  far.Send(kFarSink, total);
  double c0 = CpuSeconds();
  int64_t t0 = NowNs();
  for (uint64_t sent = 0; sent < total;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent));
    for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(sent + i);
    if (!WriteAll(fd, buf.data(), n)) Die("raw bulk write");
    sent += n;
  }
  FarReply r = far.Wait();
  Bulk b{(NowNs() - t0) / 1e9, CpuSeconds() - c0, r.errors + (total - r.bytes)};
  close(fd);
  return b;
}

Bulk RawIn(FarEnd& far, uint64_t total) {
  int fd = OpenRaw(far.path);
  std::vector<uint8_t> buf(4096);
  Bulk b;
  far.Send(kFarSource, total);
  double c0 = CpuSeconds();
  int64_t t0 = NowNs();
  for (uint64_t got = 0; got < total;) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1000);
    ssize_t r = read(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), total - got)));
    if (r <= 0) continue;
    for (ssize_t i = 0; i < r; ++i) b.errors += buf[static_cast<size_t>(i)] != PatternByte(got + static_cast<uint64_t>(i));
    got += static_cast<uint64_t>(r);
  }
  b.seconds = (NowNs() - t0) / 1e9;
  b.cpu = CpuSeconds() - c0;
  far.Wait();
  close(fd);
  return b;
}

// ---- the library through its exports

constexpr uint16_t kRingSize = 65535;

void Open(int com) {
  InitPort(static_cast<uint16_t>(com), 115200, 'N', 8, 1, 8192, kRingSize);
  if (AsyncStatus() != 0) {
    std::fprintf(stderr, "InitPort(COM%d) failed: status %d\n", com, AsyncStatus());
    std::exit(2);
  }
}

void Close() {
  // No trace or log file is written by the benchmark.
  if (qx::TSerialcom2* h = qx::host::Holder()) {
    h->QxComPort1().SetTracing(qx::tlOff);
    h->QxComPort1().SetLogging(qx::tlOff);
  }
  DonePort();
}

std::vector<int64_t> LibEcho(FarEnd& far, int com, int n) {
  far.Mode(kFarEcho);
  Open(com);
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = -n / 10; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(i), r = static_cast<uint8_t>(~b);
    int64_t t0 = NowNs();
    Putchar(b);
    GetCharTimeout(&r, 18);
    int64_t t1 = NowNs();
    if (AsyncStatus() != 0 || r != b) {
      std::fprintf(stderr, "library echo: status %d, byte %u for %u\n", AsyncStatus(), r, b);
      std::exit(2);
    }
    if (i >= 0) out.push_back(t1 - t0);
  }
  Close();
  far.Mode(kFarIdle);
  return out;
}

enum Recording { kPlain = 0, kTrace = 1, kLog = 2, kBoth = 3 };

// Trace alone and the log alone are switched on through the port component (InitTracing
// starts both): the same switches InitTracing sets, with the same sizes.
void StartRecording(Recording rec) {
  if (rec == kBoth) {
    InitTracing(65535);
    return;
  }
  qx::TQxComPort& port = qx::host::Holder()->QxComPort1();
  if (rec & kTrace) {
    port.SetTraceSize(65535);
    port.SetTracing(qx::tlOn);
  }
  if (rec & kLog) {
    port.SetLogSize(65000);
    port.SetLogging(qx::tlOn);
  }
}

Bulk LibOut(FarEnd& far, int com, uint64_t total, Recording rec) {
  Open(com);
  StartRecording(rec);
  std::vector<uint8_t> buf(4096);
  far.Send(kFarSink, total);
  double c0 = CpuSeconds();
  int64_t t0 = NowNs();
  for (uint64_t sent = 0; sent < total;) {
    const int32_t n = static_cast<int32_t>(std::min<uint64_t>(buf.size(), total - sent));
    while (get_comport_outbuffused() > kRingSize - n) DoProcessCommunications();
    for (int32_t i = 0; i < n; ++i) buf[static_cast<size_t>(i)] = PatternByte(sent + static_cast<uint64_t>(i));
    putBlock(buf.data(), n);
    sent += static_cast<uint64_t>(n);
  }
  FarReply r = far.Wait();
  Bulk b{(NowNs() - t0) / 1e9, CpuSeconds() - c0, r.errors + (total - r.bytes)};
  Close();
  return b;
}

Bulk LibIn(FarEnd& far, int com, uint64_t total, Recording rec) {
  Open(com);
  StartRecording(rec);
  std::vector<uint8_t> buf(4096);
  QxCharSet none{};
  Bulk b;
  far.Send(kFarSource, total);
  double c0 = CpuSeconds();
  int64_t t0 = NowNs();
  for (uint64_t got = 0; got < total;) {
    const auto max = static_cast<uint16_t>(std::min<uint64_t>(buf.size(), total - got));
    uint16_t n = 0;
    GetBlockTimeout(buf.data(), max, &n, &none, 18);
    for (uint16_t i = 0; i < n; ++i) b.errors += buf[i] != PatternByte(got + i);
    got += n;
  }
  b.seconds = (NowNs() - t0) / 1e9;
  b.cpu = CpuSeconds() - c0;
  far.Wait();
  Close();
  return b;
}

// ---- delays

template <class F>
std::vector<int64_t> Overshoot(int n, int64_t requestedNs, F wait) {
  std::vector<int64_t> out;
  for (int i = 0; i < n; ++i) {
    int64_t t0 = NowNs();
    wait();
    out.push_back(NowNs() - t0 - requestedNs);
  }
  return out;
}

void Sleep(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

// ---- CPU while waiting

struct WaitCost {
  double seconds, cpu;
};

template <class F>
WaitCost CostOf(F wait) {
  const double c0 = CpuSeconds();
  const int64_t t0 = NowNs();
  wait();
  return {(NowNs() - t0) / 1e9, CpuSeconds() - c0};
}

// Queues output until some of it stays in the ring: the far end reads nothing, the pty is full.
void FillStalledOutput() {
  std::vector<uint8_t> block(4096, 'z');
  for (int i = 0; i < 2000; ++i) {
    if (get_comport_outbuffused() == 0 || i % 4 != 3) {
      putBlock(block.data(), static_cast<int32_t>(block.size()));
      continue;
    }
    delay(20);
    if (get_comport_outbuffused() > 0) return;
  }
  Die("output never stayed queued");
}

// ---- peers run as programs beside the same far end

// Runs argv with its output captured; meanwhile (when given) runs once the program has started,
// before its output is read.
std::vector<std::string> RunCapture(const std::vector<std::string>& argv,
                                    const std::function<void()>& meanwhile = nullptr) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  std::vector<std::string> lines;
  if (rc != 0) {
    close(pipefd[0]);
    std::fprintf(stderr, "e2e_bench: cannot run %s\n", args[0]);
    return lines;
  }
  if (meanwhile) meanwhile();
  std::string all;
  char chunk[4096];
  for (ssize_t r; (r = read(pipefd[0], chunk, sizeof chunk)) != 0;) {
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    all.append(chunk, static_cast<size_t>(r));
  }
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "e2e_bench: %s failed (status %d)\n", args[0], st);
  size_t at = 0;
  for (size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(all.substr(at, nl - at));
  return lines;
}

// The Wine server of a prefix: the process whose working directory is the prefix's server
// directory, named server-<device>-<inode> of the prefix (in a temporary directory that depends
// on the Wine version); "" when none.
std::string WineServerPid(const char* prefix) {
  struct stat st {};
  if (prefix == nullptr || stat(prefix, &st) != 0) return "";
  char want[128];
  std::snprintf(want, sizeof want, "/server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const std::string suffix = want;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return "";
  std::string found;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char link[300], target[512] = {};
    std::snprintf(link, sizeof link, "/proc/%s/cwd", e->d_name);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    const std::string cwd(target, n > 0 ? static_cast<size_t>(n) : 0);
    if (cwd.size() > suffix.size() && cwd.compare(cwd.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(proc);
  return found;
}

void Reemit(const std::string& prefix, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (l.empty() || l[0] == '#') continue;
    std::printf("%s%s\n", prefix.c_str(), l.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int echoN = 5000, bulkMb = 16, reps = 3, com = 60;
  std::string python, pyscript, spEcho, wineLink, only;
  std::vector<std::string> wineCmd;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--echo") echoN = std::atoi(next().c_str());
    else if (a == "--bulk-mb") bulkMb = std::atoi(next().c_str());
    else if (a == "--reps") reps = std::atoi(next().c_str());
    else if (a == "--com") com = std::atoi(next().c_str());
    else if (a == "--pyserial") { python = next(); pyscript = next(); }
    else if (a == "--libserialport") spEcho = next();
    else if (a == "--wine-link") wineLink = next();
    else if (a == "--only") only = next();
    else if (a == "--") { wineCmd.assign(argv + i + 1, argv + argc); break; }
    else { std::fprintf(stderr, "usage: see the head of e2e_bench.cpp\n"); return 2; }
  }
  signal(SIGPIPE, SIG_IGN);
  std::string winePid = WineServerPid(getenv("WINEPREFIX"));
  if (!winePid.empty()) setenv("QX_WINESERVER_PID", winePid.c_str(), 1);

  FarEnd far;
  far.Start();
  setenv(("SERIALCM_COM" + std::to_string(com)).c_str(), far.path.c_str(), 1);
  qx::LibraryAttached();
  Emit("cores", {static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN))});
  EmitLoad("loadavg_start");

  // --only echo|bulk|delays|waits|wine runs one section (for profiling one figure).
  auto want = [&](const char* section) { return only.empty() || only == section; };

  if (only.rfind("one-", 0) == 0) {
    Emit("far_pid", {static_cast<double>(far.pid)});
    const uint64_t bytes = static_cast<uint64_t>(bulkMb) << 20;
    if (only == "one-lib-echo") LibEcho(far, com, echoN);
    else if (only == "one-raw-echo") RawEcho(far, echoN);
    else if (only == "one-lib-in") LibIn(far, com, bytes, kPlain);
    else if (only == "one-raw-in") RawIn(far, bytes);
    else if (only == "one-lib-out") LibOut(far, com, bytes, kPlain);
    else if (only == "one-raw-out") RawOut(far, bytes);
    else if ((only == "one-wine-echo-raw" || only == "one-wine-echo-lib") && !wineLink.empty() && !wineCmd.empty()) {
      unlink(wineLink.c_str());
      if (symlink(far.path.c_str(), wineLink.c_str()) != 0) Die("symlink for Wine");
      far.Mode(kFarEcho);
      std::vector<std::string> cmd = wineCmd;
      cmd.insert(cmd.end(), {"echo", only.substr(only.size() - 3), std::to_string(echoN)});
      Reemit("wine_", RunCapture(cmd));
      far.Mode(kFarIdle);
      unlink(wineLink.c_str());
    }
    else { std::fprintf(stderr, "e2e_bench: no section %s\n", only.c_str()); far.Stop(); return 2; }
    far.Stop();
    return 0;
  }

  // Echo round trip, in nanoseconds. Raw and library alternate so drift hits both.
  if (want("echo")) {
    std::vector<int64_t> raw, lib;
    for (int r = 0; r < reps; ++r) {
      auto a = RawEcho(far, echoN / reps);
      auto b = LibEcho(far, com, echoN / reps);
      raw.insert(raw.end(), a.begin(), a.end());
      lib.insert(lib.end(), b.begin(), b.end());
    }
    Percentiles pr = Of(raw), pl = Of(lib);
    Emit("echo_raw", {pr.p50, pr.p99, static_cast<double>(raw.size())});
    Emit("echo_lib", {pl.p50, pl.p99, static_cast<double>(lib.size())});
    Emit("centiles_echo_raw", Centiles(raw));
    Emit("centiles_echo_lib", Centiles(lib));
  }
  if (!python.empty() && want("echo")) {
    far.Mode(kFarEcho);
    Reemit("", RunCapture({python, pyscript, far.path, std::to_string(echoN)}));
    far.Mode(kFarIdle);
  }
  if (!spEcho.empty() && want("echo")) {
    far.Mode(kFarEcho);
    Reemit("", RunCapture({spEcho, far.path, std::to_string(echoN)}));
    far.Mode(kFarIdle);
  }

  // Bulk: seconds and CPU seconds for the whole transfer; the median of the repetitions.
  const uint64_t total = static_cast<uint64_t>(bulkMb) << 20;
  auto median = [](std::vector<Bulk> v) {
    std::sort(v.begin(), v.end(), [](const Bulk& x, const Bulk& y) { return x.seconds < y.seconds; });
    Bulk m = v[v.size() / 2];
    for (const auto& b : v) m.errors = std::max(m.errors, b.errors);
    return m;
  };
  auto emitBulk = [&](const char* name, const Bulk& b) {
    Emit(name, {b.seconds, b.cpu, static_cast<double>(b.errors), static_cast<double>(bulkMb)});
  };
  if (total > 0 && want("bulk")) {
    const char* names[4] = {"plain", "trace", "log", "both"};
    std::vector<Bulk> rawOut, rawIn, libOut[4], libIn[4];
    for (int r = 0; r < reps; ++r) {
      rawOut.push_back(RawOut(far, total));
      rawIn.push_back(RawIn(far, total));
      for (int rec = 0; rec < 4; ++rec) {
        libOut[rec].push_back(LibOut(far, com, total, static_cast<Recording>(rec)));
        libIn[rec].push_back(LibIn(far, com, total, static_cast<Recording>(rec)));
      }
    }
    emitBulk("bulk_out_raw", median(rawOut));
    emitBulk("bulk_in_raw", median(rawIn));
    for (int rec = 0; rec < 4; ++rec) {
      emitBulk(("bulk_out_lib_" + std::string(names[rec])).c_str(), median(libOut[rec]));
      emitBulk(("bulk_in_lib_" + std::string(names[rec])).c_str(), median(libIn[rec]));
    }
  }

  // Delays: overshoot in nanoseconds beside clock_nanosleep of the same time. The library's
  // waits run with the port open (they let the engine run on each pass), the far end idle.
  if (want("delays")) {
    far.Mode(kFarIdle);
    Open(com);
    auto k1 = Overshoot(300, 1000000, [] { kdelay(1); });
    auto s1 = Overshoot(300, 1000000, [] { Sleep(1000000); });
    // 300 of each, so that a p99 is not simply the one worst of a handful.
    auto k10 = Overshoot(300, 10000000, [] { kdelay(10); });
    auto s10 = Overshoot(300, 10000000, [] { Sleep(10000000); });
    auto u100 = Overshoot(2000, 100000, [] { delay_in_microseconds_with_async(100); });
    auto s100 = Overshoot(2000, 100000, [] { Sleep(100000); });
    Close();
    auto emitD = [](const char* name, const std::vector<int64_t>& v) {
      Percentiles p = Of(v);
      Emit(name, {p.p50, p.p99, static_cast<double>(v.size())});
    };
    emitD("delay_kdelay1_lib", k1);
    emitD("delay_kdelay1_raw", s1);
    emitD("delay_kdelay10_lib", k10);
    emitD("delay_kdelay10_raw", s10);
    emitD("delay_us100_lib", u100);
    emitD("delay_us100_raw", s100);
  }

  // CPU of this process (the host's waits and the engine's threads) during 2 s waits on an open
  // port with nothing arriving, beside the same process asleep.
  if (want("waits")) {
    far.Mode(kFarIdle);
    Open(com);
    const WaitCost asleep = CostOf([] { Sleep(2000000000); });
    const WaitCost kd = CostOf([] { kdelay(2000); });
    const WaitCost gc = CostOf([] { unsigned char c = 0; GetCharTimeout(&c, 36); });
    far.Mode(kFarStall);
    FillStalledOutput();
    const WaitCost dr = CostOf([] { DrainoutBuffer(2000); });
    flushoutbuffer();
    far.Mode(kFarIdle);
    Close();
    Emit("wait_asleep", {asleep.seconds, asleep.cpu});
    Emit("wait_kdelay", {kd.seconds, kd.cpu});
    Emit("wait_getchar", {gc.seconds, gc.cpu});
    Emit("wait_drain", {dr.seconds, dr.cpu});

    // The device gone: a pty of its own whose far end hangs up while the port is open; then the
    // process asleep for 2 s, from the moment of the hang-up, so what the engine does about the
    // dead line (an error looked at again and again, an empty read repeated) is all it costs.
    // Also told: whether the port still called itself open afterwards, and the status word of a
    // short receive (1234 for a time-out, as an idle line gives).
    FarEnd gone;
    gone.Start();
    const std::string var = "SERIALCM_COM" + std::to_string(com);
    setenv(var.c_str(), gone.path.c_str(), 1);
    Open(com);
    gone.HangUp();
    const WaitCost gw = CostOf([] { Sleep(2000000000); });
    const int stillOpen = IsComPortOpen();
    unsigned char c = 0;
    GetCharTimeout(&c, 1);
    const int status = AsyncStatus();
    Close();
    gone.Stop();
    setenv(var.c_str(), far.path.c_str(), 1);
    Emit("wait_gone", {gw.seconds, gw.cpu, static_cast<double>(stillOpen), static_cast<double>(status)});
  }

  // The Windows host program under Wine, with COM n linked to this far end's pty.
  if (!wineLink.empty() && !wineCmd.empty() && want("wine")) {
    unlink(wineLink.c_str());
    if (symlink(far.path.c_str(), wineLink.c_str()) != 0) Die("symlink for Wine");
    far.Mode(kFarEcho);
    Reemit("wine_", RunCapture(wineCmd));
    // Its waits, with a far end that reads nothing (the drain's output stays queued).
    far.Mode(kFarStall);
    std::vector<std::string> waits = wineCmd;
    waits.push_back("waits");
    Reemit("wine_", RunCapture(waits));
    far.Mode(kFarIdle);

    // Bulk each way, the raw Win32 loop and the DLL, one program run per phase. Out: the far end
    // sinks and checks the pattern; the program's line gets the bytes wrong or missing from the
    // far end's count. In: the program opens the port and says so with a file before the far end
    // starts its source, so that no opening purge takes any of it.
    char bulkDir[] = "/tmp/qx_e2e_bulk.XXXXXX";
    if (mkdtemp(bulkDir) == nullptr) Die("mkdtemp");
    const std::string bulkOpen = std::string(bulkDir) + "/open";
    for (const char* who : {"raw", "lib"}) {
      if (total == 0) break;
      std::vector<std::string> cmd = wineCmd;
      cmd.insert(cmd.end(), {"bulk-out", who, std::to_string(total)});
      far.Send(kFarSink, total);
      std::vector<std::string> lines = RunCapture(cmd);
      FarReply r{};
      const bool replied = far.WaitFor(10000, r);
      for (auto& l : lines) {
        if (l.rfind("bulk_out_", 0) != 0) continue;
        // The program's own count of wrong bytes is -1 (it cannot see them): the far end's here.
        const size_t cut = l.rfind('\t', l.rfind('\t') - 1);
        const double wrong = replied ? static_cast<double>(r.errors + (total - r.bytes)) : -1.0;
        char cell[32];
        std::snprintf(cell, sizeof cell, "\t%.0f", wrong);
        l = l.substr(0, cut) + cell + l.substr(l.rfind('\t'));
      }
      if (!replied) {
        std::fprintf(stderr, "e2e_bench: Wine bulk out (%s): the far end did not get all bytes\n", who);
        far.Stop();
        return 2;
      }
      Reemit("wine_", lines);
      far.Mode(kFarIdle);
    }
    for (const char* who : {"raw", "lib"}) {
      if (total == 0) break;
      std::vector<std::string> cmd = wineCmd;
      cmd.insert(cmd.end(), {"bulk-in", who, std::to_string(total), std::string("Z:") + bulkDir});
      Reemit("wine_", RunCapture(cmd, [&] {
        const int64_t end = NowNs() + 120 * int64_t{1000000000};
        struct stat st {};
        while (stat(bulkOpen.c_str(), &st) != 0 && NowNs() < end) Sleep(1000000);
        far.Send(kFarSource, total);
      }));
      unlink(bulkOpen.c_str());
      FarReply r{};
      if (!far.WaitFor(10000, r)) {
        std::fprintf(stderr, "e2e_bench: Wine bulk in (%s): the far end could not send all bytes\n", who);
        far.Stop();
        return 2;
      }
      far.Mode(kFarIdle);
    }
    rmdir(bulkDir);
    unlink(wineLink.c_str());

    // The device gone under Wine: the program opens COM n on a pty of its own and says so with
    // a file; the far end hangs up and answers with another file, from which the program
    // measures 2 s asleep with the port still open.
    FarEnd gone;
    gone.Start();
    if (symlink(gone.path.c_str(), wineLink.c_str()) != 0) Die("symlink for Wine");
    char dir[] = "/tmp/qx_e2e_gone.XXXXXX";
    if (mkdtemp(dir) == nullptr) Die("mkdtemp");
    const std::string opened = std::string(dir) + "/open", hungUp = std::string(dir) + "/gone";
    std::vector<std::string> goneCmd = wineCmd;
    goneCmd.push_back("gone");
    goneCmd.push_back(std::string("Z:") + dir);
    Reemit("wine_", RunCapture(goneCmd, [&] {
      const int64_t end = NowNs() + 120 * int64_t{1000000000};
      struct stat st {};
      while (stat(opened.c_str(), &st) != 0 && NowNs() < end) Sleep(10000000);
      gone.HangUp();
      const int fd = open(hungUp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }));
    gone.Stop();
    unlink(opened.c_str());
    unlink(hungUp.c_str());
    rmdir(dir);
    unlink(wineLink.c_str());
  }

  far.Stop();
  EmitLoad("loadavg_end");
  return 0;
}
