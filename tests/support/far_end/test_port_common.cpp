/*
 * Turns an unset QX_TEST_PORT into an empty name, never null.
 */
#include "support/far_end/test_port.h"

#include <cstdlib>

namespace qxtest {

std::string RigPortName() {
  const char* name = std::getenv("QX_TEST_PORT");
  return name ? name : "";
}

}  // namespace qxtest
