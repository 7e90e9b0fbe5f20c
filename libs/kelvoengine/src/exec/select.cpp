#include "kelvoengine/exec/select.h"

#include <algorithm>

#include "kelvoengine/eval/like.h"
#include "kelvoengine/exec/pipeline.h"
#include "kelvoengine/exec/predicates.h"
#include "kelvoengine/exec/rowcodec.h"
#include "kelvoengine/exec/rows.h"
#include "kelvoengine/exec/write_support.h"
#include "kelvoengine/text/ascii.h"

namespace kelvoengine::exec {

const char* access_path_name(AccessPath path) {
  switch (path) {
    case AccessPath::SqliteMaster:
      return "sqlite_master";
    case AccessPath::Dbstat:
      return "dbstat";
    case AccessPath::SelectExprs:
      return "select_exprs";
    case AccessPath::GroupBy:
      return "group_by";
    case AccessPath::CountNoDecode:
      return "count_no_decode";
    case AccessPath::CountScan:
      return "count_scan";
    case AccessPath::CountProbe:
      return "count_probe";
    case AccessPath::OrderedMinMax:
      return "ordered_min_max";
    case AccessPath::IdLookup:
      return "id_lookup";
    case AccessPath::IdIn:
      return "id_in";
    case AccessPath::ColumnProbe:
      return "column_probe";
    case AccessPath::OrderedTopK:
      return "ordered_top_k";
    case AccessPath::OrderedWalk:
      return "ordered_walk";
    case AccessPath::LimitZero:
      return "limit_zero";
    case AccessPath::Scan:
      return "scan";
  }
  return "?";
}

namespace {

using eval::Truth;

void add_unique(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

struct Query {
  const ast::SelectStmt& s;
  Store& store;
  std::uint32_t root = 0;
  std::vector<std::string> columns;
  const TableIndexes& ix;
  std::optional<ast::Expr> where;
  std::vector<ast::SelectExpr> exprs;
  Window window;
  bool has_vec_label = false;
  bool id_is_text = false;  // the id paths answer only then (an INTEGER id is scanned)
  const catalog::Catalog::Columns* table_columns = nullptr;

  bool passes(const eval::Row& row) const {
    return !where || eval::eval_predicate(*where, row) == Truth::True;
  }
  Tree tree() const { return store.tree(root); }
  bool star() const { return s.columns.empty() || (s.columns.size() == 1 && s.columns[0] == "*"); }

  // Columns needed beyond the projection: ORDER BY (rowid as the column it sorts by) and
  // WHERE; vec_label too whenever rowid is asked for, so that rowid means the label on
  // every path of a table that has one.
  void add_order_and_where(std::vector<std::string>& names, bool rowid_wanted) const {
    for (const ast::OrderKey& k : s.order_by) {
      if (k.column == kRowid)
        rowid_wanted = true;
      else
        add_unique(names, k.column);
    }
    if (where) collect_expr_columns(*where, names);
    if (rowid_wanted && has_vec_label) add_unique(names, std::string(kVecLabel));
  }

  // The decode shape of the table paths: whole rows for "*" and aggregates, else only
  // the projected, ordered and filtered columns.
  RowShape shape() const {
    if (star() || s.aggregate) {
      std::vector<std::string> names = columns;
      return RowShape(columns, names);
    }
    std::vector<std::string> names;
    bool rowid = false;
    for (const std::string& c : s.columns) {
      if (c == kRowid)
        rowid = true;
      else if (c != "*")
        add_unique(names, c);
    }
    add_order_and_where(names, rowid);
    return RowShape(columns, names);
  }

  // Fetches the row at key into out when it exists and passes the WHERE; false when the
  // key has no row.
  Result<bool> fetch(RowShape& shape, std::int64_t key, std::vector<eval::Row>& out) const {
    Tree t = tree();
    // Read in place from the cached page: only the shape's columns are copied out.
    auto found = t.find(key);
    if (!found.ok()) return err(EngineError::from_store(found.error()));
    if (!found.value()) return false;
    ZV_TRY(shape.fill_from_payload(key, found.value()->bytes()));
    if (passes(shape.row())) out.push_back(shape.row());
    return true;
  }

  // Streaming scan of the shape's columns keeping rows that pass the WHERE; stops once
  // stop_after rows are held.
  Result<std::vector<eval::Row>> stream(RowShape& shape,
                                        std::optional<std::size_t> stop_after) const {
    std::vector<eval::Row> out;
    ZV_TRY(scan_columns(store, root, shape.positions(),
                        [&](std::int64_t key, std::span<const Value> values) -> Result<bool> {
                          shape.fill(key, values);
                          if (passes(shape.row())) out.push_back(shape.row());
                          return !stop_after || out.size() < *stop_after;
                        }));
    return out;
  }

  // The row pipeline, or the aggregate over the rows when the projection is one.
  Result<SelectResult> finish(std::vector<eval::Row> rows) const {
    if (s.aggregate)
      return aggregate_scalar(*s.aggregate, s.aggregate_column, rows, s.aggregate_alias, window);
    return finish_row_pipeline(std::move(rows), s, columns, has_vec_label, window);
  }
  // The pipeline over rows an ordered index produced already sorted: whole buckets in the
  // key's direction, each bucket's rows in key order, which is exactly the stable sort.
  SelectResult finish_presorted(std::vector<eval::Row> rows) const {
    return finish_row_pipeline(std::move(rows), s, columns, has_vec_label, window, true);
  }
};

Result<SelectResult> scan_path(const Query& q);

// Tests the WHERE on a row's payload: `column LIKE '%literal%'` on the column's stored text
// bytes without decoding them, any other WHERE (or a value that is not a Text) on its own
// columns decoded.
class PayloadFilter {
 public:
  explicit PayloadFilter(const Query& q) : q_(q), shape_(q.columns, predicate_columns(*q.where)) {
    const ast::Expr& w = *q.where;
    if (w.kind != ast::Expr::Kind::BinOp || !text::iequals_ascii(w.op(), "LIKE")) return;
    if (w.left().kind != ast::Expr::Kind::Column || w.right().kind != ast::Expr::Kind::Literal ||
        !w.right().value.is_text())
      return;
    auto at = std::find(q.columns.begin(), q.columns.end(), w.left().name());
    auto needle = eval::contained_literal(w.right().value.as_text());
    if (at == q.columns.end() || !needle) return;
    like_position_ = static_cast<std::size_t>(at - q.columns.begin());
    like_needle_ = *needle;
  }

  Result<bool> passes(std::int64_t key, std::span<const std::uint8_t> payload) {
    if (like_position_) {
      auto text = ZV_TRY(rowcodec::text_cell(payload, *like_position_));
      if (text)
        return eval::contains_ignoring_ascii_case(
            std::string_view(reinterpret_cast<const char*>(text->data()), text->size()),
            like_needle_);
    }
    ZV_TRY(shape_.fill_from_payload(key, payload));
    return q_.passes(shape_.row());
  }

 private:
  const Query& q_;
  RowShape shape_;
  std::optional<std::size_t> like_position_;
  std::string_view like_needle_;  // inside the bound WHERE's literal
};

// The rows at keys (ascending) that pass the WHERE, as a scan would meet them; nothing when
// a key has no row (an index out of step), so that the caller scans instead.
Result<std::optional<std::vector<eval::Row>>> fetch_keys(const Query& q,
                                                         std::span<const std::int64_t> keys) {
  std::vector<eval::Row> rows;
  RowShape shape = q.shape();
  for (std::int64_t key : keys)
    if (!ZV_TRY(q.fetch(shape, key, rows))) return std::optional<std::vector<eval::Row>>();
  return std::optional<std::vector<eval::Row>>(std::move(rows));
}

// The table positions of a projection made only of table columns ("*" included); nothing
// when it names anything else (rowid).
std::optional<std::vector<std::size_t>> plain_projection(const Query& q) {
  std::vector<std::size_t> positions;
  if (q.star()) {
    for (std::size_t i = 0; i < q.columns.size(); ++i) positions.push_back(i);
    return positions;
  }
  for (const std::string& name : q.s.columns) {
    auto at = std::find(q.columns.begin(), q.columns.end(), name);
    if (at == q.columns.end()) return std::nullopt;
    positions.push_back(static_cast<std::size_t>(at - q.columns.begin()));
  }
  return positions;
}

// The columns at positions of the row at key, read in place from the cached page; nothing
// when the key has no row.
Result<std::optional<std::vector<Value>>> decode_at(Tree& tree, std::int64_t key,
                                                    std::span<const std::size_t> positions) {
  using Out = std::optional<std::vector<Value>>;
  auto found = tree.find(key);
  if (!found.ok()) return err(EngineError::from_store(found.error()));
  if (!found.value()) return Out();
  std::vector<Value> values(positions.size());
  ZV_TRY(rowcodec::decode_columns_into(found.value()->bytes(), positions, values));
  return Out(std::move(values));
}

// The rows at keys (ascending) as result rows of a plain projection, within the window,
// without an evaluable row per key; nothing when a key has no row or its id is not one of
// ids (an index out of step), so that the caller scans instead.
Result<std::optional<SelectResult>> project_id_rows(const Query& q,
                                                    std::span<const std::int64_t> keys,
                                                    std::span<const std::string> ids,
                                                    std::vector<std::size_t> positions) {
  using Out = std::optional<SelectResult>;
  const auto id_at = std::find(q.columns.begin(), q.columns.end(), "id");
  positions.push_back(static_cast<std::size_t>(id_at - q.columns.begin()));
  SelectResult out{output_columns(q.s, q.columns), {}};
  std::size_t skip = q.window.offset_count();
  Tree tree = q.tree();
  for (std::int64_t key : keys) {
    if (q.window.limit && *q.window.limit >= 0 &&
        out.rows.size() >= static_cast<std::size_t>(*q.window.limit))
      break;
    auto decoded = ZV_TRY(decode_at(tree, key, positions));
    if (!decoded) return Out();
    std::vector<Value>& values = *decoded;
    const Value& id = values.back();
    if (!id.is_text() || std::find(ids.begin(), ids.end(), id.as_text()) == ids.end()) return Out();
    if (skip > 0) {
      --skip;
      continue;
    }
    values.pop_back();
    out.rows.push_back(std::move(values));
  }
  return Out(std::move(out));
}

// Every row holding one of the ids (several rows may share one), in key order.
Result<SelectResult> id_lookup(const Query& q, std::span<const std::string> ids) {
  if (!q.ix.id) return scan_path(q);
  ZV_TRY(q.ix.id->ensure_built(q.store, q.root, q.columns));
  if (!q.ix.id->built()) return scan_path(q);
  std::vector<std::int64_t> keys;
  for (const std::string& id : ids) {
    const std::vector<std::int64_t> held = q.ix.id->lookup(id);
    keys.insert(keys.end(), held.begin(), held.end());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (!q.s.aggregate && q.s.order_by.empty())
    if (auto positions = plain_projection(q))
      if (auto direct = ZV_TRY(project_id_rows(q, keys, ids, std::move(*positions))))
        return std::move(*direct);
  auto rows = ZV_TRY(fetch_keys(q, keys));
  if (!rows) return scan_path(q);
  return q.finish(std::move(*rows));
}

// The row keys the column index gives for the WHERE, ascending and distinct, and whether
// every one of them passes it (the equalities are the whole WHERE); nothing when the WHERE
// has no indexable shape or a literal whose equal values cannot be listed.
struct ProbedKeys {
  std::vector<std::int64_t> keys;
  bool all_pass = false;
};
Result<std::optional<ProbedKeys>> probe_keys(const Query& q) {
  using Out = std::optional<ProbedKeys>;
  if (!q.ix.col || !q.where) return Out();
  const std::set<std::string> indexed(q.ix.col->columns().begin(), q.ix.col->columns().end());
  auto found = indexed_in_columns(*q.where, indexed);
  if (!found) return Out();
  // Each equality probes every stored value that compares equal to its literal.
  std::vector<std::pair<const std::string*, Value>> probes;
  for (const IndexedEquality& eq : found->equalities) {
    const std::ptrdiff_t at = column_index(*q.table_columns, eq.column);
    if (at < 0) return Out();
    auto values = eval::equal_stored_values(eq.value, eq.form,
                                            (*q.table_columns)[static_cast<std::size_t>(at)].type);
    if (!values) return Out();
    for (Value& v : *values) probes.emplace_back(&eq.column, std::move(v));
  }
  ZV_TRY(q.ix.col->ensure_built(q.store, q.root, q.columns));
  ProbedKeys out;
  out.all_pass = found->whole;
  for (const auto& [column, value] : probes) {
    const auto posting = q.ix.col->probe(*column, value);
    out.keys.insert(out.keys.end(), posting.begin(), posting.end());
  }
  if (out.keys.size() > 1) {
    std::sort(out.keys.begin(), out.keys.end());
    out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
  }
  return Out(std::move(out));
}

// The rows at keys (ascending) that pass the WHERE, in the shape's columns; the first
// stop_after of them when that is given (key order is scan order, so they are the first a
// scan would keep).
Result<std::vector<eval::Row>> rows_passing_at(const Query& q, std::span<const std::int64_t> keys,
                                               RowShape& shape,
                                               std::optional<std::size_t> stop_after = {}) {
  using Out = std::vector<eval::Row>;
  std::vector<eval::Row> rows;
  if (keys.empty()) return Out(std::move(rows));
  if (stop_after) {
    for (std::size_t i = 0; i < keys.size() && rows.size() < *stop_after; ++i)
      ZV_TRY(q.fetch(shape, keys[i], rows));
    return Out(std::move(rows));
  }
  rows.reserve(keys.size());
  // Keys close together are fetched by one walk along the leaves; scattered ones by one
  // descent each, which touches far fewer pages than walking the leaves between them.
  const std::uint64_t span =
      static_cast<std::uint64_t>(keys.back()) - static_cast<std::uint64_t>(keys.front());
  if (span > 8 * keys.size()) {
    for (std::int64_t key : keys) ZV_TRY(q.fetch(shape, key, rows));
    return Out(std::move(rows));
  }
  Tree tree = q.tree();
  auto cells = tree.get_many(keys);
  if (!cells.ok()) return err(EngineError::from_store(cells.error()));
  for (const auto& [key, payload] : cells.value()) {
    ZV_TRY(shape.fill_from_payload(key, payload));
    if (q.passes(shape.row())) rows.push_back(shape.row());
  }
  return Out(std::move(rows));
}

// The probed rows of the column index in ascending key order that pass the WHERE; nothing
// when the WHERE has no indexable shape.
Result<std::optional<std::vector<eval::Row>>> indexed_candidate_rows(
    const Query& q, RowShape& shape, std::optional<std::size_t> stop_after = {}) {
  using Out = std::optional<std::vector<eval::Row>>;
  auto probed = ZV_TRY(probe_keys(q));
  if (!probed) return Out();
  return Out(ZV_TRY(rows_passing_at(q, probed->keys, shape, stop_after)));
}

Result<SelectResult> ordered_top_k(const Query& q, std::size_t k,
                                   const std::optional<eval::OrderKey>& bound) {
  ZV_TRY(q.ix.ordered->ensure_built(q.store, q.root, q.columns));
  const std::vector<std::int64_t> keys = q.ix.ordered->candidates_desc(k, bound);
  // Without a WHERE the first k rows found are the answer: their projected columns are
  // decoded straight into the result, with no evaluable row per key.
  if (!q.where) {
    if (auto positions = plain_projection(q)) {
      SelectResult out{output_columns(q.s, q.columns), {}};
      Tree tree = q.tree();
      for (std::size_t i = 0; i < keys.size() && out.rows.size() < k; ++i) {
        auto decoded = ZV_TRY(decode_at(tree, keys[i], *positions));
        if (decoded) out.rows.push_back(std::move(*decoded));
      }
      return out;
    }
  }
  std::vector<eval::Row> rows;
  RowShape shape = q.shape();
  for (std::int64_t key : keys) ZV_TRY(q.fetch(shape, key, rows));
  return q.finish_presorted(std::move(rows));
}

Result<SelectResult> ordered_walk(const Query& q) {
  OrderedColIndex& ordered = *q.ix.ordered;
  ZV_TRY(ordered.ensure_built(q.store, q.root, q.columns));
  const auto bound = ordered_walk_lower_bound(q.where ? &*q.where : nullptr, ordered.column());
  const std::size_t target = q.window.target();
  std::vector<eval::Row> rows;
  RowShape shape = q.shape();
  std::optional<EngineError> failed;
  ordered.for_each_bucket(q.s.order_by[0].descending, bound,
                          [&](const eval::OrderKey&, const OrderedColIndex::Bucket& bucket) {
                            for (std::int64_t key : bucket) {
                              auto fetched = q.fetch(shape, key, rows);
                              if (!fetched.ok()) {
                                failed = std::move(fetched).error();
                                return false;
                              }
                            }
                            return rows.size() < target;
                          });
  if (failed) return err(std::move(*failed));
  return q.finish_presorted(std::move(rows));
}

Result<SelectResult> ordered_min_max(const Query& q) {
  OrderedColIndex& ordered = *q.ix.ordered;
  ZV_TRY(ordered.ensure_built(q.store, q.root, q.columns));
  const auto bound = ordered_walk_lower_bound(q.where ? &*q.where : nullptr, ordered.column());
  std::vector<eval::Row> rows;
  RowShape shape = q.shape();
  std::optional<EngineError> failed;
  ordered.for_each_bucket(*q.s.aggregate == "max", bound,
                          [&](const eval::OrderKey& k, const OrderedColIndex::Bucket& bucket) {
                            if (k.cls == 0) return true;  // NULL bucket
                            for (std::int64_t key : bucket) {
                              auto fetched = q.fetch(shape, key, rows);
                              if (!fetched.ok()) {
                                failed = std::move(fetched).error();
                                return false;
                              }
                              if (!rows.empty()) return false;
                            }
                            return true;
                          });
  if (failed) return err(std::move(*failed));
  return aggregate_scalar(*q.s.aggregate, q.s.aggregate_column, rows, q.s.aggregate_alias,
                          q.window);
}

Result<SelectResult> count_path(const Query& q, AccessPath& path) {
  std::int64_t n = 0;
  std::optional<ProbedKeys> probed;
  if (q.where) probed = ZV_TRY(probe_keys(q));
  if (probed) {
    // When every probed row passes the WHERE the count is the number of keys; else the
    // probed rows are fetched (the WHERE's columns only) and tested.
    path = AccessPath::CountProbe;
    if (probed->all_pass) {
      n = static_cast<std::int64_t>(probed->keys.size());
    } else {
      RowShape shape(q.columns, predicate_columns(*q.where));
      n = static_cast<std::int64_t>(ZV_TRY(rows_passing_at(q, probed->keys, shape)).size());
    }
  } else if (!q.where) {
    path = AccessPath::CountNoDecode;
    Tree tree = q.tree();
    n = ZV_TRY(count_rows_no_decode(tree));
  } else {
    path = AccessPath::CountScan;
    PayloadFilter filter(q);
    ZV_TRY(
        scan_payloads(q.store, q.root,
                      [&](std::int64_t key, std::span<const std::uint8_t> payload) -> Result<bool> {
                        if (ZV_TRY(filter.passes(key, payload))) ++n;
                        return true;
                      }));
  }
  SelectResult out{{q.s.aggregate_alias.value_or("COUNT(*)")}, {}};
  if (!q.window.limit_zero()) out.rows.push_back({Value::integer(n)});
  return out;
}

Result<SelectResult> select_exprs(const Query& q) {
  std::vector<std::string> names;
  for (const ast::SelectExpr& e : q.exprs) collect_expr_columns(e.expr, names);
  const bool rowid = std::find(names.begin(), names.end(), kRowid) != names.end();
  std::erase(names, std::string(kRowid));
  q.add_order_and_where(names, rowid);
  RowShape shape(q.columns, names);

  std::vector<eval::Row> rows;
  auto probed = ZV_TRY(indexed_candidate_rows(q, shape));
  if (probed) {
    rows = std::move(*probed);
  } else {
    std::optional<std::size_t> stop;
    if (q.s.order_by.empty() && q.window.limit_active()) stop = q.window.target();
    rows = ZV_TRY(q.stream(shape, stop));
  }
  if (!q.s.order_by.empty()) order_rows(rows, q.s.order_by, q.has_vec_label);
  SelectResult out;
  for (const ast::SelectExpr& e : q.exprs) out.columns.push_back(e.name);
  if (q.window.limit_zero()) return out;
  if (rowid)
    for (eval::Row& r : rows) resolve_rowid(r);
  const std::size_t skip = std::min(rows.size(), q.window.offset_count());
  std::size_t end = rows.size();
  if (q.window.limit_active())
    end = std::min(end, skip + static_cast<std::size_t>(*q.window.limit));
  out.rows.reserve(end - skip);
  for (std::size_t i = skip; i < end; ++i) {
    std::vector<Value> values;
    values.reserve(q.exprs.size());
    for (const ast::SelectExpr& e : q.exprs)
      values.push_back(eval::eval_expr(e.expr, rows[i]).to_value());
    out.rows.push_back(std::move(values));
  }
  return out;
}

Result<SelectResult> group_by(const Query& q) {
  Tree tree = q.tree();
  std::vector<eval::Row> rows = ZV_TRY(scan_rows(tree, q.columns));
  if (q.where) std::erase_if(rows, [&](const eval::Row& r) { return !q.passes(r); });
  return group_rows(rows, q.s, q.window);
}

// True when every name the WHERE reads is a column of the table ("rowid" is not).
bool where_reads_only_table_columns(const Query& q) {
  for (const std::string& name : predicate_columns(*q.where))
    if (std::find(q.columns.begin(), q.columns.end(), name) == q.columns.end()) return false;
  return true;
}

Result<SelectResult> scan_path(const Query& q) {
  std::vector<eval::Row> rows;
  if (!q.star() && !q.s.aggregate) {
    RowShape shape = q.shape();
    // Without ORDER BY the first LIMIT + OFFSET matches are the answer.
    std::optional<std::size_t> stop;
    if (q.s.order_by.empty() && q.window.limit_active()) stop = q.window.target();
    rows = ZV_TRY(q.stream(shape, stop));
  } else if (q.where && where_reads_only_table_columns(q)) {
    // The WHERE is tested on its own columns; only passing rows are decoded whole.
    PayloadFilter filter(q);
    RowShape whole = q.shape();
    ZV_TRY(
        scan_payloads(q.store, q.root,
                      [&](std::int64_t key, std::span<const std::uint8_t> payload) -> Result<bool> {
                        if (!ZV_TRY(filter.passes(key, payload))) return true;
                        ZV_TRY(whole.fill_from_payload(key, payload));
                        rows.push_back(whole.row());
                        return true;
                      }));
  } else {
    Tree tree = q.tree();
    rows = ZV_TRY(scan_rows(tree, q.columns));
    if (q.where) std::erase_if(rows, [&](const eval::Row& r) { return !q.passes(r); });
  }
  return q.finish(std::move(rows));
}

Result<SelectResult> sqlite_master(const Query& q, const catalog::Catalog& catalog) {
  const std::vector<std::string> cols = {"type", "name", "tbl_name", "rootpage", "sql"};
  std::vector<eval::Row> rows;
  for (const catalog::SchemaRow& r : catalog.sqlite_master_rows()) {
    eval::Row row = eval::Row::from_pairs({{"type", Value::text(r.type)},
                                           {"name", Value::text(r.name)},
                                           {"tbl_name", Value::text(r.tbl_name)},
                                           {"rootpage", Value::integer(r.rootpage)},
                                           {"sql", r.sql}});
    if (q.passes(row)) rows.push_back(std::move(row));
  }
  if (q.s.aggregate)
    return aggregate_scalar(*q.s.aggregate, q.s.aggregate_column, rows, q.s.aggregate_alias,
                            q.window);
  return finish_row_pipeline(std::move(rows), q.s, cols, false, q.window);
}

Result<SelectResult> dbstat(const Query& q) {
  auto pages = q.store.db_size();
  const std::int64_t bytes = pages.ok() ? static_cast<std::int64_t>(pages.value()) * 4096 : 0;
  SelectResult out{{q.s.aggregate_column.value_or("pgsize")}, {}};
  out.rows.push_back({Value::integer(bytes)});
  return out;
}

}  // namespace

Result<SelectResult> execute_select_instrumented(const plan::SelectPlan& plan, Store& store,
                                                 const catalog::Catalog& catalog,
                                                 const meta::Roots& roots,
                                                 const TableIndexes& indexes, AccessPath& path) {
  const ast::SelectStmt& s = plan.select;
  Query q{s, store, 0, {}, indexes, std::nullopt, {}, {}, false};
  if (plan.source == plan::SelectSource::Table) {
    auto root = roots.find(s.table);
    if (root == roots.end())
      return err(EngineError::sql("execute: unknown table " + debug_quote(s.table)));
    q.root = root->second;
    q.columns = ZV_TRY(catalog.column_names(s.table));
    q.has_vec_label = std::find(q.columns.begin(), q.columns.end(), kVecLabel) != q.columns.end();
    q.table_columns = catalog.columns(s.table);
    q.id_is_text = id_column_is_text(*q.table_columns);
  }

  Binder binder(plan.positional, plan.named);
  q.exprs.reserve(s.select_exprs.size());
  for (const ast::SelectExpr& e : s.select_exprs) {
    // Bound first, not inside the braces (see ZV_TRY).
    auto bound = ZV_TRY(binder.bind(e.expr));
    q.exprs.push_back({e.name, std::move(bound)});
  }
  if (s.where_clause) q.where = ZV_TRY(binder.bind(*s.where_clause));
  q.window.limit = ZV_TRY(binder.resolve_limit(s.limit, s.limit_param));
  q.window.offset = ZV_TRY(binder.resolve_limit(s.offset, s.offset_param));
  if (binder.remaining() > 0) return err(plan::too_many_bindings_error(binder.remaining()));

  if (plan.source == plan::SelectSource::SqliteMaster) {
    path = AccessPath::SqliteMaster;
    return sqlite_master(q, catalog);
  }
  if (plan.source == plan::SelectSource::Dbstat) {
    path = AccessPath::Dbstat;
    return dbstat(q);
  }

  const OrderedColIndex* ordered = indexes.ordered;
  auto single_order_on_ordered = [&] {
    return ordered && s.order_by.size() == 1 && s.order_by[0].column == ordered->column() &&
           !s.order_by[0].datetime;
  };

  if (!s.select_exprs.empty()) {
    path = AccessPath::SelectExprs;
    return select_exprs(q);
  }
  if (s.group_by) {
    path = AccessPath::GroupBy;
    return group_by(q);
  }
  if (s.aggregate == "count" && !s.aggregate_column) return count_path(q, path);
  if ((s.aggregate == "min" || s.aggregate == "max") && ordered && s.aggregate_column &&
      *s.aggregate_column == ordered->column()) {
    path = AccessPath::OrderedMinMax;
    return ordered_min_max(q);
  }
  if (q.window.limit_active() && q.where && q.id_is_text) {
    if (auto id = extract_id_eq(*q.where)) {
      path = AccessPath::IdLookup;
      return id_lookup(q, std::span(&*id, 1));
    }
  }
  if (indexes.id && q.where && q.id_is_text) {
    if (auto ids = extract_id_in(*q.where)) {
      path = AccessPath::IdIn;
      return id_lookup(q, *ids);
    }
  }
  if (indexes.col && q.where) {
    RowShape shape = q.shape();
    // Without ORDER BY the first LIMIT + OFFSET matches are the answer.
    std::optional<std::size_t> stop;
    if (s.order_by.empty() && q.window.limit_active() && !s.aggregate) stop = q.window.target();
    auto probed = ZV_TRY(indexed_candidate_rows(q, shape, stop));
    if (probed) {
      path = AccessPath::ColumnProbe;
      return q.finish(std::move(*probed));
    }
  }
  // Top-k: descending on the ordered column, no OFFSET, LIMIT k > 0, and no WHERE or one
  // made only of lower bounds on that column.
  if (single_order_on_ordered() && s.order_by[0].descending && !q.window.offset_active() &&
      q.window.limit_active() && !s.aggregate) {
    std::optional<std::optional<eval::OrderKey>> bound;
    if (!q.where)
      bound.emplace();
    else if (auto b = strict_ordered_lower_bound(*q.where, ordered->column()))
      bound.emplace(std::move(b));
    if (bound) {
      path = AccessPath::OrderedTopK;
      return ordered_top_k(q, static_cast<std::size_t>(*q.window.limit), *bound);
    }
  }
  if (single_order_on_ordered() && q.window.limit_active() && !s.aggregate) {
    path = AccessPath::OrderedWalk;
    return ordered_walk(q);
  }
  if (q.window.limit_zero() && !s.aggregate) {
    path = AccessPath::LimitZero;
    return SelectResult{output_columns(s, q.columns), {}};
  }
  path = AccessPath::Scan;
  return scan_path(q);
}

Result<SelectResult> execute_select(const plan::SelectPlan& plan, Store& store,
                                    const catalog::Catalog& catalog, const meta::Roots& roots,
                                    const TableIndexes& indexes) {
  AccessPath path{};
  return execute_select_instrumented(plan, store, catalog, roots, indexes, path);
}

}  // namespace kelvoengine::exec
