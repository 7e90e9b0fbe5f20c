// Connection's side of the read models: building and publishing its indexes, adopting
// published ones, explicit export / adopt, and the in-place refresh of a read-only view.
// Registry mutexes are taken inside the read_models.h calls only, never around a build.

#include "kelvoengine/conn/read_models.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "kelvoengine/conn/connection.h"
#include "kelvoengine/conn/store_result.h"

namespace kelvoengine::conn {

namespace {

// Exact, case-sensitive match on "id"; it decides whether an id index is built alongside the
// column index.
bool has_id_column(const std::vector<std::string>& columns) {
  return std::find(columns.begin(), columns.end(), "id") != columns.end();
}

}  // namespace

const std::string& Connection::path() const { return store_->path(); }

// Returns success having done nothing inside an explicit transaction, on a read-only connection,
// for a table without a root, or for one with no declared col-index columns.
Result<void> Connection::ensure_read_model_built(const std::string& table) {
  if (in_explicit_txn_ || read_only_) return {};
  auto root = roots_.find(table);
  if (root == roots_.end()) return {};
  std::vector<std::string> declared = catalog_col_index_columns(table);
  if (declared.empty()) return {};
  const std::vector<std::string> columns = ZV_TRY(catalog_.column_names(table));
  // try_emplace creates the index from the declared columns on first use only; an existing index
  // keeps its columns and ensure_built works on it in place.
  exec::ColIndex& col = col_indexes_.try_emplace(table, std::move(declared)).first->second;
  ZV_TRY(col.ensure_built(*store_, root->second, columns));
  if (has_id_column(columns))
    ZV_TRY(id_indexes_[table].ensure_built(*store_, root->second, columns));
  return {};
}

void Connection::maybe_publish_built_indexes(const std::string& table) {
  // Inside a transaction the indexes and the generation describe uncommitted rows.
  if (in_explicit_txn_) return;
  auto col = col_indexes_.find(table);
  if (col == col_indexes_.end() || !col->second.built()) return;
  // The generation keys the published model, so a reader adopts it only while its own generation
  // for the table matches.
  auto generation = meta_.col_generation(*store_, table);
  if (!generation.ok()) return;
  const std::int64_t gen = generation.value();
  std::optional<std::int64_t> count;
  // A writer counts the tree's cells directly; a read-only connection reuses its count memo only
  // when the memo belongs to this generation. A failed count publishes without a row count rather
  // than not at all.
  if (!read_only_) {
    if (auto root = roots_.find(table); root != roots_.end()) {
      auto counted = store_->tree(root->second).count_cells();
      if (counted.ok()) count = counted.value();
    }
  } else if (auto memo = count_memo_.find(table);
             memo != count_memo_.end() && memo->second.generation == gen) {
    count = memo->second.count;
  }
  auto id = id_indexes_.find(table);
  // A missing id index goes out as a default IdIndex, which adopting readers skip because they
  // check id.built().
  BuiltReadModel model{col->second, id != id_indexes_.end() ? id->second : exec::IdIndex(), count};
  built_cache_publish(path(), table, gen, std::move(model));
}

Result<void> Connection::publish_read_models() {
  if (read_only_) return err(EngineError::sql("publish_read_models: connection is not read-write"));
  if (in_explicit_txn_)
    return err(EngineError::sql("publish_read_models: cannot run inside an open transaction"));
  std::vector<std::string> tables;
  for (const auto& [table, root] : roots_) tables.push_back(table);
  // Stops at the first build failure; tables published earlier in the loop stay published.
  for (const std::string& table : tables) {
    if (catalog_col_index_columns(table).empty()) continue;
    ZV_TRY(ensure_read_model_built(table));
    maybe_publish_built_indexes(table);
  }
  return {};
}

void Connection::publish_due_table(const std::string& table) {
  // A failed build returns before the pending mark is cleared, so serve_pending_publishes tries
  // the table again.
  if (!ensure_read_model_built(table).ok()) return;
  maybe_publish_built_indexes(table);
  clear_publish_pending(path(), table);
}

// Considers each table that has declared columns and was asked for within the demand TTL: it is
// published now if the commit throttle allows, otherwise left pending for serve_pending_publishes.
void Connection::publish_indexes_on_demand() {
  const std::string& db = path();
  std::vector<std::string> tables;
  for (const auto& [table, root] : roots_) tables.push_back(table);
  for (const std::string& table : tables) {
    if (catalog_col_index_columns(table).empty() || !ro_index_demand_active(db, table)) continue;
    if (commit_publish_due(db, table)) {
      publish_due_table(table);
    } else {
      mark_publish_pending(db, table);
    }
  }
}

// Drops pending tables whose demand has lapsed and publishes the rest only once the interval has
// passed since the last served publish.
void Connection::serve_pending_publishes() {
  const std::string& db = path();
  for (const std::string& table : pending_publish_tables(db)) {
    if (!ro_index_demand_active(db, table)) {
      clear_publish_pending(db, table);
      continue;
    }
    if (pending_publish_due(db, table)) publish_due_table(table);
  }
}

// Consults the built cache only for tables still missing a column index, id index or count memo,
// at the current generation. A column index is taken only when its column set matches the declared
// one, and an id index only when built. Demand is recorded for every declared table, adopted or
// not, so writers keep publishing for it.
void Connection::adopt_from_built_cache_or_demand() {
  const std::string& db = path();
  for (const auto& [table, root] : roots_) {
    const std::vector<std::string> declared = catalog_col_index_columns(table);
    if (declared.empty()) continue;
    const bool col_built = col_index_ready(table);
    const bool id_built = id_index_ready(table);
    if (!(col_built && id_built && count_memo_.contains(table))) {
      auto generation = meta_.col_generation(*store_, table);
      if (!generation.ok()) continue;
      const std::int64_t gen = generation.value();
      if (std::optional<BuiltReadModel> model = built_cache_lookup(db, table, gen)) {
        if (!col_built && same_column_set(declared, model->col.columns()))
          col_indexes_.insert_or_assign(table, model->col);
        if (!id_built && model->id.built()) id_indexes_.insert_or_assign(table, model->id);
        if (model->row_count)
          count_memo_.insert_or_assign(table, CountMemo{gen, *model->row_count});
      }
    }
    record_demand(db, table);
  }
}

// Returns nothing inside a transaction, so uncommitted index state stays in the connection. The
// ordered index is copied into a new shared object even when the table has none, so ordered is
// never null in an exported entry.
std::vector<SnapshotEntry> Connection::export_built_indexes() {
  std::vector<SnapshotEntry> out;
  if (in_explicit_txn_) return out;
  for (const auto& [table, col] : col_indexes_) {
    if (!col.built()) continue;
    auto generation = meta_.col_generation(*store_, table);
    if (!generation.ok()) continue;
    SnapshotEntry entry{table, generation.value(), col, exec::IdIndex(), nullptr};
    if (auto id = id_indexes_.find(table); id != id_indexes_.end()) entry.id = id->second;
    auto ordered = ordered_indexes_.find(table);
    entry.ordered = std::make_shared<const exec::OrderedColIndex>(
        ordered != ordered_indexes_.end() ? ordered->second : exec::OrderedColIndex());
    out.push_back(std::move(entry));
  }
  return out;
}

void Connection::adopt_built_indexes(const std::vector<SnapshotEntry>& entries) {
  for (const SnapshotEntry& entry : entries) {
    const std::string& table = entry.table;
    // Skips a table that already has a ready column index; the declared columns and the generation
    // must also match the entry's, and a present built id or ordered index is not replaced.
    if (col_index_ready(table)) continue;
    const std::vector<std::string> declared = catalog_col_index_columns(table);
    if (declared.empty() || !same_column_set(declared, entry.col.columns())) continue;
    auto generation = meta_.col_generation(*store_, table);
    if (!generation.ok() || generation.value() != entry.generation) continue;
    col_indexes_.insert_or_assign(table, entry.col);
    if (entry.id.built() && !id_index_ready(table)) id_indexes_.insert_or_assign(table, entry.id);
    if (entry.ordered && entry.ordered->built()) {
      auto ordered = ordered_indexes_.find(table);
      if (ordered == ordered_indexes_.end() || !ordered->second.built())
        ordered_indexes_.insert_or_assign(table, *entry.ordered);
    }
  }
}

// Returns false when the snapshot did not move and the view is not stale, true after rebuilding.
// Generations are read before the refresh so that a table keeps its indexes only if its generation
// is the same on both sides.
Result<bool> Connection::refresh_read_view() {
  if (!read_only_) return err(EngineError::sql("refresh_read_view: connection is not read-only"));
  std::map<std::string, std::int64_t> before;
  for (const auto& [table, root] : roots_) {
    auto generation = meta_.col_generation(*store_, table);
    if (generation.ok()) before.emplace(table, generation.value());
  }
  const bool moved = ZV_TRY(store_result(store_->refresh_read_only()));
  if (!moved && !view_stale_) return false;
  // The snapshot has moved: the schema, memos and indexes move with it or not at all.
  count_memo_.clear();
  filtered_count_memo_.clear();
  // On a reload failure every table structure is dropped and view_stale_ set, so the next call
  // rebuilds even if the snapshot has not moved again.
  if (auto reloaded = reload_schema(); !reloaded.ok()) {
    drop_table_structures();
    view_stale_ = true;
    return std::move(reloaded).take_err();
  }
  // Structures kept from before an earlier failed reload are dropped once the schema loads again.
  if (view_stale_) {
    view_stale_ = false;
    drop_table_structures();
  }

  for (const auto& [table, root] : roots_) {
    auto old = before.find(table);
    // A table new in this snapshot, or without declared columns, counts as stale.
    bool stale = catalog_col_index_columns(table).empty() || old == before.end();
    if (!stale) {
      auto generation = meta_.col_generation(*store_, table);
      stale = !generation.ok() || generation.value() != old->second;
    }
    if (stale) {
      col_indexes_.erase(table);
      id_indexes_.erase(table);
      ordered_indexes_.erase(table);
      conflict_indexes_.erase(table);
    }
  }
  // Indexes of tables no longer in roots_ are removed, then published models are adopted for
  // whatever is missing.
  auto gone = [&](const auto& entry) { return !roots_.contains(entry.first); };
  std::erase_if(col_indexes_, gone);
  std::erase_if(id_indexes_, gone);
  std::erase_if(ordered_indexes_, gone);
  std::erase_if(conflict_indexes_, gone);
  adopt_from_built_cache_or_demand();
  return true;
}

}  // namespace kelvoengine::conn
