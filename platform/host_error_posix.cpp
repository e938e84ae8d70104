// Linux: delivery of an export's error to the host and the per-thread record (platform/host_error.h).
#include "platform/host_error.h"

namespace qx {

void DeliverHostError(std::exception_ptr error, const HostErrorRecord&) {
  // C++ hosts catch the engine's exception classes, declared in the public header.
  std::rethrow_exception(std::move(error));
}

}  // namespace qx
