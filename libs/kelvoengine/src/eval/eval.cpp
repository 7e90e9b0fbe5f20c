#include "kelvoengine/eval/eval.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "kelvoengine/catalog/catalog.h"
#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/text/numeric.h"

namespace kelvoengine::eval {

using lexer::iequals_ascii;

// ---- results and rows ----

const Value& EvalResult::value() {
  if (is_bool_) {
    owned_ = truth_ == Truth::Null ? Value::null() : Value::integer(truth_ == Truth::True ? 1 : 0);
    is_bool_ = false;
    borrowed_ = nullptr;
  }
  return value_ref();
}

Value EvalResult::to_value() && {
  value();
  return borrowed_ ? *borrowed_ : std::move(owned_);
}

Truth EvalResult::truth_value() const {
  if (is_bool_) return truth_;
  const Value& value = value_ref();
  switch (value.kind()) {
    case Value::Kind::Null:
      return Truth::Null;
    case Value::Kind::Integer:
      return truth_of(value.as_integer() != 0);
    case Value::Kind::Real:
      return truth_of(value.as_real() != 0.0);  // NaN is true
    case Value::Kind::Text:
      return truth_of(!value.as_text().empty());
    case Value::Kind::Blob:
      return truth_of(!value.as_blob().empty());
  }
  return Truth::Null;
}

Row Row::from_pairs(std::vector<Pair> pairs) {
  Row row;
  row.pairs_.reserve(pairs.size());
  for (Pair& p : pairs) row.set(std::move(p.first), std::move(p.second));
  return row;
}

std::ptrdiff_t Row::find(std::string_view name) const {
  if (!index_.empty()) {
    auto it = index_.find(name);
    return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].first == name) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void Row::set(std::string name, Value value) {
  const std::ptrdiff_t at = find(name);
  if (at >= 0) {
    pairs_[static_cast<std::size_t>(at)].second = std::move(value);
    return;
  }
  if (!index_.empty()) {
    index_.emplace(name, pairs_.size());
  } else if (pairs_.size() + 1 > kLinearLookupMax) {
    index_.reserve(pairs_.size() + 1);
    for (std::size_t i = 0; i < pairs_.size(); ++i) index_.emplace(pairs_[i].first, i);
    index_.emplace(name, pairs_.size());
  }
  pairs_.emplace_back(std::move(name), std::move(value));
}

const Value* Row::get(std::string_view name) const {
  const std::ptrdiff_t at = find(name);
  return at < 0 ? nullptr : &pairs_[static_cast<std::size_t>(at)].second;
}

Value* Row::get_mut(std::string_view name) {
  const std::ptrdiff_t at = find(name);
  return at < 0 ? nullptr : &pairs_[static_cast<std::size_t>(at)].second;
}

Value Row::get_or_null(std::string_view name) const {
  const Value* v = get(name);
  return v ? *v : Value::null();
}

// ---- ordering ----

namespace {

std::weak_ordering cmp_int_float(std::int64_t i, double f) {
  if (std::isnan(f)) return std::weak_ordering::equivalent;
  if (f < -9223372036854775808.0) return std::weak_ordering::greater;
  if (f >= 9223372036854775808.0) return std::weak_ordering::less;
  const double whole = std::trunc(f);
  const auto t = static_cast<std::int64_t>(whole);
  if (i != t) return i < t ? std::weak_ordering::less : std::weak_ordering::greater;
  const double frac = f - whole;
  if (frac > 0) return std::weak_ordering::less;
  if (frac < 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering cmp_float(double a, double b) {
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

template <class Seq>
std::weak_ordering cmp_bytes(const Seq& a, const Seq& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return a.size() <=> b.size();
}

std::weak_ordering flip(std::weak_ordering o) { return 0 <=> o; }

// Two numbers, each an integer or a float, compared exactly.
std::weak_ordering cmp_numbers(bool a_int, std::int64_t ai, double af, bool b_int, std::int64_t bi,
                               double bf) {
  if (a_int && b_int) return ai <=> bi;
  if (!a_int && !b_int) return cmp_float(af, bf);
  if (a_int) return cmp_int_float(ai, bf);
  return flip(cmp_int_float(bi, af));
}

std::uint8_t class_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return 0;
    case Value::Kind::Integer:
    case Value::Kind::Real:
      return 1;
    case Value::Kind::Text:
      return 2;
    case Value::Kind::Blob:
      return 3;
  }
  return 0;
}

// The collation over values directly (class, then within the class), without copies.
std::weak_ordering compare_values(const Value& a, const Value& b) {
  const std::uint8_t ca = class_of(a), cb = class_of(b);
  if (ca != cb) return ca <=> cb;
  switch (ca) {
    case 1:
      return cmp_numbers(a.is_integer(), a.is_integer() ? a.as_integer() : 0,
                         a.is_real() ? a.as_real() : 0.0, b.is_integer(),
                         b.is_integer() ? b.as_integer() : 0, b.is_real() ? b.as_real() : 0.0);
    case 2:
      return cmp_bytes(a.as_text(), b.as_text());
    case 3:
      return cmp_bytes(a.as_blob(), b.as_blob());
    default:
      return std::weak_ordering::equivalent;
  }
}

}  // namespace

std::weak_ordering SortKey::cmp(const SortKey& other) const {
  using K = Kind;
  const K a = kind(), b = other.kind();
  const bool a_num = a == K::Int || a == K::Float, b_num = b == K::Int || b == K::Float;
  if (a_num && b_num) {
    const std::int64_t* ai = std::get_if<1>(&v);
    const std::int64_t* bi = std::get_if<1>(&other.v);
    const double* af = std::get_if<2>(&v);
    const double* bf = std::get_if<2>(&other.v);
    return cmp_numbers(ai != nullptr, ai ? *ai : 0, af ? *af : 0.0, bi != nullptr, bi ? *bi : 0,
                       bf ? *bf : 0.0);
  }
  if (a == K::Text && b == K::Text) return cmp_bytes(std::get<3>(v), std::get<3>(other.v));
  if (a == K::Blob && b == K::Blob) return cmp_bytes(std::get<4>(v), std::get<4>(other.v));
  // Mixed classes do not meet here; order by kind to stay total.
  return a <=> b;
}

std::weak_ordering OrderKey::cmp(const OrderKey& other) const {
  if (cls != other.cls) return cls <=> other.cls;
  return key.cmp(other.key);
}

std::weak_ordering DirectedKey::cmp(const DirectedKey& other) const {
  std::weak_ordering o = cls != other.cls ? cls <=> other.cls : key.cmp(other.key);
  return descending ? flip(o) : o;
}

OrderKey order_key(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return {0, SortKey{std::monostate{}}};
    case Value::Kind::Integer:
      return {1, SortKey{value.as_integer()}};
    case Value::Kind::Real:
      return {1, SortKey{value.as_real()}};
    case Value::Kind::Text:
      return {2, SortKey{value.as_text()}};
    case Value::Kind::Blob:
      return {3, SortKey{value.as_blob()}};
  }
  return {0, SortKey{}};
}

DirectedKey sort_value(const Value& value, bool descending, bool datetime) {
  OrderKey k = datetime ? order_key(datetime_scalar(value)) : order_key(value);
  return {k.cls, std::move(k.key), descending};
}

// ---- comparison and LIKE ----

namespace {

// A Text side converted toward the numeric kind of the other side; false when it stays Text.
bool convert_against(const Value& text_side, const Value& other, Value& out) {
  if (other.is_integer()) {
    if (auto i = numeric::parse_i64(text_side.as_text())) {
      out = Value::integer(*i);
      return true;
    }
  } else if (other.is_real()) {
    if (auto d = numeric::parse_f64(text_side.as_text())) {
      out = Value::real(*d);
      return true;
    }
  }
  return false;
}

// The value as LIKE sees it; Text is viewed in place, others rendered into `storage`.
std::string_view like_text(const Value& v, std::string& storage) {
  switch (v.kind()) {
    case Value::Kind::Text:
      return v.as_text();
    case Value::Kind::Integer:
      storage = std::to_string(v.as_integer());
      break;
    case Value::Kind::Real:
      storage = catalog::render_float_text(v.as_real());
      break;
    case Value::Kind::Blob: {
      const Bytes& b = v.as_blob();
      storage =
          lexer::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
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

Truth sql_compare(std::string_view op, const Value& left, const Value& right) {
  if (left.is_null() || right.is_null()) return Truth::Null;
  Value converted_left, converted_right;
  const Value& a =
      left.is_text() && convert_against(left, right, converted_left) ? converted_left : left;
  const Value& b =
      right.is_text() && convert_against(right, left, converted_right) ? converted_right : right;
  const std::weak_ordering o = compare_values(a, b);
  if (op == "=" || op == "==") return truth_of(o == 0);
  if (op == "!=" || op == "<>") return truth_of(o != 0);
  if (op == "<") return truth_of(o < 0);
  if (op == "<=") return truth_of(o <= 0);
  if (op == ">") return truth_of(o > 0);
  if (op == ">=") return truth_of(o >= 0);
  return Truth::Null;
}

Truth like_match(const Value& value, const Value& pattern) {
  if (value.is_null() || pattern.is_null()) return Truth::Null;
  if (!pattern.is_text()) return Truth::False;
  std::string storage;
  return truth_of(like_bytes(like_text(value, storage), pattern.as_text()));
}

std::string numeric_text(const Value& value) {
  if (value.is_integer()) return std::to_string(value.as_integer());
  if (value.is_real()) return catalog::render_float_text(value.as_real());
  return {};
}

// ---- expressions ----

namespace {

bool is_comparison(std::string_view op) {
  return op == "=" || op == "==" || op == "!=" || op == "<>" || op == "<" || op == "<=" ||
         op == ">" || op == ">=";
}

bool numeric_literal(const Expr& e) {
  return e.kind == Expr::Kind::Literal && (e.value.is_integer() || e.value.is_real());
}

bool text_column(const Expr& e, const Row& row) {
  if (e.kind != Expr::Kind::Column) return false;
  const Value* v = row.get(e.name());
  return v && v->is_text();
}

EvalResult eval_binop(const Expr& e, const Row& row) {
  const std::string& op = e.op();
  // AND / OR stop at a deciding left side (evaluation has no side effects).
  if (iequals_ascii(op, "OR")) {
    const Truth a = eval_expr(e.left(), row).truth_value();
    if (a == Truth::True) return EvalResult::of(Truth::True);
    const Truth b = eval_expr(e.right(), row).truth_value();
    if (b == Truth::True) return EvalResult::of(Truth::True);
    if (a == Truth::Null || b == Truth::Null) return EvalResult::of(Truth::Null);
    return EvalResult::of(Truth::False);
  }
  if (iequals_ascii(op, "AND")) {
    const Truth a = eval_expr(e.left(), row).truth_value();
    if (a == Truth::False) return EvalResult::of(Truth::False);
    const Truth b = eval_expr(e.right(), row).truth_value();
    if (b == Truth::False) return EvalResult::of(Truth::False);
    if (a == Truth::Null || b == Truth::Null) return EvalResult::of(Truth::Null);
    return EvalResult::of(Truth::True);
  }
  EvalResult l = eval_expr(e.left(), row);
  EvalResult r = eval_expr(e.right(), row);
  const Value& a = l.value();
  const Value& b = r.value();
  if (iequals_ascii(op, "LIKE")) return EvalResult::of(like_match(a, b));
  if (iequals_ascii(op, "NOT LIKE")) return EvalResult::of(negate(like_match(a, b)));
  if (!is_comparison(op)) return EvalResult::of(Truth::Null);
  // A numeric literal against a column holding text compares as text.
  if (numeric_literal(e.left()) && text_column(e.right(), row))
    return EvalResult::of(sql_compare(op, Value::text(numeric_text(a)), b));
  if (text_column(e.left(), row) && numeric_literal(e.right()))
    return EvalResult::of(sql_compare(op, a, Value::text(numeric_text(b))));
  return EvalResult::of(sql_compare(op, a, b));
}

EvalResult eval_in_list(const Expr& e, const Row& row) {
  EvalResult operand_result = eval_expr(e.operand(), row);
  const Value& operand = operand_result.value();
  if (operand.is_null()) return EvalResult::of(Truth::Null);
  if (operand.is_text() && e.text_set)
    return EvalResult::of(truth_of(e.text_set->count(operand.as_text()) > 0));
  bool saw_null = false;
  for (const Expr& item : e.items()) {
    EvalResult item_result = eval_expr(item, row);
    const Value& v = item_result.value();
    if (v.is_null()) {
      saw_null = true;
      continue;
    }
    if (sql_compare("=", operand, v) == Truth::True) return EvalResult::of(Truth::True);
  }
  return EvalResult::of(saw_null ? Truth::Null : Truth::False);
}

EvalResult eval_function(const Expr& e, const Row& row) {
  if (!iequals_ascii(e.name(), "datetime") || e.args.empty()) return EvalResult::of(Value::null());
  EvalResult first = eval_expr(e.args[0], row);
  if (e.args.size() == 1) return EvalResult::of(datetime_scalar(first.value()));
  std::vector<std::string> modifiers;
  modifiers.reserve(e.args.size() - 1);
  for (std::size_t i = 1; i < e.args.size(); ++i) {
    EvalResult arg = eval_expr(e.args[i], row);
    const Value& v = arg.value();
    modifiers.push_back(v.is_text() ? v.as_text() : std::string());
  }
  return EvalResult::of(datetime_with_modifiers(first.value(), modifiers));
}

}  // namespace

EvalResult eval_expr(const Expr& e, const Row& row) {
  using K = Expr::Kind;
  switch (e.kind) {
    case K::Literal:
      return EvalResult::ref(e.value);
    case K::Column: {
      const Value* v = row.get(e.name());
      return v ? EvalResult::ref(*v) : EvalResult::of(Value::null());
    }
    case K::Placeholder:
    case K::NamedParam:
    case K::Excluded:
      return EvalResult::of(Value::null());
    case K::BinOp:
      return eval_binop(e, row);
    case K::Unary:
      if (!iequals_ascii(e.op(), "NOT")) return EvalResult::of(Value::null());
      return EvalResult::of(negate(eval_expr(e.operand(), row).truth_value()));
    case K::IsNull:
      return EvalResult::of(truth_of(eval_expr(e.operand(), row).is_null() != e.negated));
    case K::InList:
      return eval_in_list(e, row);
    case K::Coalesce:
      for (const Expr& arg : e.args) {
        EvalResult r = eval_expr(arg, row);
        if (!r.value().is_null()) return r;
      }
      return EvalResult::of(Value::null());
    case K::Function:
      return eval_function(e, row);
  }
  return EvalResult::of(Value::null());
}

Truth eval_predicate(const Expr& expr, const Row& row) {
  return eval_expr(expr, row).truth_value();
}

// ---- date-time ----

namespace {

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

std::string format_datetime(std::int64_t y, int mo, int d, int h, int mi, int s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(y), mo,
                d, h, mi, s);
  return buf;
}

// A field: optional "+" then decimal digits.
std::optional<std::int64_t> parse_field(std::string_view s) {
  if (!s.empty() && s[0] == '-') return std::nullopt;
  return numeric::parse_i64(s);
}

std::optional<std::int64_t> ranged(std::string_view s, std::int64_t lo, std::int64_t hi) {
  auto v = parse_field(s);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::string now_text() {
  return datetime_from_unix_epoch(static_cast<std::int64_t>(std::time(nullptr)));
}

bool is_now(const Value& v) {
  return v.is_text() && iequals_ascii(lexer::trim_white_space(v.as_text()), "now");
}

}  // namespace

std::string datetime_from_unix_epoch(std::int64_t seconds) {
  std::int64_t days = seconds / 86400, rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return format_datetime(y, m, d, static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
                         static_cast<int>(rem % 60));
}

std::optional<std::string> parse_datetime(std::string_view input) {
  std::string_view text = lexer::trim_white_space(input);
  if (text.empty()) return std::nullopt;

  std::int64_t offset_minutes = 0;
  if (text.back() == 'Z' || text.back() == 'z') {
    text.remove_suffix(1);
  } else if (std::size_t sep = text.find_first_of(" Tt"); sep != std::string_view::npos) {
    for (std::size_t k = text.size(); k > sep + 1; --k) {
      const char c = text[k - 1];
      if (c != '+' && c != '-') continue;
      std::string digits;
      for (char ch : text.substr(k))
        if (ch >= '0' && ch <= '9') digits.push_back(ch);
      if (digits.size() != 2 && digits.size() != 4) return std::nullopt;
      const int hh = (digits[0] - '0') * 10 + (digits[1] - '0');
      const int mm = digits.size() == 4 ? (digits[2] - '0') * 10 + (digits[3] - '0') : 0;
      offset_minutes = (c == '-' ? -1 : 1) * (hh * 60 + mm);
      text = text.substr(0, k - 1);
      break;
    }
  }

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
    time = time.substr(0, time.find('.'));
    const auto parts = split(time, ':');
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    auto h = ranged(parts[0], 0, 23);
    auto mi = ranged(parts[1], 0, 59);
    auto s = parts.size() == 3 ? ranged(parts[2], 0, 59) : std::optional<std::int64_t>(0);
    if (!h || !mi || !s) return std::nullopt;
    hour = *h, minute = *mi, second = *s;
  }

  std::int64_t y = *year;
  int mo = static_cast<int>(*month), d = static_cast<int>(*day);
  if (offset_minutes != 0) {
    std::int64_t minutes = hour * 60 + minute - offset_minutes;
    int day_shift = 0;
    while (minutes < 0) minutes += 1440, --day_shift;
    while (minutes >= 1440) minutes -= 1440, ++day_shift;
    hour = minutes / 60;
    minute = minutes % 60;
    for (; day_shift > 0; --day_shift) {
      if (++d > days_in_month(y, mo)) {
        d = 1;
        if (++mo > 12) {
          mo = 1;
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
      out = parse_datetime(std::to_string(value.as_integer()));
      break;
    case Value::Kind::Real:
      out = parse_datetime(catalog::render_float_text(value.as_real()));
      break;
    case Value::Kind::Text:
      out =
          is_now(value) ? std::optional<std::string>(now_text()) : parse_datetime(value.as_text());
      break;
    case Value::Kind::Null:
    case Value::Kind::Blob:
      break;
  }
  if (!out) return Value::null();
  return Value::text(std::move(*out));
}

Value datetime_with_modifiers(const Value& value, const std::vector<std::string>& modifiers) {
  std::optional<std::string> pending;
  if (is_now(value)) pending = now_text();
  for (const std::string& raw : modifiers) {
    std::string m(lexer::trim_white_space(raw));
    for (char& c : m)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (m == "unixepoch") {
      std::optional<std::int64_t> n;
      if (value.is_integer())
        n = value.as_integer();
      else if (value.is_real())
        n = numeric::saturating_i64(value.as_real());
      else if (value.is_text())
        n = numeric::parse_i64(lexer::trim_white_space(value.as_text()));
      pending = n ? std::optional<std::string>(datetime_from_unix_epoch(*n)) : std::nullopt;
    } else if (m == "localtime" || m == "utc") {
      if (!pending && value.is_text()) {
        Value v = datetime_scalar(value);
        if (v.is_text()) pending = std::move(v.as_text());
      }
    } else {
      return Value::null();
    }
  }
  if (pending) return Value::text(std::move(*pending));
  return value.is_text() ? datetime_scalar(value) : Value::null();
}

}  // namespace kelvoengine::eval
