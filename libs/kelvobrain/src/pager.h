#pragma once
// Pager: owns the store file. Opens or creates it under an exclusive advisory lock, runs
// recovery, caches verified page images (optionally within a budget of clean pages),
// buffers modified pages as dirty until commit and makes commits durable through the
// rollback journal or the write-ahead log.
//
// A read-only pager (open_read_only) takes no lock: it serves the log's committed frames
// from a snapshot taken at open and the other pages from the main file, guarded by a fence
// (main file length, log generation and salts) that a checkpoint by the writer breaks.
//
// Locking: three mutexes, always taken in the order cache -> transaction -> file (each
// field below says which one guards it). Every public method may be called from any
// thread. The write transaction is the pager's, not a thread's: begin_write, the writes of
// the transaction and commit/rollback come from one writer at a time (the store's callers
// serialise them); reads may run concurrently with it and see its dirty pages.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kelvobrain/codec.h"
#include "kelvobrain/error.h"
#include "kelvobrain/io.h"
#include "kelvobrain/journal.h"
#include "kelvobrain/page_cache.h"
#include "kelvobrain/wal.h"

namespace kelvobrain::pager {

using codec::Bytes;

// Steps of a rollback-journal commit, reported to a test hook (crash tests stretch the
// windows between them).
enum class CommitStage : std::uint8_t {
  JournalWritten,  // records and trailer written and synced
  CommitPoint,     // record count synced: recovery will now roll the main file back
  MainWritten,     // pages written to the main file
  MainSynced,      // main file synced
  JournalRemoved,  // journal deleted (the directory sync follows)
};
using CommitHook = void (*)(CommitStage);
// Process-wide; nullptr (the default) disables it.
void set_commit_hook(CommitHook hook);

class Pager {
 public:
  static Result<std::unique_ptr<Pager>> open(const std::string& path);
  static Result<std::unique_ptr<Pager>> open(const std::string& path, io::FileSystem& fs);
  // Opens an existing store for reading only: no lock, no recovery, a snapshot of the
  // committed log frames and its fence.
  static Result<std::unique_ptr<Pager>> open_read_only(const std::string& path);
  static Result<std::unique_ptr<Pager>> open_read_only(const std::string& path, io::FileSystem& fs);
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  const std::string& path() const { return path_; }
  std::size_t page_size() const;

  // A verified page image, 1 <= page_no <= db_size. Counts as a read. The checksum field
  // of a dirty page is stamped only when the page is committed.
  Result<PageRef> read_page(std::uint32_t page_no);
  // As read_page, but a page missing from the cache is not inserted and no read is counted.
  Result<PageRef> read_page_scan(std::uint32_t page_no);
  // Stores a full image as dirty. Its checksum is stamped when the page leaves the cache
  // (commit), so images read back before that carry a stale checksum field.
  Result<void> write_page(std::uint32_t page_no, std::span<const std::uint8_t> data);
  // With Editable::Yes the writer allows edit_in_place on this image until it is committed
  // or rewritten by a plain write.
  enum class Editable : bool { No, Yes };
  Result<void> write_page(std::uint32_t page_no, Bytes&& data, Editable editable = Editable::No);
  // Edits page_no's image in place, as a write_page of the edited image would store it,
  // when the image is an editable dirty one, `held` is the caller's reference to it and
  // nobody else holds it: `held` is then released, edit(Bytes&) runs under the cache mutex
  // and the result is true. Otherwise nothing changes and the result is false (the caller
  // writes a fresh image instead). The edit must leave an image its writer would have
  // marked editable.
  template <class Edit>
  bool edit_in_place(std::uint32_t page_no, PageRef& held, Edit&& edit) {
    // An editable image is dirty: its before-image was captured when it was written.
    std::lock_guard lock(cache_mu_);
    Bytes* image = take_editable_locked(page_no, held);
    if (image == nullptr) return false;
    edit(*image);
    return true;
  }

  Result<std::uint32_t> read_header_u32(std::size_t offset);
  Result<void> update_header_u32(std::size_t offset, std::uint32_t value);
  // Appends page db_size + 1 (zero image, dirty) and returns its number. Fails with
  // Integrity when open found db_size past the end of the file.
  Result<std::uint32_t> extend_file();
  Result<std::uint32_t> physical_page_count();
  // The number of pages the store really holds: the highest page found in the main file,
  // the log (the writer's frames or a reader's snapshot) or the cache's dirty pages. A
  // header db_size above it is damage (the missing pages cannot be read).
  Result<std::uint32_t> readable_extent();
  // Total cells along a leaf chain, from page headers only.
  Result<std::uint64_t> count_leaf_cells(std::uint32_t first_leaf, std::size_t count_offset = 3,
                                         std::size_t sibling_offset = 8);

  Result<void> begin_write();
  Result<void> commit();
  Result<void> rollback();
  // Write-ahead checkpoint; nothing to do in rollback-journal mode.
  Result<void> checkpoint();
  // Switches to write-ahead mode (persisted in the header at once); no-op when already on.
  Result<void> enable_wal_mode();
  bool is_wal_mode() const;
  bool is_read_only() const { return read_only_; }
  // Frames in the write-ahead log since the last checkpoint (none without a log writer).
  std::optional<std::uint64_t> wal_frame_count() const;

  // Read-only pagers: SnapshotFence when a checkpoint changed the main file since the
  // snapshot; nothing to do without a fence.
  Result<void> validate_ro_snapshot_fence();
  Result<void> revalidate_ro_snapshot_fence() { return validate_ro_snapshot_fence(); }
  // Moves the snapshot to the newest commit; true when anything changed.
  Result<bool> refresh_ro_snapshot();
  // Releases the advisory lock and closes the file; file operations fail afterwards.
  Result<void> unlock();

  bool is_open() const;
  bool in_transaction() const;

  // Cache budget in pages (nullopt = unbounded); evicts clean pages at once.
  void set_cache_budget(std::optional<std::size_t> pages);
  std::size_t cached_page_count() const;
  std::size_t dirty_page_count() const;

  void note_cells_visited(std::uint64_t n) {
    cells_visited_.fetch_add(n, std::memory_order_relaxed);
  }
  void note_full_scan() { full_scans_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t read_count() const { return reads_.load(std::memory_order_relaxed); }
  std::uint64_t full_scan_count() const { return full_scans_.load(std::memory_order_relaxed); }
  std::uint64_t cells_visited_count() const {
    return cells_visited_.load(std::memory_order_relaxed);
  }
  void reset_read_count() { reads_.store(0, std::memory_order_relaxed); }
  void reset_full_scan_count() { full_scans_.store(0, std::memory_order_relaxed); }
  void reset_cells_visited_count() { cells_visited_.store(0, std::memory_order_relaxed); }

 private:
  // Page cache and what depends on it (cache mutex).
  struct Inner {
    PageCache cache;
    // Before-images of a rolled-back commit whose restore into the main file is still
    // owed; loads take them instead of the main file.
    std::unordered_map<std::uint32_t, PageRef> pinned;
    // The current image of page 1 (kept even when its entry is evicted), so that reading
    // db_size costs no lookup; reset whenever page 1 may change without passing here.
    PageRef header;
  };
  // Transaction state (transaction mutex).
  struct TxState {
    std::unique_ptr<journal::Journal> journal;
    std::uint32_t start_size = 0;
    bool open = false;
    // A commit of this transaction was attempted and failed.
    bool commit_failed = false;
    // The failed commit may have written pages of the main file.
    bool main_touched = false;
    // A committed journal is on disk and must be replayed before the next transaction.
    bool restore_owed = false;
    std::unique_ptr<wal::WalWriter> wal;
    bool wal_mode = false;
  };
  // Read-only pagers (cache mutex).
  struct SnapshotFence {
    std::string log_path;
    std::optional<wal::Generation> generation;
    std::uint64_t main_length = 0;
  };
  struct RoSnapshot {
    wal::FrameImages frames;
    std::optional<SnapshotFence> fence;
  };

  Pager(std::string path, io::FileSystem& fs, std::unique_ptr<io::File> file, bool read_only);

  static Result<bool> is_interrupted_creation(io::File& main, std::uint64_t length);
  Result<void> initialise_fresh_file();
  Result<Bytes> load_and_verify_page(std::uint32_t page_no);
  Result<PageRef> ensure_present(Inner& inner, std::uint32_t page_no);
  Result<PageRef> header_locked(Inner& inner);
  Result<std::uint32_t> db_size_locked(Inner& inner);
  Result<std::uint32_t> db_size();
  void store_dirty(Inner& inner, std::uint32_t page_no, Bytes image, bool editable = false);
  // The editable image of page_no when `held` and the cache are its only holders (held is
  // then released); nullptr otherwise.
  Bytes* take_editable_locked(std::uint32_t page_no, PageRef& held);
  // Stamps the checksum of a dirty entry's image for commit (cache mutex held).
  void stamp_locked(std::uint32_t page_no, PageCache::Entry& entry);
  Result<void> capture_before_image(std::uint32_t page_no);
  Result<void> commit_wal_mode(TxState& tx, std::vector<std::pair<std::uint32_t, PageRef>>& pages,
                               std::uint32_t db_size);
  Result<void> commit_journal_mode(TxState& tx,
                                   std::vector<std::pair<std::uint32_t, PageRef>>& pages);
  Result<void> restore_main_file(TxState& tx, const std::vector<journal::Record>& images);
  Result<void> settle_owed_restore(TxState& tx);
  Result<void> read_main(std::uint64_t offset, std::span<std::uint8_t> buf);
  Result<std::uint64_t> main_length();
  Result<void> validate_fence_locked(const RoSnapshot& ro);
  Result<RoSnapshot> read_stable_snapshot(const std::string& log_path);
  Result<void> refuse_if_read_only(const char* operation) const;

  // Set at construction, never changed: read without a lock.
  const std::string path_;
  io::FileSystem& fs_;
  const bool read_only_;
  // Set by open, never changed: the file's page count when the header's db_size claimed
  // more (damage; extend_file then refuses to allocate past the end).
  std::optional<std::uint32_t> pages_on_disk_;

  // Guarded by cache_mu_ (taken first when several are needed).
  mutable std::mutex cache_mu_;
  Inner inner_;
  RoSnapshot ro_;  // read-only pagers; loads consult it with cache_mu_ held
  // Guarded by tx_mu_ (after cache_mu_, before file_mu_).
  mutable std::mutex tx_mu_;
  TxState tx_;
  // Guarded by file_mu_ (taken last): the handle and every positioned I/O on it.
  mutable std::mutex file_mu_;
  std::unique_ptr<io::File> file_;

  // Lock-free counters.
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<std::uint64_t> full_scans_{0};
  std::atomic<std::uint64_t> cells_visited_{0};
};

}  // namespace kelvobrain::pager
