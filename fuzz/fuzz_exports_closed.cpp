// The exports that take host data, on a freshly loaded library whose port is closed: short
// strings of every length (in blocks of exactly 1 + length bytes, so a read past the text is
// seen), character sets (absent, or 32 bytes at any alignment), counts, time limits and file
// names, in random order; and the pure rules behind them (baud rounding, parity letters,
// 32-bit products, the dispatch log's path beside the executable).
//
// What must hold: the closed-port contract of the public header (which exports raise, with
// which error, and what they leave in the status word and the host's buffers), no file made,
// and nothing the sanitizers object to. The port is never opened: every SERIALCM_COM<n> the
// library could reach points at a missing path.
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "errors/exceptions.h"
#include "host/export_logic.h"
#include "host/library_entry.h"
#include "host/holder.h"
#include "support/fuzz_support.h"

namespace {

using qx_fuzz::Input;

enum class Outcome { kReturned, kNotOpen, kBadArgument, kOther };

template <class F>
Outcome Call(F&& f) {
  try {
    f();
    return Outcome::kReturned;
  } catch (const qx::ECommNotOpen& e) {
    QX_FUZZ_CHECK(e.ErrorCode == -2007, std::to_string(e.ErrorCode));
    return Outcome::kNotOpen;
  } catch (const qx::EBadArgument& e) {
    QX_FUZZ_CHECK(e.ErrorCode == -1002, std::to_string(e.ErrorCode));
    return Outcome::kBadArgument;
  } catch (const qx::Exception& e) {
    qx_fuzz::Fail("unexpected engine error", std::string(e.ClassName()) + ": " + e.Message());
  }
}

// A short string of the input's choosing: any length byte, any text.
std::vector<unsigned char> ShortString(Input& in) {
  const uint8_t length = in.U8();
  const size_t given = in.U8() % 4 == 0 ? length : in.U8() % (length + 1u);
  return qx_fuzz::ShortStringBlock(length, in.Bytes(given));
}

// A character set: nullptr, or 32 bytes copied to an offset of 0..3 in a block that ends
// right after them.
struct SetArg {
  std::vector<unsigned char> block;
  const QxCharSet* ptr = nullptr;
};
void MakeSet(Input& in, SetArg& set) {
  const uint8_t sel = in.U8();
  if (sel % 5 == 0) return;
  const size_t offset = sel % 4;
  set.block.assign(offset + 32, 0);
  const std::string bits = in.Bytes(32);
  std::memcpy(set.block.data() + offset, bits.data(), 32);
  set.ptr = reinterpret_cast<const QxCharSet*>(set.block.data() + offset);
}

// Any short string given to DumpTrace is only stored as the trace's name while the port is
// closed; nothing is written. A name with '/' is kept anyway: no file may appear.
void CheckNoFiles() {
  const auto entries = qx_fuzz::ScratchEntries();
  QX_FUZZ_CHECK(entries.empty(), "a file appeared on a closed port: " + entries.front());
}

void PureRules(Input& in) {
  const int32_t a = static_cast<int32_t>(in.U32()), b = static_cast<int32_t>(in.U32());
  const uint32_t low = static_cast<uint32_t>(static_cast<int64_t>(a) * b);
  QX_FUZZ_CHECK(static_cast<uint32_t>(qx::Product32(a, b)) == low, "Product32");
  const uint32_t difference = static_cast<uint32_t>(a) - static_cast<uint32_t>(b);
  const int64_t wrapped =
      difference < 0x80000000u ? int64_t{difference} : int64_t{difference} - (int64_t{1} << 32);
  QX_FUZZ_CHECK(qx::ElapsedStampText(a, b) == "{" + std::to_string(wrapped) + "}", "ElapsedStampText");

  const int32_t rate = qx::RoundedBaud(a);
  if (rate != 0) {
    // 115200 divided by a whole number, the nearest one to 115200 / request.
    const int32_t request = a > 115200 ? 115200 : a;
    bool whole = false;
    for (int32_t d : {115200 / rate, 115200 / rate - 1, 115200 / rate + 1}) {
      if (d != 0 && 115200 / d == rate) whole = true;
    }
    QX_FUZZ_CHECK(whole, std::to_string(a) + " -> " + std::to_string(rate));
    QX_FUZZ_CHECK((rate > 0) == (request > 0), std::to_string(a) + " -> " + std::to_string(rate));
  } else {
    QX_FUZZ_CHECK(a == 0 || a < -230400, "no speed for " + std::to_string(a));
  }

  const uint8_t letter = in.U8();
  const auto p = qx::ParityFromLetter(letter);
  const char up = static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 32 : letter);
  const bool named = up == 'E' || up == 'M' || up == 'O' || up == 'S';
  QX_FUZZ_CHECK(named == (p != qx::ParityLetter::kNone), std::to_string(letter));

  const std::string stamp = qx::ElapsedStampText(static_cast<int64_t>(in.U32()) << in.U8() % 32,
                                                 static_cast<int64_t>(in.U32()));
  QX_FUZZ_CHECK(stamp.size() >= 3 && stamp.front() == '{' && stamp.back() == '}', stamp);

  const bool backslash = in.Bit();
  const std::string exe = in.Bytes(in.U16() % 600);
  const std::string log = qx::TraceLogBeside(exe, backslash);
  QX_FUZZ_CHECK(log.size() >= 9 && log.compare(log.size() - 9, 9, "trace.log") == 0, log);
  QX_FUZZ_CHECK(log.size() <= 255 + 1 + 9, "log path too long");
  // The folder part is a prefix of the executable's path (plus one separator).
  const std::string dir = log.substr(0, log.size() - 9);
  if (!dir.empty()) {
    const std::string head = dir.substr(0, dir.size() - 1);
    QX_FUZZ_CHECK(exe.compare(0, head.size(), head) == 0, "folder not from the path");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx_fuzz::MapPortsToNothing(300);
  qx_fuzz::EnterScratchDir("fuzz_exports_closed");
  qx::host::SetErrorDelivery(qx_fuzz::ThrowOn);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  qx::LibraryAttached();
  int steps = 0;
  while (!in.Empty() && ++steps < 500) {
    const int32_t before = static_cast<int32_t>(in.U8()) - 64;
    set_asyncstatus(before);
    switch (in.U8() % 12) {
      case 0: {  // Putstring: raises only when there is text to send
        auto s = ShortString(in);
        const Outcome o = Call([&] { Putstring(reinterpret_cast<QxShortString*>(s.data())); });
        if (s[0] == 0) {
          QX_FUZZ_CHECK(o == Outcome::kReturned && AsyncStatus() == 0, "empty Putstring");
        } else {
          QX_FUZZ_CHECK(o == Outcome::kNotOpen && AsyncStatus() == before, "Putstring");
        }
        break;
      }
      case 1: {  // AddTracestring, AddTracestringtime, addtraceentry: nothing to add to
        auto s = ShortString(in);
        const auto* p = in.Bit() ? reinterpret_cast<QxShortString*>(s.data()) : nullptr;
        const uint8_t which = in.U8() % 3;
        const Outcome o = Call([&] {
          if (which == 0) AddTracestring(p);
          else if (which == 1) AddTracestringtime(p);
          else addtraceentry(s[0], s.size() > 1 ? s[1] : 0);
        });
        QX_FUZZ_CHECK(o == Outcome::kReturned && AsyncStatus() == before, "trace entry");
        break;
      }
      case 2: {  // DumpTrace and dump_encode_file: names are stored, nothing is written
        auto s = ShortString(in);
        const auto* p = in.U8() % 8 == 0 ? nullptr : reinterpret_cast<QxShortString*>(s.data());
        const bool dump = in.Bit();
        const Outcome o = Call([&] { dump ? DumpTrace(p) : dump_encode_file(p); });
        QX_FUZZ_CHECK(o == Outcome::kReturned && AsyncStatus() == before, "DumpTrace");
        if (dump) {
          const std::string name = p == nullptr ? std::string() : std::string(
              reinterpret_cast<const char*>(s.data() + 1), s[0]);
          QX_FUZZ_CHECK(qx::host::Holder()->QxComPort1().TraceName() == name, "trace name");
        }
        CheckNoFiles();
        break;
      }
      case 3: {  // InitTracing: any size, stored for the next open
        const uint16_t n = in.U16();
        const Outcome o = Call([&] { InitTracing(n); });
        QX_FUZZ_CHECK(o == Outcome::kReturned && AsyncStatus() == before, "InitTracing");
        break;
      }
      case 4: {  // GetStringTimeout into a block of exactly 1 + maximum bytes
        const uint8_t maximum = in.U8();
        SetArg set;
        MakeSet(in, set);
        const uint16_t ticks = in.U8() % 4;
        std::vector<unsigned char> dest(1 + static_cast<size_t>(maximum), 0xA5);
        const bool null = in.U8() % 16 == 0;
        const Outcome o = Call([&] {
          GetStringTimeout(null ? nullptr : reinterpret_cast<QxShortString*>(dest.data()), maximum,
                           set.ptr, ticks);
        });
        if (null) {
          QX_FUZZ_CHECK(o == Outcome::kBadArgument && AsyncStatus() == before, "null destination");
        } else if (maximum == 0) {
          QX_FUZZ_CHECK(o == Outcome::kReturned && dest[0] == 0 && AsyncStatus() == 0,
                        "GetStringTimeout of 0");
        } else {
          // The pending line error (0) is read into the status first, then the port is found
          // closed; the destination is not touched.
          QX_FUZZ_CHECK(o == Outcome::kNotOpen && AsyncStatus() == 0 && dest[0] == 0xA5,
                        "GetStringTimeout");
        }
        break;
      }
      case 5: {  // GetBlockTimeout with the count at any alignment
        const uint16_t maximum = in.U8() % 4 == 0 ? in.U16() : in.U8();
        SetArg set;
        MakeSet(in, set);
        const int32_t ticks = static_cast<int32_t>(in.U8() % 4) - 1;
        const uint8_t sel = in.U8();
        const bool nullBuffer = sel % 16 == 1, nullCount = sel % 16 == 2;
        std::vector<unsigned char> buffer(maximum, 0xA5);
        std::vector<unsigned char> countBlock(2 + sel % 4, 0xEE);
        auto* count = reinterpret_cast<uint16_t*>(countBlock.data() + sel % 4);
        const Outcome o = Call([&] {
          GetBlockTimeout(nullBuffer ? nullptr : buffer.data(), maximum,
                          nullCount ? nullptr : count, set.ptr, ticks);
        });
        uint16_t got = 0xEEEE;
        std::memcpy(&got, count, 2);
        if (nullCount || (nullBuffer && maximum != 0)) {
          QX_FUZZ_CHECK(o == Outcome::kBadArgument && AsyncStatus() == before && got == 0xEEEE,
                        "GetBlockTimeout bad argument");
        } else if (maximum == 0) {
          QX_FUZZ_CHECK(o == Outcome::kReturned && got == 0 && AsyncStatus() == 0,
                        "GetBlockTimeout of 0");
        } else {
          QX_FUZZ_CHECK(o == Outcome::kNotOpen && AsyncStatus() == 0 && got == 0, "GetBlockTimeout");
          for (unsigned char b : buffer) QX_FUZZ_CHECK(b == 0xA5, "buffer written");
        }
        break;
      }
      case 6: {  // putBlock: any count, only its low 16 bits count
        const uint16_t n = in.U8() % 8 == 0 ? in.U16() : in.U8();
        const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(in.U16()) << 16 | n);
        const bool null = in.U8() % 8 == 0;
        std::vector<unsigned char> block(n, 0x5A);
        const Outcome o = Call([&] { putBlock(null ? nullptr : block.data(), count); });
        if (null && n != 0) {
          QX_FUZZ_CHECK(o == Outcome::kBadArgument && AsyncStatus() == before, "putBlock null");
        } else {
          QX_FUZZ_CHECK(o == Outcome::kNotOpen && AsyncStatus() == before, "putBlock");
        }
        break;
      }
      case 7: {  // GetCharTimeout
        const bool null = in.U8() % 8 == 0;
        unsigned char c = 0x33;
        const uint16_t ticks = in.U8() % 3;
        const Outcome o = Call([&] { GetCharTimeout(null ? nullptr : &c, ticks); });
        if (null) {
          QX_FUZZ_CHECK(o == Outcome::kBadArgument && AsyncStatus() == before, "null GetCharTimeout");
        } else {
          QX_FUZZ_CHECK(o == Outcome::kNotOpen && AsyncStatus() == 0 && c == 0x33, "GetCharTimeout");
        }
        break;
      }
      case 8: {  // the settings that the waits multiply, stored as given
        const uint16_t v = in.U16();
        set_board_response_multiply(v);
        QX_FUZZ_CHECK(board_response_multiply() == v, "multiplier");
        const int32_t stop = static_cast<int32_t>(in.U32());
        set_comport_stopbits(stop);
        QX_FUZZ_CHECK(get_comport_stopbits() == (stop & 0xFFFF), "stop bits");
        break;
      }
      case 9: {  // change_baud_rate on a closed port: stores the rounded speed or keeps it
        const int32_t baud = static_cast<int32_t>(in.U32());
        const int32_t old = get_comport_baud();
        const Outcome o = Call([&] { change_baud_rate(baud); });
        const int32_t rate = qx::RoundedBaud(baud);
        QX_FUZZ_CHECK(o == Outcome::kReturned && IsComPortOpen() == 0, "change_baud_rate");
        QX_FUZZ_CHECK(get_comport_baud() == (rate == 0 ? old : rate),
                      std::to_string(baud) + " -> " + std::to_string(get_comport_baud()));
        break;
      }
      case 10: {  // the closed-port queries
        QX_FUZZ_CHECK(Call([] {
                        QX_FUZZ_CHECK(charready() == 0 && receiver_empty() == 1 &&
                                          transmitter_empty() == 1 && getlineerror() == 0,
                                      "queries");
                        flushinbuffer();
                        bufferflush(1, 1);
                        DrainoutBuffer(5);
                      }) == Outcome::kReturned,
                      "closed-port queries raised");
        break;
      }
      default:
        PureRules(in);
        break;
    }
    QX_FUZZ_CHECK(IsComPortOpen() == 0, "the port opened");
  }
  qx::LibraryDetached(false);
  CheckNoFiles();
  return 0;
}
