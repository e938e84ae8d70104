// The environment variables as the library reads them: unset, empty, short and longer than any
// first guess of a buffer. On Windows the variable is set in the process's block directly, as a
// host built with another C runtime sets it.
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace {

void Set(const char* name, const std::string* value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
#else
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
#endif
}

TEST(EnvironmentValue, ReadsWhatIsSetWholeAndTellsUnsetFromEmpty) {
  const char* name = "QX_ENVIRONMENT_TEST";
  const std::string empty, shortValue = "rfc2217://127.0.0.1:7000", longValue(5000, 'x');
  struct Row { const std::string* set; bool found; const std::string* read; };
  const Row rows[] = {
      {nullptr, false, nullptr},
      {&shortValue, true, &shortValue},
      {&longValue, true, &longValue},
      {&empty, true, &empty},
  };
  for (const Row& r : rows) {
    Set(name, r.set);
    std::string value = "left alone";
    EXPECT_EQ(qx::EnvironmentValue(name, value), r.found);
    if (r.read) {
      EXPECT_EQ(value, *r.read);
    }
  }
  Set(name, nullptr);
}

}  // namespace
