#include "kelvoengine/eval/like.h"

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

Truth like_match(const Value& value, const Value& pattern) {
  if (value.is_null() || pattern.is_null()) return Truth::Null;
  if (!pattern.is_text()) return Truth::False;
  std::string storage;
  return truth_of(like_bytes(like_text(value, storage), pattern.as_text()));
}

}  // namespace kelvoengine::eval
