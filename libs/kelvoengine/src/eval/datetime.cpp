/*
 * Normalises date-time input to UTC text "YYYY-MM-DD HH:MM:SS" and evaluates the datetime()
 * function over SQL values. parse_datetime takes a date, an optional time and an optional zone
 * suffix, shifting by the offset and rolling days across month and year ends;
 * datetime_from_unix_epoch converts seconds to a proleptic Gregorian civil date. datetime_scalar
 * feeds integers and reals through their text form, and "now" reads the system clock.
 * datetime_with_modifiers applies modifiers in order, where unixepoch reinterprets the input as
 * seconds and any unknown modifier yields Null.
 */
#include "kelvoengine/eval/datetime.h"

#include <cstdio>
#include <ctime>

#include "kelvoengine/text/ascii.h"
#include "kelvoengine/text/float_text.h"
#include "kelvoengine/text/numeric.h"
#include "kelvoengine/text/white_space.h"

namespace kelvoengine::eval {

using ast::Value;

using text::iequals_ascii;

namespace {

// Gregorian rule: 2000 is leap, 1900 is not.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1..12; callers only pass ranged or rolled months.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

std::string format_datetime(std::int64_t y, int mo, int d, int h, int mi, int s) {
  // The year is padded to at least four digits, so year 5 prints as 0005; 64 bytes hold any int64
  // year.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(y), mo,
                d, h, mi, s);
  return buf;
}

// A field: optional "+" then decimal digits.
std::optional<std::int64_t> parse_field(std::string_view s) {
  // A leading '-' fails here so a field can never be negative; everything else is left to
  // numeric::parse_i64.
  if (!s.empty() && s[0] == '-') return std::nullopt;
  return numeric::parse_i64(s);
}

// Both bounds are inclusive.
std::optional<std::int64_t> ranged(std::string_view s, std::int64_t lo, std::int64_t hi) {
  auto v = parse_field(s);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

// Always yields at least one part: "a--b" gives a, empty, b, and empty input gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Whole seconds of the current time, formatted with no zone shift.
std::string now_text() {
  return datetime_from_unix_epoch(static_cast<std::int64_t>(std::time(nullptr)));
}

// Matches "now" in any ASCII case after trimming white space.
bool is_now(const Value& v) {
  return v.is_text() && text::iequals_ascii(text::trim_white_space(v.as_text()), "now");
}

}  // namespace

std::string datetime_from_unix_epoch(std::int64_t seconds) {
  // Division truncates toward zero, so -1 gives days 0 and rem -1, corrected to days -1 and rem
  // 86399, i.e. 1969-12-31 23:59:59.
  std::int64_t days = seconds / 86400, rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // z counts days from 0000-03-01 so the leap day ends each year; era is the 400-year block of
  // 146097 days, floored for negative z.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Year within the era (0..399), correcting for the leap days before doe.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March as 0, using 153 days per five months.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next calendar year. For 0 seconds: z 719468, era 4, doe
  // 135080, yoe 369, doy 306, mp 10, giving d 1, m 1, y 1970.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return format_datetime(y, m, d, static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
                         static_cast<int>(rem % 60));
}

std::optional<std::string> parse_datetime(std::string_view input) {
  std::string_view text = text::trim_white_space(input);
  if (text.empty()) return std::nullopt;

  std::int64_t offset_minutes = 0;
  // A trailing Z means UTC and is dropped with no offset.
  if (text.back() == 'Z' || text.back() == 'z') {
    text.remove_suffix(1);
  } else if (std::size_t sep = text.find_first_of(" Tt"); sep != std::string_view::npos) {
    // Scans backward only past the date/time separator so the date's '-' signs are never taken for
    // an offset; the rightmost sign wins.
    for (std::size_t k = text.size(); k > sep + 1; --k) {
      const char c = text[k - 1];
      if (c != '+' && c != '-') continue;
      std::string digits;
      // Any non-digit such as ':' is skipped, so "+05:30" and "+0530" both give "0530".
      for (char ch : text.substr(k))
        if (ch >= '0' && ch <= '9') digits.push_back(ch);
      // Only hh or hhmm; e.g. "-05:30" gives offset -330 minutes.
      if (digits.size() != 2 && digits.size() != 4) return std::nullopt;
      const int hh = (digits[0] - '0') * 10 + (digits[1] - '0');
      const int mm = digits.size() == 4 ? (digits[2] - '0') * 10 + (digits[3] - '0') : 0;
      offset_minutes = (c == '-' ? -1 : 1) * (hh * 60 + mm);
      text = text.substr(0, k - 1);
      break;
    }
  }

  // Searched again because the offset may have been cut off the end.
  const std::size_t sep = text.find_first_of(" Tt");
  const std::string_view date = text.substr(0, sep);
  const auto fields = split(date, '-');
  if (fields.size() != 3) return std::nullopt;
  auto year = parse_field(fields[0]);
  auto month = ranged(fields[1], 1, 12);
  auto day = ranged(fields[2], 1, 31);
  if (!year || !month || !day) return std::nullopt;

  std::int64_t hour = 0, minute = 0, second = 0;
  if (sep != std::string_view::npos) {
    std::string_view time = text.substr(sep + 1);
    // Fractional seconds are truncated.
    time = time.substr(0, time.find('.'));
    const auto parts = split(time, ':');
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    auto h = ranged(parts[0], 0, 23);
    auto mi = ranged(parts[1], 0, 59);
    // Seconds are optional and default to 0.
    auto s = parts.size() == 3 ? ranged(parts[2], 0, 59) : std::optional<std::int64_t>(0);
    if (!h || !mi || !s) return std::nullopt;
    hour = *h, minute = *mi, second = *s;
  }

  std::int64_t y = *year;
  int mo = static_cast<int>(*month), d = static_cast<int>(*day);
  if (offset_minutes != 0) {
    // Subtracting the offset gives UTC: 10:00 at -05:30 is 600 + 330 = 930 minutes, 15:30.
    std::int64_t minutes = hour * 60 + minute - offset_minutes;
    int day_shift = 0;
    while (minutes < 0) minutes += 1440, --day_shift;
    while (minutes >= 1440) minutes -= 1440, ++day_shift;
    // day_shift now counts the whole days crossed, and minutes lie in 0..1439.
    hour = minutes / 60;
    minute = minutes % 60;
    // Rolls forward through real month lengths: 2023-12-31 23:00-02:00 becomes 2024-01-01 01:00.
    for (; day_shift > 0; --day_shift) {
      if (++d > days_in_month(y, mo)) {
        d = 1;
        if (++mo > 12) {
          mo = 1;
          // An int64 year overflow makes the input invalid.
          if (__builtin_add_overflow(y, 1, &y)) return std::nullopt;
        }
      }
    }
    for (; day_shift < 0; ++day_shift) {
      if (--d < 1) {
        if (--mo < 1) {
          mo = 12;
          if (__builtin_sub_overflow(y, 1, &y)) return std::nullopt;
        }
        // Borrowing lands on the last day of the previous month: 2024-03-01 00:30+01:00 becomes
        // 2024-02-29 23:30.
        d = days_in_month(y, mo);
      }
    }
  }
  return format_datetime(y, mo, d, static_cast<int>(hour), static_cast<int>(minute),
                         static_cast<int>(second));
}

Value datetime_scalar(const Value& value) {
  std::optional<std::string> out;
  switch (value.kind()) {
    case Value::Kind::Integer:
      // Numbers are parsed as text, so integer 20240101 is a single date field and gives Null.
      out = parse_datetime(std::to_string(value.as_integer()));
      break;
    case Value::Kind::Real:
      out = parse_datetime(text::render_float_text(value.as_real()));
      break;
    case Value::Kind::Text:
      out =
          is_now(value) ? std::optional<std::string>(now_text()) : parse_datetime(value.as_text());
      break;
    case Value::Kind::Null:
    case Value::Kind::Blob:
      break;
  }
  Value result;
  if (out) result = Value::text(std::move(*out));
  return result;
}

Value datetime_with_modifiers(const Value& value, const std::vector<std::string>& modifiers) {
  std::optional<std::string> pending;
  if (is_now(value)) pending = now_text();
  for (const std::string& raw : modifiers) {
    // Modifiers are trimmed and lower-cased in ASCII, so " UnixEpoch " matches.
    std::string m(text::trim_white_space(raw));
    for (char& c : m)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Reinterprets the original value, not the pending result, as seconds; a later unixepoch
    // replaces an earlier one, and a value that does not convert clears pending.
    if (m == "unixepoch") {
      std::optional<std::int64_t> n;
      if (value.is_integer())
        n = value.as_integer();
      else if (value.is_real())
        n = numeric::saturating_i64(value.as_real());
      else if (value.is_text())
        n = numeric::parse_i64(text::trim_white_space(value.as_text()));
      pending = n ? std::optional<std::string>(datetime_from_unix_epoch(*n)) : std::nullopt;
    } else if (m == "localtime" || m == "utc") {
      // Only parses text input when nothing is pending; no zone shift is applied.
      if (!pending && value.is_text()) {
        Value v = datetime_scalar(value);
        if (v.is_text()) pending = std::move(v.as_text());
      }
    } else {
      // Any other modifier, including the empty string made from a non-text argument, makes the
      // whole call Null.
      return Value::null();
    }
  }
  if (pending) return Value::text(std::move(*pending));
  // With nothing pending, text is parsed as is and every other kind is Null, e.g. datetime(5,
  // 'utc').
  return value.is_text() ? datetime_scalar(value) : Value::null();
}

}  // namespace kelvoengine::eval
