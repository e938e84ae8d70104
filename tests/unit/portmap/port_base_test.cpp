// The base clock of a port's speed rounding from SERIALCM_COM<n>_BASE, the way on both systems
// (on Linux the mapping files come after it: port_map_test_posix.cpp). No device is opened.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "portmap/port_map.h"

namespace {

void SetVar(const std::string& name, const char* value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value ? value : "");  // "" removes it
#else
  if (value) setenv(name.c_str(), value, 1);
  else unsetenv(name.c_str());
#endif
}

TEST(PortBaseClock, TheVariableNamesTheClockAndABadOneLeavesTheDefault) {
  const struct {
    const char* value;  // nullptr: unset
    int32_t base;
  } rows[] = {{"921600", 921600}, {"3000000", 3000000}, {"115200", 115200}, {"12000000", 12000000},
              {nullptr, 115200},  {"", 115200},         {"57600", 115200},  {"921600 ", 115200},
              {"0x100000", 115200}, {"12000001", 115200}, {"-921600", 115200}};
  const long com = 64021;
  const std::string var = "SERIALCM_COM" + std::to_string(com) + "_BASE";
  testing::internal::CaptureStderr();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "unset");
    SetVar(var, r.value);
    EXPECT_EQ(qx::PortBaseClock(com), r.base);
  }
  SetVar(var, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(var + ": base clock 57600 is out of range (115200 to 12000000)"), std::string::npos) << err;
  EXPECT_NE(err.find(var + ": base clock '0x100000' is not a whole number"), std::string::npos) << err;
  EXPECT_EQ(qx::PortBaseClock(0), 115200);
}

}  // namespace
