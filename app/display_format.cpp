/*
 * Turns raw numbers into short display texts: a duration in hours, minutes or seconds, a byte
 * count in binary units, a FILETIME as a calendar date and time, and a list of extensions as a
 * '|'-joined wildcard pattern that PatternToExpression can rewrite as a regular expression. The
 * functions share no state, and each formats into a local 64-byte buffer.
 */
#include "app/display_format.h"

#include <cstdio>

namespace keldrin {

std::string FormatDuration(int64_t s) {
  char buf[64];
  // Only the two largest units are shown: 3725 gives "1 Hour 2 Min" with the 5 seconds dropped,
  // and 90 gives "1 Min 30 Sec".
  if (s > 3599) {
    std::snprintf(buf, sizeof buf, "%d Hour %d Min", static_cast<int>(s / 3600),
                  static_cast<int>((s % 3600) / 60));
  } else if (s > 59) {
    std::snprintf(buf, sizeof buf, "%d Min %d Sec", static_cast<int>(s / 60),
                  static_cast<int>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%d Sec", static_cast<int>(s));
  }
  return buf;
}

std::string FormatByteSize(int64_t b) {
  struct Unit {
    int64_t size;
    const char* name;
  };
  // The units are listed largest first, so the first unit that b reaches is the one used: 1536 is
  // below 1 MB but reaches 1024, giving "1.50 KB".
  static constexpr Unit kUnits[] = {{int64_t{1} << 40, " TB"},
                                    {int64_t{1} << 30, " GB"},
                                    {int64_t{1} << 20, " MB"},
                                    {int64_t{1} << 10, " KB"}};
  char buf[64];
  for (const Unit& u : kUnits) {
    if (b >= u.size) {
      std::snprintf(buf, sizeof buf, "%.2f%s", static_cast<double>(b) / static_cast<double>(u.size),
                    u.name);
      return buf;
    }
  }
  std::snprintf(buf, sizeof buf, "%lld Bytes", static_cast<long long>(b));
  return buf;
}

std::string FormatFiletime(uint64_t filetime) {
  if (filetime == 0) return {};
  int64_t secs = static_cast<int64_t>(filetime / 10000000ULL);
  int64_t days = secs / 86400, rem = secs % 86400;
  // Days since 1601-01-01 to a civil date: count from 0000-03-01 (1601-01-01 is 134,774 days
  // before 1970-01-01, which is day 719,468 from 0000-03-01), then the era arithmetic of the
  // proleptic Gregorian calendar.
  int64_t z = days - 134774 + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March: 0 to 9 are March to December, and 10 and 11 are January and
  // February of the next year, hence the ++y below. Trace for days 134774: z 719468, era 4, doe
  // 135080, yoe 369, y 1969, doy 306, mp 10, d 1, m 1, then y becomes 1970.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rem / 3600), static_cast<long long>((rem % 3600) / 60),
                static_cast<long long>(rem % 60));
  return buf;
}

std::string PatternToExpression(std::string_view pattern) {
  static constexpr std::string_view kEscaped = ".^$+?{}[]";
  std::string out;
  out.reserve(pattern.size() * 2);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*') {
      if (i > 0 && pattern[i - 1] == '\\') continue;
      out.push_back('.');
    } else if (kEscaped.find(c) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PatternFromExtensions(const std::vector<std::string>& extensions) {
  std::string out;
  for (const auto& e : extensions) {
    // No separator goes before the first item: {"jpg","png"} gives "*.jpg|*.png", and an empty
    // list gives an empty string.
    if (!out.empty()) out += "|";
    out += "*." + e;
  }
  return out;
}

}  // namespace keldrin
