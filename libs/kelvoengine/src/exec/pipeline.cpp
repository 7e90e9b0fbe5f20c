/*
 * Finishes SELECT work on rows already gathered: ORDER BY sorting, OFFSET/LIMIT windowing,
 * projection into value vectors, the scalar aggregates COUNT/SUM/MIN/MAX, and single-column GROUP
 * BY with COUNT and HAVING. finish_row_pipeline runs order_rows, apply_window and project_rows in
 * that order. group_rows builds groups, filters them by HAVING, then sorts and windows its output
 * rows. Both sorting paths go through sort_by_keys, which computes eval order keys once per row
 * and sorts stably, so ties keep input order.
 */
#include "kelvoengine/exec/pipeline.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "kelvoengine/exec/predicates.h"
#include "kelvoengine/exec/rows.h"
#include "kelvoengine/text/numeric.h"

namespace kelvoengine::exec {

bool names_rowid(const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), kRowid) != names.end();
}

// Only the rowid pseudo-column is remapped: to the vector label when the table has one, else to
// the row key. Every other name passes through unchanged.
std::string sort_column(const std::string& column, bool table_has_vec_label) {
  if (column != kRowid) return column;
  return std::string(table_has_vec_label ? kVecLabel : kRowKey);
}

namespace {

// An empty column list and a lone "*" both mean all table columns.
bool star(const ast::SelectStmt& s) {
  return s.columns.empty() || (s.columns.size() == 1 && s.columns[0] == "*");
}

template <class T, class Get>
void sort_by_keys(std::vector<T>& rows, std::size_t n_keys, Get&& key_of) {
  if (rows.size() < 2) return;
  // Keys computed once per row; the permutation is sorted stably and applied.
  std::vector<std::vector<eval::OrderKey>> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    keys[i].reserve(n_keys);
    for (std::size_t k = 0; k < n_keys; ++k) keys[i].push_back(key_of(rows[i], k));
  }
  // Sorting positions rather than rows lets each comparison read the precomputed keys and moves
  // each row only once.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < n_keys; ++k) {
      const auto c = keys[a][k].cmp(keys[b][k]);
      if (c != 0) return c < 0;
    }
    return false;
  });
  std::vector<T> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

template <class T>
void apply_window(std::vector<T>& rows, const Window& w) {
  // An offset past the end clears every row. For example, 10 rows with OFFSET 3 LIMIT 5 keep the
  // original rows 3 through 7.
  if (w.offset_active())
    rows.erase(rows.begin(), rows.begin() + std::min(rows.size(), w.offset_count()));
  if (w.limit_active() && rows.size() > static_cast<std::size_t>(*w.limit))
    rows.resize(static_cast<std::size_t>(*w.limit));
}

}  // namespace

void order_rows(std::vector<eval::Row>& rows, const std::vector<ast::OrderKey>& order_by,
                bool table_has_vec_label) {
  std::vector<std::string> cols;
  for (const ast::OrderKey& k : order_by)
    cols.push_back(sort_column(k.column, table_has_vec_label));
  // A row lacking a sort column sorts as NULL.
  sort_by_keys(rows, order_by.size(), [&](const eval::Row& row, std::size_t k) {
    const Value* v = row.get(cols[k]);
    static const Value kNull;
    return eval::sort_key(v ? *v : kNull, order_by[k].descending, order_by[k].datetime);
  });
}

std::vector<std::string> output_columns(const ast::SelectStmt& s,
                                        const std::vector<std::string>& table_columns) {
  return star(s) ? table_columns : s.columns;
}

std::vector<std::vector<Value>> project_rows(std::vector<eval::Row> rows, const ast::SelectStmt& s,
                                             const std::vector<std::string>& table_columns) {
  std::vector<std::vector<Value>> out;
  out.reserve(rows.size());
  const bool all = star(s);
  // resolve_rowid runs only when an explicit column list names rowid; star output never resolves
  // it.
  const bool rowid = !all && names_rowid(s.columns);
  for (eval::Row& row : rows) {
    if (rowid) resolve_rowid(row);
    std::vector<Value> values;
    if (all) {
      values.reserve(table_columns.size());
      for (std::size_t i = 0; i < table_columns.size(); ++i) {
        // Whole decoded rows hold the columns first, in declared order.
        if (i < row.size() && row.pairs()[i].first == table_columns[i]) {
          // Values are moved out, which is possible because the rows were taken by value and are
          // not used again.
          values.push_back(std::move(row.value_at(i)));
        } else {
          // Falls back to a lookup by name when the column is not at its declared position.
          Value* v = row.get_mut(table_columns[i]);
          values.push_back(v ? std::move(*v) : Value::null());
        }
      }
    } else {
      values.reserve(s.columns.size());
      for (const std::string& name : s.columns) {
        const Value* v = row.get(name);
        values.push_back(v ? *v : Value::null());
      }
    }
    out.push_back(std::move(values));
  }
  return out;
}

SelectResult finish_row_pipeline(std::vector<eval::Row> rows, const ast::SelectStmt& s,
                                 const std::vector<std::string>& table_columns,
                                 bool table_has_vec_label, const Window& window, bool presorted) {
  // presorted lets a caller that already produced ORDER BY order skip the sort.
  if (!s.order_by.empty() && !presorted) order_rows(rows, s.order_by, table_has_vec_label);
  // LIMIT 0 still reports the output columns but skips windowing and projection.
  if (window.limit_zero()) return {output_columns(s, table_columns), {}};
  apply_window(rows, window);
  return {output_columns(s, table_columns), project_rows(std::move(rows), s, table_columns)};
}

namespace {

// SUM: exact integer mode until the first Real or non-integer Text, then a
// Neumaier-compensated double sum. An integer overflow fails the SUM (even when a Real
// follows); an infinite sum is returned without its compensation, which would be NaN.
class Summer {
 public:
  void add(const Value& v) {
    if (v.is_null()) return;
    seen_ = true;
    double d = 0.0;
    std::optional<std::int64_t> exact;  // the value as an integer, when it is one
    switch (v.kind()) {
      case Value::Kind::Integer:
        exact = v.as_integer();
        d = static_cast<double>(*exact);
        break;
      case Value::Kind::Real:
        d = v.as_real();
        break;
      case Value::Kind::Text:
        if (auto i = numeric::parse_i64(v.as_text())) {
          exact = *i;
          d = static_cast<double>(*i);
        } else {
          // Text that parses as neither integer nor real counts as 0.0 and still ends integer
          // mode, so SUM over 1 and 'abc' gives the real 1.0.
          d = numeric::parse_f64(v.as_text()).value_or(0.0);
        }
        break;
      // Other kinds add an exact zero and keep integer mode.
      default:
        exact = 0;
        break;
    }
    if (integer_mode_ && exact) {
      // On overflow total_ holds the wrapped sum and the flag is set. The value then falls through
      // to the double sum, but result() reports the error regardless.
      if (!__builtin_add_overflow(total_, *exact, &total_)) return;
      overflowed_ = true;
    }
    if (integer_mode_) {
      integer_mode_ = false;
      // The exact integer total is carried into the double sum once, at the switch.
      sum_ = static_cast<double>(total_);
    }
    const double t = sum_ + d;
    // Neumaier step: comp_ gathers the low-order part lost when forming t. Adding 1e16, 1 and 1
    // leaves sum_ at 1e16 with comp_ at 2, so the result is 1e16 + 2.
    if (std::fabs(sum_) >= std::fabs(d))
      comp_ += (sum_ - t) + d;
    else
      comp_ += (d - t) + sum_;
    sum_ = t;
  }
  Result<Value> result() const {
    if (overflowed_) return err(EngineError::sql("integer overflow"));
    // Overflow is checked first, so a SUM that overflowed fails even though it saw values. Only
    // all-NULL or empty input gives NULL.
    if (!seen_) return Value::null();
    if (integer_mode_) return Value::integer(total_);
    return Value::real(std::isfinite(comp_) ? sum_ + comp_ : sum_);
  }

 private:
  bool seen_ = false;
  bool integer_mode_ = true;
  bool overflowed_ = false;
  std::int64_t total_ = 0;
  double sum_ = 0.0;
  double comp_ = 0.0;
};

}  // namespace

Result<SelectResult> aggregate_scalar(const std::string& name,
                                      const std::optional<std::string>& column,
                                      const std::vector<eval::Row>& rows,
                                      const std::optional<std::string>& alias,
                                      const Window& window) {
  SelectResult out;
  const std::string col = column.value_or("");
  Value result;
  if (name == "count") {
    // Only COUNT uses the alias; COUNT counts every row, NULLs included.
    out.columns = {alias.value_or("COUNT(*)")};
    result = Value::integer(static_cast<std::int64_t>(rows.size()));
  } else if (name == "sum") {
    out.columns = {"SUM(" + col + ")"};
    Summer sum;
    for (const eval::Row& r : rows)
      if (const Value* v = r.get(col)) sum.add(*v);
    result = ZV_TRY(sum.result());
  } else {
    const bool is_max = name == "max";
    out.columns = {(is_max ? "MAX(" : "MIN(") + col + ")"};
    const Value* best = nullptr;
    std::optional<eval::OrderKey> best_key;
    for (const eval::Row& r : rows) {
      const Value* v = r.get(col);
      if (!v || v->is_null()) continue;
      // Values are compared by their ascending sort key. The strict comparison keeps the first of
      // equal values.
      eval::OrderKey k = eval::sort_key(*v, false, false);
      if (!best_key || (is_max ? k.cmp(*best_key) > 0 : k.cmp(*best_key) < 0)) {
        best = v;
        best_key = std::move(k);
      }
    }
    // With no non-NULL value, result stays default-constructed, the same value used as kNull
    // elsewhere in this file.
    if (best) result = *best;
  }
  // Only LIMIT 0 affects the single aggregate row; it removes the row but keeps the column name.
  if (!window.limit_zero()) out.rows.push_back({std::move(result)});
  return out;
}

namespace {

// Identity of a group key: class, variant and value; floats by their bits, all NaNs one.
std::string group_identity(const Value& v) {
  // The kind byte leads the identity, so Integer 1 and Text "1" never share a group.
  std::string id(1, static_cast<char>(v.kind()));
  switch (v.kind()) {
    case Value::Kind::Null:
      break;
    case Value::Kind::Integer: {
      const std::int64_t n = v.as_integer();
      id.append(reinterpret_cast<const char*>(&n), sizeof n);
      break;
    }
    case Value::Kind::Real: {
      double d = v.as_real();
      // Every NaN is replaced by one canonical NaN, so differing NaN bit patterns fall into one
      // group.
      if (std::isnan(d)) d = std::nan("");
      id.append(reinterpret_cast<const char*>(&d), sizeof d);
      break;
    }
    case Value::Kind::Text:
      id += v.as_text();
      break;
    case Value::Kind::Blob:
      id.append(v.as_blob().begin(), v.as_blob().end());
      break;
  }
  return id;
}

}  // namespace

SelectResult group_rows(const std::vector<eval::Row>& rows, const ast::SelectStmt& s,
                        const Window& window) {
  struct Group {
    // Points into rows, which the caller keeps alive for the whole call.
    const eval::Row* first;
    eval::OrderKey key;
    std::int64_t count;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> by_identity;
  const std::string& col = *s.group_by;
  static const Value kNull;
  for (const eval::Row& r : rows) {
    const Value* v = r.get(col);
    const Value& value = v ? *v : kNull;
    // emplace inserts only on the first occurrence of an identity, recording that group's position
    // in groups. Later rows only raise its count.
    auto [it, fresh] = by_identity.emplace(group_identity(value), groups.size());
    if (fresh)
      groups.push_back({&r, eval::order_key(value), 1});
    else
      ++groups[it->second].count;
  }
  // Stable, so groups whose order keys compare equal keep first-seen order.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.key.cmp(b.key) < 0; });

  SelectResult out;
  for (const ast::GroupSelectItem& item : s.group_items) out.columns.push_back(item.output);
  for (const Group& g : groups) {
    // HAVING tests the group's row count; a missing comparison value counts as 0.
    if (s.having_op && !compare_int(*s.having_op, g.count, s.having_value.value_or(0))) continue;
    std::vector<Value> values;
    for (const ast::GroupSelectItem& item : s.group_items)
      values.push_back(item.kind == "count" ? Value::integer(g.count)
                                            : g.first->get_or_null(item.column));
    out.rows.push_back(std::move(values));
  }
  if (!s.order_by.empty()) {
    // ORDER BY reads output columns by name (the first of that name); others are NULL.
    std::vector<std::ptrdiff_t> at;
    for (const ast::OrderKey& k : s.order_by) {
      auto it = std::find(out.columns.begin(), out.columns.end(), k.column);
      at.push_back(it == out.columns.end() ? -1 : it - out.columns.begin());
    }
    sort_by_keys(out.rows, s.order_by.size(), [&](const std::vector<Value>& row, std::size_t k) {
      const Value& v = at[k] < 0 ? kNull : row[static_cast<std::size_t>(at[k])];
      return eval::sort_key(v, s.order_by[k].descending, s.order_by[k].datetime);
    });
  }
  // The window applies after HAVING and ORDER BY, so OFFSET and LIMIT count surviving, sorted
  // groups.
  if (window.limit_zero())
    out.rows.clear();
  else
    apply_window(out.rows, window);
  return out;
}

}  // namespace kelvoengine::exec
