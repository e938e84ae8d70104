/*
 * Holds one scratch folder per process for the fuzz targets, with the byte rendering and block
 * building their checks use. The folder's path is the shared state: it stays empty until
 * EnterScratchDir has made the folder, and cleanup, listing and the host executable path all read
 * it. Removal happens at normal exit or in Fail, which then aborts.
 */
#include "support/fuzz_support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/exe_path.h"

namespace qx_fuzz {

namespace {

namespace fs = std::filesystem;

// EnterScratchDir uses this static before registering RemoveScratch, so the exit handler runs
// before the string is destroyed.
std::string& ScratchPath() {
  static std::string path;
  return path;
}

void RemoveScratch() {
  if (ScratchPath().empty()) return;
  std::error_code ec;
  // Leaves the folder before deleting it; the error codes keep filesystem failures from throwing
  // during exit.
  fs::current_path(fs::temp_directory_path(ec), ec);
  fs::remove_all(ScratchPath(), ec);
}

}  // namespace

const std::string& EnterScratchDir(const char* targetName) {
  if (!ScratchPath().empty()) return ScratchPath();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/qx_" + targetName +
                        "_XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) Fail("mkdtemp", pattern);
  ScratchPath() = buf.data();
  if (chdir(ScratchPath().c_str()) != 0) Fail("chdir", ScratchPath());
  std::atexit(RemoveScratch);
  return ScratchPath();
}

void EmptyScratchDir() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ScratchPath(), ec)) {
    fs::remove_all(entry.path(), ec);
  }
}

std::vector<std::string> ScratchEntries() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ScratchPath(), ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void MapPortsToNothing(int last) {
  for (int n = 1; n <= last; ++n) {
    const std::string var = "SERIALCM_COM" + std::to_string(n);
    // The final 1 replaces a value already in the environment.
    setenv(var.c_str(), "/nonexistent/qx-fuzz-no-port", 1);
  }
}

void ThrowOn(std::exception_ptr error, const qx::HostErrorRecord&) {
  std::rethrow_exception(error);
}

void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz invariant broken: %s%s%s\n", what, detail.empty() ? "" : ": ",
               detail.c_str());
  std::fflush(stderr);
  RemoveScratch();  // abort skips the exit handlers
  std::abort();
}

std::string RenderByte(uint8_t b, bool hex, bool allHex) {
  static const char kHex[] = "0123456789ABCDEF";
  // Hex mode brackets the blank too: 32 becomes [20]. Byte 10 becomes [0A] in hex and [10] in
  // decimal.
  const int lowest = hex ? 33 : 32;
  if (!allHex && b >= lowest && b <= 126) return std::string(1, static_cast<char>(b));
  if (allHex || hex) return std::string("[") + kHex[b >> 4] + kHex[b & 15] + "]";
  return "[" + std::to_string(b) + "]";
}

std::vector<unsigned char> ShortStringBlock(uint8_t length, const std::string& text) {
  // Text beyond length is cut and missing text stays zero: length 3 with "ab" gives 3, 'a', 'b',
  // 0.
  std::vector<unsigned char> block(1 + static_cast<size_t>(length), 0);
  block[0] = length;
  for (size_t i = 0; i < length && i < text.size(); ++i) block[1 + i] = static_cast<unsigned char>(text[i]);
  return block;
}

}  // namespace qx_fuzz

// The host executable lives in the scratch folder (see EnterScratchDir).
namespace qx {
std::string HostExecutablePath() {
  const std::string& dir = qx_fuzz::ScratchPath();
  return dir.empty() ? std::string() : dir + "/fuzz_host";
}
bool BackslashPaths() { return false; }
}  // namespace qx
