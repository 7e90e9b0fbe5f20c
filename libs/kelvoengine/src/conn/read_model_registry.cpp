/*
 * Holds the process-wide state behind the read_models.h calls: five registries reached through
 * accessors, keyed by database path and table (the built cache also by generation), plus a clock
 * offset for tests. Every public call takes one registry's mutex through Registry::with for a
 * single lookup or update and releases it before returning, so no call holds two locks. Each
 * insertion first passes make_room, which empties a registry at 32 entries instead of evicting
 * one. The demand TTL and publish interval come from environment settings that are parsed once and
 * kept in function statics.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "kelvoengine/conn/read_models.h"

namespace kelvoengine::conn {

namespace {

// With 32 entries present, the next insertion clears them all first, so no registry ever holds
// more than 32.
constexpr std::size_t kRegistryLimit = 32;

using TableKey = std::pair<std::string, std::string>;
using ModelKey = std::tuple<std::string, std::string, std::int64_t>;

// Nanoseconds added to steady_clock by monotonic_now, changed only by advance_clock_for_testing;
// relaxed atomics suffice because the value orders no other memory.
std::atomic<std::int64_t> g_clock_offset_ns{0};

// A map behind its own mutex; `with` runs one lookup or update under it.
template <class Map>
class Registry {
 public:
  // Returns whatever f returns, so a caller copies a value out under the lock and uses it after
  // the lock is released.
  template <class F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(map_);
  }

 private:
  std::mutex mu_;
  Map map_;
};

// Registries live until the process ends (never destroyed, so late users stay safe).
Registry<std::map<ModelKey, BuiltReadModel>>& built_cache() {
  static auto* r = new Registry<std::map<ModelKey, BuiltReadModel>>;
  return *r;
}
Registry<std::map<TableKey, Instant>>& demand() {
  static auto* r = new Registry<std::map<TableKey, Instant>>;
  return *r;
}
Registry<std::map<TableKey, Instant>>& last_commit() {
  static auto* r = new Registry<std::map<TableKey, Instant>>;
  return *r;
}
Registry<std::map<TableKey, Instant>>& last_publish() {
  static auto* r = new Registry<std::map<TableKey, Instant>>;
  return *r;
}
Registry<std::set<TableKey>>& pending() {
  static auto* r = new Registry<std::set<TableKey>>;
  return *r;
}

// The size rule of the small registries: emptied before every insertion at the limit.
template <class Map>
void make_room(Map& map) {
  if (map.size() >= kRegistryLimit) map.clear();
}

// Falls back when the variable is unset or malformed, then multiplies by unit. max_units is the
// largest count whose product still fits in nanoseconds: for seconds that is about 9.2e9, so a
// setting of 10^10 is clamped to it.
std::chrono::nanoseconds setting(const char* name, std::chrono::nanoseconds unit,
                                 std::uint64_t fallback) {
  const std::optional<std::uint64_t> value = parse_duration_setting(std::getenv(name));
  const std::uint64_t n = value.value_or(fallback);
  // Saturate rather than overflow for absurdly long settings.
  const auto max_units =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / unit.count());
  return unit * static_cast<std::int64_t>(std::min(n, max_units));
}

}  // namespace

Instant monotonic_now() {
  return std::chrono::steady_clock::now() +
         std::chrono::nanoseconds(g_clock_offset_ns.load(std::memory_order_relaxed));
}

void advance_clock_for_testing(std::chrono::nanoseconds by) {
  g_clock_offset_ns.fetch_add(by.count(), std::memory_order_relaxed);
}

// Example: "+250" gives 250; "" and "+" give nullopt; "2.5" fails on '.'; "18446744073709551615"
// is accepted, and "18446744073709551616" fails the overflow test on its last digit.
std::optional<std::uint64_t> parse_duration_setting(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value*10+digit stays within UINT64_MAX exactly when value is at most (UINT64_MAX-digit)/10,
    // rounded down.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The static is initialised on the first call only, so later changes to the environment are not
// seen.
std::chrono::nanoseconds ro_index_demand_ttl() {
  static const std::chrono::nanoseconds TTL =
      setting("KELVO_INDEX_DEMAND_TTL_SEC", std::chrono::seconds(1), 900);
  return TTL;
}

std::chrono::nanoseconds ro_index_publish_interval() {
  static const std::chrono::nanoseconds INTERVAL =
      setting("KELVO_INDEX_PUBLISH_MIN_INTERVAL_MS", std::chrono::milliseconds(1), 250);
  return INTERVAL;
}

// Arguments are taken by value so the sorts leave the callers' vectors alone; duplicates count, so
// {a,a,b} and {a,b,b} differ.
bool same_column_set(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

std::optional<BuiltReadModel> built_cache_lookup(const std::string& path, const std::string& table,
                                                 std::int64_t generation) {
  // Returns a copy of the stored model made while the lock is held.
  return built_cache().with([&](auto& map) -> std::optional<BuiltReadModel> {
    auto it = map.find(ModelKey{path, table, generation});
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

void built_cache_publish(const std::string& path, const std::string& table, std::int64_t generation,
                         BuiltReadModel model) {
  built_cache().with([&](auto& map) {
    ModelKey key{path, table, generation};
    auto it = map.find(key);
    if (it != map.end()) {
      const BuiltReadModel& present = it->second;
      // An existing entry is replaced only when the new model brings something it lacks: a built
      // id index where it has none, or a row count where it has none. Example: a present entry
      // with a built id index and a count is kept against a new one without a count.
      const bool keep =
          (!model.id.built() || present.id.built()) && (!model.row_count || present.row_count);
      if (!keep) it->second = std::move(model);
      return;
    }
    // Only a new key reaches make_room, so updating an existing entry never clears the cache.
    make_room(map);
    map.emplace(std::move(key), std::move(model));
  });
}

void record_demand(const std::string& path, const std::string& table) {
  const Instant now = monotonic_now();
  demand().with([&](auto& map) {
    // make_room runs even when the key is already present, so refreshing demand at 32 entries
    // empties the map and leaves just this one.
    make_room(map);
    map.insert_or_assign(TableKey{path, table}, now);
  });
}

bool ro_index_demand_active(const std::string& path, const std::string& table) {
  const std::optional<Instant> at = demand().with([&](auto& map) -> std::optional<Instant> {
    auto it = map.find(TableKey{path, table});
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  // Active means demand was recorded less than the TTL ago (900 s by default); a table never asked
  // for, or dropped by a clear, is inactive.
  return at && monotonic_now() - *at < ro_index_demand_ttl();
}

bool commit_publish_due(const std::string& path, const std::string& table) {
  const Instant now = monotonic_now();
  return last_commit().with([&](auto& map) {
    TableKey key{path, table};
    auto it = map.find(key);
    // Measured from the previous commit, not the previous publish: with the 250 ms default,
    // commits 100 ms apart make only the first one due, because each call resets the time.
    const bool due = it == map.end() || now - it->second >= ro_index_publish_interval();
    make_room(map);
    map.insert_or_assign(std::move(key), now);
    return due;
  });
}

bool pending_publish_due(const std::string& path, const std::string& table) {
  const Instant now = monotonic_now();
  return last_publish().with([&](auto& map) {
    TableKey key{path, table};
    auto it = map.find(key);
    // A refused call leaves the time unchanged, so repeated polls become due once the interval has
    // passed since the last served publish.
    if (it != map.end() && now - it->second < ro_index_publish_interval()) return false;
    make_room(map);
    map.insert_or_assign(std::move(key), now);
    return true;
  });
}

void mark_publish_pending(const std::string& path, const std::string& table) {
  pending().with([&](auto& set) {
    make_room(set);
    // Marking a table that is already pending changes nothing.
    set.insert(TableKey{path, table});
  });
}

void clear_publish_pending(const std::string& path, const std::string& table) {
  pending().with([&](auto& set) { set.erase(TableKey{path, table}); });
}

std::vector<std::string> pending_publish_tables(const std::string& path) {
  return pending().with([&](auto& set) {
    std::vector<std::string> out;
    // Walks the whole set and skips entries of other databases; the names are copied out, so the
    // caller works on them without the lock.
    for (const TableKey& key : set)
      if (key.first == path) out.push_back(key.second);
    return out;
  });
}

// The five sizes are read under five separate locks, one after another, so they need not describe
// a single moment.
RegistrySizes registry_sizes_for_testing() {
  RegistrySizes s;
  s.built = built_cache().with([](auto& m) { return m.size(); });
  s.demand = demand().with([](auto& m) { return m.size(); });
  s.last_commit = last_commit().with([](auto& m) { return m.size(); });
  s.last_publish = last_publish().with([](auto& m) { return m.size(); });
  s.pending = pending().with([](auto& m) { return m.size(); });
  return s;
}

void reset_registries_for_testing() {
  built_cache().with([](auto& m) { m.clear(); });
  demand().with([](auto& m) { m.clear(); });
  last_commit().with([](auto& m) { m.clear(); });
  last_publish().with([](auto& m) { m.clear(); });
  pending().with([](auto& m) { m.clear(); });
}

}  // namespace kelvoengine::conn
