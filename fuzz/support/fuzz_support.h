// What the fuzz targets share: a scratch folder for the files they make, an input reader, and
// the error delivery that turns an export's error back into a C++ exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "platform/host_error.h"

namespace qx_fuzz {

// Creates a private folder under $TMPDIR (else /tmp), makes it the current directory and
// removes it with everything in it when the process exits normally. The host executable's
// path (platform/exe_path.h) is "<folder>/fuzz_host" from then on, so the dispatch log that
// DumpTrace writes beside the executable stays in the folder too. Once per process.
const std::string& EnterScratchDir(const char* targetName);
// Removes every entry of the scratch folder (the folder stays, and stays current).
void EmptyScratchDir();
// The names of the entries of the scratch folder.
std::vector<std::string> ScratchEntries();

// The whole content of a file, or false when it cannot be read.
bool ReadFile(const std::string& path, std::string& out);

// Points SERIALCM_COM1 ... SERIALCM_COM<last> at a path that does not exist, so that no port
// number the library could be handed reaches a real device.
void MapPortsToNothing(int last);

// The error delivery of the exports in the fuzz targets: throws the engine's exception on.
[[noreturn]] void ThrowOn(std::exception_ptr error, const qx::HostErrorRecord& record);

// Aborts with a message: a broken invariant, reported by libFuzzer as a crash.
[[noreturn]] void Fail(const char* what, const std::string& detail = std::string());
#define QX_FUZZ_CHECK(cond, detail) \
  do {                              \
    if (!(cond)) ::qx_fuzz::Fail(#cond, (detail)); \
  } while (0)

// Reads the fuzz input front to back; past its end every read gives 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Empty() const { return p_ == end_; }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  uint8_t U8() { return p_ == end_ ? 0 : *p_++; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  bool Bit() { return (U8() & 1) != 0; }
  // n bytes (fewer left: the rest are 0).
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(U8());
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// A short string of the given length (any of the 256) and text in a heap block of exactly
// 1 + length bytes, so that AddressSanitizer sees a read past the text.
std::vector<unsigned char> ShortStringBlock(uint8_t length, const std::string& text);

// The model's rendering of one byte in a trace or log file: printable as itself (a blank is
// a byte in hex mode), else [decimal], or [XX] in hex and all-hex mode (all-hex: every byte).
std::string RenderByte(uint8_t b, bool hex, bool allHex);

}  // namespace qx_fuzz
