// Windows: delivery of an export's error to the host and the per-thread record (platform/host_error.h).
#include <windows.h>

#include "platform/host_error.h"

namespace qx {

void DeliverHostError(std::exception_ptr error, const HostErrorRecord& record) {
  // The structured exception unwinds this frame and the export's without running C++
  // destructors, so the exception object is released first. The texts the parameters point
  // to are the calling thread's record, which stays as it is until that thread's next error.
  error = nullptr;
  ULONG_PTR params[3] = {
      static_cast<ULONG_PTR>(static_cast<LONG_PTR>(record.Code)),
      reinterpret_cast<ULONG_PTR>(record.Message),
      reinterpret_cast<ULONG_PTR>(record.ClassName),
  };
  // Raised once. Windows answers a handler that continues a non-continuable exception with
  // STATUS_NONCONTINUABLE_EXCEPTION; where the raise returns all the same (a vectored handler
  // under Wine), the error stays recorded and the export returns its neutral result.
  RaiseException(kHostErrorExceptionCode, EXCEPTION_NONCONTINUABLE, 3, params);
}

}  // namespace qx
