// Page-store benchmark against SQLite (rollback journal, synchronous=FULL, the same
// durability contract): commit latency of one small change, bulk insert, point reads and
// a full scan. Usage: kelvobrain_store_bench [directory]

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kelvobrain/btree/cursor.h"
#include "kelvobrain/pager.h"
#include "must.h"

using namespace kelvobrain;
using Clock = std::chrono::steady_clock;

namespace {

// Ends the process with a message when a SQLite return code or step result is not the expected
// one.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

using bench::must;

// Wall time of one call, measured on the steady clock.
double seconds(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy and sorts it. With an even count this returns the upper middle: for 60 samples,
// element 30.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Byte i is (k + i) mod 256, so value(7, 100) runs from 7 to 106.
codec::Bytes value(std::uint64_t k, std::size_t len) {
  codec::Bytes v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(k + i);
  return v;
}

// Opens the pager, then in one write transaction allocates a page by extending the file, makes it
// an empty root leaf and commits. root keeps that page number for every later cursor.
struct Ours {
  std::unique_ptr<pager::Pager> p;
  std::uint32_t root = 0;
  explicit Ours(const std::string& path) {
    p = must(pager::Pager::open(path));
    must(p->begin_write());
    root = must(p->extend_file());
    must(btree::cursor::init_root_leaf(*p, root));
    must(p->commit());
  }
};

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  explicit Sqlite(const std::string& path) {
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
    // Rollback journal with synchronous=FULL matches the store's durability. A negative cache_size
    // is in KiB, so 262144 gives about 256 MiB of cache.
    exec(
        "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA page_size=8192; PRAGMA "
        "cache_size=-262144;"
        "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);");
    // INSERT OR REPLACE, so a repeated key overwrites its row instead of failing.
    check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &put, nullptr) ==
              SQLITE_OK,
          "prep");
    check(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &get, nullptr) == SQLITE_OK,
          "prep");
  }
  ~Sqlite() {
    sqlite3_finalize(put);
    sqlite3_finalize(get);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }
  void insert(std::int64_t k, const codec::Bytes& v) {
    sqlite3_bind_int64(put, 1, k);
    // SQLITE_STATIC means SQLite does not copy the blob, so v must stay alive until the step
    // below.
    sqlite3_bind_blob(put, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    check(sqlite3_step(put) == SQLITE_DONE, "insert");
    sqlite3_reset(put);
  }
  std::size_t lookup(std::int64_t k) {
    sqlite3_bind_int64(get, 1, k);
    std::size_t n = 0;
    // Returns the stored value's length, or 0 when the key has no row.
    if (sqlite3_step(get) == SQLITE_ROW) n = static_cast<std::size_t>(sqlite3_column_bytes(get, 0));
    sqlite3_reset(get);
    return n;
  }
};

// Prints per-operation times in microseconds; a ratio above 1 means kelvobrain took longer.
void row(const char* name, double ours, double peer) {
  std::printf("| %-38s | %10.2f us | %10.2f us | %6.2f |\n", name, ours * 1e6, peer * 1e6,
              ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::string ours_path = dir + "/bench-ours.db", peer_path = dir + "/bench-sqlite.db";
  // Removing earlier files lets CREATE TABLE succeed and starts both stores empty.
  std::filesystem::remove(ours_path);
  std::filesystem::remove(peer_path);
  Ours ours(ours_path);
  Sqlite peer(peer_path);
  constexpr int kKeys = 100000;
  std::printf("| %-38s | %13s | %13s | %6s |\n|---|---|---|---|\n", "case (per operation)",
              "kelvobrain", "sqlite3", "ratio");

  // Bulk insert in one transaction, 100-byte values: ascending keys (row keys), then a
  // second tree's worth of keys in random order.
  std::vector<std::int64_t> keys(kKeys);
  for (int i = 0; i < kKeys; ++i) keys[i] = i;
  const codec::Bytes v100 = value(7, 100);
  // Times one write transaction per store over all keys and reports the cost per key. offset keeps
  // each run's keys apart from earlier ones.
  auto bulk = [&](const std::vector<std::int64_t>& ks, const char* name, std::int64_t offset) {
    const double t_ours = seconds([&] {
      must(ours.p->begin_write());
      btree::cursor::Cursor c(*ours.p, ours.root);
      for (std::int64_t k : ks) must(c.insert(k + offset, v100));
      must(ours.p->commit());
    });
    const double t_peer = seconds([&] {
      peer.exec("BEGIN");
      for (std::int64_t k : ks) peer.insert(k + offset, v100);
      peer.exec("COMMIT");
    });
    row(name, t_ours / static_cast<double>(ks.size()), t_peer / static_cast<double>(ks.size()));
  };
  bulk(keys, "insert 100k ascending keys, one commit", 0);
  // The first 20000 keys are shuffled with a fixed seed. The offset of 1000000 puts them clear of
  // 0 to 99999.
  std::vector<std::int64_t> shuffled(keys.begin(), keys.begin() + 20000);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(1));
  bulk(shuffled, "insert 20k random keys, one commit", 1000000);

  // Point reads, warm cache.
  std::mt19937_64 rng(2);
  std::vector<std::int64_t> probes(200000);
  // Every probe is in 0 to kKeys - 1, and all of those keys were inserted by the first bulk run.
  for (auto& k : probes) k = static_cast<std::int64_t>(rng() % kKeys);
  std::size_t sink = 0;
  const double r_ours = seconds([&] {
    btree::cursor::Cursor c(*ours.p, ours.root);
    for (std::int64_t k : probes) sink += must(c.get(k))->size();
  });
  const double r_peer = seconds([&] {
    peer.exec("BEGIN");  // one read transaction: no file locking per lookup
    for (std::int64_t k : probes) sink += peer.lookup(k);
    peer.exec("COMMIT");
  });
  row("point get (warm)", r_ours / probes.size(), r_peer / probes.size());

  // Full scan.
  const double s_ours = seconds([&] {
    btree::cursor::Cursor c(*ours.p, ours.root);
    // Visits every cell, adding each value's size to sink, and always continues to the end.
    must(c.scan_cells_with(
        [&](std::int64_t, std::span<const std::uint8_t> v) -> Result<btree::cursor::Visit> {
          sink += v.size();
          return btree::cursor::Visit::Continue;
        }));
  });
  const double s_peer = seconds([&] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(peer.db, "SELECT k, v FROM t", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      sink += static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
    sqlite3_finalize(st);
  });
  row("full scan, per row", s_ours / kKeys, s_peer / kKeys);

  // Commit latency of one small change.
  for (const char* mode : {"full", "fast"}) {
    // The mode is set before each round. SQLite is switched to synchronous=NORMAL only for the
    // fast round, and it stays that way afterwards.
    setenv("KELVO_FSYNC_MODE", mode, 1);
    if (std::string(mode) == "fast") peer.exec("PRAGMA synchronous=NORMAL");
    std::vector<double> a, b;
    for (int i = 0; i < 60; ++i) {
      a.push_back(seconds([&] {
        must(ours.p->begin_write());
        btree::cursor::Cursor c(*ours.p, ours.root);
        // Keys from 2000000 upward are clear of both bulk ranges. The same 60 keys are used again
        // in the second round.
        must(c.insert(2000000 + i, v100));
        must(ours.p->commit());
      }));
      // Without BEGIN, each SQLite insert commits on its own, so it matches one transaction of
      // ours.
      b.push_back(seconds([&] { peer.insert(2000000 + i, v100); }));
    }
    // mode[1] tells "full" from "fast" by its second letter.
    row(mode[1] == 'u' ? "commit one small change (fsync)" : "commit one small change (fast*)",
        median(a), median(b));
  }
  // Printing sink keeps the reads and scans from being optimised away.
  std::printf("(* ours: KELVO_FSYNC_MODE=fast (fdatasync); sqlite3: synchronous=NORMAL) %zu\n",
              sink % 2);
  std::filesystem::remove(ours_path);
  std::filesystem::remove(peer_path);
}
