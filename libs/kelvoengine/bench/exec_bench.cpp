// Micro-benchmark of the SQL executor's main paths on a 100,000-row table, next to SQLite
// running the same statements through prepared statements (when built with SQLite).
//
//   kelvoengine_exec_bench [dir]     (default: a fresh directory under /tmp)
//   KELVO_BENCH_ONLY=<path prefix>   one read path only, ten times as long (profiling)
//   KELVO_BENCH_NO_SQLITE=1          without the SQLite side
//
// Each engine statement is planned and executed as the connection does it (a parsed
// statement reused, plan and bind per call). Prints ns per statement (or per row scanned):
// thread CPU time, except for the statements that commit durably (wall clock).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelvobrain/store.h"
#include "kelvoengine/catalog/meta.h"
#include "kelvoengine/exec/select.h"
#include "kelvoengine/exec/write.h"
#include "kelvoengine/parser/parser.h"
#include "kelvoengine/plan/plan.h"

#ifdef KELVOENGINE_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

using namespace kelvoengine;
using kelvobrain::codec::Value;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100000;
constexpr int kKinds = 10000;  // ~10 rows per kind

std::string id_of(int i) { return "rec-" + std::to_string(i * 7919 % 1000003); }
std::string kind_of(int i) { return "kind" + std::to_string(i % kKinds); }

void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r) {
  if (!r.ok()) die(r.error().display());
  return std::move(r).value();
}
void must(Result<void> r) {
  if (!r.ok()) die(r.error().display());
}
void must(kelvobrain::Result<void> r) {
  if (!r.ok()) die(r.error().display());
}

// CPU time of this thread: on a shared machine it leaves out the time spent waiting for a
// core. Waits for the disk are left out too, so durable commits are timed by the wall clock.
double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

bool g_wall_clock = false;

// Runs f n times; ns per call.
double time_ns(int n, const std::function<void(int)>& f) {
  f(0);  // warm (builds lazy indexes)
  if (g_wall_clock) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) f(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
  }
  const double t0 = thread_cpu_ns();
  for (int i = 0; i < n; ++i) f(i);
  return (thread_cpu_ns() - t0) / n;
}

struct Engine {
  std::unique_ptr<kelvobrain::store::Store> store;
  meta::MetaTable meta;
  catalog::Catalog catalog;
  meta::Roots roots;
  exec::IdIndex id;
  exec::ConflictIndex conflict;
  exec::ColIndex col{{"kind", "score"}};
  exec::OrderedColIndex ordered{"score"};
  std::size_t sink = 0;

  explicit Engine(const std::string& path) {
    auto s = kelvobrain::store::Store::open(path);
    if (!s.ok()) die(s.error().display());
    store = std::move(s).value();
    meta = must(meta::MetaTable::open(*store));
    must(meta.replay(*store, catalog, roots));
  }
  void ddl(const std::string& sql) {
    if (sql.rfind("CREATE TABLE", 0) == 0) {
      must(meta.create_table_scoped(*store, catalog, roots, sql, false));
    } else {
      must(catalog.apply_ddl(must(parser::parse(sql))));
      must(meta.record_ddl(*store, sql, false));
    }
  }
  exec::TableIndexes indexes(bool with_ordered) {
    return {&id, &conflict, &col, with_ordered ? &ordered : nullptr};
  }
  void select(const ast::Stmt& stmt, std::vector<Value> params, bool with_ordered = false) {
    // A non-owning handle: the caller keeps the statement.
    plan::SelectPlan plan =
        must(plan::plan_select(std::shared_ptr<const ast::Stmt>(std::shared_ptr<void>(), &stmt),
                               catalog, std::move(params), std::nullopt));
    sink +=
        must(exec::execute_select(plan, *store, catalog, roots, indexes(with_ordered))).rows.size();
  }
  void write(const ast::Stmt& stmt, std::vector<Value> params, bool outer = false) {
    exec::Params p{std::move(params), std::nullopt};
    if (stmt.insert())
      must(exec::execute_insert(*stmt.insert(), *store, meta, catalog, roots, std::move(p), outer,
                                indexes(true)));
    else
      must(exec::execute_update(*stmt.update(), *store, meta, catalog, roots, std::move(p), outer,
                                indexes(true)));
  }
};

std::vector<Value> row_params(int i) {
  return {Value::text(id_of(i)), Value::text(kind_of(i)), Value::integer(i * 37 % 100000),
          Value::text("body text of record " + std::to_string(i) + " with some more words in it"),
          Value::text("2024-01-01 00:00:00")};
}

#ifdef KELVOENGINE_BENCH_SQLITE
struct Lite {
  sqlite3* db = nullptr;
  std::size_t sink = 0;
  explicit Lite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  }
  ~Lite() { sqlite3_close(db); }
  void exec(const char* sql) {
    char* e = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &e) != SQLITE_OK) die(e ? e : "sqlite exec");
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    return s;
  }
  void bind(sqlite3_stmt* s, const std::vector<Value>& params) {
    sqlite3_reset(s);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      const int at = static_cast<int>(i + 1);
      if (v.is_integer())
        sqlite3_bind_int64(s, at, v.as_integer());
      else if (v.is_text())
        sqlite3_bind_text(s, at, v.as_text().data(), static_cast<int>(v.as_text().size()),
                          SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(s, at);
    }
  }
  // Steps to the end, reading every column as the Python module would.
  void run(sqlite3_stmt* s, const std::vector<Value>& params) {
    bind(s, params);
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        if (sqlite3_column_type(s, c) == SQLITE_TEXT)
          sink += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
        else
          sink += static_cast<std::size_t>(sqlite3_column_int64(s, c));
      }
    }
  }
};
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : [] {
    std::string tmpl = "/tmp/kelvoengine-bench-XXXXXX";
    return std::string(mkdtemp(tmpl.data()));
  }();
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir + "/engine.db");
  std::filesystem::remove(dir + "/lite.db");

  Engine e(dir + "/engine.db");
  e.ddl("CREATE TABLE items (id TEXT, kind TEXT, score INTEGER, body TEXT, created TEXT)");
  e.ddl("CREATE INDEX items_kind ON items (kind)");
  e.ddl("CREATE INDEX items_score ON items (score)");
  const ast::Stmt insert = must(
      parser::parse("INSERT INTO items (id, kind, score, body, created) VALUES (?, ?, ?, ?, ?)"));
  must(e.store->begin_write());
  for (int i = 0; i < kRows; ++i) e.write(insert, row_params(i), true);
  must(e.store->commit());

  struct Query {
    const char* name;
    const char* sql;
    std::function<std::vector<Value>(int)> params;
    bool ordered;
    int per;  // rows each call walks, for per-row figures (1: per statement)
  };
  std::mt19937 rng(1);
  const std::vector<Query> queries = {
      {"id lookup", "SELECT id, body FROM items WHERE id = ? LIMIT 1",
       [](int i) { return std::vector<Value>{Value::text(id_of(i * 31 % kRows))}; }, false, 1},
      {"column-index probe (~10 rows)", "SELECT id, score FROM items WHERE kind = ?",
       [](int i) { return std::vector<Value>{Value::text(kind_of(i * 13))}; }, false, 1},
      {"ordered top-10", "SELECT id, score FROM items ORDER BY score DESC LIMIT 10",
       [](int) { return std::vector<Value>{}; }, true, 1},
      {"COUNT(*)", "SELECT COUNT(*) FROM items", [](int) { return std::vector<Value>{}; }, false,
       1},
      {"filtered scan (per row)", "SELECT id FROM items WHERE score > ? AND body LIKE '%7 with%'",
       [](int) { return std::vector<Value>{Value::integer(50000)}; }, false, kRows},
  };
  const ast::Stmt update = must(parser::parse("UPDATE items SET body = ? WHERE id = ?"));

  std::printf("%-32s %14s %14s\n", "path", "engine ns", "sqlite ns");
#ifdef KELVOENGINE_BENCH_SQLITE
  Lite lite(dir + "/lite.db");
  lite.exec("CREATE TABLE items (id TEXT, kind TEXT, score INTEGER, body TEXT, created TEXT)");
  lite.exec("CREATE INDEX items_id ON items (id)");
  lite.exec("CREATE INDEX items_kind ON items (kind)");
  lite.exec("CREATE INDEX items_score ON items (score)");
  sqlite3_stmt* lite_insert =
      lite.prepare("INSERT INTO items (id, kind, score, body, created) VALUES (?, ?, ?, ?, ?)");
  lite.exec("BEGIN");
  for (int i = 0; i < kRows; ++i) lite.run(lite_insert, row_params(i));
  lite.exec("COMMIT");
#endif
  // KELVO_BENCH_ONLY=<prefix of a path name> runs only that read path (for profiling).
  const char* only = std::getenv("KELVO_BENCH_ONLY");
  for (const Query& q : queries) {
    if (only && std::string(q.name).rfind(only, 0) != 0) continue;
    const ast::Stmt stmt = must(parser::parse(q.sql));
    const int n = (q.per > 1 ? 5 : 20000) * (only ? 10 : 1);
    const double ns = time_ns(n, [&](int i) { e.select(stmt, q.params(i), q.ordered); }) / q.per;
    double lite_ns = 0;
#ifdef KELVOENGINE_BENCH_SQLITE
    if (!std::getenv("KELVO_BENCH_NO_SQLITE")) {
      sqlite3_stmt* s = lite.prepare(q.sql);
      lite_ns = time_ns(n, [&](int i) { lite.run(s, q.params(i)); }) / q.per;
      sqlite3_finalize(s);
    }
#endif
    std::printf("%-32s %14.1f %14.1f\n", q.name, ns, lite_ns);
  }

  // The store's share: one Tree::get of a row (the fetch every index-served row pays).
  if (!only || std::string("Tree::get").rfind(only, 0) == 0) {
    kelvobrain::store::Tree tree = e.store->tree(e.roots.at("items"));
    const double ns = time_ns(200000, [&](int i) {
      auto got = tree.get(1 + (i * 7919) % kRows);
      if (!got.ok() || !got.value()) die("Tree::get");
      e.sink += got.value()->size();
    });
    std::printf("%-32s %14.1f %14s\n", "store Tree::get (one row)", ns, "-");
  }
  if (only) return 0;
  // Writes: one statement per transaction (durable commit each), and many in one.
  auto bench_writes = [&](const char* name, bool batched, const ast::Stmt& stmt,
                          const char* lite_sql, std::function<std::vector<Value>(int)> params,
                          int n) {
    if (batched) must(e.store->begin_write());
    const double ns = time_ns(n, [&](int i) { e.write(stmt, params(i), batched); });
    if (batched) must(e.store->commit());
    double lite_ns = 0;
#ifdef KELVOENGINE_BENCH_SQLITE
    sqlite3_stmt* s = lite.prepare(lite_sql);
    if (batched) lite.exec("BEGIN");
    lite_ns = time_ns(n, [&](int i) { lite.run(s, params(i)); });
    if (batched) lite.exec("COMMIT");
    sqlite3_finalize(s);
#else
    (void)lite_sql;
#endif
    std::printf("%-32s %14.1f %14.1f\n", name, ns, lite_ns);
  };
  int next = kRows;
  auto fresh_row = [&](int) { return row_params(next++); };
  // Every update writes a text not stored before (SQLite skips rewriting identical rows).
  int updates = 0;
  auto body_update = [&](int i) {
    return std::vector<Value>{Value::text("updated " + std::to_string(updates++)),
                              Value::text(id_of(i * 17 % kRows))};
  };
  const char* lite_insert_sql =
      "INSERT INTO items (id, kind, score, body, created) VALUES (?, ?, ?, ?, ?)";
  const char* lite_update_sql = "UPDATE items SET body = ? WHERE id = ?";
  bench_writes("insert (in one transaction)", true, insert, lite_insert_sql, fresh_row, 20000);
  bench_writes("update by id (in one txn)", true, update, lite_update_sql, body_update, 20000);
  g_wall_clock = true;
  bench_writes("insert (own commit each)", false, insert, lite_insert_sql, fresh_row, 200);
  bench_writes("update by id (own commit)", false, update, lite_update_sql, body_update, 200);
  std::fprintf(stderr, "(sink %zu)\n", e.sink);
  return 0;
}
