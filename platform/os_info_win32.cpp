// Windows: the system's version record and the local date and time (platform/os_info.h).
#include "platform/os_info.h"

#include <windows.h>

namespace qx {

namespace {

// The C library's return count tells success from failure here: 0 is a failed call and 1 an empty
// text, and both give the fallback, so a separator is never empty. A "/" gives n = 2.
std::string LocaleText(LCTYPE item, const char* fallback) {
  char buf[16] = {};
  int n = GetLocaleInfoA(LOCALE_USER_DEFAULT, item, buf, static_cast<int>(sizeof buf));
  if (n <= 1) return fallback;  // n counts the terminating NUL
  return std::string(buf);
}

}  // namespace

OsVersionRecord QueryOsVersion() {
  OsVersionRecord r;
  OSVERSIONINFOA v{};
  // The size must be set before the call, which fails without it. From Windows 8.1 on, the version
  // reported depends on the host program's manifest.
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExA(&v)) return r;
  r.PlatformId = v.dwPlatformId;
  r.Major = v.dwMajorVersion;
  r.Minor = v.dwMinorVersion;
  r.Build = v.dwBuildNumber;
  r.ServicePack = v.szCSDVersion;
  return r;
}

LocalDateTime QueryLocalDateTime() {
  SYSTEMTIME s{};
  GetLocalTime(&s);
  LocalDateTime t;
  t.Year = s.wYear;
  t.Month = s.wMonth;
  t.Day = s.wDay;
  t.Hour = s.wHour;
  t.Minute = s.wMinute;
  t.Second = s.wSecond;
  return t;
}

std::string LocaleDateSeparator() { return LocaleText(LOCALE_SDATE, "/"); }
std::string LocaleTimeSeparator() { return LocaleText(LOCALE_STIME, ":"); }

}  // namespace qx
