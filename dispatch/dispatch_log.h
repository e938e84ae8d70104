// TQxDispatchLog: what the dispatcher did (device reads and writes with the bytes moved, trigger
// events, notification windows), as time-stamped entries in a circular byte ring, and its log
// file with a header and one column-aligned line per entry.
//
// An entry is a 14-byte header (type, subtype, time, Data, OtherData = number of attached
// bytes; the 32-bit fields little-endian) followed by its attached bytes. The ring holds whole
// entries only: room for a new entry is made by dropping whole entries, oldest first.
//
// Entry times are milliseconds of the engine clock since the time base, which the dispatcher
// takes when the port opens (ResetForOpen), not when logging starts.
//
// Locking: none inside. The dispatcher owns one log and calls every operation while holding its
// main lock (entries come from the dispatch thread and the host's thread); WriteLogFile keeps
// that lock for the whole file write.
//
// Adding an entry allocates nothing: StartLog allocates the ring and a work area large enough for
// the attached bytes of any entry the ring can keep.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/os_info.h"

namespace qx {

// Entry types and subtypes that the dispatcher makes.
constexpr uint8_t kLogDispatch = 1;
constexpr uint8_t kLogTrigger = 2;
constexpr uint8_t kLogError = 3;
constexpr uint8_t kLogTrgHdAlc = 7;
constexpr uint8_t kLogTrgHdDsp = 8;
constexpr uint8_t kLogTrDatChg = 9;
constexpr uint8_t kLogReadCom = 1;
constexpr uint8_t kLogWriteCom = 2;
constexpr uint8_t kLogAvail = 5;
constexpr uint8_t kLogTimerTrigger = 6;
constexpr uint8_t kLogDataTrigger = 7;
constexpr uint8_t kLogStatusTrigger = 8;
constexpr uint8_t kLogAvailLevel = 16;
constexpr uint8_t kLogWindow = 17;

struct LogEntryHeader {
  uint8_t Type = 0;
  uint8_t Subtype = 0;
  uint32_t Time = 0;
  uint32_t Data = 0;
  uint32_t OtherData = 0;
};

// Where the log reads the clock and the facts of its file header. Production reads the engine
// clock, the operating system and the build; tests replace them so files are reproducible byte
// for byte.
struct DispatchLogSource {
  uint32_t (*NowMs)();             // the engine millisecond clock
  std::string (*DateTime)();       // "dd/mm/yy, hh:mm:ss" with the locale's separators
  std::string (*OsDescription)();  // the "Operating System : " text
  const char* Compiler;            // the "Compiler : " text
};

// The production source.
const DispatchLogSource* DefaultDispatchLogSource();

class TQxDispatchLog {
 public:
  static constexpr uint32_t kHeaderSize = 14;
  static constexpr uint32_t kMaxSize = 16000000;

  // `source` nullptr: the production source. It must outlive the log.
  explicit TQxDispatchLog(const DispatchLogSource* source = nullptr);
  TQxDispatchLog(const TQxDispatchLog&) = delete;
  TQxDispatchLog& operator=(const TQxDispatchLog&) = delete;

  void SetSource(const DispatchLogSource* source);
  // At open: switch off, no ring, size 0, time base = the clock now, and the port name
  // ("COM%d") for the file header.
  void ResetForOpen(const std::string& portName);

  // With a ring: empties it and returns 0, the switch unchanged. Without: -1002 for a size above
  // kMaxSize, -8 when the memory cannot be had; else allocates a zero-filled ring of `size`
  // bytes and the work area, switches on, 0. A ring of 14 bytes or less keeps no entry.
  int32_t StartLog(uint32_t size);
  void ClearLog();
  void StopLog();
  void PauseLog();
  void ResumeLog();

  // While the switch is on: one entry stamped with the clock now. An entry whose header and
  // attached bytes together are not smaller than the ring cannot be kept whole; its header is
  // stored with OtherData 0 (so the event and its Data still show, without the bytes), and when
  // even the header is not smaller than the ring nothing is stored.
  void AddLogEntry(uint8_t type, uint8_t subtype, uint32_t data, const uint8_t* bytes, uint32_t count);

  // Stores n bytes at the head, dropping oldest entries until they fit. False, storing nothing,
  // when n is not smaller than the ring.
  bool PutLogBytes(const uint8_t* bytes, uint32_t n);
  // Removes the oldest entry: its header, and its attached bytes into the work area (count).
  // False when the ring is empty.
  bool TakeOldestLogEntry(LogEntryHeader& header, uint32_t& count);
  const uint8_t* WorkArea() const { return work_.get(); }

  // Writes the header and every entry, oldest first, to the file (appending when `append` is
  // set and the file exists), then stops the log. hex / allHex render attached bytes as in the
  // trace file. Returns 0, or the negated input/output error code of the open (the ring and its
  // entries then stay, switch off) or of the close. An empty log writes no file and is stopped.
  int32_t WriteLogFile(const std::string& fileName, bool append, bool hex, bool allHex);

  bool Logging() const { return on_; }
  bool HasRing() const { return hasRing_; }
  uint32_t Size() const { return size_; }
  uint32_t Head() const { return head_; }
  uint32_t Tail() const { return tail_; }
  uint32_t FreeCount() const { return free_; }
  uint32_t WorkAreaSize() const { return workSize_; }
  uint32_t TimeBase() const { return timeBase_; }
  const std::string& PortName() const { return portName_; }

 private:
  void CopyIn(const uint8_t* bytes, uint32_t n);
  void CopyOut(uint8_t* out, uint32_t n);

  const DispatchLogSource* source_;
  bool on_ = false;
  bool hasRing_ = false;
  std::unique_ptr<uint8_t[]> ring_;
  std::unique_ptr<uint8_t[]> work_;
  uint32_t size_ = 0;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  uint32_t free_ = 0;
  uint32_t workSize_ = 0;
  uint32_t timeBase_ = 0;
  std::string portName_;
};

namespace internal {
// The operating-system description of the log header for a version record: the family's name,
// major.minor, a blank, and the service-pack text where the family shows it. Linux: the kernel
// name and a blank, major.minor, a blank and the full release. Not yet cut to 80 characters.
std::string OsDescriptionFor(const OsVersionRecord& v);
}  // namespace internal

}  // namespace qx
