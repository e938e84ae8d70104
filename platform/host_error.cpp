// Delivery of an export's error to the host and the per-thread record, for both systems
// (platform/host_error.h).
#include "platform/host_error.h"

#include <atomic>
#include <cstring>

namespace qx {

namespace {

// The mode is shared by the whole process, while the records below belong to each thread.
std::atomic<int32_t> g_mode{kHostErrorsRaise};

// Per thread, constant-initialised plain data: nothing to construct or destroy.
thread_local HostErrorRecord t_record;
// Tells whether t_record counts; clearing an error drops only this flag and leaves the old text in
// place.
thread_local bool t_held = false;
thread_local char t_openFailure[1024];

// Copies at most size - 1 characters and always terminates: "abcdef" into 4 bytes becomes "abc". A
// null source gives an empty string.
void CopyText(char* to, size_t size, const char* from) {
  if (size == 0) return;
  const size_t n = from == nullptr ? 0 : strnlen(from, size - 1);
  if (n != 0) std::memcpy(to, from, n);
  to[n] = '\0';
}

}  // namespace

int32_t HostErrorMode() { return g_mode.load(std::memory_order_relaxed); }

// Returns the previous mode, or -1 for an unknown one, which leaves the setting as it was.
int32_t SetHostErrorMode(int32_t mode) {
  if (mode != kHostErrorsRaise && mode != kHostErrorsRecord) return -1;
  return g_mode.exchange(mode);
}

const HostErrorRecord* HeldHostError() { return t_held ? &t_record : nullptr; }

void ClearHostError() { t_held = false; }

// The returned reference is to the calling thread's own record, which its next error overwrites.
HostErrorRecord& RecordHostError(int32_t code, const char* className, const char* message) {
  t_record.Code = code;
  CopyText(t_record.ClassName, sizeof t_record.ClassName, className);
  CopyText(t_record.Message, sizeof t_record.Message, message);
  t_held = true;
  return t_record;
}

void AppendHostErrorMessage(const char* text) {
  if (!t_held || text == nullptr) return;
  const size_t used = strnlen(t_record.Message, sizeof t_record.Message - 1);
  // used is at most the size minus 1, so there is always room for the NUL; text that doesn't fit
  // is cut off.
  CopyText(t_record.Message + used, sizeof t_record.Message - used, text);
}

// Each output is optional. With no error held, the code becomes 0, the texts empty and the result
// 0. Copying doesn't clear the record.
int32_t CopyHostError(int32_t* code, char* className, int32_t classSize, char* message, int32_t messageSize) {
  const HostErrorRecord* held = HeldHostError();
  if (code != nullptr) *code = held ? held->Code : 0;
  if (className != nullptr && classSize > 0) {
    CopyText(className, static_cast<size_t>(classSize), held ? held->ClassName : "");
  }
  if (message != nullptr && messageSize > 0) {
    CopyText(message, static_cast<size_t>(messageSize), held ? held->Message : "");
  }
  return held ? 1 : 0;
}

// This text is kept apart from the error record, so ClearHostError doesn't touch it.
void NoteOpenFailure(const char* text) { CopyText(t_openFailure, sizeof t_openFailure, text); }
void ForgetOpenFailure() { t_openFailure[0] = '\0'; }
const char* OpenFailureText() { return t_openFailure; }

}  // namespace qx
