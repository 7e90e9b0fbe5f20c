/*
 * Runs fuzz input as SQL against a seeded database held in a simulated file system. seeded_files
 * builds the database once: it runs kSetup through a connection and keeps the resulting file
 * bytes. For each input, run_exec copies those bytes into a fresh SimFileSystem and opens a store
 * and connection. It may arm a sticky write fault from the first byte, then runs each
 * newline-separated line through execute and commits. Read-model registries are reset after
 * seeding and before and after each input, so no state carries from one run into the next.
 */
#include "exec_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io_sim.h"
#include "kelvobrain/store.h"
#include "kelvoengine/conn/connection.h"
#include "kelvoengine/conn/read_models.h"

namespace kelvoengine::fuzz {

namespace {

using conn::Params;
using exec::NamedParams;
using kelvobrain::codec::Value;
using kelvobrain::io::SimFileSystem;

constexpr char kPath[] = "/fuzz/exec.db";
// These caps bound each input: at most 24 lines are run, and execute stops reading a result after
// 4096 rows, so a long input or a huge result cannot stall a run.
constexpr int kMaxStatements = 24;
constexpr std::size_t kMaxRowsRead = 4096;

const char* const kSetup[] = {
    "CREATE TABLE t (id TEXT, kind TEXT, n INTEGER, r REAL, b BLOB, ts)",
    "CREATE INDEX idx_kind ON t (kind)",
    ("INSERT INTO t (id, kind, n, r, b, ts) VALUES ('a', 'x', 1, 1.5, X'00ff', "
     "'2024-02-29T23:30:00+01:00')"),
    "INSERT INTO t (id, kind, n, r, b, ts) VALUES ('b', 'y', 7, NULL, NULL, '2024-01-01')",
    "INSERT INTO t (id, kind, n, r, b, ts) VALUES ('c', 'x', 9007199254740993, 0.1, X'', 3)",
};

// Five positional parameters of five different kinds, passed with every statement so placeholders
// in the fuzzed SQL have values to bind.
Params params() {
  return {Value::integer(3), Value::text("x"), Value::real(2.5), Value::null(),
          Value::blob({0xC3, 0x28})};
}

void execute(conn::Connection& c, std::string_view sql) {
  auto result = c.execute_inner(sql, params(),
                                NamedParams{{"x", Value::integer(1)}, {"name", Value::text("a")}});
  // A failed statement, including one failed by the armed write fault, is dropped and the next
  // line still runs.
  if (!result.ok()) return;
  conn::CursorState& state = result.value();
  for (std::size_t i = 0; state.remaining() > 0 && i < kMaxRowsRead; ++i) (void)state.take_next();
}

// The database files after kSetup, made once and copied into each input's file system.
const std::vector<std::pair<std::string, kelvobrain::codec::Bytes>>& seeded_files() {
  static const auto files = [] {
    std::vector<std::pair<std::string, kelvobrain::codec::Bytes>> out;
    SimFileSystem fs;
    {
      auto store = kelvobrain::store::Store::open(kPath, fs);
      if (!store.ok()) std::abort();
      auto c = conn::Connection::from_store(std::move(store).value(), false);
      if (!c.ok()) std::abort();
      for (const char* sql : kSetup) {
        auto done = c.value()->execute_inner(sql, {}, std::nullopt);
        if (!done.ok()) {
          std::fprintf(stderr, "%s: %s\n", sql, done.error().display().c_str());
          std::abort();
        }
      }
    }
    for (const std::string& name :
         {std::string(kPath), std::string(kPath) + "-wal", std::string(kPath) + ".journal"}) {
      // Only files that exist are kept; the -wal and .journal names may be absent, depending on
      // what the store wrote.
      if (auto bytes = fs.contents(name)) out.emplace_back(name, std::move(*bytes));
    }
    conn::reset_registries_for_testing();
    return out;
  }();
  return files;
}

}  // namespace

void run_exec(const std::uint8_t* data, std::size_t size) {
  // Read models are process-wide and keyed by path: each input starts from none.
  conn::reset_registries_for_testing();
  SimFileSystem fs;
  for (const auto& [name, bytes] : seeded_files()) fs.set_contents(name, bytes);
  std::unique_ptr<conn::Connection> c;
  {
    auto store = kelvobrain::store::Store::open(kPath, fs);
    if (!store.ok()) return;
    auto opened = conn::Connection::from_store(std::move(store).value(), false);
    if (!opened.ok()) return;
    c = std::move(opened).value();
  }

  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A first byte of 0x01 to 0x3F is taken as a fault count, not SQL. For example, 0x05 makes write
  // number 5 fail with ENOSPC, and sticky keeps later writes failing too. Any other first byte
  // stays part of the SQL.
  if (!input.empty() && input[0] >= 0x01 && input[0] <= 0x3F) {
    fs.arm(SimFileSystem::Op::Write, static_cast<std::uint64_t>(input[0]),
           SimFileSystem::FaultKind::Enospc, /*sticky=*/true);
    input.remove_prefix(1);
  }
  std::size_t start = 0;
  // start may equal input.size(), so a trailing newline yields one last empty statement. Example:
  // "a\nb" runs "a" (0..1), then "b" (2..3), then start becomes 4 and the loop ends.
  for (int statements = 0; start <= input.size() && statements < kMaxStatements; ++statements) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    execute(*c, input.substr(start, end - start));
    start = end + 1;
  }
  (void)c->commit();
  // The connection goes first and the registries are cleared after it, so nothing registered for
  // kPath is left for the next input.
  c.reset();
  conn::reset_registries_for_testing();
}

}  // namespace kelvoengine::fuzz

#ifdef KELVOENGINE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvoengine::fuzz::run_exec(data, size);
  return 0;
}
#endif
