#include "kelvoengine/eval/like.h"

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

// "%literal%" with no wildcard inside: the matcher above finds the literal's first
// occurrence, so the pattern is exactly an ASCII-case-insensitive substring test.
std::optional<std::string_view> contains_literal(std::string_view pat) {
  if (pat.size() < 3 || pat.front() != '%' || pat.back() != '%') return std::nullopt;
  const std::string_view body = pat.substr(1, pat.size() - 2);
  if (body.find_first_of("%_") != std::string_view::npos) return std::nullopt;
  return body;
}

bool contains_folded(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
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

}  // namespace

Truth like_match(const Value& value, const Value& pattern) {
  if (value.is_null() || pattern.is_null()) return Truth::Null;
  if (!pattern.is_text()) return Truth::False;
  std::string storage;
  const std::string_view text = like_text(value, storage);
  if (auto needle = contains_literal(pattern.as_text()))
    return truth_of(contains_folded(text, *needle));
  return truth_of(like_bytes(text, pattern.as_text()));
}

}  // namespace kelvoengine::eval
