#include <windows.h>

#include "platform/host_error.h"

namespace qx {

namespace {
// Kept until the next delivery: the host reads them through the exception's parameters.
std::string g_message;
std::string g_className;
}  // namespace

void DeliverHostError(std::exception_ptr error, const HostErrorRecord& record) {
  g_message = record.Message;
  g_className = record.ClassName;
  // The structured exception unwinds this frame and the export's without running C++
  // destructors, so the exception object is released first.
  error = nullptr;
  ULONG_PTR params[3] = {
      static_cast<ULONG_PTR>(static_cast<LONG_PTR>(record.Code)),
      reinterpret_cast<ULONG_PTR>(g_message.c_str()),
      reinterpret_cast<ULONG_PTR>(g_className.c_str()),
  };
  RaiseException(kHostErrorExceptionCode, EXCEPTION_NONCONTINUABLE, 3, params);
  // A non-continuable exception never comes back here; if a handler tries to continue, the
  // system raises STATUS_NONCONTINUABLE_EXCEPTION instead.
  for (;;) RaiseException(kHostErrorExceptionCode, EXCEPTION_NONCONTINUABLE, 3, params);
}

const char* LastHostErrorMessage() { return g_message.c_str(); }
const char* LastHostErrorClassName() { return g_className.c_str(); }

}  // namespace qx
