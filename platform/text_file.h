// A text file for writing through a 512-byte buffer: the trace file and the dispatch log file.
//
// Bytes are written exactly as given, with no line-end translation on either system, so a file
// holds the same bytes on Windows and Linux; callers write their own "\r\n".
//
// Failures are the platform's input/output error codes as positive numbers: 2 file not found,
// 3 path not found, 4 too many open files, 5 access denied, 101 disk full, ... On Windows they are
// the GetLastError values of the file calls; on Linux errno is mapped onto the same numbers.
//
// A write error is kept and reported by Close (and further writes are dropped), so a caller can
// write a whole file and check once. One object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

class TextFile {
 public:
  static constexpr size_t kBufferSize = 512;

  TextFile() = default;
  ~TextFile();  // closes an open file, ignoring its error
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  // True when a file (not a directory) of that name exists.
  static bool Exists(const std::string& path);

  // Creates the file, or empties it when it exists. 0 or an error code.
  int Create(const std::string& path);
  // Opens an existing file for writing at its end. 0 or an error code (2 when it is missing).
  int Append(const std::string& path);
  // Append when `append` is set and the file exists, else Create.
  int Open(const std::string& path, bool append);

  bool IsOpen() const { return open_; }

  void Write(const char* text, size_t n);
  void Write(const std::string& text) { Write(text.data(), text.size()); }
  void Write(const char* text);
  void WriteChar(char c);

  // Writes the buffer out and closes the file. Returns the first error since the file was
  // opened (write, flush or close), 0 when all went well, 103 ("not open") when nothing is open.
  int Close();

 private:
  void Flush();
  int OpenImpl(const std::string& path, bool append);
  int WriteOut(const char* data, size_t n);  // 0 or an error code
  int CloseHandle();                         // 0 or an error code

  intptr_t handle_ = -1;  // Linux: the descriptor; Windows: the HANDLE
  bool open_ = false;
  int error_ = 0;
  size_t used_ = 0;
  char buffer_[kBufferSize];
};

// The buffering is the same on both systems; only the four file calls differ.

inline TextFile::~TextFile() {
  if (open_) Close();
}

inline int TextFile::Open(const std::string& path, bool append) {
  return (append && Exists(path)) ? Append(path) : Create(path);
}

inline void TextFile::Write(const char* text, size_t n) {
  if (!open_ || error_ != 0) return;
  while (n > 0) {
    if (used_ == kBufferSize) {
      Flush();
      if (error_ != 0) return;
    }
    size_t room = kBufferSize - used_;
    size_t take = n < room ? n : room;
    for (size_t i = 0; i < take; ++i) buffer_[used_ + i] = text[i];
    used_ += take;
    text += take;
    n -= take;
  }
}

inline void TextFile::Write(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  Write(text, n);
}

inline void TextFile::WriteChar(char c) { Write(&c, 1); }

inline void TextFile::Flush() {
  if (used_ > 0 && error_ == 0) error_ = WriteOut(buffer_, used_);
  used_ = 0;
}

inline int TextFile::Close() {
  if (!open_) return 103;
  Flush();
  int closeError = CloseHandle();
  if (error_ == 0) error_ = closeError;
  open_ = false;
  handle_ = -1;
  return error_;
}

inline int TextFile::Create(const std::string& path) { return OpenImpl(path, false); }
inline int TextFile::Append(const std::string& path) { return OpenImpl(path, true); }

}  // namespace qx
