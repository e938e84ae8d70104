// Opening and closing the port through the exports, telling why an open failed, and the
// library's report of a device that goes away (a USB adapter pulled out, a pty's far end gone).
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

#include "net/net_url.h"
#include "portmap/port_map.h"
#include "quarlix_serialcm2.h"
#include "qxterm.h"

namespace qxterm {

volatile std::sig_atomic_t gStopSignal = 0;

namespace {

// What the library reported of a lost device: seen, its record's text, and a byte a receive
// took while asking for the record (TakeInput gives it first).
bool gLossSeen = false;
std::string gLossText;
int gKeptByte = -1;

// Keeps the record of the export called just before, when it is the loss.
void NoteLossRecord() {
  int32_t code = 0;
  char cls[64] = {}, msg[512] = {};
  if (qx_last_error(&code, cls, sizeof cls, msg, sizeof msg) && std::string(cls) == "EDeviceLost") {
    gLossSeen = true;
    if (gLossText.empty()) gLossText = msg;
  }
}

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

int ComForDevice(const std::string& path) {
  const qx::TPortMap map = qx::LoadPortMap(qx::DefaultPortMapFiles());
  char* real = realpath(path.c_str(), nullptr);
  const std::string wanted = real ? real : path;
  std::free(real);
  for (const qx::TPortMapEntry& e : map.entries) {
    char* mapped = realpath(e.path.c_str(), nullptr);
    const bool same = e.path == path || (mapped != nullptr && wanted == mapped);
    std::free(mapped);
    if (same) return static_cast<int>(e.com);
  }
  for (long n = qx::kPortMapMaxCom; n > 1; --n) {
    const std::string var = "SERIALCM_COM" + std::to_string(n);
    if (map.Find(n) == nullptr && std::getenv(var.c_str()) == nullptr) return static_cast<int>(n);
  }
  return 1;
}

int OpenPort(const Options& o, Route& route) {
  if (!o.device.empty()) {
    // The library opens what SERIALCM_COM<n> names; this process's own environment says it.
    setenv(("SERIALCM_COM" + std::to_string(o.com)).c_str(), o.device.c_str(), 1);
    route = {o.device, "the command line"};
  } else {
    route = RouteOf(o.com);
  }
  const std::string name = "COM" + std::to_string(o.com);
  const std::string where =
      o.device.empty()
          ? name + " (" + route.path + (route.source == "default" ? "" : ", from " + route.source) + ")"
          : o.device + " (as " + name + ")";
  // The library runs the port at its base clock divided by a whole number; anything else
  // would quietly become another speed.
  const int32_t base = qx::PortBaseClock(o.com);
  if (o.baud > base || base % o.baud != 0) {
    Error("bad --baud " + std::to_string(o.baud) + ": the port runs at " + std::to_string(base) +
          "/k bits per second (" +
          (base == qx::kDefaultBaseClock
               ? std::string("115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300, ...")
               : std::to_string(base) + ", " + std::to_string(base / 2) + ", " + std::to_string(base / 4) +
                     ", " + std::to_string(base / 8) + ", ...") +
          (base == qx::kDefaultBaseClock ? "; base=<clock> in ports.conf gives a port another base)"
                                         : ", the base of " + name + ")"));
    return kExitUsage;
  }
  if (qx::net::IsNetworkUrl(route.path)) {
    // A port across the network: the library connects; its record says why it could not.
    InitPort(static_cast<uint16_t>(o.com), o.baud, static_cast<unsigned char>(o.parity),
             static_cast<uint16_t>(o.dataBits), static_cast<uint16_t>(o.stopBits), kBufferSize, kBufferSize);
    int32_t code = 0;
    char cls[64] = "", message[512] = "";
    const bool recorded = qx_last_error(&code, cls, sizeof cls, message, sizeof message) != 0;
    if (AsyncStatus() == QXSC_STATUS_OK && IsComPortOpen()) return kExitOk;
    Error(where + ": " + (recorded ? std::string(message) : std::string("the connection failed")));
    return kExitNoPort;
  }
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
      Error(where + ": runs at " + std::to_string(get_comport_baud()) + " instead of " +
            std::to_string(o.baud));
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
  // A lost device's port is still open in the library (until DonePort) and has its trace.
  if (!o.trace.empty() && (IsComPortOpen() || LossSeen())) {
    // DumpTrace tells nothing; a file that is there and changed is the sign it worked.
    struct stat before {
    }, after{};
    const bool existed = stat(o.trace.c_str(), &before) == 0;
    const QxShortString name = Short(o.trace);
    DumpTrace(&name);
    const bool written =
        stat(o.trace.c_str(), &after) == 0 &&
        (!existed || after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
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
  if (max == 0) return 0;
  if (gKeptByte >= 0) {
    buffer[0] = static_cast<uint8_t>(gKeptByte);
    gKeptByte = -1;
    return 1;
  }
  if (!charready()) return 0;
  uint16_t got = 0;
  GetBlockTimeout(buffer, max, &got, nullptr, 0);  // what is there, no waiting
  NoteLossRecord();
  return got;
}

bool Send(const uint8_t* data, size_t n) {
  while (n > 0) {
    const int32_t used = get_comport_outbuffused();
    // A little short of the ring's size: putBlock queues all or nothing.
    const int32_t free = kBufferSize - 64 - used;
    const size_t room = free > 0 ? static_cast<size_t>(free) : 0;
    if (room == 0) {
      if (gStopSignal || LossSeen()) return false;
      delay(1);
      continue;
    }
    const size_t take = n < room ? n : room;
    putBlock(data, static_cast<int32_t>(take));
    // On a lost device putBlock queues nothing and records the loss.
    if (PutBlockLost()) return false;
    data += take;
    n -= take;
  }
  return true;
}

bool PutBlockLost() {
  NoteLossRecord();
  return gLossSeen;
}

bool LossSeen() {
  if (!gLossSeen && !IsComPortOpen()) {
    gLossSeen = true;  // the port this program opened calls itself closed: the device went
    NoteLossRecord();  // IsComPortOpen records the loss it tells
  }
  return gLossSeen;
}

bool LossToReport(std::string& text) {
  if (!LossSeen() || gKeptByte >= 0) return false;
  // Once the engine has seen the loss, every byte that came before it is in the input ring
  // (and no more come): those are taken first.
  if (charready()) return false;
  if (gLossText.empty()) {
    // A receive on the lost device ends at once with the loss and records it.
    uint8_t b = 0;
    uint16_t got = 0;
    try {
      GetBlockTimeout(&b, 1, &got, nullptr, 0);
      NoteLossRecord();
    } catch (const qx::Exception& e) {
      gLossText = e.what();
    }
    if (got > 0) {
      gKeptByte = b;
      return false;
    }
  }
  text = gLossText;
  return true;
}

std::string LossLine(const Options& o, const std::string& text) {
  const std::string com = o.device.empty() ? "COM" + std::to_string(o.com) : o.device;
  if (!text.empty()) return com + " lost: " + text;
  return com + " lost: the device " + RouteOf(o.com).path + " has gone (the port closed)";
}

}  // namespace qxterm
