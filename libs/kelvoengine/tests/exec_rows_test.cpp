// Row decoding, payload building, the rowid rule, the transaction guard, value tags and
// the sharing rules of the in-memory indexes.

#include <gtest/gtest.h>

#include <cmath>

#include "exec_harness.h"
#include "kelvobrain/codec.h"
#include "kelvoengine/exec/index_tag.h"
#include "kelvoengine/exec/rowcodec.h"
#include "kelvoengine/exec/rows.h"
#include "kelvoengine/exec/txn_guard.h"

namespace kelvoengine::testing {
namespace {

using kelvobrain::codec::Bytes;
using kelvobrain::codec::encode_record;

// One row in the shared text form.
std::string show_values(const std::vector<Value>& values) { return show_rows({values}); }

// Values come back in the order of the wanted indexes, not record order. An index past the
// record's end yields NULL, and an empty request yields an empty row.
TEST(RowCodec, SelectiveDecodeInTheOrderAsked) {
  const std::vector<Value> row = {Value::integer(-300), Value::text("héllo"), Value::null(),
                                  Value::real(1.5), Value::blob({0, 255})};
  const Bytes payload = encode_record(row);
  struct Case {
    std::vector<std::size_t> wanted;
    const char* values;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 4}, "(-300, 'héllo', NULL, r1.5, x'00FF')"},
      {{4, 0}, "(x'00FF', -300)"},
      {{3}, "(r1.5)"},
      {{7, 1}, "(NULL, 'héllo')"},  // past the record's end: NULL
      {{}, "()"},
  };
  for (const Case& c : cases) {
    auto v = rowcodec::decode_row_columns(payload, c.wanted);
    ASSERT_TRUE(v.ok()) << v.error().display();
    EXPECT_EQ(show_values(v.value()), c.values);
  }
  EXPECT_EQ(show_values(rowcodec::decode_row(payload).value()),
            "(-300, 'héllo', NULL, r1.5, x'00FF')");
  // Reused slots take new values of any kind.
  std::vector<Value> slots = {Value::text("a long text that owns heap storage"), Value::integer(1)};
  const std::size_t wanted[] = {1, 4};
  // decode_columns_into overwrites existing slots in place. A slot may switch kind, here text to
  // text and integer to blob.
  ASSERT_TRUE(rowcodec::decode_columns_into(payload, wanted, slots).ok());
  EXPECT_EQ(show_values(slots), "('héllo', x'00FF')");
}

// Every damaged payload must fail with a "row decode: " prefix, whether all columns or only column
// 1 is asked for.
TEST(RowCodec, DamagedPayloadsAreErrors) {
  const Bytes good = encode_record(std::vector<Value>{Value::text("abc"), Value::integer(70000)});
  const std::vector<Bytes> damaged = {
      {},                                   // no header
      {0x7f},                               // header longer than the record
      {0x02, 0x05},                         // serial type 5 is not used
      Bytes(good.begin(), good.end() - 1),  // body cut short
      {0x02, 0x12, 0xc3, 0x28, 0x41},       // text that is not UTF-8
  };
  for (const Bytes& b : damaged) {
    for (const std::vector<std::size_t>& wanted :
         {std::vector<std::size_t>{0, 1}, std::vector<std::size_t>{1}}) {
      auto v = rowcodec::decode_row_columns(b, wanted);
      // A selective decode need not read a column it was not asked for. This skip covers the
      // bad-text case, and decode_row must still fail on it below.
      if (b.size() == 5 && wanted.size() == 1) continue;  // the bad text is not asked for
      // The index of the damaged payload is found by pointer difference.
      ASSERT_FALSE(v.ok()) << &b - damaged.data() << " " << wanted.size();
      EXPECT_EQ(v.error().display().rfind("row decode: ", 0), 0u) << v.error().display();
    }
    EXPECT_FALSE(rowcodec::decode_row(b).ok());
  }
}

// Values are laid out in declared column order with defaults filled in. Affinity converts: '12'
// becomes 12 for INTEGER, 3 becomes r3 for REAL, 5 becomes '5' for TEXT, and 2.0 becomes 2. The
// unknown column zz is ignored. An explicit NULL fails NOT NULL even when the column has a
// default, and the message names table.column.
TEST(Rows, PayloadDefaultsAffinityAndNotNull) {
  catalog::Catalog c;
  ASSERT_TRUE(
      c.apply_create_table(
           "CREATE TABLE t (a INTEGER NOT NULL, b TEXT DEFAULT 'd', c REAL, d NOT NULL DEFAULT 0)")
          .ok());
  const auto& cols = *c.columns("t");
  struct Case {
    exec::ValueMap supplied;
    const char* result;
  };
  const Case cases[] = {
      {{{"a", Value::text("12")}, {"c", Value::integer(3)}}, "(12, 'd', r3, '0')"},
      {{{"a", Value::real(2.0)}, {"b", Value::integer(5)}, {"zz", Value::integer(1)}},
       "(2, '5', NULL, '0')"},
      {{{"b", Value::text("x")}}, "NOT NULL constraint failed: t.a"},
      {{{"a", Value::integer(1)}, {"d", Value::null()}}, "NOT NULL constraint failed: t.d"},
  };
  for (const Case& k : cases) {
    auto v = exec::build_payload(cols, k.supplied, "t");
    EXPECT_EQ(v.ok() ? show_values(v.value()) : v.error().display(), k.result);
  }
}

// rowid comes from vec_label when the row has one, else from _rowkey; with neither it is NULL.
TEST(Rows, RowidIsTheLabelWhenTheRowHasOne) {
  eval::Row with =
      eval::Row::from_pairs({{"vec_label", Value::integer(42)}, {"_rowkey", Value::integer(3)}});
  eval::Row without =
      eval::Row::from_pairs({{"x", Value::integer(1)}, {"_rowkey", Value::integer(3)}});
  eval::Row none = eval::Row::from_pairs({{"x", Value::integer(1)}});
  exec::resolve_rowid(with);
  exec::resolve_rowid(without);
  exec::resolve_rowid(none);
  EXPECT_EQ(show_value(*with.get("rowid")), "42");
  EXPECT_EQ(show_value(*without.get("rowid")), "3");
  EXPECT_EQ(show_value(*none.get("rowid")), "NULL");
}

TEST(Rows, ScansOfAnEmptyTableAndRowsFromBeforeAnAddedColumn) {
  TempDir dir;
  TestDb db(dir.file("r.db"));
  db.must("CREATE TABLE t (a)");
  db.store->reset_cells_visited_count();
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM t"), "(0)");
  EXPECT_EQ(db.rows("SELECT * FROM t"), "");
  db.must_write("INSERT INTO t (a) VALUES ('old')");
  // The 'old' record was written before b existed, so it is one column short. It reads b as NULL
  // through the past-the-end rule.
  db.must("ALTER TABLE t ADD COLUMN b INTEGER");
  db.must_write("INSERT INTO t (a, b) VALUES ('new', 5)");
  EXPECT_EQ(db.rows("SELECT a, b FROM t"), "('old', NULL)('new', 5)");
  EXPECT_EQ(db.rows("SELECT * FROM t"), "('old', NULL)('new', 5)");
}

// A guard begun with false starts and owns a transaction; dropping it uncommitted rolls back. A
// guard begun with true joins the caller's transaction, and its commit leaves that transaction
// open.
TEST(TxnGuard, OwnsOnlyWhatItBegan) {
  TempDir dir;
  TestDb db(dir.file("g.db"));
  db.must("CREATE TABLE t (a)");
  auto& store = *db.store;
  {
    auto g = exec::TxnGuard::begin(store, false);
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(g.value().owns_transaction());
    EXPECT_TRUE(store.in_transaction());
    ASSERT_TRUE(g.value().commit().ok());
  }
  EXPECT_FALSE(store.in_transaction());
  {
    auto g = exec::TxnGuard::begin(store, false).value();
    // A raw tree insert at key 100, bypassing the executor; the SELECT below proves it vanished
    // with the guard.
    ASSERT_TRUE(store.tree(db.roots.at("t"))
                    .insert(100, encode_record(std::vector<Value>{Value::integer(9)}))
                    .ok());
  }  // dropped uncommitted: rolled back
  EXPECT_EQ(db.rows("SELECT a FROM t"), "");
  db.begin();
  {
    auto g = exec::TxnGuard::begin(store, true).value();
    EXPECT_FALSE(g.owns_transaction());
    ASSERT_TRUE(g.commit().ok());
  }
  EXPECT_TRUE(store.in_transaction());
  db.commit();
}

// Each tag starts with a letter for the value's kind, so integer 1 and real 1.0 get different
// tags. NULL has no tag.
TEST(IndexTags, TagsAndConflictKeys) {
  const std::pair<Value, const char*> cases[] = {
      {Value::integer(-5), "i-5"},
      {Value::real(1.0), "f4607182418800017408"},
      {Value::text("ab"), "tab"},
      {Value::blob({0x0a, 0xff}), "b0aff"},
  };
  for (const auto& [v, tag] : cases) EXPECT_EQ(exec::scalar_index_tag(v).value(), tag);
  EXPECT_FALSE(exec::scalar_index_tag(Value::null()));
  const std::vector<std::string> cols = {"a", "b"};
  std::unordered_map<std::string, Value> values = {{"a", Value::integer(1)},
                                                   {"b", Value::text("x")}};
  // The length is given explicitly because the per-column tags are joined by an embedded NUL byte.
  // A NULL or missing column, or no values at all, yields no key.
  EXPECT_EQ(exec::conflict_key_string(cols, values).value(), std::string("i1\0tx", 5));
  values["b"] = Value::null();
  EXPECT_FALSE(exec::conflict_key_string(cols, values));
  values.erase("b");
  EXPECT_FALSE(exec::conflict_key_string(cols, values));
  EXPECT_FALSE(exec::conflict_key_string(cols, {}));
}

// Rows a, b and c get keys 1, 2 and 3.
TEST(Indexes, CopiesShareMapsAndNeverSeeLaterChanges) {
  TempDir dir;
  TestDb db(dir.file("i.db"));
  db.must("CREATE TABLE t (id TEXT, k BLOB)");
  db.must("CREATE INDEX t_k ON t (k)");
  db.must_write("INSERT INTO t (id, k) VALUES ('a', 1)");
  db.must_write("INSERT INTO t (id, k) VALUES ('b', 1.0)");
  db.must_write("INSERT INTO t (id, k) VALUES ('c', NULL)");
  const std::uint32_t root = db.roots.at("t");
  const std::vector<std::string> names = {"id", "k"};

  exec::ColIndex col({"k"});
  ASSERT_TRUE(col.ensure_built(*db.store, root, names).ok());
  EXPECT_EQ(col.probe("k", Value::integer(1)).size(), 1u);  // Integer 1 and Real 1.0 differ
  EXPECT_EQ(col.probe("k", Value::null()).size(), 0u);      // NULL is never indexed
  // A copy shares the map. The next change to col copies it first, so the published copy keeps the
  // old contents.
  const exec::ColIndex published = col;                     // shares the map
  EXPECT_EQ(published.map().get(), col.map().get());
  col.insert_row(eval::Row::from_pairs({{"k", Value::integer(1)}}), 9);
  EXPECT_NE(published.map().get(), col.map().get());  // copied before the change
  EXPECT_EQ(published.probe("k", Value::integer(1)).size(), 1u);
  EXPECT_EQ(col.probe("k", Value::integer(1)).size(), 2u);
  col.remove_row(eval::Row::from_pairs({{"k", Value::real(1.0)}}), 2);
  // Removing row 2 (b, 1.0) empties its tag's entry, which is erased rather than left empty.
  EXPECT_FALSE(col.map()->at("k").contains("f4607182418800017408"));  // empty entry dropped

  exec::IdIndex id;
  ASSERT_TRUE(id.ensure_built(*db.store, root, names).ok());
  // The copy keeps the view from before the inserts.
  const exec::IdIndex id_copy = id;
  id.insert("z", 7);
  id.insert("b", 9);  // ids are not unique: both rows of "b" answer
  EXPECT_EQ(id.lookup("z"), std::vector<std::int64_t>{7});
  EXPECT_TRUE(id_copy.lookup("z").empty());
  EXPECT_EQ(id_copy.lookup("b"), std::vector<std::int64_t>{2});
  EXPECT_EQ(id.lookup("b"), (std::vector<std::int64_t>{2, 9}));
  EXPECT_TRUE(id.has_shared_ids());
  EXPECT_FALSE(id_copy.has_shared_ids());
  id.remove("b", 2);
  EXPECT_EQ(id.lookup("b"), std::vector<std::int64_t>{9});
  exec::IdIndex no_id;
  // Without an "id" column the index stays unbuilt, and lookups return nothing.
  ASSERT_TRUE(no_id.ensure_built(*db.store, root, {"x", "k"}).ok());
  EXPECT_FALSE(no_id.built());
  EXPECT_TRUE(no_id.lookup("a").empty());

  exec::OrderedColIndex ord("k");
  ASSERT_TRUE(ord.ensure_built(*db.store, root, names).ok());
  // Row 1 is already indexed under 1, so this insert adds no second entry.
  ord.insert_row(eval::Row::from_pairs({{"k", Value::integer(1)}}), 1);  // already there
  std::vector<std::size_t> sizes;
  for (const auto& [key, bucket] : ord.walk_buckets(false, std::nullopt))
    sizes.push_back(bucket->size());
  // With these arguments the NULL bucket (row 3) comes first, then a single bucket holding rows 1
  // and 2.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2}));  // NULL; 1 and 1.0 share an order key
}

}  // namespace
}  // namespace kelvoengine::testing
