// INSERT: label assignment, conflict detection (OR IGNORE, OR REPLACE, ON CONFLICT DO
// NOTHING / DO UPDATE), max + 1 row keys, and the index upkeep after the commit.

#include <algorithm>

#include "kelvoengine/exec/index_tag.h"
#include "kelvoengine/exec/txn_guard.h"
#include "kelvoengine/exec/write.h"
#include "kelvoengine/exec/write_support.h"
#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/text/ascii.h"

namespace kelvoengine::exec {

namespace {

using text::iequals_ascii;

// What a conflicting row triggers. None skips the conflict check entirely, Ignore keeps the old
// row, Replace overwrites it with the new payload, and Update applies the DO UPDATE assignments.
enum class Action : std::uint8_t { None, Ignore, Replace, Update };

// State for one statement, shared by the helpers below. Its references borrow from
// execute_insert's arguments and its local TableRef, so an Insert lives only within that call.
struct Insert {
  const ast::InsertStmt& stmt;
  Store& store;
  meta::MetaTable& meta;
  const TableRef& table;
  const TableIndexes& ix;
  bool outer;
  ValueMap supplied;                // by declared column name
  std::vector<std::string> target;  // conflict columns, declared names
  Action action = Action::None;
  std::vector<ast::SetClause> sets;  // bound DO UPDATE assignments

  const catalog::Catalog::Columns& cols() const { return *table.columns; }
  const std::string& name() const { return stmt.table; }
};

// DO UPDATE takes precedence, then DO NOTHING or OR IGNORE, then OR REPLACE. For example, a
// statement with both or_ignore and or_replace acts as Ignore.
Action action_of(const ast::InsertStmt& s) {
  if (s.conflict_action == "update") return Action::Update;
  if (s.conflict_action == "nothing" || s.or_ignore) return Action::Ignore;
  if (s.or_replace) return Action::Replace;
  return Action::None;
}

// ON CONFLICT columns; else the PRIMARY KEY columns, or the first column.
std::vector<std::string> conflict_target(const ast::InsertStmt& s,
                                         const catalog::Catalog::Columns& cols) {
  std::vector<std::string> out;
  if (!s.conflict_target.empty()) {
    for (const std::string& c : s.conflict_target) {
      const std::ptrdiff_t at = column_index(cols, c);
      // A listed name that matches no column is kept as given. target_positions then has no
      // position for it, so key_over returns nullopt and no conflict is detected.
      out.push_back(at < 0 ? c : cols[static_cast<std::size_t>(at)].name);
    }
    return out;
  }
  for (const catalog::ColumnMeta& c : cols)
    if (c.pk) out.push_back(c.name);
  // With neither ON CONFLICT nor a primary key, the first column is the target. A table with no
  // columns gets an empty target, whose key is nullopt.
  if (out.empty() && !cols.empty()) out.push_back(cols.front().name);
  return out;
}

std::vector<std::size_t> target_positions(const Insert& in) {
  std::vector<std::size_t> pos;
  for (const std::string& c : in.target) {
    const std::ptrdiff_t at = column_index(in.cols(), c);
    // Unresolved target names are dropped, so a result shorter than in.target signals a name that
    // does not resolve.
    if (at >= 0) pos.push_back(static_cast<std::size_t>(at));
  }
  return pos;
}

// The new row's values as they would be stored (defaults, affinity), before the NOT NULL
// check: conflict keys are compared in stored form.
std::vector<Value> stored_form(const Insert& in) {
  std::vector<Value> values;
  for (const catalog::ColumnMeta& c : in.cols()) {
    auto it = in.supplied.find(c.name);
    // A column the INSERT left out takes its default, or NULL when it has none.
    Value v =
        it != in.supplied.end() ? it->second : (c.default_value ? *c.default_value : Value::null());
    values.push_back(catalog::coerce_affinity(std::move(v), c.type));
  }
  return values;
}

std::optional<std::string> key_over(const Insert& in, std::span<const Value> row_values) {
  const std::vector<std::size_t> pos = target_positions(in);
  if (pos.size() != in.target.size()) return std::nullopt;
  std::vector<Value> parts;
  // Gathers the parts in target order. conflict_key_of_values returns nullopt if any part is NULL,
  // so a NULL in a key column never conflicts.
  for (std::size_t p : pos) parts.push_back(row_values[p]);
  return conflict_key_of_values(parts);
}

// Builds the conflict index over the target by one scan of the conflict columns.
Result<void> build_conflict_index(Insert& in) {
  const std::vector<std::size_t> pos = target_positions(in);
  ConflictIndex::Map map;
  // If a target column does not resolve, an empty map is still installed and marked built for this
  // target, so later inserts miss instead of scanning again.
  if (pos.size() == in.target.size()) {
    ZV_TRY(scan_columns(in.store, in.table.root, pos,
                        [&](std::int64_t key, std::span<const Value> values) -> Result<bool> {
                          // Assignment overwrites, so when several scanned rows share a key, the
                          // last one scanned owns it.
                          if (auto k = conflict_key_of_values(values)) map[std::move(*k)] = key;
                          return true;
                        }));
  }
  in.ix.conflict->install(in.target, std::move(map));
  return {};
}

// Without a conflict index: the first row whose conflict columns all equal the new values.
Result<std::optional<std::int64_t>> scan_conflict(const Insert& in, std::span<const Value> values) {
  // Positions index both the stored row and values, since stored_form lays the new values out in
  // column order. The first row equal on every target column is returned.
  const std::vector<std::size_t> pos = target_positions(in);
  Tree tree = in.store.tree(in.table.root);
  for (const eval::Row& r : ZV_TRY(scan_rows(tree, in.table.names))) {
    const bool same = std::all_of(pos.begin(), pos.end(), [&](std::size_t p) {
      return eval::sql_compare("=", r.value_at(p), values[p]) == eval::Truth::True;
    });
    if (same) return std::optional<std::int64_t>(r.get(kRowKey)->as_integer());
  }
  return std::optional<std::int64_t>();
}

// The row owning a conflict key: the conflict index's answer, or a scan for the first row
// with that key.
Result<std::optional<std::int64_t>> existing_owner_of_ckey(Insert& in, const std::string& key) {
  // A conflict index absent or built over other columns is rebuilt for this target. Without a
  // conflict index, each row's tag key is compared with key by a full scan.
  if (in.ix.conflict) {
    if (!in.ix.conflict->built_for(in.target)) ZV_TRY(build_conflict_index(in));
    return in.ix.conflict->lookup(key);
  }
  Tree tree = in.store.tree(in.table.root);
  for (const eval::Row& r : ZV_TRY(scan_rows(tree, in.table.names)))
    if (row_conflict_key(in.target, r) == key)
      return std::optional<std::int64_t>(r.get(kRowKey)->as_integer());
  return std::optional<std::int64_t>();
}

Result<std::vector<Value>> read_row(const Insert& in, std::int64_t key) {
  Tree tree = in.store.tree(in.table.root);
  auto got = tree.get(key);
  if (!got.ok()) return err(EngineError::from_store(got.error()));
  // The owner was just found, so its absence is an error rather than "no conflict".
  if (!got.value()) return err(EngineError::sql("insert: conflicting row vanished"));
  std::vector<Value> values = ZV_TRY(rowcodec::decode_row(*got.value()));
  // Pads or trims the decoded values to the table's current column count, so positions line up
  // with cols().
  values.resize(in.cols().size());
  return values;
}

const Value* id_of(const Insert& in, std::span<const Value> values) {
  auto it = std::find(in.table.names.begin(), in.table.names.end(), "id");
  if (it == in.table.names.end()) return nullptr;
  const Value& v = values[static_cast<std::size_t>(it - in.table.names.begin())];
  // Only a Text id is returned, matching IdIndex, which indexes Text ids alone.
  return v.is_text() ? &v : nullptr;
}

// Index upkeep after a committed rewrite of the row at key from old to new values.
void reindex_rewritten(Insert& in, std::int64_t key, std::span<const Value> old_values,
                       std::span<const Value> new_values) {
  // Each index drops the old row's entries before adding the new ones, so a value that did not
  // change is re-added under the same key rather than lost.
  const eval::Row old_row = row_of(in.table.names, old_values);
  const eval::Row new_row = row_of(in.table.names, new_values);
  if (in.ix.col) {
    in.ix.col->remove_row(old_row, key);
    in.ix.col->insert_row(new_row, key);
  }
  if (in.ix.ordered) {
    in.ix.ordered->remove_row(old_row, key);
    in.ix.ordered->insert_row(new_row, key);
  }
  if (in.ix.id) {
    if (const Value* id = id_of(in, old_values)) in.ix.id->remove(id->as_text(), key);
    if (const Value* id = id_of(in, new_values)) in.ix.id->insert(id->as_text(), key);
  }
  // The conflict index is kept over the columns it was built for, which may differ from this
  // statement's target.
  if (in.ix.conflict && in.ix.conflict->built()) {
    const std::vector<std::string>& cc = in.ix.conflict->columns();
    if (auto k = row_conflict_key(cc, old_row)) in.ix.conflict->remove(*k, key);
    if (auto k = row_conflict_key(cc, new_row)) in.ix.conflict->insert(std::move(*k), key);
  }
}

// disarm runs only after the commit succeeds, so any failing step leaves the guard armed when it
// is destroyed. The generation bump is written in the same transaction as the row.
Result<void> commit_rewrite(Insert& in, std::int64_t key, std::span<const Value> values) {
  GenerationGuard generation(in.meta, in.name());
  TxnGuard guard = ZV_TRY(TxnGuard::begin(in.store, in.outer));
  ZV_TRY(write_row(in.store, in.table.root, key, values));
  ZV_TRY(in.meta.bump_col_generation(in.store, in.name()));
  ZV_TRY(guard.commit());
  generation.disarm();
  return {};
}

// EXCLUDED.column replaced by the value the INSERT supplied for it (NULL when it did not).
ast::Expr substitute_excluded(const ast::Expr& e, const Insert& in) {
  // A name matching no column, or a column the INSERT did not supply, becomes a NULL literal;
  // defaults are not applied here.
  if (e.kind == ast::Expr::Kind::Excluded) {
    const std::ptrdiff_t at = column_index(in.cols(), e.name());
    if (at >= 0) {
      auto it = in.supplied.find(in.cols()[static_cast<std::size_t>(at)].name);
      if (it != in.supplied.end()) return ast::Expr::literal(it->second);
    }
    return ast::Expr::literal(Value::null());
  }
  ast::Expr out = e;
  // Recurses through every argument, so EXCLUDED references nested inside expressions are replaced
  // too.
  for (ast::Expr& child : out.args) child = substitute_excluded(child, in);
  return out;
}

Result<WriteResult> on_owner(Insert& in, std::int64_t owner, const std::string& key,
                             WriteResult result) {
  const std::vector<Value> old_values = ZV_TRY(read_row(in, owner));
  // Ignore writes nothing and reports rowcount 0, but records the owner in the id index and, when
  // it is built for this target, the conflict index.
  if (in.action == Action::Ignore) {
    if (in.ix.id)
      if (const Value* id = id_of(in, old_values)) in.ix.id->insert(id->as_text(), owner);
    if (in.ix.conflict && in.ix.conflict->built_for(in.target)) in.ix.conflict->insert(key, owner);
    result.rowcount = 0;
    return result;
  }
  std::vector<Value> new_values;
  if (in.action == Action::Replace) {
    // build_payload gets only the supplied values, not old_values, so columns the INSERT omitted
    // do not keep their old contents.
    new_values = ZV_TRY(build_payload(in.cols(), in.supplied, in.name()));
  } else {
    new_values = old_values;
    // DO UPDATE expressions see the old row. Each assignment writes into new_values, not
    // owner_row, so a later SET still reads old values.
    const eval::Row owner_row = row_of(in.table.names, old_values);
    for (const auto& [column, expr] : in.sets) {
      const std::ptrdiff_t at = column_index(in.cols(), column);
      if (at < 0) return err(EngineError::sql("no such column: " + column));
      const ast::Expr rhs = substitute_excluded(expr, in);
      Value v = eval::eval_expr(rhs, owner_row).to_value();
      const auto i = static_cast<std::size_t>(at);
      new_values[i] = catalog::coerce_affinity(std::move(v), in.cols()[i].type);
    }
    // If the update moves the row onto a key owned by another row, the statement fails. For
    // example, changing id 'a' to 'b' fails while row 7 holds 'b'. A key that becomes NULL is not
    // checked.
    const std::optional<std::string> moved = key_over(in, new_values);
    if (moved && *moved != key) {
      const auto other = ZV_TRY(existing_owner_of_ckey(in, *moved));
      if (other && *other != owner) return err(unique_constraint_error(in.name(), in.target));
    }
    ZV_TRY(enforce_not_null(in.cols(), new_values, in.name()));
  }
  ZV_TRY(commit_rewrite(in, owner, new_values));
  reindex_rewritten(in, owner, old_values, new_values);
  result.rowcount = 1;
  return result;
}

}  // namespace

Result<WriteResult> execute_insert(const ast::InsertStmt& stmt, Store& store, meta::MetaTable& meta,
                                   const catalog::Catalog& catalog, const meta::Roots& roots,
                                   Params params, bool outer_transaction_open,
                                   const TableIndexes& indexes) {
  const TableRef table = ZV_TRY(find_table("insert", stmt.table, catalog, roots));
  // Fields are initialised in member order; supplied, target and sets start empty and action None
  // until filled below.
  Insert in{stmt, store, meta, table, indexes, outer_transaction_open, {}, {}, Action::None, {}};

  if (stmt.columns.size() != stmt.values.size())
    return err(EngineError::sql(std::to_string(stmt.values.size()) + " values for " +
                                std::to_string(stmt.columns.size()) + " columns"));
  // Values, paired with the listed columns position by position.
  Binder binder(std::move(params.positional), std::move(params.named));
  // VALUES expressions are evaluated against an empty row, so column references inside them find
  // no values.
  static const eval::Row kNoRow;
  std::vector<std::pair<std::string, Value>> listed;
  for (std::size_t i = 0; i < stmt.values.size(); ++i) {
    const ast::Expr bound = ZV_TRY(binder.bind(stmt.values[i]));
    listed.emplace_back(stmt.columns[i], eval::eval_expr(bound, kNoRow).to_value());
  }
  for (const auto& [column, expr] : stmt.conflict_sets)
    in.sets.emplace_back(column, ZV_TRY(binder.bind(expr)));
  // Runs after both VALUES and DO UPDATE are bound, so parameters used only by the update count as
  // consumed.
  ZV_TRY(check_no_surplus(binder));

  WriteResult result;
  const catalog::Catalog::Columns& cols = *table.columns;
  // A label column that is an INTEGER PRIMARY KEY and not listed gets a fresh label from
  // bump_vec_label, reported as lastrowid. A listed label is kept as given.
  const std::ptrdiff_t label_col = column_index(cols, kVecLabel);
  const bool label_listed =
      std::any_of(stmt.columns.begin(), stmt.columns.end(),
                  [](const std::string& c) { return text::iequals_ascii(c, kVecLabel); });
  for (auto& [column, value] : listed) {
    const std::ptrdiff_t at = column_index(cols, column);
    if (at < 0)
      return err(EngineError::sql("table " + stmt.table + " has no column named " + column));
    // Stored under the declared spelling, so later lookups by declared name find it.
    in.supplied[cols[static_cast<std::size_t>(at)].name] = std::move(value);
  }
  if (!label_listed && label_col >= 0) {
    const catalog::ColumnMeta& c = cols[static_cast<std::size_t>(label_col)];
    if (c.pk && c.type == "INTEGER") {
      const std::int64_t label =
          ZV_TRY(meta.bump_vec_label(store, stmt.table, !outer_transaction_open));
      in.supplied[c.name] = Value::integer(label);
      result.lastrowid = label;
    }
  }

  in.action = action_of(stmt);
  if (in.action != Action::None) {
    in.target = conflict_target(stmt, cols);
    const std::vector<Value> stored = stored_form(in);
    // A key exists only when every target column resolves and none is NULL; otherwise the row goes
    // in as new without a conflict check.
    if (auto key = key_over(in, stored)) {
      std::optional<std::int64_t> owner;
      if (indexes.conflict) {
        if (!indexes.conflict->built_for(in.target)) ZV_TRY(build_conflict_index(in));
        owner = indexes.conflict->lookup(*key);
      } else {
        owner = ZV_TRY(scan_conflict(in, stored));
      }
      // An existing owner diverts to on_owner, which rewrites or ignores that row; no new key is
      // allocated.
      if (owner) return on_owner(in, *owner, *key, result);
    }
  }

  // A new row under the largest key + 1.
  Tree tree = store.tree(table.root);
  auto max = tree.max_key();
  if (!max.ok()) return err(EngineError::from_store(max.error()));
  // An empty table starts at 1; otherwise, e.g., max 41 gives 42. Deleting the highest row
  // therefore lets its key be handed out again.
  const std::int64_t key = max.value() ? *max.value() + 1 : 1;
  const std::vector<Value> values = ZV_TRY(build_payload(cols, in.supplied, stmt.table));
  GenerationGuard generation(meta, stmt.table);
  TxnGuard guard = ZV_TRY(TxnGuard::begin(store, outer_transaction_open));
  ZV_TRY(write_row(store, table.root, key, values));
  ZV_TRY(meta.bump_col_generation(store, stmt.table));
  ZV_TRY(guard.commit());
  generation.disarm();

  // Indexes change only after the commit succeeds. The conflict key uses the index's own columns,
  // which may differ from in.target.
  const eval::Row row = row_of(table.names, values);
  if (indexes.id)
    if (const Value* id = id_of(in, values)) indexes.id->insert(id->as_text(), key);
  if (indexes.conflict && indexes.conflict->built())
    if (auto k = row_conflict_key(indexes.conflict->columns(), row))
      indexes.conflict->insert(std::move(*k), key);
  if (indexes.col) indexes.col->insert_row(row, key);
  if (indexes.ordered) indexes.ordered->insert_row(row, key);
  result.rowcount = 1;
  return result;
}

namespace {

// Drops every in-memory index of the table, because rows from a rolled-back batch may already be
// in them.
void reset_all(const TableIndexes& ix) {
  if (ix.id) ix.id->invalidate();
  if (ix.conflict) ix.conflict->reset();
  if (ix.col) ix.col->reset();
  if (ix.ordered) ix.ordered->reset();
}

}  // namespace

Result<WriteResult> execute_insert_many(const ast::InsertStmt& stmt, Store& store,
                                        meta::MetaTable& meta, const catalog::Catalog& catalog,
                                        const meta::Roots& roots,
                                        std::vector<std::vector<Value>> rows,
                                        const TableIndexes& indexes) {
  WriteResult total;
  // An empty batch returns before any transaction begins.
  if (rows.empty()) return total;
  auto begun = store.begin_write();
  if (!begun.ok()) return err(EngineError::from_store(begun.error()));
  // Marks and generations moved inside the rolled-back transaction are read again.
  auto fail = [&](EngineError e) -> Result<WriteResult> {
    (void)store.rollback();
    // Each row updated the indexes after its own insert, so after the rollback they may name rows
    // that no longer exist; they are dropped whole.
    reset_all(indexes);
    meta.forget_caches();
    return err(std::move(e));
  };
  // Label marks are written once for the whole batch.
  meta.begin_label_batch();
  for (std::vector<Value>& row : rows) {
    // Passes true as outer_transaction_open because this function has already begun the write
    // transaction. The row is moved in as positional parameters.
    auto one = execute_insert(stmt, store, meta, catalog, roots,
                              Params{std::move(row), std::nullopt}, true, indexes);
    if (!one.ok()) return fail(std::move(one).error());
    // Ignored conflicts add 0, so the total counts only rows actually written.
    total.rowcount += one.value().rowcount;
  }
  if (auto marks = meta.end_label_batch(store); !marks.ok()) return fail(std::move(marks).error());
  // One generation bump for the batch, so that memos, read models and sidecars of the old
  // rows are not used.
  if (total.rowcount > 0)
    if (auto bumped = meta.bump_col_generation(store, stmt.table); !bumped.ok())
      return fail(std::move(bumped).error());
  // A failed commit also goes through fail, which rolls back and drops the indexes.
  auto committed = store.commit();
  if (!committed.ok()) return fail(EngineError::from_store(committed.error()));
  return total;
}

}  // namespace kelvoengine::exec
