#include "kelvoengine/eval/like.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "kelvoengine/text/float_text.h"
#include "support/utf8.h"

namespace kelvoengine::eval {

using ast::Value;
using kelvobrain::codec::Bytes;

namespace {

// The value as LIKE sees it; Text is viewed in place, others rendered into `storage`.
std::string_view like_text(const Value& v, std::string& storage) {
  switch (v.kind()) {
    case Value::Kind::Text:
      return v.as_text();
    case Value::Kind::Integer:
      storage = std::to_string(v.as_integer());
      break;
    case Value::Kind::Real:
      storage = text::render_float_text(v.as_real());
      break;
    case Value::Kind::Blob: {
      const Bytes& b = v.as_blob();
      storage = support::utf8::to_valid(
          std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    case Value::Kind::Null:
      break;
  }
  return storage;
}

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool like_bytes(std::string_view text, std::string_view pat) {
  std::size_t t = 0, p = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '%') {
      star = p++;
      resume = t;
    } else if (p < pat.size() && (pat[p] == '_' || fold(pat[p]) == fold(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '%') ++p;
  return p == pat.size();
}

}  // namespace

// With no wildcard inside, the matcher above finds the literal's first occurrence, so the
// pattern is exactly an ASCII-case-insensitive substring test.
std::optional<std::string_view> contained_literal(std::string_view pat) {
  if (pat.size() < 3 || pat.front() != '%' || pat.back() != '%') return std::nullopt;
  const std::string_view body = pat.substr(1, pat.size() - 2);
  if (body.find_first_of("%_") != std::string_view::npos) return std::nullopt;
  return body;
}

namespace {

// True when some byte is an ASCII capital, eight bytes per step (each byte's test is exact:
// the low seven bits are added apart from the high bit, so nothing carries between bytes).
bool has_ascii_upper(std::string_view text) {
  constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;
  constexpr std::uint64_t kLow7 = kOnes * 127;
  constexpr std::uint64_t kHigh = kOnes * 128;
  const auto any_upper = [](std::uint64_t x) {
    const std::uint64_t low = x & kLow7;
    // High bit of (low + 127 - ('A' - 1)) is set for low >= 'A'; of (127 + 'Z' + 1 - low)
    // for low <= 'Z'; ~x keeps the bytes below 128.
    return ((kOnes * (127 + 'Z' + 1) - low) & ~x & (low + kOnes * (127 - ('A' - 1))) & kHigh) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    if (any_upper(x)) return true;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i] - 'A') < 26) return true;
  return false;
}

// First occurrence search: the library's vectorised scan for the first byte, then compare.
bool contains_exact(std::string_view text, const char* needle, std::size_t n) {
  const char* p = text.data();
  const char* const last = text.data() + (text.size() - n);
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, needle[0], static_cast<std::size_t>(last - p) + 1));
    if (!p) return false;
    if (std::memcmp(p + 1, needle + 1, n - 1) == 0) return true;
    ++p;
  }
  return false;
}

}  // namespace

bool contains_ignoring_ascii_case(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  // The common case, text without capitals: one library search for the lower-cased needle.
  if (needle.size() <= 64 && !has_ascii_upper(text)) {
    char lower[64];
    for (std::size_t i = 0; i < needle.size(); ++i) {
      const char c = needle[i];
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return contains_exact(text, lower, needle.size());
  }
  const char first = fold(needle[0]);
  const std::size_t last = text.size() - needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (fold(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < needle.size() && fold(text[i + k]) == fold(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

Truth like_match(const Value& value, const Value& pattern) {
  if (value.is_null() || pattern.is_null()) return Truth::Null;
  if (!pattern.is_text()) return Truth::False;
  std::string storage;
  const std::string_view text = like_text(value, storage);
  if (auto needle = contained_literal(pattern.as_text()))
    return truth_of(contains_ignoring_ascii_case(text, *needle));
  return truth_of(like_bytes(text, pattern.as_text()));
}

}  // namespace kelvoengine::eval
