// Linux: the system's version record and the local date and time (platform/os_info.h).
#include "platform/os_info.h"

#include <langinfo.h>
#include <sys/utsname.h>
#include <time.h>

#include <cctype>
#include <cstdlib>

namespace qx {

namespace {

// The first separator of a strftime-style format such as "%m/%d/%y": the first character after
// a conversion that is neither '%' nor a letter or digit.
std::string SeparatorOf(const char* format, const char* fallback) {
  if (format == nullptr) return fallback;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p == '%') {
      if (p[1] == '\0') break;
      ++p;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != ' ') return std::string(1, *p);
  }
  return fallback;
}

}  // namespace

OsVersionRecord QueryOsVersion() {
  OsVersionRecord r;
  utsname u{};
  if (uname(&u) != 0) return r;
  r.PlatformId = kOsPlatformPosix;
  r.Name = u.sysname;
  r.ServicePack = u.release;
  // "6.1.0-18-amd64": the leading numbers, as far as they go.
  const char* p = u.release;
  uint32_t* fields[] = {&r.Major, &r.Minor, &r.Build};
  for (uint32_t* f : fields) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) break;
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    *f = static_cast<uint32_t>(v);
    p = end;
    if (*p != '.') break;
    ++p;
  }
  return r;
}

LocalDateTime QueryLocalDateTime() {
  LocalDateTime t;
  time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return t;
  t.Year = local.tm_year + 1900;
  t.Month = local.tm_mon + 1;
  t.Day = local.tm_mday;
  t.Hour = local.tm_hour;
  t.Minute = local.tm_min;
  t.Second = local.tm_sec;
  return t;
}

// nl_langinfo reads the C library's current LC_TIME; the library never changes the locale, so
// this is "C" unless the host program set one.
std::string LocaleDateSeparator() { return SeparatorOf(nl_langinfo(D_FMT), "/"); }
std::string LocaleTimeSeparator() { return SeparatorOf(nl_langinfo(T_FMT), ":"); }

}  // namespace qx
