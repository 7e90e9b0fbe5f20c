/*
 * Keeps the engine's schema bookkeeping in a tree at a fixed root page: DDL texts, table root
 * pages, per-table vec_label marks and column generations, and a database id, each stored as a
 * three-value record tagged by a kind word. `open` makes sure the tree exists, and `replay` reads
 * every row once to rebuild the catalog, the roots map and the in-memory caches. Writers either
 * append at the largest key + 1 or overwrite a table's single row at a cached key, after checking
 * that the key still holds that table's row. Methods taking `in_txn` or `own_txn` either work
 * inside the caller's write transaction or begin, commit and, on failure, roll back their own.
 * Every store failure passes through `lift` and `store_err`.
 */
#include "kelvoengine/catalog/meta.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <unordered_set>

#include "kelvobrain/btree/page.h"
#include "kelvobrain/codec.h"
#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/parser/parser.h"
#include "kelvoengine/text/ascii.h"

namespace kelvoengine::meta {

namespace codec = kelvobrain::codec;
using kelvobrain::store::Tree;

EngineError store_err(const kelvobrain::StoreError& e) {
  // A fence trip keeps its kind, so that callers that retry on it see it as such.
  if (e.kind == kelvobrain::StoreError::Kind::SnapshotFence)
    return EngineError::snapshot_fence("meta-table storage error: " + e.display());
  // Every store error kind other than SnapshotFence collapses into the Sql kind here.
  return EngineError::sql("meta-table storage error: " + e.display());
}

namespace {

// The first value of every row is one of these words; readers compare it exactly, so case matters.
constexpr std::string_view kDdl = "ddl";
constexpr std::string_view kRoot = "root";
constexpr std::string_view kHwm = "hwm";
constexpr std::string_view kColgen = "colgen";
constexpr std::string_view kDbid = "dbid";

// Turns a store result into an engine result, so every storage failure carries the meta-table
// prefix.
template <class T>
Result<T> lift(kelvobrain::Result<T> r) {
  if (!r.ok()) return err(store_err(r.error()));
  return std::move(r).value();
}

Result<void> lift(kelvobrain::Result<void> r) {
  if (!r.ok()) return err(store_err(r.error()));
  return {};
}

// A fresh Tree handle on the fixed page is built per call rather than kept between calls.
Tree meta_tree(Store& store) { return store.tree(kMetaRootPage); }

// The row's kind word when it has the shape every reader accepts (three or more values,
// Text first); empty otherwise.
std::string_view kind_of(const std::vector<Value>& values) {
  // Checking the size here lets callers read values[1] and values[2] without their own bounds
  // checks.
  if (values.size() < 3 || !values[0].is_text()) return {};
  return values[0].as_text();
}

// A row of this kind naming this table with an Integer third value.
bool is_table_row(const std::vector<Value>& v, std::string_view kind, std::string_view table) {
  return kind_of(v) == kind && v[1].is_text() && v[1].as_text() == table && v[2].is_integer();
}

std::int64_t next_ddl_seq(const std::vector<MetaRow>& rows) {
  std::optional<std::int64_t> max;
  for (const MetaRow& r : rows) {
    if (kind_of(r.values) != kDdl || !r.values[1].is_integer()) continue;
    // The first ddl row seeds the maximum with its own sequence; sequences 0, 4, 2 give 5, and no
    // ddl row gives 0. Rows whose sequence is not an Integer are skipped.
    max = std::max(max.value_or(r.values[1].as_integer()), r.values[1].as_integer());
  }
  return max ? *max + 1 : 0;
}

// Builds the same three-value record shape that append_row stores, for the rows overwritten in
// place.
codec::Bytes encode(std::string_view kind, Value second, Value third) {
  const Value values[] = {Value::text(std::string(kind)), std::move(second), std::move(third)};
  return codec::encode_record(values);
}

// Whole-text normalisation for ddl_is_destructive: upper case, single blanks.
std::string normalise(std::string_view sql) {
  std::string out;
  bool blank = false;
  for (char c : sql) {
    // Covers space and the control characters tab through carriage return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      // A blank is only remembered once output exists, so leading blanks vanish; it is only
      // emitted before the next visible character, so trailing blanks vanish too. "  drop\t\ntable
      // x " becomes "DROP TABLE X".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

struct TableName {
  std::string name;
  bool if_not_exists = false;
};

// Reads only the leading tokens; the name keeps its written case.
Result<TableName> extract_table_name(std::string_view sql) {
  auto fail = [&] {
    return EngineError::sql("cannot extract table name from DDL: " + debug_quote(sql));
  };
  auto tokens = lexer::tokenize(sql);
  if (!tokens.ok()) return std::move(tokens).take_err();
  const auto& t = tokens.value();
  auto word = [&](std::size_t i) -> std::string {
    if (i >= t.size() || !t[i].is_word()) return {};
    return text::ascii_upper(t[i].text);
  };
  // `word` yields an empty string past the end or on a non-word token, so short or odd texts fail
  // here instead of reading out of range.
  if (word(0) != "CREATE" || word(1) != "TABLE") return err(fail());
  TableName out;
  std::size_t at = 2;
  if (word(2) == "IF" && word(3) == "NOT" && word(4) == "EXISTS") {
    out.if_not_exists = true;
    at = 5;
  }
  // A name token that is not a word fails the extraction.
  if (at >= t.size() || !t[at].is_word() || t[at].text.empty()) return err(fail());
  out.name = t[at].text;
  return out;
}

}  // namespace

bool ddl_is_destructive(std::string_view sql) {
  const std::string s = normalise(sql);
  // rfind at position 0 is a prefix test. "ALTER TABLE t DROP COLUMN c" is destructive; "ALTER
  // TABLE t ADD COLUMN c" is not.
  if (s.rfind("DROP ", 0) == 0) return true;
  if (s.rfind("ALTER TABLE", 0) == 0)
    return s.find(" DROP ") != std::string::npos || s.find(" RENAME ") != std::string::npos;
  return false;
}

Result<MetaTable> MetaTable::open(Store& store) {
  // The MetaTable itself holds only caches, so a default object is returned once the tree is
  // ensured.
  ZV_TRY(lift(store.ensure_reserved_tree(kMetaRootPage)));
  return MetaTable();
}

Result<std::int64_t> MetaTable::next_key(Store& store) {
  Tree tree = meta_tree(store);
  const auto max = ZV_TRY(lift(tree.max_key()));
  // An empty tree gives key 1; a largest key of 7 gives 8.
  return max ? *max + 1 : 1;
}

Result<std::vector<MetaRow>> MetaTable::read_rows(Store& store) {
  Tree tree = meta_tree(store);
  const auto cells = ZV_TRY(lift(tree.full_scan()));
  std::vector<MetaRow> rows;
  rows.reserve(cells.size());
  for (const auto& [key, payload] : cells)
    rows.push_back({key, ZV_TRY(lift(codec::decode_record(payload.data(), payload.size(), 0)))});
  return rows;
}

Result<std::int64_t> MetaTable::append_row(Store& store, std::vector<Value> values, bool in_txn) {
  const std::int64_t key = ZV_TRY(next_key(store));
  const codec::Bytes record = codec::encode_record(values);
  if (!in_txn) ZV_TRY(lift(store.begin_write()));
  Tree tree = meta_tree(store);
  auto inserted = tree.insert(key, record);
  // Commit is tried only after a successful insert; a commit failure takes the same rollback path.
  if (inserted.ok() && !in_txn) inserted = store.commit();
  if (!inserted.ok()) {
    // A transaction begun here is not left open behind a failure.
    if (!in_txn) (void)store.rollback();
    return err(store_err(inserted.error()));
  }
  return key;
}

Result<void> MetaTable::record_ddl(Store& store, std::string_view sql, bool in_txn) {
  // One past the largest sequence, so replay orders this statement after every earlier one
  // whatever its row key.
  const std::int64_t seq = next_ddl_seq(ZV_TRY(read_rows(store)));
  std::vector<Value> values{Value::text(std::string(kDdl)), Value::integer(seq),
                            Value::text(std::string(sql))};
  ZV_TRY(append_row(store, std::move(values), in_txn));
  return {};
}

Result<void> MetaTable::record_root(Store& store, std::string_view table, std::uint32_t page,
                                    bool in_txn) {
  std::vector<Value> values{Value::text(std::string(kRoot)), Value::text(std::string(table)),
                            Value::integer(page)};
  ZV_TRY(append_row(store, std::move(values), in_txn));
  return {};
}

Result<std::uint32_t> MetaTable::create_table_scoped(Store& store, catalog::Catalog& catalog,
                                                     Roots& roots, std::string_view sql,
                                                     bool in_txn) {
  const TableName name = ZV_TRY(extract_table_name(sql));
  // The name is looked up in roots as written, before anything is written; IF NOT EXISTS returns
  // the existing root without touching the store.
  if (auto it = roots.find(name.name); it != roots.end()) {
    if (name.if_not_exists) return it->second;
    return err(EngineError::sql("table " + name.name + " already exists"));
  }
  const std::int64_t seq = next_ddl_seq(ZV_TRY(read_rows(store)));
  if (!in_txn) ZV_TRY(lift(store.begin_write()));
  // Groups the three writes so any failure reaches one rollback point. The appends pass true
  // because a transaction is held either here or by the caller.
  auto written = [&]() -> Result<std::uint32_t> {
    const std::uint32_t page = ZV_TRY(lift(store.create_tree()));
    ZV_TRY(append_row(
        store, {Value::text(std::string(kDdl)), Value::integer(seq), Value::text(std::string(sql))},
        true));
    ZV_TRY(append_row(
        store, {Value::text(std::string(kRoot)), Value::text(name.name), Value::integer(page)},
        true));
    return page;
  }();
  if (!written.ok()) {
    // When the caller owns the transaction, nothing is rolled back here; undoing the partial
    // writes is left to the caller.
    if (!in_txn) (void)store.rollback();
    return std::move(written).take_err();
  }
  if (!in_txn) ZV_TRY(lift(store.commit()));
  const std::uint32_t page = written.value();
  // Catalog and roots change only after the rows are written, and committed when the transaction
  // is this method's own.
  const ast::Stmt stmt = ZV_TRY(parser::parse(sql));
  ZV_TRY(catalog.apply_ddl(stmt));
  catalog.set_rootpage(name.name, page);
  roots[name.name] = page;
  return page;
}

Result<void> MetaTable::replay(Store& store, catalog::Catalog& catalog, Roots& roots) {
  const std::vector<MetaRow> rows = ZV_TRY(read_rows(store));
  struct Ddl {
    std::int64_t seq;
    const std::string* sql;
  };
  std::vector<Ddl> ddl;
  std::vector<std::pair<const std::string*, std::uint32_t>> root_list;
  for (const MetaRow& r : rows) {
    const std::string_view kind = kind_of(r.values);
    const Value& second = kind.empty() ? r.values.front() : r.values[1];
    const Value& third = kind.empty() ? r.values.front() : r.values[2];
    if (kind == kRoot && second.is_text() && third.is_integer()) {
      root_list.emplace_back(&second.as_text(), static_cast<std::uint32_t>(third.as_integer()));
    } else if (kind == kDdl && third.is_text()) {
      // A ddl row whose sequence is not an Integer sorts as 0.
      ddl.push_back({second.is_integer() ? second.as_integer() : 0, &third.as_text()});
    } else if (kind == kHwm && second.is_text() && third.is_integer()) {
      hwm_[second.as_text()] = third.as_integer();
      hwm_keys_[second.as_text()] = r.key;
    } else if (kind == kColgen && second.is_text() && third.is_integer()) {
      colgen_[second.as_text()] = third.as_integer();
      colgen_keys_[second.as_text()] = r.key;
    } else if (kind == kDbid && second.is_text() && database_id_.empty()) {
      database_id_ = second.as_text();
    }
  }
  // A stable sort keeps key order among equal sequences, so two rows with sequence 3 apply in the
  // order they were stored.
  std::stable_sort(ddl.begin(), ddl.end(),
                   [](const Ddl& a, const Ddl& b) { return a.seq < b.seq; });
  const bool destructive =
      std::any_of(ddl.begin(), ddl.end(), [](const Ddl& d) { return ddl_is_destructive(*d.sql); });
  std::unordered_set<std::string_view> seen;
  for (const Ddl& d : ddl) {
    // With no destructive statement, a repeated text is skipped. Once DROP or RENAME appears,
    // repeats can matter (CREATE t, DROP TABLE t, CREATE t), so every text is applied in order.
    if (!destructive && !seen.insert(*d.sql).second) continue;
    const ast::Stmt stmt = ZV_TRY(parser::parse(*d.sql));
    auto applied = catalog.apply_ddl(stmt);
    // A repeated ADD COLUMN is tolerated. Any other failure stops replay, leaving the statements
    // already applied in the catalog.
    if (!applied.ok() && applied.error().message.rfind("duplicate column name", 0) != 0)
      return std::move(applied).take_err();
  }
  // Roots are applied after all DDL, in key order, so a later root row for a name replaces an
  // earlier one. try_emplace seeds generation 0 without overwriting a stored one.
  for (const auto& [name, page] : root_list) {
    roots[*name] = page;
    catalog.set_rootpage(*name, page);
    colgen_.try_emplace(*name, 0);
  }
  // Root rows of tables the catalog no longer has, such as dropped tables, stay stored but leave
  // the roots map.
  std::erase_if(roots, [&](const auto& entry) { return !catalog.has_table(entry.first); });
  return {};
}

Result<std::uint64_t> MetaTable::compact_ddl_history(Store& store) {
  const std::vector<MetaRow> rows = ZV_TRY(read_rows(store));
  struct Ddl {
    std::int64_t seq;
    std::int64_t key;
    const std::string* sql;
  };
  std::vector<Ddl> ddl;
  for (const MetaRow& r : rows) {
    // Unlike replay, a ddl row whose third value is not Text is left out here.
    if (kind_of(r.values) != kDdl || !r.values[2].is_text()) continue;
    const Value& seq = r.values[1];
    ddl.push_back({seq.is_integer() ? seq.as_integer() : 0, r.key, &r.values[2].as_text()});
  }
  // Any destructive statement makes repeats possibly meaningful, as in replay, so nothing is
  // deleted and 0 is returned.
  if (std::any_of(ddl.begin(), ddl.end(), [](const Ddl& d) { return ddl_is_destructive(*d.sql); }))
    return std::uint64_t{0};
  std::stable_sort(ddl.begin(), ddl.end(),
                   [](const Ddl& a, const Ddl& b) { return a.seq < b.seq; });
  std::unordered_set<std::string_view> seen;
  std::vector<std::int64_t> doomed;
  // After sorting, the lowest-sequence copy of each text is kept. Texts "CREATE t", "ALTER … ADD
  // c" and "CREATE t" at sequences 0, 1, 2 delete the row of sequence 2 and return 1.
  for (const Ddl& d : ddl)
    if (!seen.insert(*d.sql).second) doomed.push_back(d.key);
  if (doomed.empty()) return std::uint64_t{0};
  ZV_TRY(lift(store.begin_write()));
  Tree tree = meta_tree(store);
  for (std::int64_t key : doomed) {
    auto deleted = tree.delete_key(key);
    if (!deleted.ok()) {
      (void)store.rollback();
      return err(store_err(deleted.error()));
    }
  }
  ZV_TRY(lift(store.commit()));
  return static_cast<std::uint64_t>(doomed.size());
}

namespace {

// The key and value of the table's last row of this kind, scanning the whole tree.
Result<std::optional<std::pair<std::int64_t, std::int64_t>>> find_table_row(
    MetaTable& meta, Store& store, std::string_view kind, std::string_view table) {
  std::optional<std::pair<std::int64_t, std::int64_t>> found;
  for (const MetaRow& r : ZV_TRY(meta.read_rows(store)))
    if (is_table_row(r.values, kind, table)) found = {r.key, r.values[2].as_integer()};
  return found;
}

// Whether the cached row key still holds this table's row of this kind. A transaction that
// created the row and was rolled back leaves a cached key behind; writing through it would
// overwrite whatever row later took that key.
Result<bool> cached_key_valid(Store& store, std::int64_t key, std::string_view kind,
                              std::string_view table) {
  Tree tree = meta_tree(store);
  const auto payload = ZV_TRY(lift(tree.get(key)));
  if (!payload) return false;
  auto values = codec::decode_record(payload->data(), payload->size(), 0);
  // A payload that fails to decode counts as an invalid key, not as an error.
  return values.ok() && is_table_row(values.value(), kind, table);
}

}  // namespace

Result<std::int64_t> MetaTable::bump_vec_label(Store& store, std::string_view table, bool own_txn) {
  const std::string name(table);
  // Inside a batch, a table already written moves only its cached mark and flags it for
  // end_label_batch. With a mark of 10, three bumps write 11, then return 12 and 13 from memory,
  // and end_label_batch writes 13.
  if (label_batch_ && !own_txn) {
    if (auto moved = batch_marks_.find(name); moved != batch_marks_.end()) {
      moved->second = true;
      return ++hwm_[name];
    }
  }
  std::optional<std::int64_t> key;
  auto k = hwm_keys_.find(name);
  if (k != hwm_keys_.end() && ZV_TRY(cached_key_valid(store, k->second, kHwm, table))) {
    key = k->second;
  } else {
    // No mark cached (or one whose row a rollback removed): the store has the truth.
    hwm_.erase(name);
    hwm_keys_.erase(name);
    if (auto row = ZV_TRY(find_table_row(*this, store, kHwm, table))) {
      key = row->first;
      hwm_[name] = row->second;
      hwm_keys_[name] = row->first;
    }
  }
  const std::int64_t current = hwm_.count(name) ? hwm_[name] : 0;
  const std::int64_t label = current + 1;
  // Inserting at an existing key replaces that row, which keeps one hwm row per table.
  if (!key) key = ZV_TRY(next_key(store));
  if (own_txn) ZV_TRY(lift(store.begin_write()));
  Tree tree = meta_tree(store);
  auto written = tree.insert(*key, encode(kHwm, Value::text(name), Value::integer(label)));
  if (written.ok() && own_txn) written = store.commit();
  if (!written.ok()) {
    if (own_txn) (void)store.rollback();
    return err(store_err(written.error()));
  }
  // The caches move only after the write, and the commit when owned, have succeeded.
  hwm_[name] = label;
  hwm_keys_[name] = *key;
  // emplace leaves an existing entry alone; after a first bump the row matches the cache, so the
  // flag starts false.
  if (label_batch_ && !own_txn) batch_marks_.emplace(name, false);
  return label;
}

void MetaTable::begin_label_batch() {
  label_batch_ = true;
  // Clears marks left from any earlier batch.
  batch_marks_.clear();
}

Result<void> MetaTable::end_label_batch(Store& store) {
  label_batch_ = false;
  // The marks are moved out before any write, so a failed insert still leaves the batch ended.
  // Every table in them got a cached key from its first bump, which `at` relies on.
  std::unordered_map<std::string, bool> marks = std::move(batch_marks_);
  batch_marks_.clear();
  Tree tree = meta_tree(store);
  for (const auto& [name, moved] : marks) {
    if (!moved) continue;
    // Writes into the caller's open transaction; nothing is begun or committed here.
    ZV_TRY(lift(tree.insert(hwm_keys_.at(name),
                            encode(kHwm, Value::text(name), Value::integer(hwm_.at(name))))));
  }
  return {};
}

Result<void> MetaTable::set_vec_label_hwm(Store& store, std::string_view table,
                                          std::int64_t value) {
  const std::string name(table);
  // The store is read only when no mark is cached; a cached mark is used without checking the
  // store.
  if (!hwm_.count(name)) {
    if (auto row = ZV_TRY(find_table_row(*this, store, kHwm, table))) {
      hwm_[name] = row->second;
      hwm_keys_[name] = row->first;
    }
  }
  const std::int64_t current = hwm_.count(name) ? hwm_[name] : 0;
  // The mark never goes down: with mark 5, a value of 3 writes nothing and 9 writes 9.
  if (value <= current) return {};
  std::optional<std::int64_t> key;
  if (auto k = hwm_keys_.find(name); k != hwm_keys_.end())
    if (ZV_TRY(cached_key_valid(store, k->second, kHwm, table))) key = k->second;
  if (!key) key = ZV_TRY(next_key(store));
  ZV_TRY(lift(store.begin_write()));
  Tree tree = meta_tree(store);
  auto written = tree.insert(*key, encode(kHwm, Value::text(name), Value::integer(value)));
  if (written.ok()) written = store.commit();
  if (!written.ok()) {
    (void)store.rollback();
    return err(store_err(written.error()));
  }
  hwm_[name] = value;
  hwm_keys_[name] = *key;
  return {};
}

Result<void> MetaTable::load_col_generation_from_disk(Store& store, std::string_view table) {
  const std::string name(table);
  if (auto row = ZV_TRY(find_table_row(*this, store, kColgen, table))) {
    colgen_[name] = row->second;
    colgen_keys_[name] = row->first;
  } else {
    // No stored row gives generation 0 and no cached key, so the next bump appends a new row.
    colgen_[name] = 0;
  }
  return {};
}

Result<std::int64_t> MetaTable::col_generation(Store& store, std::string_view table) {
  const std::string name(table);
  if (auto it = colgen_.find(name); it != colgen_.end()) return it->second;
  ZV_TRY(load_col_generation_from_disk(store, table));
  return colgen_[name];
}

Result<std::int64_t> MetaTable::bump_col_generation(Store& store, std::string_view table) {
  const std::string name(table);
  const std::int64_t generation = ZV_TRY(col_generation(store, table)) + 1;
  std::optional<std::int64_t> key;
  if (auto k = colgen_keys_.find(name); k != colgen_keys_.end())
    if (ZV_TRY(cached_key_valid(store, k->second, kColgen, table))) key = k->second;
  if (!key) key = ZV_TRY(next_key(store));
  Tree tree = meta_tree(store);
  // Written without begin or commit, inside the caller's transaction. If that transaction is
  // rolled back, the cache keeps the new generation until forget_caches or forget_col_generation.
  ZV_TRY(lift(tree.insert(*key, encode(kColgen, Value::text(name), Value::integer(generation)))));
  colgen_[name] = generation;
  colgen_keys_[name] = *key;
  return generation;
}

Result<std::string> MetaTable::ensure_database_id(Store& store) {
  if (!database_id_.empty()) return database_id_;
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char word[9];
    // Each random_device draw is printed as zero-padded lowercase hex. The 9-byte buffer holds
    // eight digits and the terminator, and four draws give the 32 digits.
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
    id += word;
  }
  ZV_TRY(append_row(store, {Value::text(std::string(kDbid)), Value::text(id), Value::integer(0)},
                    /*in_txn=*/false));
  // The id is cached only after its row commits, so a failed append leaves it empty and the next
  // call makes a new id.
  database_id_ = id;
  return id;
}

void MetaTable::forget_col_generation(std::string_view table) {
  colgen_.erase(std::string(table));
  // The next col_generation reads this table's generation from the store again.
  colgen_keys_.erase(std::string(table));
}

void MetaTable::forget_caches() {
  // Also ends any label batch, dropping batch moves that were never written.
  label_batch_ = false;
  batch_marks_.clear();
  hwm_.clear();
  hwm_keys_.clear();
  colgen_.clear();
  colgen_keys_.clear();
}

}  // namespace kelvoengine::meta
