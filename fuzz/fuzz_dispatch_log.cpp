// TQxDispatchLog under random Reset / Start / Add / Take / Pause / Resume / Clear / Stop /
// Write sequences with random ring sizes, entry sizes and clock steps. A model keeps the whole
// entries the ring should hold (oldest dropped first, whole entries only); after every step
// the ring's counters must agree with it, every entry taken must be the model's oldest, and
// every file written must be byte for byte the header and the entries the model renders.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "dispatch/dispatch_log.h"
#include "errors/string_map.h"
#include "support/fuzz_support.h"

namespace {

using qx::TQxDispatchLog;
// Runs one fuzz input as a stream of operations on a real log and on Model, a plain queue that
// mirrors what the ring should hold. The clock, date and system name are globals that the log
// reads through kSource, so moving g_now moves the log's clock too. Each step is applied to both
// sides, its results are compared where it has any, and CheckCounters follows. Expected renders
// the model's entries as the text a written file must contain.
constexpr uint32_t kHeader = TQxDispatchLog::kHeaderSize;

uint32_t g_now = 0;
std::string g_dateTime;
std::string g_os;
uint32_t NowMs() { return g_now; }
std::string DateTime() { return g_dateTime; }
std::string Os() { return g_os; }
const qx::DispatchLogSource kSource = {NowMs, DateTime, Os, "fuzz compiler"};

struct Entry {
  uint8_t type, subtype;
  uint32_t time, data;
  std::string bytes;
  uint32_t Size() const { return kHeader + static_cast<uint32_t>(bytes.size()); }
};

struct Model {
  bool on = false;
  bool hasRing = false;
  uint32_t size = 0;
  uint32_t used = 0;
  std::deque<Entry> entries;
  void Drop() {
    used -= entries.front().Size();
    entries.pop_front();
  }
  void Stop() {
    on = hasRing = false;
    size = used = 0;
    entries.clear();
  }
};


std::string Cut(const std::string& s) { return s.size() > 80 ? s.substr(0, 80) : s; }

std::string Expected(const Model& m, const std::string& port, bool hex, bool allHex) {
  std::string out;
  auto line = [&out](const std::string& s) { out += s + "\r\n"; };
  line("QXCOM v4.05");
  line("Compiler : fuzz compiler");
  line("Operating System : " + Cut(g_os));
  line("Device: " + port);
  line("Date/time: " + Cut(g_dateTime));
  line(qx::MessageText(15501));
  line(qx::MessageText(15502));
  for (const Entry& e : m.entries) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%07u", static_cast<unsigned>(e.time));
    std::string t(digits);
    // At least seven digits are printed, so there are always three to split off as milliseconds:
    // 12 becomes 0000.012, which just fills the eight-character column.
    t.insert(t.size() - 3, ".");
    const std::string type = qx::MessageText(15001 + e.type);
    const std::string sub = e.subtype == 0 ? std::string() : qx::MessageText(15100 + e.subtype);
    std::vector<char> prefix(64 + t.size() + type.size() + sub.size());
    std::snprintf(prefix.data(), prefix.size(), "%8s  %-8s  %-12s  %08X  ", t.c_str(), type.c_str(),
                  sub.c_str(), static_cast<unsigned>(e.data));
    out += prefix.data();
    // The padded columns and gaps add up to 44 characters, so the bytes start in column 45. A line
    // takes 33 characters of them (45 + 33 = 78) before the next item wraps, and the continuation
    // is indented by the same 44.
    size_t len = 45;
    for (unsigned char b : e.bytes) {
      const std::string item = qx_fuzz::RenderByte(b, hex, allHex);
      len += item.size();
      if (len > 78) {
        out += "\r\n" + std::string(44, ' ');
        len = item.size() + 45;
      }
      out += item;
    }
    out += "\r\n";
  }
  return out;
}

void CheckCounters(const TQxDispatchLog& log, const Model& m) {
  QX_FUZZ_CHECK(log.Logging() == m.on, "switch");
  QX_FUZZ_CHECK(log.HasRing() == m.hasRing, "ring");
  QX_FUZZ_CHECK(log.Size() == m.size, "size");
  QX_FUZZ_CHECK(log.FreeCount() == m.size - m.used,
                std::to_string(log.FreeCount()) + " free, model " + std::to_string(m.size - m.used));
  if (m.size > 0) {
    QX_FUZZ_CHECK(log.Head() < m.size && log.Tail() < m.size, "head and tail in the ring");
    // Holds across the wrap: size 100, tail 80 and used 50 put the head at 130 % 100 = 30. Head
    // and tail coincide both when the ring is empty and when it is full, so FreeCount is checked
    // separately.
    QX_FUZZ_CHECK((log.Tail() + m.used) % m.size == log.Head(), "head = tail + used");
  }
  // The most bytes one entry can carry, as header and bytes must stay below the ring size. The
  // comparison keeps the unsigned subtraction from wrapping in tiny rings.
  QX_FUZZ_CHECK(log.WorkAreaSize() == (m.size > kHeader + 1 ? m.size - kHeader - 1 : 0), "work area");
}

uint32_t RingSize(qx_fuzz::Input& in) {
  switch (in.U8() % 8) {
    case 0: return in.U8() % 32;                          // at or around one header
    case 1: return TQxDispatchLog::kMaxSize + 1 + in.U8();  // refused
    case 2: return 0xFFFFFFFFu;                           // refused
    case 3: return in.U16();
    default: return in.U8() + 15;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx_fuzz::EnterScratchDir("fuzz_dispatch_log");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::Input in(data, size);
  g_now = in.U32();
  g_dateTime = std::string(in.U8() % 100, 'd');
  g_os = in.Bytes(in.U8() % 100);
  for (char& c : g_os) if (c == '\0') c = '0';  // the text is a C string in the source
  TQxDispatchLog log(&kSource);
  Model m;
  uint32_t timeBase = 0;
  std::string port;
  std::map<std::string, std::string> files;
  int steps = 0;
  while (!in.Empty() && ++steps < 2000) {
    switch (in.U8() % 11) {
      case 0: {  // the port opens
        port = "COM" + std::to_string(in.U16());
        log.ResetForOpen(port);
        m.Stop();
        timeBase = g_now;
        QX_FUZZ_CHECK(log.TimeBase() == timeBase && log.PortName() == port, "reset");
        break;
      }
      case 1: {  // Start
        const uint32_t s = RingSize(in);
        const int32_t r = log.StartLog(s);
        // An existing ring keeps its size: the new one is ignored, even if it would otherwise be
        // refused. The entries go, and a paused log stays paused.
        if (m.hasRing) {
          QX_FUZZ_CHECK(r == 0, "restart");
          m.entries.clear();
          m.used = 0;
        } else if (s > TQxDispatchLog::kMaxSize) {
          QX_FUZZ_CHECK(r == -1002, std::to_string(r));
        } else {
          QX_FUZZ_CHECK(r == 0, std::to_string(r));
          m.hasRing = m.on = true;
          m.size = s;
        }
        break;
      }
      case 2:
      case 3:
      case 4:
      case 5: {  // Add
        g_now += in.U8() % 4 == 0 ? in.U32() : in.U8();
        Entry e;
        e.type = in.U8() % 4 == 0 ? in.U8() : 1 + in.U8() % 2;
        e.subtype = in.U8() % 4 == 0 ? in.U8() : in.U8() % 18;
        e.data = in.U32();
        const uint8_t sel = in.U8();
        uint32_t count = sel % 4 == 0 ? in.U16() % 1024 : sel % 64;
        // sel 255 gives a count of 255 % 64 = 63 together with a null pointer; the entry is then
        // expected with its header alone.
        const bool null = sel == 255;
        e.bytes = in.Bytes(count);
        log.AddLogEntry(e.type, e.subtype, e.data,
                        null ? nullptr : reinterpret_cast<const uint8_t*>(e.bytes.data()), count);
        if (!m.on) break;
        // Header and bytes must be smaller than the ring, not equal to it. In a ring of kHeader +
        // 10, 9 bytes are kept, while 10 are dropped and leave only the header.
        if (null || count >= m.size || kHeader + count >= m.size) e.bytes.clear();
        // Past this test the entry is smaller than the ring, so the loop below ends at the latest
        // when the queue is empty and never calls Drop on an empty one.
        if (kHeader >= m.size) break;  // not even the header fits
        e.time = g_now - timeBase;
        while (m.size - m.used < e.Size()) m.Drop();
        m.used += e.Size();
        m.entries.push_back(e);
        break;
      }
      case 6: {  // Take the oldest
        qx::LogEntryHeader h;
        uint32_t count = 99;
        const bool got = log.TakeOldestLogEntry(h, count);
        QX_FUZZ_CHECK(got == !m.entries.empty(), "take");
        if (!got) break;
        const Entry& e = m.entries.front();
        QX_FUZZ_CHECK(h.Type == e.type && h.Subtype == e.subtype && h.Time == e.time &&
                          h.Data == e.data && h.OtherData == e.bytes.size() &&
                          count == e.bytes.size(),
                      "header taken");
        QX_FUZZ_CHECK(count == 0 || std::memcmp(log.WorkArea(), e.bytes.data(), count) == 0,
                      "bytes taken");
        m.Drop();
        break;
      }
      case 7:
        if (in.Bit()) {
          log.PauseLog();
          m.on = false;
        } else {
          log.ResumeLog();
          if (m.hasRing) m.on = true;
        }
        break;
      case 8:
        log.ClearLog();
        m.entries.clear();
        m.used = 0;
        break;
      case 9:
        log.StopLog();
        m.Stop();
        break;
      case 10: {  // Write
        const uint8_t f = in.U8();
        // The low three bits are the flags and the next two pick the name: 11 means append and
        // hex, without allHex, to b.log.
        const bool append = f & 1, hex = f & 2, allHex = f & 4;
        std::string name;
        switch ((f >> 3) % 4) {
          case 0: name = "a.log"; break;
          case 1: name = "b.log"; break;
          case 2: name = "missing/c.log"; break;
          default: name = "."; break;
        }
        const bool opens = name[0] != 'm' && name != ".";
        const int32_t r = log.WriteLogFile(name, append, hex, allHex);
        // Tested before the name, because a write with no entries returns 0 even for a name that
        // can't be opened. files is left alone, so an empty write that changed a file would show
        // up at the next append to it.
        if (m.entries.empty()) {
          QX_FUZZ_CHECK(r == 0, "empty write");
          m.Stop();
        } else if (!opens) {
          QX_FUZZ_CHECK(r < 0, "write to " + name + " must fail");
          m.on = false;  // the ring and its entries stay
        } else {
          QX_FUZZ_CHECK(r == 0, std::to_string(r));
          const std::string body = Expected(m, port, hex, allHex);
          std::string& want = files[name];
          if (append) want += body; else want = body;
          std::string got;
          QX_FUZZ_CHECK(qx_fuzz::ReadFile(name, got), name);
          QX_FUZZ_CHECK(got == want, name + ": file differs from the entries added");
          m.Stop();
        }
        break;
      }
    }
    CheckCounters(log, m);
  }
  // files starts empty for each input, so a log left on disk would make the next input's first
  // append differ from the model.
  qx_fuzz::EmptyScratchDir();
  return 0;
}
