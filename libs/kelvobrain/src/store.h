#pragma once
// Store: the handle of one store file (a pager plus a cache of per-tree cell counts), and
// Tree: a cheap view of one B-tree of it by its fixed root page. Single-tree writes made
// outside an explicit transaction commit on their own.
//
// Threads and transactions: every method may be called from any thread; the pager's own
// mutexes (cache -> transaction -> file) and the count caches' mutexes make each call
// atomic with respect to the store's state. There is one write transaction per store, not
// per thread: callers that write from several threads serialise their transactions
// themselves (the Python class does so with its mutex). Reads may run inside or outside a
// transaction and see the transaction's uncommitted pages. A read-only store (open_read_only)
// refuses every write and serves its snapshot until refresh_read_only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvobrain/btree/cursor.h"
#include "kelvobrain/error.h"
#include "kelvobrain/pager.h"

namespace kelvobrain::store {

using btree::cursor::KeyValue;
using codec::Bytes;

class Tree;

class Store {
 public:
  // Opens or creates the store (recovery, advisory lock).
  static Result<std::unique_ptr<Store>> open(const std::string& path);
  static Result<std::unique_ptr<Store>> open(const std::string& path, io::FileSystem& fs);
  // Opens an existing store read-only, without a lock, at its last committed state.
  static Result<std::unique_ptr<Store>> open_read_only(const std::string& path);
  static Result<std::unique_ptr<Store>> open_read_only(const std::string& path, io::FileSystem& fs);
  // Wraps an opened pager, e.g. one from Pager::open_read_only.
  static std::unique_ptr<Store> from_pager(std::unique_ptr<pager::Pager> pager);

  Tree tree(std::uint32_t root);
  // A new empty tree, always on a fresh page at the end of the file (never a freelist
  // page); committed at once when no transaction is open.
  Result<std::uint32_t> create_tree();
  // Formats the reserved page `root` (already inside the file) as an empty leaf in its own
  // write transaction, unless it holds a B-tree page. Writer only, outside a transaction.
  Result<void> ensure_reserved_tree(std::uint32_t root);

  // begin_write fails while a transaction is open; commit fails without one and, when it
  // fails, leaves the transaction open for rollback (which is a no-op without one).
  Result<void> begin_write();
  Result<void> commit();
  Result<void> rollback();
  // Commits dirty pages made outside a transaction; nothing while one is open.
  Result<void> flush();
  Result<void> checkpoint();
  // Outside a transaction only.
  Result<void> enable_wal_mode();
  bool is_wal_mode() const { return pager_->is_wal_mode(); }
  Result<void> unlock();
  bool is_open() const;
  // The path the store was opened at.
  const std::string& path() const { return pager_->path(); }
  // Moves a read-only store to the newest commit; true when anything changed.
  Result<bool> refresh_read_only();
  // Read-only stores: SnapshotFence when a checkpoint changed the main file since the
  // snapshot was taken; nothing to do for a writer.
  Result<void> revalidate_snapshot_fence();
  // Whether a write transaction is open.
  bool in_transaction() const;
  void set_cache_pages(std::optional<std::size_t> pages);
  Result<std::uint32_t> db_size();
  Result<std::uint32_t> free_page_count();
  // Adds delta to the cached count of root's tree, if one is cached (saturating).
  void adjust_cell_count(std::uint32_t root, std::int64_t delta);
  // Violations of the tree at root plus the page accounting; empty when sound.
  Result<std::vector<std::string>> check_integrity(std::uint32_t root);

  std::uint64_t read_count() const { return pager_->read_count(); }
  void reset_read_count() { pager_->reset_read_count(); }
  std::uint64_t full_scan_count() const { return pager_->full_scan_count(); }
  void reset_full_scan_count() { pager_->reset_full_scan_count(); }
  std::uint64_t cells_visited_count() const { return pager_->cells_visited_count(); }
  void reset_cells_visited_count() { pager_->reset_cells_visited_count(); }

 private:
  friend class Tree;
  explicit Store(std::unique_ptr<pager::Pager> pager) : pager_(std::move(pager)) {}
  std::optional<std::int64_t> cached_count(std::uint32_t root);
  void cache_count(std::uint32_t root, std::int64_t count);
  // Runs a write; outside a transaction it is wrapped in its own, committed on success
  // and rolled back when the write or its commit fails.
  template <class F>
  Result<void> auto_commit(F&& write);

  std::unique_ptr<pager::Pager> pager_;
  std::mutex counts_mu_;
  std::unordered_map<std::uint32_t, std::int64_t> counts_;
  std::mutex snapshot_mu_;
  std::optional<std::unordered_map<std::uint32_t, std::int64_t>> counts_snapshot_;
};

// A view of one tree; valid while its Store lives. Safe to use from any thread as the
// Store is; writes join the open transaction or, without one, commit on their own (a
// failed auto-commit rolls back and leaves no transaction open).
class Tree {
 public:
  Tree(Store& store, std::uint32_t root) : store_(store), root_(root) {}

  Result<void> insert(std::int64_t key, std::span<const std::uint8_t> value);
  // Deleting an absent key is not an error.
  Result<void> delete_key(std::int64_t key);
  Result<std::optional<Bytes>> get(std::int64_t key);
  // As get, viewing an inline value in its page instead of copying it.
  Result<std::optional<btree::cursor::FoundValue>> find(std::int64_t key);
  // Keys must be ascending.
  Result<std::vector<KeyValue>> get_many(std::span<const std::int64_t> keys);
  Result<std::optional<std::int64_t>> max_key();
  Result<std::vector<KeyValue>> full_scan();
  Result<void> full_scan_with(const btree::cursor::Visitor& visitor);
  // Inclusive bounds; empty when lo > hi.
  Result<std::vector<KeyValue>> range_scan(std::int64_t lo, std::int64_t hi);
  Result<std::int64_t> count_cells();
  // Visits every cell in key order with its whole value (overflow chains followed) until the
  // visitor says Stop; the value span is valid only during the call.
  Result<void> scan_cells(const btree::cursor::Visitor& visit);

  std::uint32_t root() const { return root_; }

 private:
  btree::cursor::Cursor cursor() { return btree::cursor::Cursor(*store_.pager_, root_); }

  Store& store_;
  std::uint32_t root_;
};

}  // namespace kelvobrain::store
