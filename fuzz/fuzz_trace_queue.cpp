// TQxTraceQueue under random Start / Record / Pause / Resume / Clear / Stop / Write sequences
// with random capacities. A model keeps what the queue should hold; after every step the
// queue's counters must agree with it, and every file written must be byte for byte what the
// model renders, and, in the every-byte-hex form, parse back into the entries recorded.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/trace_queue.h"
#include "support/fuzz_support.h"

namespace {

using qx::TQxTraceQueue;
using qx_fuzz::Fail;
using Entry = std::pair<uint8_t, uint8_t>;  // kind, data

struct Model {
  bool on = false;
  bool hasQueue = false;
  uint32_t capacity = 0;
  std::deque<Entry> entries;  // oldest first
};


// The file the writer should make for these entries: a heading per run of one kind, items
// wrapped so that no data line is longer than 78 characters, an empty line between runs, no
// line end after the last item. (A first run of kind 0 has no heading: the writer compares
// each kind with the one before, and there is none before the first.)
std::string Expected(const std::deque<Entry>& entries, bool hex, bool allHex) {
  std::string out;
  uint8_t previous = 0;
  bool first = true;
  size_t line = 0;
  for (const Entry& e : entries) {
    if (e.first != previous) {
      if (!first) out += "\r\n\r\n";
      line = 0;
      if (e.first == 'T') {
        out += "Transmit: ";
      } else if (e.first == 'R') {
        out += "Receive: ";
      } else {
        out += "Special-";
        out += static_cast<char>(e.first);
        out += ": ";
      }
      out += "\r\n";
      previous = e.first;
    }
    const std::string item = qx_fuzz::RenderByte(e.second, hex, allHex);
    line += item.size();
    if (line > 78) {
      out += "\r\n";
      line = item.size();
    }
    out += item;
    first = false;
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses a file written with every byte in hex back into its entries. False when the text
// does not have the file's shape.
bool ParseAllHex(const std::string& text, std::vector<Entry>& out) {
  size_t p = 0;
  const size_t n = text.size();
  auto take = [&](const char* s) {
    const std::string lit(s);
    if (text.compare(p, lit.size(), lit) != 0) return false;
    p += lit.size();
    return true;
  };
  uint8_t kind = 0;
  bool heading = true;
  size_t line = 0;
  while (p < n) {
    if (heading) {
      if (take("Transmit: \r\n")) {
        kind = 'T';
      } else if (take("Receive: \r\n")) {
        kind = 'R';
      } else if (take("Special-")) {
        if (p >= n) return false;
        kind = static_cast<uint8_t>(text[p++]);
        if (!take(": \r\n")) return false;
        if (kind == 'T' || kind == 'R') return false;
      } else if (out.empty() && text[p] == '[') {
        kind = 0;  // a first run of kind 0 comes without its heading
      } else {
        return false;
      }
      heading = false;
      line = 0;
    }
    // One item.
    if (p + 4 > n || text[p] != '[' || text[p + 3] != ']') return false;
    const int hi = HexDigit(text[p + 1]), lo = HexDigit(text[p + 2]);
    if (hi < 0 || lo < 0) return false;
    out.emplace_back(kind, static_cast<uint8_t>(hi * 16 + lo));
    p += 4;
    line += 4;
    if (line > 78) return false;
    if (p == n) break;
    if (take("\r\n\r\n")) {
      heading = true;
    } else if (take("\r\n")) {
      line = 0;
      if (p >= n || text[p] != '[') return false;
    } else if (text[p] != '[') {
      return false;
    }
  }
  return !heading || out.empty();
}

void CheckCounters(const TQxTraceQueue& q, const Model& m) {
  QX_FUZZ_CHECK(q.Tracing() == m.on, "switch");
  QX_FUZZ_CHECK(q.HasQueue() == m.hasQueue, "queue");
  QX_FUZZ_CHECK(q.Capacity() == m.capacity, std::to_string(q.Capacity()));
  QX_FUZZ_CHECK(q.Count() == m.entries.size(),
                std::to_string(q.Count()) + " vs " + std::to_string(m.entries.size()));
  QX_FUZZ_CHECK(q.Index() < (m.capacity == 0 ? 1 : m.capacity), "index in range");
}

uint32_t Capacity(qx_fuzz::Input& in) {
  switch (in.U8() % 8) {
    case 0: return 0;
    case 1: return 1 + in.U8() % 4;
    case 2: return TQxTraceQueue::kMaxCapacity + 1 + in.U8();  // refused
    case 3: return 0xFFFFFFFFu;                                // refused
    case 4: return 1 + in.U16();
    default: return 1 + in.U8();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx_fuzz::EnterScratchDir("fuzz_trace_queue");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::Input in(data, size);
  TQxTraceQueue q;
  Model m;
  std::map<std::string, std::string> files;  // what each file should hold
  int steps = 0;
  while (!in.Empty() && ++steps < 4000) {
    switch (in.U8() % 9) {
      case 0: {  // Start
        const uint32_t cap = Capacity(in);
        const int32_t r = q.StartTrace(cap);
        if (m.hasQueue) {
          QX_FUZZ_CHECK(r == 0, "restart");
          m.entries.clear();
          m.on = true;
        } else if (cap > TQxTraceQueue::kMaxCapacity) {
          QX_FUZZ_CHECK(r == -1002, std::to_string(r));
        } else if (cap == 0) {
          QX_FUZZ_CHECK(r == 0, "capacity 0");
        } else {
          QX_FUZZ_CHECK(r == 0, std::to_string(r));
          m.hasQueue = true;
          m.capacity = cap;
          m.on = true;
        }
        break;
      }
      case 1:
      case 2:
      case 3: {  // Record a run of entries of one kind
        const uint8_t sel = in.U8();
        const uint8_t kind = sel % 4 == 0 ? 'T' : sel % 4 == 1 ? 'R' : sel % 4 == 2 ? 'X' : in.U8();
        const size_t n = 1 + in.U8() % 64;
        for (size_t i = 0; i < n; ++i) {
          const uint8_t b = in.U8();
          q.RecordTraceEntry(kind, b);
          if (m.hasQueue) {
            m.entries.emplace_back(kind, b);
            if (m.entries.size() > m.capacity) m.entries.pop_front();
          }
        }
        break;
      }
      case 4:
        q.PauseTrace();
        m.on = false;
        break;
      case 5:
        q.ResumeTrace();
        if (m.hasQueue) m.on = true;
        break;
      case 6:
        QX_FUZZ_CHECK(q.ClearTrace() == 0, "clear");
        m.entries.clear();
        break;
      case 7:
        q.StopTrace();
        m = Model();
        break;
      case 8: {  // Write
        const uint8_t f = in.U8();
        const bool append = f & 1, hex = f & 2, allHex = f & 4;
        std::string name;
        switch ((f >> 3) % 4) {
          case 0: name = "a.trc"; break;
          case 1: name = "b.trc"; break;
          case 2: name = "missing/c.trc"; break;  // no such folder
          default: name = "."; break;             // a folder
        }
        const bool opens = name[0] != 'm' && name != ".";
        const int32_t r = q.WriteTraceFile(name, append, hex, allHex);
        if (m.entries.empty()) {
          QX_FUZZ_CHECK(r == 0, "empty write");
        } else if (!opens) {
          QX_FUZZ_CHECK(r < 0, "write to " + name + " must fail");
        } else {
          QX_FUZZ_CHECK(r == 0, "write " + std::to_string(r));
          const std::string body = Expected(m.entries, hex, allHex);
          std::string& want = files[name];
          if (append) want += body; else want = body;
          std::string got;
          QX_FUZZ_CHECK(qx_fuzz::ReadFile(name, got), name);
          QX_FUZZ_CHECK(got == want, name + ": file differs from the entries recorded");
          if (allHex && !append) {
            std::vector<Entry> parsed;
            QX_FUZZ_CHECK(ParseAllHex(got, parsed), "file does not parse");
            QX_FUZZ_CHECK(std::deque<Entry>(parsed.begin(), parsed.end()) == m.entries,
                          "parsed entries differ");
          }
        }
        m = Model();  // the trace is stopped, whatever happened
        break;
      }
    }
    CheckCounters(q, m);
  }
  qx_fuzz::EmptyScratchDir();
  return 0;
}
