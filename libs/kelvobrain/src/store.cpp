/*
 * Stores and reads B-trees through a pager, which does all the page I/O, and keeps a per-root
 * cache of tree cell counts. Each Tree call builds a fresh cursor over the store's pager. Tree
 * writes go through auto_commit, which joins an open transaction or wraps the write in its own
 * begin_write and commit, rolling back on failure. begin_write snapshots the count cache, rollback
 * restores that snapshot, and commit drops it. Counts enter the cache only through count_cells;
 * insert and delete then adjust a cached count but never create one.
 */
#include "kelvobrain/store.h"

#include <limits>

#include "kelvobrain/check.h"
#include "kelvobrain/format.h"

namespace kelvobrain::store {

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  return from_pager(ZV_TRY(pager::Pager::open(path)));
}

Result<std::unique_ptr<Store>> Store::open(const std::string& path, io::FileSystem& fs) {
  return from_pager(ZV_TRY(pager::Pager::open(path, fs)));
}

Result<std::unique_ptr<Store>> Store::open_read_only(const std::string& path) {
  return from_pager(ZV_TRY(pager::Pager::open_read_only(path)));
}

Result<std::unique_ptr<Store>> Store::open_read_only(const std::string& path, io::FileSystem& fs) {
  return from_pager(ZV_TRY(pager::Pager::open_read_only(path, fs)));
}

std::unique_ptr<Store> Store::from_pager(std::unique_ptr<pager::Pager> pager) {
  return std::unique_ptr<Store>(new Store(std::move(pager)));
}

Tree Store::tree(std::uint32_t root) { return Tree(*this, root); }

template <class F>
Result<void> Store::auto_commit(F&& write) {
  // Inside an open transaction the write only joins it; committing or rolling back is left to
  // whoever opened it.
  if (pager_->in_transaction()) return write();
  ZV_TRY(begin_write());
  if (auto written = write(); !written.ok()) {
    (void)rollback();
    return written;
  }
  // The transaction is this call's own: a failed commit rolls it back too, so that the
  // next call starts clean instead of joining a transaction nobody will commit.
  if (auto committed = commit(); !committed.ok()) {
    (void)rollback();
    return committed;
  }
  return {};
}

Result<std::uint32_t> Store::create_tree() {
  std::uint32_t root = 0;
  ZV_TRY(auto_commit([&]() -> Result<void> {
    // root is assigned inside the lambda; if extend_file fails, the error returns through
    // auto_commit before root is ever read.
    root = ZV_TRY(pager_->extend_file());
    return btree::cursor::init_root_leaf(*pager_, root);
  }));
  return root;
}

Result<void> Store::ensure_reserved_tree(std::uint32_t root) {
  const auto page = ZV_TRY(pager_->read_page(root));
  // A page that page_kind accepts is left untouched, so calling this again on a formatted tree
  // writes nothing.
  if (btree::page::page_kind(*page).ok()) return {};
  return auto_commit([&]() { return btree::cursor::init_root_leaf(*pager_, root); });
}

Result<void> Store::revalidate_snapshot_fence() { return pager_->revalidate_ro_snapshot_fence(); }

bool Store::in_transaction() const { return pager_->in_transaction(); }

Result<void> Store::begin_write() {
  ZV_TRY(pager_->begin_write());
  // The copy is taken only after the pager's begin_write succeeds, so a refused begin leaves any
  // earlier snapshot alone; the two mutexes are never held at once.
  std::unordered_map<std::uint32_t, std::int64_t> copy;
  {
    std::lock_guard lock(counts_mu_);
    copy = counts_;
  }
  std::lock_guard lock(snapshot_mu_);
  counts_snapshot_ = std::move(copy);
  return {};
}

Result<void> Store::commit() {
  ZV_TRY(pager_->commit());
  std::lock_guard lock(snapshot_mu_);
  counts_snapshot_.reset();
  return {};
}

Result<void> Store::rollback() {
  std::optional<std::unordered_map<std::uint32_t, std::int64_t>> snapshot;
  {
    std::lock_guard lock(snapshot_mu_);
    snapshot = std::move(counts_snapshot_);
    counts_snapshot_.reset();
  }
  {
    std::lock_guard lock(counts_mu_);
    // Without a snapshot the cached counts may not match the rolled-back pages, so all of them go
    // and count_cells recounts later.
    if (snapshot) {
      counts_ = std::move(*snapshot);
    } else {
      counts_.clear();
    }
  }
  // The counts are restored before the pager rolls back, and stay restored even if the pager's
  // rollback reports an error.
  return pager_->rollback();
}

Result<void> Store::flush() {
  if (pager_->in_transaction()) return {};
  ZV_TRY(begin_write());
  return commit();
}

Result<void> Store::checkpoint() { return pager_->checkpoint(); }
Result<void> Store::enable_wal_mode() { return pager_->enable_wal_mode(); }
Result<void> Store::unlock() { return pager_->unlock(); }
bool Store::is_open() const { return pager_->is_open(); }

Result<bool> Store::refresh_read_only() {
  const bool changed = ZV_TRY(pager_->refresh_ro_snapshot());
  // A new snapshot can change any tree, so every cached count is dropped, not just one root's.
  if (changed) {
    std::lock_guard lock(counts_mu_);
    counts_.clear();
  }
  return changed;
}

void Store::set_cache_pages(std::optional<std::size_t> pages) { pager_->set_cache_budget(pages); }

Result<std::uint32_t> Store::db_size() { return pager_->read_header_u32(format::kDbSizeOffset); }

Result<std::uint32_t> Store::free_page_count() {
  return pager_->read_header_u32(format::kFreelistCountOffset);
}

void Store::adjust_cell_count(std::uint32_t root, std::int64_t delta) {
  std::lock_guard lock(counts_mu_);
  const auto it = counts_.find(root);
  // An uncached root stays uncached; adjusting it would invent a count that was never measured.
  if (it == counts_.end()) return;
  std::int64_t sum = 0;
  // The sum saturates: a cached INT64_MAX plus 1 stays INT64_MAX, and INT64_MIN minus 1 stays
  // INT64_MIN.
  if (__builtin_add_overflow(it->second, delta, &sum)) {
    sum = delta > 0 ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min();
  }
  it->second = sum;
}

std::optional<std::int64_t> Store::cached_count(std::uint32_t root) {
  std::lock_guard lock(counts_mu_);
  const auto it = counts_.find(root);
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

void Store::cache_count(std::uint32_t root, std::int64_t count) {
  std::lock_guard lock(counts_mu_);
  counts_[root] = count;
}

Result<std::vector<std::string>> Store::check_integrity(std::uint32_t root) {
  std::vector<std::uint32_t> reserved;
  // Pages 2 and 3 are passed to the checker as reserved, except one that is itself the root being
  // checked; for root 2, only page 3 is passed.
  for (const std::uint32_t p : {2u, 3u}) {
    if (p != root) reserved.push_back(p);
  }
  return check::check_integrity_with_reserved(*pager_, root, reserved);
}

// ---- Tree ----

Result<void> Tree::insert(std::int64_t key, std::span<const std::uint8_t> value) {
  return store_.auto_commit([&]() -> Result<void> {
    // The cursor's bool is true only when a cell was added, so overwriting an existing key leaves
    // the count unchanged.
    if (ZV_TRY(cursor().insert(key, value))) store_.adjust_cell_count(root_, +1);
    return {};
  });
}

Result<void> Tree::delete_key(std::int64_t key) {
  return store_.auto_commit([&]() -> Result<void> {
    // The count drops only when the cursor actually removed a cell, so deleting an absent key
    // changes nothing.
    if (ZV_TRY(cursor().delete_key(key))) store_.adjust_cell_count(root_, -1);
    return {};
  });
}

Result<std::optional<Bytes>> Tree::get(std::int64_t key) { return cursor().get(key); }

Result<std::optional<btree::cursor::FoundValue>> Tree::find(std::int64_t key) {
  return cursor().find(key);
}

Result<std::vector<KeyValue>> Tree::get_many(std::span<const std::int64_t> keys) {
  return cursor().get_many(keys);
}

Result<std::optional<std::int64_t>> Tree::max_key() { return cursor().max_key(); }

Result<std::vector<KeyValue>> Tree::full_scan() { return cursor().full_scan(); }

Result<void> Tree::full_scan_with(const btree::cursor::Visitor& visitor) {
  return cursor().full_scan_with(visitor);
}

Result<std::vector<KeyValue>> Tree::range_scan(std::int64_t lo, std::int64_t hi) {
  // With lo 5 and hi 3 the result is empty and no cursor is built.
  if (lo > hi) return std::vector<KeyValue>{};
  return cursor().range_scan(lo, hi);
}

Result<void> Tree::scan_cells(const btree::cursor::Visitor& visit) {
  return cursor().scan_cells_with(visit);
}

Result<std::int64_t> Tree::count_cells() {
  if (const auto cached = store_.cached_count(root_)) return *cached;
  // On a cache miss the count comes from the leaf level, starting at the leftmost leaf; the clamp
  // to INT64_MAX keeps the unsigned total from turning negative.
  const std::uint32_t first = ZV_TRY(cursor().leftmost_leaf());
  const std::uint64_t n = ZV_TRY(store_.pager_->count_leaf_cells(first));
  const auto count = static_cast<std::int64_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
  store_.cache_count(root_, count);
  return count;
}

}  // namespace kelvobrain::store
