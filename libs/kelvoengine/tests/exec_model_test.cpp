// Random INSERT (every conflict clause), UPDATE, DELETE and SELECT against a plain model of
// the table, with indexes built, unbuilt and dropped at random, inside committed and
// rolled-back transactions, across reopens.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "exec_harness.h"

namespace kelvoengine::testing {
namespace {

// One row as the model holds it; k and v are Values so they can be NULL, and they are compared
// with Value equality against what the engine returns.
struct ModelRow {
  std::string id;
  Value k;
  Value v;
};

// Row key -> row, with the engine's rules: new rows at max + 1, ids unique.
class Model {
 public:
  // Keyed by row key. std::map keeps keys ascending, so all() lists rows in key order with the key
  // first, and check() expects the engine's full scan to match that row for row, with rowid equal
  // to the model key.
  std::map<std::int64_t, ModelRow> rows;

  // Max + 1, so a deleted top key is reused: keys {1, 2, 6} give 7, and after deleting 7 the next
  // insert gets 7 again. An empty map restarts at 1.
  std::int64_t next_key() const { return rows.empty() ? 1 : rows.rbegin()->first + 1; }
  // Linear scan. The pointer stays valid until that entry is erased. Ids stay unique because every
  // insert either uses a fresh id or checks by_id first.
  ModelRow* by_id(const std::string& id) {
    for (auto& [key, r] : rows)
      if (r.id == id) return &r;
    return nullptr;
  }
  void insert(ModelRow r) { rows[next_key()] = std::move(r); }

  std::string all() const {
    std::vector<std::vector<Value>> out;
    for (const auto& [key, r] : rows)
      out.push_back({Value::integer(key), Value::text(r.id), r.k, r.v});
    return show_rows(out);
  }
  std::string ids_with_k(std::int64_t k) const {
    std::vector<std::vector<Value>> out;
    for (const auto& [key, r] : rows)
      if (r.k == Value::integer(k)) out.push_back({Value::text(r.id)});
    return show_rows(out);
  }
  std::string top3() const {
    std::vector<const ModelRow*> sorted;
    for (const auto& [key, r] : rows) sorted.push_back(&r);
    // stable_sort keeps ascending key order among equal k. For keys 1:k=2, 2:NULL, 3:k=4, 4:k=2
    // the result is (3, 4)(1, 2)(4, 2), and the engine's ORDER BY must break ties the same way.
    std::stable_sort(sorted.begin(), sorted.end(), [](const ModelRow* a, const ModelRow* b) {
      // Descending; NULL below every number.
      const bool an = a->k.is_null(), bn = b->k.is_null();
      // With any NULL, a goes first only when a is a number and b is NULL; two NULLs compare
      // equal.
      if (an || bn) return !an && bn;
      return a->k.as_integer() > b->k.as_integer();
    });
    std::vector<std::vector<Value>> out;
    for (std::size_t i = 0; i < sorted.size() && i < 3; ++i)
      out.push_back({Value::text(sorted[i]->id), sorted[i]->k});
    return show_rows(out);
  }
  std::string max_k() const {
    std::optional<std::int64_t> m;
    for (const auto& [key, r] : rows)
      if (r.k.is_integer()) m = std::max(m.value_or(r.k.as_integer()), r.k.as_integer());
    return m ? "(" + std::to_string(*m) + ")" : "(NULL)";
  }
};

class Runner {
 public:
  // Members are built in declaration order: rng_, dir_, then db_. So dir_ exists before db_ asks
  // it for a path.
  explicit Runner(std::uint64_t seed) : rng_(seed), db_(dir_.file("model.db")) {
    db_.must("CREATE TABLE m (id TEXT PRIMARY KEY, k INTEGER, v TEXT)");
    db_.must("CREATE INDEX m_k ON m (k)");
  }

  std::size_t size() const { return model_.rows.size(); }
  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Outside a transaction, 0-3 begins, 4-9 unbuilds, 10 drops and 11 reopens. Inside one, 0-7
      // commits or rolls back, 8-9 unbuilds, 10 drops and 11 falls through to a write. Everything
      // else writes.
      const int dice = pick(100);
      if (dice < 4 && !db_.in_txn) {
        db_.begin();
        // Snapshot taken at BEGIN; a rollback restores it.
        saved_ = model_;
      } else if (dice < 8 && db_.in_txn) {
        if (pick(2)) {
          db_.commit();
        } else {
          db_.rollback();
          db_.meta.forget_caches();
          model_ = saved_;
        }
      } else if (dice < 10) {
        db_.unbuild_indexes();
      } else if (dice < 11) {
        db_.drop_indexes();
      } else if (dice < 12 && !db_.in_txn) {
        db_.reopen();
      } else {
        write();
      }
      check();
      // A failed ASSERT only leaves the helper that raised it, so the loop stops here instead.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  // k is NULL one time in eight, else 0-4. The small range makes duplicate k values and multi-row
  // updates and deletes common.
  Value some_k() {
    return pick(8) == 0 ? Value::null() : Value::integer(static_cast<std::int64_t>(pick(5)));
  }
  Value some_v() {
    return pick(5) == 0 ? Value::null() : Value::text("v" + std::to_string(pick(100)));
  }
  std::string fresh_id() { return "f" + std::to_string(fresh_++); }
  std::string some_id() {
    // A new id one time in three, or whenever the model is empty. Otherwise it takes the id of a
    // uniformly chosen existing row, so conflicts happen.
    if (model_.rows.empty() || pick(3) == 0) return fresh_id();
    auto it = model_.rows.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(model_.rows.size())));
    return it->second.id;
  }

  void expect_write(const std::string& sql, std::vector<Value> params, std::int64_t rowcount) {
    auto r = db_.write(sql, std::move(params));
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
    EXPECT_EQ(r.value().rowcount, rowcount) << sql;
  }

  void write() {
    const std::string id = some_id();
    const Value k = some_k(), v = some_v();
    // Inserts of each kind twice as often as each update and delete, so the table grows.
    const std::uint64_t c = pick(14);
    // c 0-7 maps to cases 0-3, two values each; 8-11 maps to cases 4-7; 12-13 also go to case 0.
    // So a plain insert gets 4 chances in 14.
    switch (c < 8 ? c / 2 : (c < 12 ? c - 4 : 0)) {
      case 0: {
        // Ignores id and always uses a fresh id, so a plain INSERT never conflicts.
        const std::string fresh = fresh_id();
        expect_write("INSERT INTO m (id, k, v) VALUES (?, ?, ?)", {Value::text(fresh), k, v}, 1);
        model_.insert({fresh, k, v});
        break;
      }
      case 1: {
        ModelRow* owner = model_.by_id(id);
        expect_write("INSERT OR IGNORE INTO m (id, k, v) VALUES (?, ?, ?)", {Value::text(id), k, v},
                     owner ? 0 : 1);
        if (!owner) model_.insert({id, k, v});
        break;
      }
      case 2: {
        ModelRow* owner = model_.by_id(id);
        expect_write("INSERT OR REPLACE INTO m (id, k, v) VALUES (?, ?, ?)",
                     {Value::text(id), k, v}, 1);
        // The model keeps the row's old key, so REPLACE must leave an existing row under the same
        // rowid.
        if (owner)
          *owner = {id, k, v};
        else
          model_.insert({id, k, v});
        break;
      }
      case 3: {
        ModelRow* owner = model_.by_id(id);
        expect_write(
            "INSERT INTO m (id, k, v) VALUES (?, ?, ?) ON CONFLICT (id) DO UPDATE SET v = "
            "EXCLUDED.v",
            {Value::text(id), k, v}, 1);
        // Only v changes on conflict; the stored k stays.
        if (owner)
          owner->v = v;
        else
          model_.insert({id, k, v});
        break;
      }
      case 4: {
        ModelRow* owner = model_.by_id(id);
        expect_write("UPDATE m SET v = ? WHERE id = ?", {v, Value::text(id)}, owner ? 1 : 0);
        if (owner) owner->v = v;
        break;
      }
      case 5: {
        const std::int64_t from = static_cast<std::int64_t>(pick(5));
        std::int64_t n = 0;
        // The model runs first to count matches. A row counts even when its new k equals from.
        for (auto& [key, r] : model_.rows)
          if (r.k == Value::integer(from)) r.k = k, ++n;
        expect_write("UPDATE m SET k = ? WHERE k = ?", {k, Value::integer(from)}, n);
        break;
      }
      case 6: {
        const std::int64_t which = static_cast<std::int64_t>(pick(5));
        // std::erase_if on a map returns how many entries it removed.
        const auto n = std::erase_if(
            model_.rows, [&](const auto& e) { return e.second.k == Value::integer(which); });
        expect_write("DELETE FROM m WHERE k = ?", {Value::integer(which)},
                     static_cast<std::int64_t>(n));
        break;
      }
      default: {
        const auto n = std::erase_if(model_.rows, [&](const auto& e) { return e.second.id == id; });
        expect_write("DELETE FROM m WHERE id = ?", {Value::text(id)}, static_cast<std::int64_t>(n));
        break;
      }
    }
  }

  void check() {
    // One check in six runs without indexes, reading straight from the tree. Every check ends with
    // indexes back on.
    db_.use_indexes = pick(6) != 0;
    EXPECT_EQ(db_.rows("SELECT rowid, id, k, v FROM m"), model_.all());
    const std::int64_t k = static_cast<std::int64_t>(pick(5));
    EXPECT_EQ(db_.rows("SELECT id FROM m WHERE k = ?", {Value::integer(k)}), model_.ids_with_k(k));
    const std::string id = some_id();
    const ModelRow* row = model_.by_id(id);
    EXPECT_EQ(db_.rows("SELECT id, v FROM m WHERE id = ? LIMIT 1", {Value::text(id)}),
              row ? show_rows({{Value::text(row->id), row->v}}) : "");
    EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM m"), "(" + std::to_string(model_.rows.size()) + ")");
    EXPECT_EQ(db_.rows("SELECT id, k FROM m ORDER BY k DESC LIMIT 3"), model_.top3());
    EXPECT_EQ(db_.rows("SELECT MAX(k) FROM m"), model_.max_k());
    db_.use_indexes = true;
  }

  std::mt19937_64 rng_;
  TempDir dir_;
  TestDb db_;
  Model model_, saved_;
  int fresh_ = 0;
};

TEST(ExecModel, RandomWritesAgreeWithTheModel) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Runner runner(seed);
    runner.run(400);
    // Table growth depends on the insert-heavy weighting above; more than 20 rows after 400 steps
    // shows the weighting took effect.
    EXPECT_GT(runner.size(), 20u);
  }
}

}  // namespace
}  // namespace kelvoengine::testing
