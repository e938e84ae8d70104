// TQxDispatchLog: the log ring, its entries, and writing it out as the dispatch log file.
#include "dispatch/dispatch_log.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "dispatch/trace_queue.h"
#include "clock/engine_clock.h"
#include "errors/string_map.h"
#include "platform/text_file.h"
#include "errors/result_codes.h"

#ifndef QX_BUILD_ID
#define QX_BUILD_ID "unknown build"
#endif

namespace qx {

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr size_t kHeaderTextLimit = 80;
// The entry prefix "%8s  %-8s  %-12s  %08X  " is 44 characters when nothing overflows; attached
// bytes continue under the OtherData column.
constexpr uint32_t kDataColumn = 44;
constexpr uint32_t kMaxLogLine = 78;

std::string ProductionDateTime() { return LocalDateTimeText(); }
std::string ProductionOsDescription() { return internal::OsDescriptionFor(QueryOsVersion()); }

const DispatchLogSource kProductionSource = {EngineMilliseconds, ProductionDateTime, ProductionOsDescription,
                                             QX_BUILD_ID};

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::string Cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// Names of types and subtypes, looked up once per dump.
class NameCache {
 public:
  const std::string& TypeName(uint8_t type) { return Get(types_, typeSeen_, type, 15001); }
  const std::string& SubtypeName(uint8_t subtype) {
    // Subtype 0 means none: its name is empty by definition. 15100 is not looked up, since a
    // code without a text falls through to the operating system's message for that number.
    if (subtype == 0) return empty_;
    return Get(subtypes_, subtypeSeen_, subtype, 15100);
  }

 private:
  const std::string& Get(std::string* names, bool* seen, uint8_t v, int32_t base) {
    if (!seen[v]) {
      names[v] = MessageText(base + v);
      seen[v] = true;
    }
    return names[v];
  }
  std::string types_[256];
  std::string subtypes_[256];
  bool typeSeen_[256] = {};
  bool subtypeSeen_[256] = {};
  std::string empty_;
};

}  // namespace

const DispatchLogSource* DefaultDispatchLogSource() { return &kProductionSource; }

namespace internal {

std::string OsDescriptionFor(const OsVersionRecord& v) {
  auto trimmed = [](std::string s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
  };
  // The 95 family tells its releases apart by the second character of the service-pack text.
  const std::string second = v.ServicePack.size() >= 2 ? trimmed(v.ServicePack.substr(1, 1)) : "";
  std::string name;
  bool withServicePack = true;
  switch (v.PlatformId) {
    case kOsPlatformWin32s: name = "Win32s on Windows "; break;
    case kOsPlatformWindows9x:
      withServicePack = false;
      if (v.Minor == 0) {
        name = second == "B" ? "Win32 on Windows 95 OSR 2 " : "Win32 on Windows 95 OSR 1 ";
      } else if (v.Minor == 10) {
        name = second == "A" ? "Win32 on Windows 98 OSR 2 " : "Win32 on Windows 98 OSR 1 ";
      } else if (v.Minor == 90 && v.Build == ((4u << 24) | (90u << 16) | 3000u)) {
        name = "Win32 on Windows ME ";
      } else {
        // Any other minor, and a minor of 90 with another build: the family's general name.
        name = "Win32 on Windows 9x";
      }
      break;
    case kOsPlatformNt:
      if (v.Major == 3) {
        name = "Windows NT 3.5 ";
      } else if (v.Major == 4) {
        name = "Windows NT 4 ";
      } else if (v.Major == 5 && v.Minor == 0) {
        name = "Windows 2000 ";
      } else if (v.Major == 5 && v.Minor == 1) {
        name = "Windows XP ";
      } else {
        // Also major 5 with other minors (the 2003 server family): the family's general name.
        name = "WinNT ";
      }
      break;
    case kOsPlatformPosix: name = (v.Name.empty() ? std::string("Unix") : v.Name) + " "; break;
    default: return "Unknown";
  }
  std::string text = name + std::to_string(v.Major) + "." + std::to_string(v.Minor) + " ";
  if (withServicePack) text += v.ServicePack;
  return text;
}

}  // namespace internal

TQxDispatchLog::TQxDispatchLog(const DispatchLogSource* source)
    : source_(source != nullptr ? source : &kProductionSource) {}

void TQxDispatchLog::SetSource(const DispatchLogSource* source) {
  source_ = source != nullptr ? source : &kProductionSource;
}

void TQxDispatchLog::ResetForOpen(const std::string& portName) {
  StopLog();
  timeBase_ = source_->NowMs();
  portName_ = portName;
}

int32_t TQxDispatchLog::StartLog(uint32_t size) {
  if (hasRing_) {
    ClearLog();
    return 0;
  }
  if (size > kMaxSize) return kErrBadArgument;
  // The largest attached data the ring can keep whole: header + data must stay below the size.
  const uint32_t workSize = size > kHeaderSize + 1 ? size - kHeaderSize - 1 : 0;
  std::unique_ptr<uint8_t[]> ring(new (std::nothrow) uint8_t[size == 0 ? 1 : size]());
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[workSize == 0 ? 1 : workSize]());
  if (ring == nullptr || work == nullptr) return kErrOutOfMemory;
  ring_ = std::move(ring);
  work_ = std::move(work);
  hasRing_ = true;
  size_ = size;
  workSize_ = workSize;
  head_ = tail_ = 0;
  free_ = size;
  on_ = true;
  return 0;
}

void TQxDispatchLog::ClearLog() {
  head_ = tail_ = 0;
  free_ = size_;
}

void TQxDispatchLog::StopLog() {
  on_ = false;
  hasRing_ = false;
  ring_.reset();
  work_.reset();
  size_ = head_ = tail_ = free_ = workSize_ = 0;
}

void TQxDispatchLog::PauseLog() { on_ = false; }

void TQxDispatchLog::ResumeLog() {
  if (hasRing_) on_ = true;
}

void TQxDispatchLog::AddLogEntry(uint8_t type, uint8_t subtype, uint32_t data, const uint8_t* bytes,
                                 uint32_t count) {
  if (!on_) return;
  if (bytes == nullptr) count = 0;
  // Header and data are stored one after the other; if together they did not fit below the
  // ring size, making room for the data could drop the new header itself. Such an entry keeps
  // its header alone, with OtherData 0.
  if (count >= size_ || kHeaderSize + count >= size_) count = 0;
  uint8_t header[kHeaderSize];
  header[0] = type;
  header[1] = subtype;
  PutU32(header + 2, source_->NowMs() - timeBase_);
  PutU32(header + 6, data);
  PutU32(header + 10, count);
  if (PutLogBytes(header, kHeaderSize) && count > 0) PutLogBytes(bytes, count);
}

void TQxDispatchLog::CopyIn(const uint8_t* bytes, uint32_t n) {
  const uint32_t first = n < size_ - head_ ? n : size_ - head_;
  std::memcpy(ring_.get() + head_, bytes, first);
  std::memcpy(ring_.get(), bytes + first, n - first);
  head_ = first < n ? n - first : head_ + n;
  if (head_ == size_) head_ = 0;
}

void TQxDispatchLog::CopyOut(uint8_t* out, uint32_t n) {
  const uint32_t first = n < size_ - tail_ ? n : size_ - tail_;
  std::memcpy(out, ring_.get() + tail_, first);
  std::memcpy(out + first, ring_.get(), n - first);
  tail_ = first < n ? n - first : tail_ + n;
  if (tail_ == size_) tail_ = 0;
  free_ += n;
}

bool TQxDispatchLog::PutLogBytes(const uint8_t* bytes, uint32_t n) {
  if (!hasRing_ || n >= size_) return false;
  LogEntryHeader dropped;
  uint32_t droppedCount = 0;
  while (free_ < n) {
    if (!TakeOldestLogEntry(dropped, droppedCount)) break;
  }
  if (n == 0) return true;
  CopyIn(bytes, n);
  free_ -= n;
  return true;
}

bool TQxDispatchLog::TakeOldestLogEntry(LogEntryHeader& header, uint32_t& count) {
  count = 0;
  if (!hasRing_ || free_ == size_) return false;
  uint8_t h[kHeaderSize];
  CopyOut(h, kHeaderSize);
  header.Type = h[0];
  header.Subtype = h[1];
  header.Time = GetU32(h + 2);
  header.Data = GetU32(h + 6);
  header.OtherData = GetU32(h + 10);
  if (header.OtherData != 0) {
    // Entries are stored whole and their data below the work area's size (AddLogEntry), so
    // OtherData always fits; the check keeps a damaged ring from overrunning the work area.
    if (header.OtherData > workSize_ || header.OtherData > size_ - free_) {
      ClearLog();
      return true;
    }
    CopyOut(work_.get(), header.OtherData);
    count = header.OtherData;
  }
  return true;
}

int32_t TQxDispatchLog::WriteLogFile(const std::string& fileName, bool append, bool hex, bool allHex) {
  if (!hasRing_ || free_ == size_) {
    StopLog();
    return 0;
  }
  on_ = false;

  TextFile file;
  const int openError = file.Open(fileName, append);
  if (openError != 0) return -openError;

  auto line = [&file](const std::string& text) {
    file.Write(text);
    file.Write(kLineEnd);
  };
  line("QXCOM v4.05");
  line(std::string("Compiler : ") + (source_->Compiler != nullptr ? source_->Compiler : ""));
  line("Operating System : " + Cut(source_->OsDescription(), kHeaderTextLimit));
  line("Device: " + portName_);
  line("Date/time: " + Cut(source_->DateTime(), kHeaderTextLimit));
  line(MessageText(15501));
  line(MessageText(15502));

  NameCache names;
  LogEntryHeader h;
  uint32_t count = 0;
  char timeText[24];
  char prefix[640];
  char item[8];
  while (TakeOldestLogEntry(h, count)) {
    // Seconds and milliseconds: at least 7 digits with a point before the last three.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%07u", static_cast<unsigned>(h.Time));
    const size_t nd = std::strlen(digits);
    std::memcpy(timeText, digits, nd - 3);
    timeText[nd - 3] = '.';
    std::memcpy(timeText + nd - 2, digits + nd - 3, 4);  // the last three digits and the NUL

    std::snprintf(prefix, sizeof prefix, "%8s  %-8s  %-12s  %08X  ", timeText, names.TypeName(h.Type).c_str(),
                  names.SubtypeName(h.Subtype).c_str(), static_cast<unsigned>(h.Data));
    file.Write(prefix);
    uint32_t lineLength = kDataColumn + 1;
    for (uint32_t k = 0; k < count; ++k) {
      const int w = internal::RenderTraceByte(work_[k], hex, allHex, item);
      lineLength += static_cast<uint32_t>(w);
      if (lineLength > kMaxLogLine) {
        file.Write(kLineEnd);
        for (uint32_t b = 0; b < kDataColumn; ++b) file.WriteChar(' ');
        lineLength = static_cast<uint32_t>(w) + kDataColumn + 1;
      }
      file.Write(item, static_cast<size_t>(w));
    }
    file.Write(kLineEnd);
  }

  const int closeError = file.Close();
  StopLog();
  return -closeError;
}

}  // namespace qx
