#pragma once
// Read models: built column / id indexes that the connections of one process hand each other.
// Five process-wide registries (built read models, reader demand, the writer's last commit
// and last served pending publish per table, pending publishes), each behind its own mutex
// that is held only for one lookup or update. Instants come from a monotonic clock that tests
// can move forward.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvoengine/exec/col_index.h"
#include "kelvoengine/exec/id_index.h"
#include "kelvoengine/exec/ordered_index.h"

namespace kelvoengine::conn {

using Instant = std::chrono::steady_clock::time_point;

// One table's built indexes as exported by one connection and adopted by another: the
// column and id index maps are shared; the ordered index is a deep copy taken at export,
// itself shared by every copy of the entry (an adopting connection copies it again).
struct SnapshotEntry {
  std::string table;
  std::int64_t generation = 0;
  exec::ColIndex col = exec::ColIndex();
  exec::IdIndex id;
  std::shared_ptr<const exec::OrderedColIndex> ordered;
};

// A published read model of one table at one generation.
struct BuiltReadModel {
  exec::ColIndex col = exec::ColIndex();
  exec::IdIndex id;
  std::optional<std::int64_t> row_count;
};

// The monotonic clock plus the offset added by advance_clock_for_testing.
Instant monotonic_now();
void advance_clock_for_testing(std::chrono::nanoseconds by);

// An unsigned decimal 64-bit value with an optional leading "+"; nullopt for an absent or
// empty text, any other character, or an overflow.
std::optional<std::uint64_t> parse_duration_setting(const char* text);
// KELVO_INDEX_DEMAND_TTL_SEC (default 900 s) and KELVO_INDEX_PUBLISH_MIN_INTERVAL_MS
// (default 250 ms), each read once per process.
std::chrono::nanoseconds ro_index_demand_ttl();
std::chrono::nanoseconds ro_index_publish_interval();

// Same length and equal element by element once both are sorted.
bool same_column_set(std::vector<std::string> a, std::vector<std::string> b);

// BUILT_INDEX_CACHE.
std::optional<BuiltReadModel> built_cache_lookup(const std::string& path, const std::string& table,
                                                 std::int64_t generation);
// Keeps a present entry unless the new one adds a built id index or a row count.
void built_cache_publish(const std::string& path, const std::string& table, std::int64_t generation,
                         BuiltReadModel model);

// RO_INDEX_DEMAND.
void record_demand(const std::string& path, const std::string& table);
bool ro_index_demand_active(const std::string& path, const std::string& table);
// RO_TABLE_LAST_COMMIT: true when due (no entry, or the interval has elapsed); the entry
// is set to now either way.
bool commit_publish_due(const std::string& path, const std::string& table);
// RO_INDEX_LAST_PUBLISH: true (and the entry set to now) when no entry exists or the
// interval has elapsed since it; false leaves it unchanged.
bool pending_publish_due(const std::string& path, const std::string& table);
// RO_INDEX_PUBLISH_PENDING.
void mark_publish_pending(const std::string& path, const std::string& table);
void clear_publish_pending(const std::string& path, const std::string& table);
std::vector<std::string> pending_publish_tables(const std::string& path);

// Entry counts of the five registries, in the order above, and their reset (tests only).
struct RegistrySizes {
  std::size_t built = 0, demand = 0, last_commit = 0, last_publish = 0, pending = 0;
};
RegistrySizes registry_sizes_for_testing();
void reset_registries_for_testing();

}  // namespace kelvoengine::conn
