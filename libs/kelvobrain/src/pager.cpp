#include "kelvobrain/pager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include "kelvobrain/format.h"

namespace kelvobrain::pager {

using format::kPageSize;

namespace {

StoreError file_closed() {
  return StoreError::io(std::make_error_code(std::errc::not_connected),
                        "pager file already closed");
}

Result<void> remove_tolerating_missing(io::FileSystem& fs, const std::string& path) {
  auto removed = fs.remove(path);
  if (!removed.ok() && !io::is_not_found(removed.error())) return removed;
  return {};
}

std::uint64_t offset_of(std::uint32_t page_no) { return std::uint64_t{page_no - 1} * kPageSize; }

std::atomic<CommitHook> commit_hook{nullptr};

void reached(CommitStage stage) {
  if (const CommitHook hook = commit_hook.load(std::memory_order_relaxed)) hook(stage);
}

}  // namespace

void set_commit_hook(CommitHook hook) { commit_hook.store(hook, std::memory_order_relaxed); }

Pager::Pager(std::string path, io::FileSystem& fs, std::unique_ptr<io::File> file, bool read_only)
    : path_(std::move(path)), fs_(fs), read_only_(read_only), file_(std::move(file)) {}

Pager::~Pager() = default;

std::size_t Pager::page_size() const { return kPageSize; }

Result<std::unique_ptr<Pager>> Pager::open(const std::string& path) {
  return open(path, io::default_file_system());
}

Result<std::unique_ptr<Pager>> Pager::open(const std::string& path, io::FileSystem& fs) {
  auto file = ZV_TRY(fs.open(path, io::OpenMode::ReadWriteCreate));
  if (auto locked = file->try_lock_exclusive(); !locked.ok()) {
    const StoreError& e = locked.error();
    return err(StoreError::io(e.io_code, "store is locked: " + e.detail));
  }
  std::uint64_t length = ZV_TRY(file->size());
  std::unique_ptr<Pager> pager(new Pager(path, fs, std::move(file), false));
  io::File& main = *pager->file_;

  if (length > 0) {
    std::uint8_t mode = 0;
    if (main.read_exact_at(format::kWriteModeOffset, {&mode, 1}).ok()) {
      if (mode == format::kModeWal) {
        ZV_TRY(wal::recover_wal_on_open(fs, main, wal::wal_path_for(path)));
      } else {
        ZV_TRY(journal::recover_journal_on_open(fs, main, journal::journal_path_for(path)));
      }
    }
    length = ZV_TRY(main.size());
    if (ZV_TRY(is_interrupted_creation(main, length))) {
      ZV_TRY(main.truncate(0));
      length = 0;
    }
  }
  if (length > 0) {
    ZV_TRY(pager->read_page(1));
    // Every page up to db_size reached the main file when its transaction committed (or
    // when recovery above replayed it), so a header that claims more pages than the file
    // holds is damage. The pages that are there stay readable; allocation is refused, as
    // it would place the next page far past the end.
    const std::uint32_t db = ZV_TRY(pager->db_size());
    const std::uint64_t on_disk = ZV_TRY(main.size()) / kPageSize;
    if (db > on_disk) pager->pages_on_disk_ = static_cast<std::uint32_t>(on_disk);
    std::uint8_t mode = 0;
    if (main.read_exact_at(format::kWriteModeOffset, {&mode, 1}).ok() && mode == format::kModeWal) {
      // A checkpoint cut short leaves its marker page past db_size: drop it.
      const std::uint64_t extent = std::uint64_t{db} * kPageSize;
      if (ZV_TRY(main.size()) > extent) ZV_TRY(main.truncate(extent));
      pager->tx_.wal = ZV_TRY(wal::WalWriter::open(fs, path));
      pager->tx_.wal_mode = true;
    }
  } else {
    ZV_TRY(pager->initialise_fresh_file());
  }
  return pager;
}

// A creation cut short by a crash leaves part of the three initial pages: every byte is
// either the fresh image's or still zero, and the header may be missing. Such a file holds
// no committed state and is created afresh; any other file is left to the checksums.
Result<bool> Pager::is_interrupted_creation(io::File& main, std::uint64_t length) {
  constexpr std::uint64_t kFreshLength = format::kFreshDbSize * kPageSize;
  if (length > kFreshLength) return false;
  Bytes expected = format::fresh_header_page();
  format::stamp_checksum(expected);
  Bytes zero = format::zero_page();
  format::stamp_checksum(zero);
  Bytes actual(static_cast<std::size_t>(length));
  ZV_TRY(main.read_exact_at(0, actual));
  bool complete = length == kFreshLength;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const std::uint8_t want = i < kPageSize ? expected[i] : zero[i % kPageSize];
    if (actual[i] == want) continue;
    if (actual[i] != 0) return false;
    complete = false;
  }
  return !complete;
}

Result<std::unique_ptr<Pager>> Pager::open_read_only(const std::string& path) {
  return open_read_only(path, io::default_file_system());
}

Result<std::unique_ptr<Pager>> Pager::open_read_only(const std::string& path, io::FileSystem& fs) {
  auto file = ZV_TRY(fs.open(path, io::OpenMode::ReadOnly));
  std::unique_ptr<Pager> pager(new Pager(path, fs, std::move(file), true));
  RoSnapshot snapshot = ZV_TRY(pager->read_stable_snapshot(wal::wal_path_for(path)));
  if (snapshot.fence->main_length == 0) {
    return err(StoreError::integrity("open_read_only: store file is empty"));
  }
  pager->ro_ = std::move(snapshot);
  ZV_TRY(pager->read_page(1));
  return pager;
}

// The frames and the fence must describe one log lifetime: the fence is read before and
// after the frames, and the reading is retried (with a growing pause) while a checkpoint
// or a writer's open moves it. Readings that never settle fail with SnapshotFence rather
// than pairing frames of one lifetime with a main file of another.
Result<Pager::RoSnapshot> Pager::read_stable_snapshot(const std::string& log_path) {
  constexpr int kAttempts = 10;
  bool length_moved = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min(50 << attempt, 20000)));
    }
    const std::uint64_t l1 = ZV_TRY(main_length());
    const auto g1 = wal::read_checkpoint_generation(fs_, log_path);
    wal::FrameImages frames = wal::read_committed_wal_frames(fs_, log_path, kPageSize);
    const std::uint64_t l2 = ZV_TRY(main_length());
    const auto g2 = wal::read_checkpoint_generation(fs_, log_path);
    if (l1 == l2 && g1 == g2) return RoSnapshot{std::move(frames), SnapshotFence{log_path, g2, l2}};
    length_moved = l1 != l2;
  }
  return err(StoreError::snapshot_fence(
      length_moved
          ? "read-only snapshot invalidated: main file size changed under a concurrent checkpoint"
          : "read-only snapshot invalidated: checkpoint generation advanced under a concurrent "
            "checkpoint"));
}

Result<void> Pager::refuse_if_read_only(const char* operation) const {
  if (!read_only_) return {};
  return err(StoreError::integrity(fmt::format("{}: pager is read-only", operation)));
}

Result<std::uint64_t> Pager::main_length() {
  std::lock_guard file_lock(file_mu_);
  if (!file_) return err(file_closed());
  return file_->size();
}

Result<void> Pager::validate_fence_locked(const RoSnapshot& ro) {
  if (!ro.fence) return {};
  const std::uint64_t length = ZV_TRY(main_length());
  if (length != ro.fence->main_length) {
    return err(StoreError::snapshot_fence(
        "read-only snapshot invalidated: main file size changed under a concurrent checkpoint"));
  }
  if (wal::read_checkpoint_generation(fs_, ro.fence->log_path) != ro.fence->generation) {
    return err(StoreError::snapshot_fence(
        "read-only snapshot invalidated: checkpoint generation advanced under a concurrent "
        "checkpoint"));
  }
  return {};
}

Result<void> Pager::validate_ro_snapshot_fence() {
  std::lock_guard lock(cache_mu_);
  return validate_fence_locked(ro_);
}

Result<bool> Pager::refresh_ro_snapshot() {
  if (!read_only_) return err(StoreError::integrity("refresh_ro_snapshot: pager is not read-only"));
  std::lock_guard lock(cache_mu_);
  if (!ro_.fence) {
    return err(StoreError::integrity("refresh_ro_snapshot: read-only pager has no snapshot fence"));
  }
  RoSnapshot next = ZV_TRY(read_stable_snapshot(ro_.fence->log_path));
  const wal::FrameImages& frames = next.frames;
  const bool stable_and_same = next.fence->main_length == ro_.fence->main_length &&
                               next.fence->generation == ro_.fence->generation;
  const bool has_log = next.fence->generation.has_value();
  if (stable_and_same && (!frames.empty() || has_log || !ro_.frames.empty())) {
    if (frames == ro_.frames) return false;
    // Only new commits: drop the pages they changed.
    for (const auto& [no, image] : frames) {
      const auto old = ro_.frames.find(no);
      if (old == ro_.frames.end() || old->second != image) {
        inner_.cache.erase(no);
        if (no == 1) inner_.header.reset();
      }
    }
  } else {
    inner_.cache.clear();
    inner_.header.reset();
  }
  ro_ = std::move(next);
  return true;
}

Result<void> Pager::initialise_fresh_file() {
  ZV_TRY(write_page(1, format::fresh_header_page()));
  ZV_TRY(write_page(2, format::zero_page()));
  ZV_TRY(write_page(3, format::zero_page()));
  if (in_transaction()) return {};
  ZV_TRY(begin_write());
  auto committed = commit();
  if (!committed.ok()) (void)rollback();
  return committed;
}

// ---- Loading and caching ----

Result<void> Pager::read_main(std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::lock_guard file_lock(file_mu_);
  if (!file_) return err(file_closed());
  return file_->read_exact_at(offset, buf);
}

Result<Bytes> Pager::load_and_verify_page(std::uint32_t page_no) {
  Bytes image(kPageSize);
  bool loaded = false;
  if (read_only_) {
    if (auto it = ro_.frames.find(page_no); it != ro_.frames.end()) {
      image = it->second;
      loaded = true;
    } else {
      ZV_TRY(validate_fence_locked(ro_));
    }
  } else {
    std::lock_guard tx_lock(tx_mu_);
    if (tx_.wal && tx_.wal->has_frame(page_no)) {
      std::optional<Bytes> frame = ZV_TRY(tx_.wal->read_page(page_no));
      if (frame) {
        image = std::move(*frame);
        loaded = true;
      }
    }
  }
  if (!loaded) {
    ZV_TRY(read_main(offset_of(page_no), image));
    // A checkpoint that began after the check above has changed the fence by now.
    if (read_only_) ZV_TRY(validate_fence_locked(ro_));
  }
  ZV_TRY(format::verify_checksum(image, page_no));
  return image;
}

Result<PageRef> Pager::ensure_present(Inner& inner, std::uint32_t page_no) {
  if (const PageCache::Entry* hit = inner.cache.use(page_no)) return hit->image;
  PageRef image;
  if (auto pin = inner.pinned.find(page_no); pin != inner.pinned.end()) {
    image = pin->second;
  } else {
    image = std::make_shared<const Bytes>(ZV_TRY(load_and_verify_page(page_no)));
  }
  inner.cache.put_clean(page_no, image);
  if (page_no == 1) inner.header = image;
  inner.cache.evict_over_budget(page_no);
  return image;
}

Result<PageRef> Pager::header_locked(Inner& inner) {
  if (!inner.header) inner.header = ZV_TRY(ensure_present(inner, 1));
  return inner.header;
}

Result<std::uint32_t> Pager::db_size_locked(Inner& inner) {
  if (inner.header) return format::load_u32(inner.header->data() + format::kDbSizeOffset);
  const PageRef header = ZV_TRY(header_locked(inner));
  return format::load_u32(header->data() + format::kDbSizeOffset);
}

Result<std::uint32_t> Pager::db_size() {
  std::lock_guard lock(cache_mu_);
  return db_size_locked(inner_);
}

// The checksum of a dirty image is stamped once, when commit takes the page out of the
// cache, not on every rewrite.
void Pager::store_dirty(Inner& inner, std::uint32_t page_no, Bytes image, bool editable) {
  // Created non-const, so that edit_in_place may modify it while nobody else holds it.
  PageRef ref = std::make_shared<Bytes>(std::move(image));
  if (page_no == 1) inner.header = ref;
  inner.cache.put_dirty(page_no, std::move(ref), false, editable && page_no != 1);
  inner.cache.evict_over_budget(std::nullopt);
}

void Pager::stamp_locked(std::uint32_t page_no, PageCache::Entry& entry) {
  // Dirty images are created non-const (store_dirty). One that only the cache (and the
  // header slot) holds is stamped where it lies: a transaction's pages are not copied to
  // be committed. One that a reader may still hold is stamped in a copy.
  const long holders = 1 + (page_no == 1 && inner_.header == entry.image ? 1 : 0);
  if (entry.image.use_count() == holders) {
    // Pairs with the release of any reference dropped by another thread before the count
    // was read: its reads of the image happen before the stamp.
    std::atomic_thread_fence(std::memory_order_acquire);
    format::stamp_checksum(*const_cast<Bytes*>(entry.image.get()));
  } else {
    Bytes image = *entry.image;
    format::stamp_checksum(image);
    entry.image = std::make_shared<const Bytes>(std::move(image));
    if (page_no == 1) inner_.header = entry.image;
  }
  entry.stamped = true;
  entry.editable = false;
}

Bytes* Pager::take_editable_locked(std::uint32_t page_no, PageRef& held) {
  PageCache::Entry* entry = inner_.cache.find(page_no);
  if (entry == nullptr || !entry->editable || !entry->dirty || entry->stamped) return nullptr;
  if (entry->image != held || entry->image.use_count() != 2) return nullptr;
  held.reset();
  // Pairs with the release of any reference dropped by another thread before the count
  // was read: its reads of the image happen before the edit.
  std::atomic_thread_fence(std::memory_order_acquire);
  return const_cast<Bytes*>(entry->image.get());
}

void Pager::set_cache_budget(std::optional<std::size_t> pages) {
  std::lock_guard lock(cache_mu_);
  inner_.cache.set_budget(pages);
  inner_.cache.evict_over_budget(std::nullopt);
}

std::size_t Pager::cached_page_count() const {
  std::lock_guard lock(cache_mu_);
  return inner_.cache.size();
}

std::size_t Pager::dirty_page_count() const {
  std::lock_guard lock(cache_mu_);
  return inner_.cache.dirty().size();
}

// ---- Page access ----

Result<PageRef> Pager::read_page(std::uint32_t page_no) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(cache_mu_);
  const std::uint32_t db = ZV_TRY(db_size_locked(inner_));
  if (page_no == 0 || page_no > db) return err(StoreError::page_out_of_bounds(page_no, db));
  return ensure_present(inner_, page_no);
}

Result<PageRef> Pager::read_page_scan(std::uint32_t page_no) {
  std::lock_guard lock(cache_mu_);
  const std::uint32_t db = ZV_TRY(db_size_locked(inner_));
  if (page_no == 0 || page_no > db) return err(StoreError::page_out_of_bounds(page_no, db));
  if (const PageCache::Entry* hit = inner_.cache.find(page_no)) return hit->image;
  if (auto pin = inner_.pinned.find(page_no); pin != inner_.pinned.end()) return pin->second;
  return std::make_shared<const Bytes>(ZV_TRY(load_and_verify_page(page_no)));
}

Result<void> Pager::capture_before_image(std::uint32_t page_no) {
  std::lock_guard tx_lock(tx_mu_);
  if (!tx_.open || !tx_.journal || page_no > tx_.start_size) return {};
  if (tx_.journal->has_record(page_no)) return {};
  Bytes image(kPageSize);
  {
    std::lock_guard file_lock(file_mu_);
    if (!file_) return err(file_closed());
    const std::size_t got = ZV_TRY(file_->read_at(offset_of(page_no), image));
    // A page that never reached the main file has nothing to restore.
    if (got != kPageSize) return {};
  }
  tx_.journal->record_before_image(page_no, image);
  return {};
}

Result<void> Pager::write_page(std::uint32_t page_no, std::span<const std::uint8_t> data) {
  if (data.size() != kPageSize) {
    return err(StoreError::integrity(
        fmt::format("write_page: data length {} != page_size {}", data.size(), kPageSize)));
  }
  return write_page(page_no, Bytes(data.begin(), data.end()));
}

Result<void> Pager::write_page(std::uint32_t page_no, Bytes&& data, Editable editable) {
  ZV_TRY(refuse_if_read_only("write_page"));
  if (data.size() != kPageSize) {
    return err(StoreError::integrity(
        fmt::format("write_page: data length {} != page_size {}", data.size(), kPageSize)));
  }
  if (page_no == 0) return err(StoreError::integrity("write_page: page number 0 is not a page"));
  // (Capturing a page past db_size is a no-op: it is past the transaction's start size.)
  ZV_TRY(capture_before_image(page_no));
  std::lock_guard lock(cache_mu_);
  // Pages past db_size come into being only through extend_file; a larger number is a
  // damaged link, and writing it would grow the file to wherever that link points.
  // (The header page itself is always in, and a fresh file has no header to read yet.)
  if (page_no != 1) {
    const std::uint32_t db = ZV_TRY(db_size_locked(inner_));
    if (page_no > db) return err(StoreError::page_out_of_bounds(page_no, db));
  }
  store_dirty(inner_, page_no, std::move(data), editable == Editable::Yes);
  return {};
}

Result<std::uint32_t> Pager::read_header_u32(std::size_t offset) {
  std::lock_guard lock(cache_mu_);
  const PageRef header = ZV_TRY(header_locked(inner_));
  if (offset + 4 > format::kChecksumOffset) {
    return err(StoreError::integrity(fmt::format("header field offset {} out of range", offset)));
  }
  return format::load_u32(header->data() + offset);
}

Result<void> Pager::update_header_u32(std::size_t offset, std::uint32_t value) {
  if (offset + 4 > format::kChecksumOffset) {
    return err(StoreError::integrity(fmt::format("header field offset {} out of range", offset)));
  }
  ZV_TRY(refuse_if_read_only("update_header_u32"));
  ZV_TRY(capture_before_image(1));
  std::lock_guard lock(cache_mu_);
  const PageRef header = ZV_TRY(header_locked(inner_));
  Bytes image = *header;
  format::store_u32(image.data() + offset, value);
  store_dirty(inner_, 1, std::move(image));
  return {};
}

Result<std::uint32_t> Pager::extend_file() {
  ZV_TRY(refuse_if_read_only("extend_file"));
  ZV_TRY(capture_before_image(1));
  std::lock_guard lock(cache_mu_);
  const PageRef header = ZV_TRY(header_locked(inner_));
  const std::uint32_t db = format::load_u32(header->data() + format::kDbSizeOffset);
  if (db == std::numeric_limits<std::uint32_t>::max()) {
    return err(
        StoreError::integrity(fmt::format("extend_file: db_size {} is the last page number", db)));
  }
  if (pages_on_disk_) {
    return err(StoreError::integrity(
        fmt::format("extend_file: header db_size {} exceeds the {} pages of the store file", db,
                    *pages_on_disk_)));
  }
  const std::uint32_t n = db + 1;
  Bytes image = *header;
  store_dirty(inner_, n, format::zero_page());
  format::store_u32(image.data() + format::kDbSizeOffset, n);
  store_dirty(inner_, 1, std::move(image));
  return n;
}

Result<std::uint32_t> Pager::physical_page_count() {
  std::lock_guard file_lock(file_mu_);
  if (!file_) return err(file_closed());
  return static_cast<std::uint32_t>(ZV_TRY(file_->size()) / kPageSize);
}

Result<std::uint32_t> Pager::readable_extent() {
  std::uint32_t extent = ZV_TRY(physical_page_count());
  std::lock_guard lock(cache_mu_);
  for (const std::uint32_t no : inner_.cache.dirty()) extent = std::max(extent, no);
  if (!ro_.frames.empty()) extent = std::max(extent, ro_.frames.rbegin()->first);
  std::lock_guard tx_lock(tx_mu_);
  if (tx_.wal) extent = std::max(extent, tx_.wal->max_page());
  return extent;
}

Result<std::uint64_t> Pager::count_leaf_cells(std::uint32_t first_leaf, std::size_t count_offset,
                                              std::size_t sibling_offset) {
  std::uint64_t total = 0;
  std::uint32_t page_no = first_leaf;
  std::unordered_set<std::uint32_t> seen;
  while (page_no != 0) {
    if (!seen.insert(page_no).second) {
      return err(StoreError::integrity(fmt::format("leaf chain cycle at page {}", page_no)));
    }
    const PageRef image = ZV_TRY(read_page_scan(page_no));
    total += ZV_TRY(format::read_u16(*image, count_offset));
    page_no = ZV_TRY(format::read_u32(*image, sibling_offset));
  }
  return total;
}

// ---- Transactions ----

bool Pager::in_transaction() const {
  std::lock_guard lock(tx_mu_);
  return tx_.open;
}

bool Pager::is_open() const {
  std::lock_guard lock(file_mu_);
  return file_ != nullptr;
}

Result<void> Pager::settle_owed_restore(TxState& tx) {
  std::lock_guard file_lock(file_mu_);
  if (!file_) return err(file_closed());
  ZV_TRY(journal::recover_journal_on_open(fs_, *file_, journal::journal_path_for(path_)));
  tx.restore_owed = false;
  return {};
}

Result<void> Pager::begin_write() {
  ZV_TRY(refuse_if_read_only("begin_write"));
  {
    std::lock_guard cache_lock(cache_mu_);
    std::lock_guard tx_lock(tx_mu_);
    if (!tx_.open && tx_.restore_owed) ZV_TRY(settle_owed_restore(tx_));
    if (!tx_.restore_owed) inner_.pinned.clear();
  }
  const std::uint32_t db = ZV_TRY(db_size());
  std::lock_guard tx_lock(tx_mu_);
  if (tx_.open) return err(StoreError::integrity("begin_write: a transaction is already open"));
  // A journal that cannot be created leaves no transaction open.
  if (!tx_.wal_mode) tx_.journal = ZV_TRY(journal::Journal::create(fs_, path_));
  tx_.open = true;
  tx_.start_size = db;
  tx_.main_touched = false;
  tx_.commit_failed = false;
  return {};
}

Result<void> Pager::commit_journal_mode(TxState& tx,
                                        std::vector<std::pair<std::uint32_t, PageRef>>& pages) {
  if (!tx.journal) return err(StoreError::integrity("commit: the transaction has no journal"));
  journal::Journal& j = *tx.journal;
  if (!pages.empty() || !j.records().empty()) {
    // Once a (failed) attempt passed the commit point, the committed journal protects the
    // main file and is kept as it is; a retry redoes only the main-file steps.
    if (!tx.main_touched) {
      // A retry before the commit point starts the journal file afresh.
      if (tx.commit_failed) ZV_TRY(j.recreate_file(fs_));
      ZV_TRY(j.flush_pending());
      ZV_TRY(journal::durable_fsync(j.file()));
      reached(CommitStage::JournalWritten);
      ZV_TRY(j.write_count());
      ZV_TRY(journal::durable_fsync(j.file()));
      reached(CommitStage::CommitPoint);
    }
    std::sort(pages.begin(), pages.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::lock_guard file_lock(file_mu_);
    if (!file_) return err(file_closed());
    tx.main_touched = true;
    for (const auto& [no, image] : pages) ZV_TRY(file_->write_at(offset_of(no), *image));
    reached(CommitStage::MainWritten);
    ZV_TRY(journal::durable_fsync(*file_));
    reached(CommitStage::MainSynced);
  }
  ZV_TRY(remove_tolerating_missing(fs_, j.path()));
  reached(CommitStage::JournalRemoved);
  return journal::fsync_parent_directory(fs_, j.path());
}

Result<void> Pager::commit_wal_mode(TxState& tx,
                                    std::vector<std::pair<std::uint32_t, PageRef>>& pages,
                                    std::uint32_t db_size) {
  if (pages.empty()) return {};
  if (!is_open()) return err(file_closed());
  if (!tx.wal) return err(StoreError::integrity("commit: WAL mode without a writer"));
  std::sort(pages.begin(), pages.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::uint32_t, const Bytes*>> frames;
  frames.reserve(pages.size());
  for (const auto& [no, image] : pages) frames.emplace_back(no, image.get());
  ZV_TRY(tx.wal->commit_transaction(frames, db_size));
  if (tx.wal->frame_count() >= wal::kAutoCheckpointFrames) {
    // The transaction is durable in the log: a failed checkpoint does not undo it and is
    // retried after the next commit (or reported by an explicit checkpoint).
    std::lock_guard file_lock(file_mu_);
    if (file_) (void)tx.wal->checkpoint(*file_);
  }
  return {};
}

Result<void> Pager::commit() {
  std::vector<std::pair<std::uint32_t, PageRef>> pages;
  std::uint32_t db = 0;
  {
    std::lock_guard lock(cache_mu_);
    pages.reserve(inner_.cache.dirty().size());
    for (const std::uint32_t no : inner_.cache.dirty()) {
      PageCache::Entry& entry = *inner_.cache.find(no);
      if (!entry.stamped) stamp_locked(no, entry);
      pages.emplace_back(no, entry.image);
    }
    if (!pages.empty()) db = ZV_TRY(db_size_locked(inner_));
  }
  {
    std::lock_guard tx_lock(tx_mu_);
    if (!tx_.open) return err(StoreError::integrity("commit: no transaction is open"));
    auto done = tx_.wal_mode ? commit_wal_mode(tx_, pages, db) : commit_journal_mode(tx_, pages);
    if (!done.ok()) {
      tx_.commit_failed = true;
      return done;
    }
    tx_.journal.reset();
    tx_.open = false;
    tx_.main_touched = false;
    tx_.commit_failed = false;
  }
  std::lock_guard lock(cache_mu_);
  for (const auto& [no, image] : pages) {
    const PageCache::Entry* entry = inner_.cache.find(no);
    if (entry != nullptr && entry->image == image) inner_.cache.mark_clean(no);
  }
  inner_.cache.evict_over_budget(std::nullopt);
  return {};
}

// Writes the before-images back over a main file that a failed commit began to overwrite.
// On failure the committed journal stays on disk: the next begin_write or open replays it.
Result<void> Pager::restore_main_file(TxState& tx, const std::vector<journal::Record>& images) {
  {
    std::lock_guard file_lock(file_mu_);
    if (!file_) return err(file_closed());
    for (const journal::Record& r : images) ZV_TRY(file_->write_at(offset_of(r.page_no), r.image));
    ZV_TRY(file_->truncate(std::uint64_t{tx.start_size} * kPageSize));
    ZV_TRY(journal::durable_fsync(*file_));
  }
  const std::string jpath = journal::journal_path_for(path_);
  ZV_TRY(remove_tolerating_missing(fs_, jpath));
  return journal::fsync_parent_directory(fs_, jpath);
}

Result<void> Pager::rollback() {
  if (is_wal_mode()) {
    {
      std::lock_guard tx_lock(tx_mu_);
      if (!tx_.open) return {};
      if (tx_.wal) tx_.wal->reset_to_committed();
      tx_.open = false;
    }
    std::lock_guard lock(cache_mu_);
    if (inner_.cache.is_dirty(1)) inner_.header.reset();
    inner_.cache.drop_dirty();
    return {};
  }
  std::vector<journal::Record> images;
  bool restore_owed = false;
  std::uint32_t start_size = 0;
  bool touched = false;
  {
    std::lock_guard tx_lock(tx_mu_);
    if (!tx_.open) return {};
    if (tx_.journal) images = tx_.journal->take_records();
    tx_.journal.reset();
    tx_.open = false;
    touched = tx_.main_touched;
    tx_.main_touched = false;
    tx_.commit_failed = false;
    start_size = tx_.start_size;
    if (touched && !restore_main_file(tx_, images).ok()) tx_.restore_owed = true;
    restore_owed = tx_.restore_owed;
  }
  {
    std::lock_guard lock(cache_mu_);
    if (inner_.cache.is_dirty(1)) inner_.header.reset();
    inner_.cache.drop_dirty();
    for (journal::Record& r : images) {
      auto image = std::make_shared<const Bytes>(std::move(r.image));
      inner_.cache.put_clean(r.page_no, image);
      if (r.page_no == 1) inner_.header = image;
      if (restore_owed) inner_.pinned.insert_or_assign(r.page_no, image);
    }
    inner_.cache.evict_over_budget(std::nullopt);
  }
  if (touched) return {};
  Result<void> truncated;
  {
    std::lock_guard file_lock(file_mu_);
    if (file_) {
      auto size = file_->size();
      if (size.ok() && size.value() > std::uint64_t{start_size} * kPageSize) {
        truncated = file_->truncate(std::uint64_t{start_size} * kPageSize);
      }
    }
  }
  (void)fs_.remove(journal::journal_path_for(path_));
  return truncated;
}

Result<void> Pager::checkpoint() {
  std::lock_guard tx_lock(tx_mu_);
  if (!tx_.wal) return {};
  std::lock_guard file_lock(file_mu_);
  if (!file_) return err(file_closed());
  return tx_.wal->checkpoint(*file_);
}

bool Pager::is_wal_mode() const {
  std::lock_guard tx_lock(tx_mu_);
  return tx_.wal_mode;
}

std::optional<std::uint64_t> Pager::wal_frame_count() const {
  std::lock_guard tx_lock(tx_mu_);
  if (!tx_.wal) return std::nullopt;
  return tx_.wal->frame_count();
}

Result<void> Pager::enable_wal_mode() {
  ZV_TRY(refuse_if_read_only("enable_wal_mode"));
  {
    std::lock_guard tx_lock(tx_mu_);
    if (tx_.wal_mode) return {};
    // Page 1 goes straight to the main file: it must not carry uncommitted changes.
    if (tx_.open) return err(StoreError::integrity("enable_wal_mode: a transaction is open"));
  }
  auto writer = ZV_TRY(wal::WalWriter::open(fs_, path_));
  // The committed header from the main file (the cache may hold a dirty one).
  Bytes header(kPageSize);
  ZV_TRY(read_main(0, header));
  ZV_TRY(format::verify_checksum(header, 1));
  auto set_mode = [](Bytes& image) {
    image[format::kWriteModeOffset] = format::kModeWal;
    image[format::kReadModeOffset] = format::kModeWal;
    format::stamp_checksum(image);
  };
  set_mode(header);
  {
    std::lock_guard file_lock(file_mu_);
    if (!file_) return err(file_closed());
    ZV_TRY(file_->write_at(0, header));
    ZV_TRY(journal::durable_fsync(*file_));
  }
  {
    std::lock_guard lock(cache_mu_);
    if (PageCache::Entry* dirty = inner_.cache.find(1); dirty != nullptr && dirty->dirty) {
      Bytes image = *dirty->image;
      set_mode(image);
      // Non-const, as every dirty image (commit may stamp it in place).
      dirty->image = std::make_shared<Bytes>(std::move(image));
      inner_.header = dirty->image;
    } else {
      auto image = std::make_shared<const Bytes>(std::move(header));
      inner_.cache.put_clean(1, image);
      inner_.header = std::move(image);
    }
  }
  std::lock_guard tx_lock(tx_mu_);
  tx_.wal = std::move(writer);
  tx_.wal_mode = true;
  return {};
}

Result<void> Pager::unlock() {
  {
    std::lock_guard tx_lock(tx_mu_);
    tx_.wal.reset();
  }
  std::lock_guard file_lock(file_mu_);
  if (!file_) return {};
  if (!read_only_) ZV_TRY(file_->unlock());
  file_.reset();
  return {};
}

}  // namespace kelvobrain::pager
