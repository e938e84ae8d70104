// The exports that take host data on an open port: COM77 is a pseudo-terminal this target
// makes (SERIALCM_COM77 names its slave; every other SERIALCM_COM<n> up to 300 points at a
// missing path). A thread plays the far end and keeps what the host sends; the input decides
// what the far end sends back and which exports the host calls: Putstring and putBlock with
// any short string and count, GetStringTimeout / GetBlockTimeout / GetCharTimeout with any
// maximum, character set and time limit (the response multiplier is 0, so no wait is long),
// InitTracing with any size, the trace entry exports, and DumpTrace with any file name.
//
// What must hold: every byte the far end sends reaches the host once, in order; every byte the
// host sends reaches the far end once, in order; receives stop at the first terminator or the
// maximum and report a time-out otherwise; nothing raises; and a trace written to a file holds
// exactly the host's own entries and the bytes the host received, in order, when the queue did
// not wrap. Files go to the target's scratch folder (the dispatch log goes "beside the
// executable", which is there too).
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/exceptions.h"
#include "host/export_logic.h"
#include "host/hires_clock.h"
#include "host/library_entry.h"
#include "host/holder.h"
#include "pty_pair.h"
#include "support/fuzz_support.h"

namespace {

using qx_fuzz::Input;
constexpr uint16_t kPort = 77;

int g_master = -1;
int g_slave = -1;
std::mutex g_seenLock;
std::string g_seen;  // what the far end has read, guarded by g_seenLock

void FarEnd() {
  char buf[4096];
  for (;;) {
    pollfd p{g_master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(g_master, buf, sizeof buf);
    if (n > 0) {
      std::lock_guard<std::mutex> guard(g_seenLock);
      g_seen.append(buf, static_cast<size_t>(n));
    }
  }
}

std::string Seen() {
  std::lock_guard<std::mutex> guard(g_seenLock);
  return g_seen;
}

template <class F>
void NoRaise(const char* what, F&& f) {
  try {
    f();
  } catch (const qx::Exception& e) {
    qx_fuzz::Fail(what, std::string(e.ClassName()) + ": " + e.Message());
  }
}

std::string Render(const std::string& s, bool hex, bool allHex) {
  std::string out;
  for (unsigned char c : s) out += qx_fuzz::RenderByte(c, hex, allHex);
  return out;
}

// The trace file's runs of one heading, their lines joined: kind -> rendered items in order.
bool SplitTrace(const std::string& text, std::string& x, std::string& r) {
  size_t p = 0;
  std::string* into = nullptr;
  while (p < text.size()) {
    size_t e = text.find("\r\n", p);
    if (e == std::string::npos) e = text.size();
    const std::string line = text.substr(p, e - p);
    p = e + 2;
    if (line.empty()) continue;
    if (line == "Transmit: ") {
      into = nullptr;
    } else if (line == "Receive: ") {
      into = &r;
    } else if (line.size() == 11 && line.compare(0, 8, "Special-") == 0 &&
               line.compare(9, 2, ": ") == 0) {
      if (line[8] != 'X') return false;
      into = &x;
    } else {
      if (line.size() > 78) return false;
      if (into != nullptr) *into += line;
    }
  }
  return true;
}

struct Iteration {
  std::deque<uint8_t> pending;  // sent by the far end, not yet received by the host
  std::string sent;             // sent by the host
  // The trace, as far as it is known: the port's switch (get_comport_tracing) and whether the
  // dispatcher holds a queue that records. A dump whose file cannot be written drops the queue
  // but leaves the port's switch as it was, on.
  bool traceOn = false;
  bool recording = false;
  bool checkable = true;
  uint32_t traceCap = 0;
  std::string traceX, traceR;
  size_t sentAtTraceStart = 0;

  void Received(const unsigned char* b, size_t n, const char* what) {
    for (size_t i = 0; i < n; ++i) {
      QX_FUZZ_CHECK(!pending.empty(), std::string(what) + ": a byte the far end never sent");
      QX_FUZZ_CHECK(pending.front() == b[i], std::string(what) + ": a byte out of order");
      pending.pop_front();
    }
    if (recording) traceR.append(reinterpret_cast<const char*>(b), n);
  }
  void HostEntries(const std::string& s) {
    if (recording) traceX += s;
  }
  bool TraceFits() const {
    return checkable &&
           traceX.size() + traceR.size() + (sent.size() - sentAtTraceStart) <= traceCap;
  }
};

std::string FileName(Input& in, bool& valid) {
  valid = true;
  switch (in.U8() % 8) {
    case 0: valid = false; return "";
    case 1: valid = false; return ".";
    case 2: valid = false; return "missing/x.trc";
    case 3: return std::string(255, 'n');
    default: {
      std::string s = in.Bytes(1 + in.U8() % 24);
      for (char& c : s) {
        if (c == '/' || c == '\0') c = '_';
      }
      if (s == "." || s == "..") valid = false;
      if (s == "fuzz_host" || s == "trace.log") s += "_";
      return s;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx_fuzz::MapPortsToNothing(300);
  // The slave stays open for the whole run, so the far end never reads a hang-up between the
  // port's opens.
  qxpty::PtyOptions options;
  options.holdSlave = true;
  qxpty::PtyPair pty;
  if (!pty.Open(options)) qx_fuzz::Fail("openpty");
  setenv(("SERIALCM_COM" + std::to_string(kPort)).c_str(), pty.SlavePath().c_str(), 1);
  g_master = pty.ReleaseMaster();
  g_slave = pty.ReleaseSlave();
  std::thread(FarEnd).detach();
  qx_fuzz::EnterScratchDir("fuzz_exports_pty");
  qx::host::SetErrorDelivery(qx_fuzz::ThrowOn);
  qx::LibraryAttached();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  if (IsComPortOpen() == 0) {
    InitPort(kPort, 115200, 'N', 8, 1, 4096, 4096);
    QX_FUZZ_CHECK(AsyncStatus() == 0 && IsComPortOpen() == 1, "InitPort on the pty");
  }
  set_board_response_multiply(0);
  set_comdelay(1);
  set_comdelayenter(1);
  qx::TQxComPort& port = qx::host::Holder()->QxComPort1();
  port.SetTraceHex(false);
  port.SetTraceAllHex(false);
  {
    std::lock_guard<std::mutex> guard(g_seenLock);
    g_seen.clear();
  }
  Iteration it;
  int steps = 0;
  while (!in.Empty() && ++steps < 64) {
    switch (in.U8() % 10) {
      case 0: {  // Putstring
        const uint8_t length = in.U8();
        auto s = qx_fuzz::ShortStringBlock(length, in.Bytes(in.U8() % (length + 1u)));
        NoRaise("Putstring", [&] { Putstring(reinterpret_cast<QxShortString*>(s.data())); });
        QX_FUZZ_CHECK(AsyncStatus() == 0, "Putstring status");
        it.sent.append(reinterpret_cast<const char*>(s.data() + 1), s[0]);
        break;
      }
      case 1: {  // putBlock: only the low 16 bits of the count count
        const uint16_t n = in.U8() % 4 == 0 ? in.U16() % 1024 : in.U8();
        const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(in.U16()) << 16 | n);
        std::string block = in.Bytes(n);
        std::vector<unsigned char> exact(block.begin(), block.end());
        int32_t r = -1;
        NoRaise("putBlock", [&] { r = putBlock(n == 0 ? nullptr : exact.data(), count); });
        QX_FUZZ_CHECK(r == 0, "putBlock result");
        it.sent += block;
        break;
      }
      case 2: {  // the far end sends
        const std::string s = in.Bytes(1 + in.U8() % 200);
        const ssize_t w = write(g_master, s.data(), s.size());
        for (ssize_t i = 0; i < w; ++i) it.pending.push_back(static_cast<uint8_t>(s[i]));
        break;
      }
      case 3:
      case 4: {  // GetStringTimeout / GetBlockTimeout
        const bool block = in.Bit();
        const uint16_t maximum = block && in.U8() % 4 == 0 ? in.U16() : in.U8();
        std::vector<unsigned char> set(32, 0);
        const bool noSet = in.U8() % 4 == 0;
        if (!noSet) {
          const std::string bits = in.Bytes(32);
          std::memcpy(set.data(), bits.data(), 32);
        }
        auto isTerminator = [&](uint8_t c) { return !noSet && ((set[c >> 3] >> (c & 7)) & 1); };
        const int32_t ticks = static_cast<int32_t>(in.U32());
        std::vector<unsigned char> dest(block ? maximum : 1 + static_cast<size_t>(maximum), 0);
        uint16_t n = 0;
        NoRaise(block ? "GetBlockTimeout" : "GetStringTimeout", [&] {
          if (block) {
            GetBlockTimeout(dest.empty() ? nullptr : dest.data(), maximum, &n,
                            noSet ? nullptr : reinterpret_cast<QxCharSet*>(set.data()), ticks);
          } else {
            GetStringTimeout(reinterpret_cast<QxShortString*>(dest.data()),
                             static_cast<unsigned char>(maximum),
                             noSet ? nullptr : reinterpret_cast<QxCharSet*>(set.data()),
                             static_cast<uint16_t>(ticks));
            n = dest[0];
          }
        });
        const unsigned char* got = block ? dest.data() : dest.data() + 1;
        QX_FUZZ_CHECK(n <= maximum, "more than the maximum");
        it.Received(got, n, "receive");
        for (uint16_t i = 0; i + 1 < n; ++i) {
          QX_FUZZ_CHECK(!isTerminator(got[i]), "read on past a terminator");
        }
        const bool complete = n == maximum || (n > 0 && isTerminator(got[n - 1]));
        QX_FUZZ_CHECK(AsyncStatus() == (complete ? 0 : 1234),
                      "status " + std::to_string(AsyncStatus()) + " after " + std::to_string(n) +
                          " of " + std::to_string(maximum));
        break;
      }
      case 5: {  // GetCharTimeout
        unsigned char c = 0;
        const bool had = !it.pending.empty();
        NoRaise("GetCharTimeout", [&] { GetCharTimeout(&c, in.U16()); });
        if (AsyncStatus() == 0) {
          it.Received(&c, 1, "GetCharTimeout");
        } else {
          QX_FUZZ_CHECK(AsyncStatus() == 1234, "GetCharTimeout status");
          (void)had;
        }
        break;
      }
      case 6: {  // InitTracing: a new size restarts the trace
        const uint16_t n = in.U8() % 4 == 0 ? in.U16() : in.U8();
        NoRaise("InitTracing", [&] { InitTracing(n); });
        if (!it.traceOn || n != it.traceCap) {  // the same size again changes nothing
          it.traceX.clear();
          it.traceR.clear();
          it.sentAtTraceStart = 0;  // bytes sent before may still be on their way out
          it.traceCap = n;
          it.recording = n > 0;
          it.checkable = true;
        }
        it.traceOn = true;
        QX_FUZZ_CHECK(get_comport_tracing() == 1, "tracing after InitTracing");
        break;
      }
      case 7: {  // the host's own trace entries
        const uint8_t length = in.U8();
        auto s = qx_fuzz::ShortStringBlock(length, in.Bytes(in.U8() % (length + 1u)));
        const std::string text(reinterpret_cast<const char*>(s.data() + 1), s[0]);
        switch (in.U8() % 3) {
          case 0:
            NoRaise("AddTracestring", [&] { AddTracestring(reinterpret_cast<QxShortString*>(s.data())); });
            it.HostEntries(text);
            break;
          case 1:
            NoRaise("AddTracestringtime", [&] { AddTracestringtime(reinterpret_cast<QxShortString*>(s.data())); });
            // "{elapsed}" comes first; its digits are the clock's, so the trace is not checked.
            it.checkable = false;
            break;
          default:
            NoRaise("addtraceentry", [&] { addtraceentry(s[0], s.size() > 1 ? s[1] : 0); });
            it.HostEntries(std::string(1, static_cast<char>(s.size() > 1 ? s[1] : 0)));
            break;
        }
        break;
      }
      case 8: {  // DumpTrace to any name
        bool valid = false;
        const std::string name = FileName(in, valid);
        auto s = qx_fuzz::ShortStringBlock(static_cast<uint8_t>(name.size()), name);
        NoRaise("DumpTrace", [&] { DumpTrace(reinterpret_cast<QxShortString*>(s.data())); });
        // Written or not, the dump ends the trace.
        QX_FUZZ_CHECK(get_comport_tracing() == 0, "tracing after DumpTrace");
        if (it.traceOn && it.recording && valid) {
          std::string text;
          QX_FUZZ_CHECK(qx_fuzz::ReadFile(name, text), "no trace file " + name);
          it.HostEntries(qx::TimerResolutionText(qx::CounterFrequency()));
          if (it.TraceFits()) {
            std::string x, r;
            QX_FUZZ_CHECK(SplitTrace(text, x, r), "trace file shape");
            QX_FUZZ_CHECK(x == Render(it.traceX, false, false), "host entries in the trace");
            QX_FUZZ_CHECK(r == Render(it.traceR, false, false), "received bytes in the trace");
          }
        }
        it.traceOn = false;
        it.recording = false;
        qx_fuzz::EmptyScratchDir();
        break;
      }
      default: {  // the queries
        NoRaise("queries", [&] {
          const bool ready = charready() != 0;
          (void)ready;
          (void)receiver_empty();
          (void)transmitter_empty();
          QX_FUZZ_CHECK(getlineerror() == 0, "line error on a pty");
        });
        break;
      }
    }
    QX_FUZZ_CHECK(IsComPortOpen() == 1, "the port closed");
  }

  // Everything the far end sent arrives; everything the host sent goes out.
  const auto t0 = std::chrono::steady_clock::now();
  auto late = [&] { return std::chrono::steady_clock::now() - t0 > std::chrono::seconds(3); };
  while (!it.pending.empty()) {
    QX_FUZZ_CHECK(!late(), std::to_string(it.pending.size()) + " bytes from the far end lost");
    std::vector<unsigned char> buf(4096);
    uint16_t n = 0;
    NoRaise("GetBlockTimeout", [&] { GetBlockTimeout(buf.data(), 4096, &n, nullptr, 0); });
    it.Received(buf.data(), n, "final receive");
  }
  std::string seen;
  while ((seen = Seen()).size() < it.sent.size() && !late()) {
    NoRaise("DrainoutBuffer", [] { DrainoutBuffer(1); });
  }
  QX_FUZZ_CHECK(seen == it.sent, "the far end got " + std::to_string(seen.size()) + " bytes of " +
                                     std::to_string(it.sent.size()) + ", or others");
  if (get_comport_tracing() != 0) {
    const auto s = qx_fuzz::ShortStringBlock(7, "end.trc");
    NoRaise("DumpTrace", [&] { DumpTrace(reinterpret_cast<const QxShortString*>(s.data())); });
  }
  QX_FUZZ_CHECK(get_comport_tracing() == 0, "tracing after the last DumpTrace");
  qx_fuzz::EmptyScratchDir();
  return 0;
}
