// Opening and closing the port through the exports, telling why an open failed, and watching
// the device node for a device that goes away (a USB adapter pulled out, a pty's far end gone).
//
// The exports report a failed open only as status 100, so the reason is found afterwards from
// the device node, its permissions and the kernel's lock table, without opening the device.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "device/port_map.h"
#include "quarlix_serialcm2.h"
#include "qxterm.h"

namespace qxterm {

volatile std::sig_atomic_t gStopSignal = 0;

namespace {

void OnStopSignal(int sig) { gStopSignal = sig; }

QxShortString Short(const std::string& s) {
  QxShortString out{};
  out.length = static_cast<unsigned char>(s.size() > 255 ? 255 : s.size());
  std::memcpy(out.text, s.data(), out.length);
  return out;
}

// The process holding a lock on the node (the library locks the devices it opens), from
// /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:19:7 0 EOF". 0 when none is found.
long LockHolder(const struct stat& st) {
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string index, kind, advisory, access, pid, where;
    words >> index >> kind;
    if (kind == "->") words >> kind;  // a waiter on the lock above it
    words >> advisory >> access >> pid >> where;
    if (where == want) return std::atol(pid.c_str());
  }
  return 0;
}

std::string ProcessName(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

void Error(const std::string& text) { std::fprintf(stderr, "qxterm: %s\n", text.c_str()); }

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

// The same order the library follows: the environment, the mapping files, /dev/ttyS<n-1>.
Route RouteOf(int com) {
  const std::string var = "SERIALCM_COM" + std::to_string(com);
  if (const char* env = std::getenv(var.c_str()); env && *env) return {env, var};
  const qx::TPortMap map = qx::LoadPortMap(qx::DefaultPortMapFiles());
  if (const qx::TPortMapEntry* e = map.Find(com)) return {e->path, e->file + ":" + std::to_string(e->line)};
  return {"/dev/ttyS" + std::to_string(com - 1), "default"};
}

int OpenPort(const Options& o, Route& route) {
  route = RouteOf(o.com);
  const std::string name = "COM" + std::to_string(o.com);
  const std::string where = name + " (" + route.path + (route.source == "default" ? "" : ", from " + route.source) + ")";
  struct stat st {};
  if (stat(route.path.c_str(), &st) != 0) {
    Error(where + ": no such device" + (errno == ENOENT ? "" : std::string(": ") + std::strerror(errno)));
    return kExitNoPort;
  }
  if (!S_ISCHR(st.st_mode)) {
    Error(where + ": not a serial device (not a character device)");
    return kExitNoPort;
  }
  InitPort(static_cast<uint16_t>(o.com), o.baud, static_cast<unsigned char>(o.parity),
           static_cast<uint16_t>(o.dataBits), static_cast<uint16_t>(o.stopBits), kBufferSize, kBufferSize);
  if (AsyncStatus() == QXSC_STATUS_OK && IsComPortOpen()) {
    if (get_comport_baud() != o.baud) {
      Error(where + ": runs at " + std::to_string(get_comport_baud()) + " instead of " + std::to_string(o.baud));
      DonePort();
      return kExitUsage;
    }
    return kExitOk;
  }
  if (access(route.path.c_str(), R_OK | W_OK) != 0) {
    Error(where + ": " + std::strerror(errno) + " (the device's group, often dialout, gives access)");
    return kExitBusy;
  }
  if (const long pid = LockHolder(st)) {
    Error(where + ": busy, in use by process " + std::to_string(pid) + " (" + ProcessName(pid) + ")");
    return kExitBusy;
  }
  Error(where + ": busy or refused by the device (the settings " + LineText(o) + " may not be supported)");
  return kExitBusy;
}

int ClosePort(const Options& o) {
  int rc = kExitOk;
  if (!o.trace.empty() && IsComPortOpen()) {
    // DumpTrace tells nothing; a file that is there and changed is the sign it worked.
    struct stat before {}, after {};
    const bool existed = stat(o.trace.c_str(), &before) == 0;
    const QxShortString name = Short(o.trace);
    DumpTrace(&name);
    const bool written = stat(o.trace.c_str(), &after) == 0 &&
                         (!existed || after.st_size != before.st_size ||
                          after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                          after.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
    if (!written) {
      Error("could not write the trace to " + o.trace);
      rc = kExitFile;
    }
  }
  DonePort();
  return rc;
}

size_t TakeInput(uint8_t* buffer, uint16_t max) {
  if (!charready()) return 0;
  uint16_t got = 0;
  GetBlockTimeout(buffer, max, &got, nullptr, 0);  // what is there, no waiting
  return got;
}

bool Send(const uint8_t* data, size_t n) {
  while (n > 0) {
    const int32_t used = get_comport_outbuffused();
    // A little short of the ring's size: putBlock queues all or nothing.
    const int32_t free = kBufferSize - 64 - used;
    const size_t room = free > 0 ? static_cast<size_t>(free) : 0;
    if (room == 0) {
      if (gStopSignal) return false;
      delay(1);
      continue;
    }
    const size_t take = n < room ? n : room;
    putBlock(data, static_cast<int32_t>(take));
    data += take;
    n -= take;
  }
  return true;
}

DeviceWatch::DeviceWatch(const std::string& path) : path_(path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    rdev_ = st.st_rdev;
    known_ = true;
  }
}

bool DeviceWatch::Lost() {
  if (lost_ || !known_) return lost_;
  const int64_t now = NowUs();
  if (now < nextLookUs_) return false;
  nextLookUs_ = now + 200000;
  struct stat st {};
  lost_ = stat(path_.c_str(), &st) != 0 || st.st_rdev != rdev_;
  return lost_;
}

}  // namespace qxterm
