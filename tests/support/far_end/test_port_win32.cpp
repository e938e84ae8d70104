/*
 * Opens the near side as a COM port with blocking calls and moves bytes through it. handle_ keeps
 * the handle as an integer, with -1 for closed. Short read timeouts set in Open let Read check its
 * own deadline between calls.
 */
#include <windows.h>

#include "support/far_end/test_port.h"

namespace qxtest {

namespace {
HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

TestPort::~TestPort() { Close(); }

bool TestPort::Open(const std::string& name) {
  Close();
  // Share mode 0 makes the open exclusive: a second open fails until this handle is closed.
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Reads return what arrived within 20 ms of silence, so Read() can loop on its own deadline.
  COMMTIMEOUTS to{};
  // With both values at MAXDWORD, ReadFile returns at once with what is buffered, or waits up to
  // the constant for a first byte.
  to.ReadIntervalTimeout = MAXDWORD;
  to.ReadTotalTimeoutMultiplier = MAXDWORD;
  to.ReadTotalTimeoutConstant = 20;
  SetCommTimeouts(h, &to);
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

void TestPort::Close() {
  if (handle_ != -1) CloseHandle(H(handle_));
  handle_ = -1;
}

bool TestPort::Write(const void* data, size_t count) {
  auto p = static_cast<const BYTE*>(data);
  while (count > 0) {
    DWORD n = 0;
    if (!WriteFile(H(handle_), p, static_cast<DWORD>(count), &n, nullptr)) return false;
    p += n;
    count -= n;
  }
  return true;
}

std::vector<uint8_t> TestPort::Read(size_t count, int timeout_ms) {
  std::vector<uint8_t> got;
  DWORD end = GetTickCount() + static_cast<DWORD>(timeout_ms);
  // The signed difference survives the wrap of the tick count: end 0x10 and now 0xFFFFFFF0 still
  // give 32 ms left.
  while (got.size() < count && static_cast<int32_t>(end - GetTickCount()) > 0) {
    BYTE buf[4096];
    DWORD want = static_cast<DWORD>(count - got.size() < sizeof buf ? count - got.size() : sizeof buf);
    DWORD n = 0;
    if (!ReadFile(H(handle_), buf, want, &n, nullptr)) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

}  // namespace qxtest
