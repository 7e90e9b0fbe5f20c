// The PRAGMA table of Connection, matched on the upper-case text by prefix.

#include <algorithm>

#include "kelvoengine/conn/connection.h"
#include "kelvoengine/conn/sql_text.h"
#include "kelvoengine/conn/store_result.h"
#include "kelvoengine/text/numeric.h"

namespace kelvoengine::conn {

namespace {

// Used only to turn a negative cache size in KiB into pages, at 8 KiB per page.
constexpr std::int64_t kPageSize = 8192;

CursorState single(const char* column, Value value) {
  std::vector<std::vector<Value>> rows(1);
  rows[0].push_back(std::move(value));
  return CursorState::from_rows({column}, std::move(rows));
}

// The page-cache budget for PRAGMA cache_size = n: 0 unbounded, n > 0 pages, n < 0 KiB.
std::optional<std::size_t> cache_pages_for(std::int64_t n) {
  if (n == 0) return std::nullopt;
  if (n > 0) return static_cast<std::size_t>(n);
  // -n in KiB; computed in unsigned arithmetic so that INT64_MIN does not overflow.
  const std::uint64_t kib = 0 - static_cast<std::uint64_t>(n);
  // For example, -2000 gives 2000 / 8 = 250 pages; -4 gives 0, which is raised to 1 below.
  const std::uint64_t pages = kib / (kPageSize / 1024);
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, pages));
}

}  // namespace

Result<CursorState> Connection::execute_pragma(std::string_view sql, std::string_view upper) {
  // Any '=' in the text counts as an assignment.
  const bool assigns = upper.find('=') != std::string_view::npos;
  const std::string value = pragma_rhs(upper);

  if (upper.starts_with("PRAGMA JOURNAL_MODE")) {
    // Only an assignment of WAL changes the store; every form, even with another value, reports
    // wal.
    if (assigns && value == "WAL") ZV_TRY(store_result(store_->enable_wal_mode()));
    return single("journal_mode", Value::text("wal"));
  }
  // Always reports 1; an assignment changes nothing.
  if (upper.starts_with("PRAGMA FOREIGN_KEYS")) return single("foreign_keys", Value::integer(1));
  if (upper.starts_with("PRAGMA CACHE_SIZE")) {
    if (assigns) {
      // A value that does not parse as an integer is ignored silently.
      if (auto n = numeric::parse_i64(value)) store_->set_cache_pages(cache_pages_for(*n));
    }
    return CursorState::empty();
  }
  if (upper.starts_with("PRAGMA QUERY_ONLY")) {
    if (!assigns) return CursorState::query_only_report(query_only_);
    // Only query_only_ changes; a read-only connection stays read-only whatever the value.
    query_only_ = is_on_flag(value);
    return CursorState::empty();
  }
  if (upper.starts_with("PRAGMA WAL_CHECKPOINT")) {
    ZV_TRY(store_result(store_->checkpoint()));
    return CursorState::empty();
  }
  if (upper.starts_with("PRAGMA INDEX_LIST")) {
    std::vector<std::vector<Value>> rows;
    // The table name is taken from the original text, not the upper-case copy, so its case is
    // kept.
    for (const catalog::IndexListRow& r : catalog_.index_list(pragma_paren_arg(sql))) {
      rows.push_back({Value::integer(r.seq), Value::text(r.name), Value::integer(r.unique),
                      Value::text(r.origin), Value::integer(r.partial)});
    }
    return CursorState::from_rows({"seq", "name", "unique", "origin", "partial"}, std::move(rows));
  }
  if (upper.starts_with("PRAGMA TABLE_INFO")) {
    std::vector<std::vector<Value>> rows;
    auto info = catalog_.table_info(pragma_paren_arg(sql));
    // An unknown table yields the column names with no rows, not an error.
    if (info.ok()) {
      for (catalog::TableInfoRow& r : info.value()) {
        rows.push_back({Value::integer(r.cid), Value::text(std::move(r.name)),
                        Value::text(std::move(r.type)), Value::integer(r.notnull),
                        std::move(r.dflt_value), Value::integer(r.pk)});
      }
    }
    return CursorState::from_rows({"cid", "name", "type", "notnull", "dflt_value", "pk"},
                                  std::move(rows));
  }
  if (upper.starts_with("PRAGMA BUSY_TIMEOUT")) {
    if (assigns) {
      if (auto n = numeric::parse_i64(value)) busy_timeout_ = *n;
    }
    return single("busy_timeout", Value::integer(busy_timeout_));
  }
  return CursorState::empty();
}

}  // namespace kelvoengine::conn
