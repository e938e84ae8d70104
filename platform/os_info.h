// The operating system's version record and the local date and time, for the dispatch log's
// file header. May be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qx {

// Platform ids of the version record. Windows reports 0 (Win32s), 1 (the 95 family) or 2 (the
// NT family); Linux reports kOsPlatformPosix and fills `Name` with the kernel name.
constexpr uint32_t kOsPlatformWin32s = 0;
constexpr uint32_t kOsPlatformWindows9x = 1;
constexpr uint32_t kOsPlatformNt = 2;
constexpr uint32_t kOsPlatformPosix = 0x100;

struct OsVersionRecord {
  uint32_t PlatformId = 0;
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Build = 0;       // Windows: the build number field as reported (the 95 family keeps
                            // the version in its top two bytes); Linux: the release's third number
  std::string ServicePack;  // Windows: the service-pack text; Linux: the full kernel release
  std::string Name;         // Linux: the kernel name ("Linux"); empty on Windows
};

// Asks the operating system. Windows: GetVersionEx; Linux: uname, with Major.Minor.Build taken
// from the leading numbers of the release. A failed call gives a record of zeros.
OsVersionRecord QueryOsVersion();

struct LocalDateTime {
  int Year = 0;   // e.g. 2024
  int Month = 0;  // 1..12
  int Day = 0;    // 1..31
  int Hour = 0;   // 0..23
  int Minute = 0;
  int Second = 0;
};

LocalDateTime QueryLocalDateTime();

// The locale's separators of dates and times: Windows LOCALE_SDATE / LOCALE_STIME of the user's
// locale; Linux the separators of the C library's date and time formats ("/" and ":" in the
// C locale). Never empty.
std::string LocaleDateSeparator();
std::string LocaleTimeSeparator();

// "dd/mm/yy, hh:mm:ss" with the given separators in place of "/" and ":".
inline std::string FormatLogDateTime(const LocalDateTime& t, const std::string& dateSep,
                                     const std::string& timeSep) {
  auto two = [](int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v < 0 ? 0 : v % 100);
    return std::string(b);
  };
  return two(t.Day) + dateSep + two(t.Month) + dateSep + two(t.Year % 100) + ", " + two(t.Hour) + timeSep +
         two(t.Minute) + timeSep + two(t.Second);
}

// The current local date and time in the log header's pattern.
inline std::string LocalDateTimeText() {
  return FormatLogDateTime(QueryLocalDateTime(), LocaleDateSeparator(), LocaleTimeSeparator());
}

}  // namespace qx
