/*
 * Writes and replays the rollback journal kept beside the store file, at the store path plus
 * ".journal". A Journal keeps the first before-image given for each page. flush_pending writes
 * them after the header as records of page number plus image, followed by a two-word checksum
 * trailer, and write_count stores the record count separately. On open, recover_journal_on_open
 * copies each recorded image back into the main file, syncs it and removes the journal. A journal
 * that is unreadable, has unknown magic or has a zero count is treated as nothing to replay.
 */
#include "kelvobrain/journal.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "kelvobrain/format.h"

namespace kelvobrain::journal {

using format::kPageSize;
using format::load_u32;
using format::store_u32;

std::string journal_path_for(const std::string& store_path) { return store_path + ".journal"; }

namespace {

void mix_image(std::uint32_t& s1, std::uint32_t& s2, const std::uint8_t* image) {
  // Reads the page as 1024 pairs of big-endian words; the sums wrap modulo 2^32.
  for (std::size_t i = 0; i < kPageSize; i += 8) {
    s1 += load_u32(image + i) + s2;
    s2 += load_u32(image + i + 4) + s1;
  }
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> journal_checksum(std::uint32_t seed,
                                                         std::span<const Record> records) {
  // Both sums start at the seed, which is the record count, and mix in each page number before its
  // image. The count, the page numbers and their order therefore all feed the result.
  std::uint32_t s1 = seed, s2 = seed;
  for (const Record& r : records) {
    s1 += s2 + r.page_no;
    s2 += s1;
    mix_image(s1, s2, r.image.data());
  }
  return {s1, s2};
}

Result<void> durable_fsync(io::File& file) {
  const char* mode = std::getenv("KELVO_FSYNC_MODE");
  // Setting KELVO_FSYNC_MODE to exactly "fast" chooses a data-only sync; any other value, or none,
  // means a full sync.
  const bool fast = mode != nullptr && std::strcmp(mode, "fast") == 0;
  return file.sync(fast ? io::SyncKind::Data : io::SyncKind::Full);
}

Result<void> fsync_parent_directory(io::FileSystem& fs, const std::string& path) {
  return fs.sync_directory(io::parent_directory(path));
}

namespace {

Result<std::unique_ptr<io::File>> open_fresh(io::FileSystem& fs, const std::string& path) {
  auto file = ZV_TRY(fs.open(path, io::OpenMode::ReadWriteCreateTruncate));
  std::uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kMagic, kMagicLen);
  ZV_TRY(file->write_at(0, header));
  // Syncs the directory so the file's entry, created or truncated here, is made durable.
  ZV_TRY(fsync_parent_directory(fs, path));
  return file;
}

}  // namespace

Result<std::unique_ptr<Journal>> Journal::create(io::FileSystem& fs,
                                                 const std::string& store_path) {
  std::string path = journal_path_for(store_path);
  auto file = ZV_TRY(open_fresh(fs, path));
  return std::unique_ptr<Journal>(new Journal(std::move(path), std::move(file)));
}

Result<void> Journal::recreate_file(io::FileSystem& fs) {
  // The old handle is released before open_fresh truncates the file and writes a fresh header.
  file_.reset();
  file_ = ZV_TRY(open_fresh(fs, path_));
  return {};
}

void Journal::record_before_image(std::uint32_t page_no, std::span<const std::uint8_t> image) {
  // Only the first image given for each page is kept; later calls for the same page are ignored.
  if (!recorded_.insert(page_no).second) return;
  records_.push_back(Record{page_no, Bytes(image.begin(), image.end())});
}

Result<void> Journal::flush_pending() {
  if (records_.empty()) return {};
  // One buffer holds every record and the trailer, so they go out in a single write at
  // kHeaderSize.
  Bytes buf(records_.size() * kRecordSize + kTrailerSize);
  std::uint8_t* p = buf.data();
  for (const Record& r : records_) {
    if (r.image.size() != kPageSize) {
      return err(
          StoreError::integrity(fmt::format("journal record for page {} has {} bytes, expected {}",
                                            r.page_no, r.image.size(), kPageSize)));
    }
    store_u32(p, r.page_no);
    std::memcpy(p + 4, r.image.data(), kPageSize);
    p += kRecordSize;
  }
  const auto [s1, s2] = journal_checksum(static_cast<std::uint32_t>(records_.size()), records_);
  store_u32(p, s1);
  store_u32(p + 4, s2);
  return file_->write_at(kHeaderSize, buf);
}

Result<void> Journal::write_count() {
  std::uint8_t count[4];
  store_u32(count, static_cast<std::uint32_t>(records_.size()));
  return file_->write_at(kCountOffset, count);
}

namespace {

void discard(io::FileSystem& fs, const std::string& path) { (void)fs.remove(path); }

Result<void> remove_tolerating_missing(io::FileSystem& fs, const std::string& path) {
  auto removed = fs.remove(path);
  if (!removed.ok() && !io::is_not_found(removed.error())) return removed;
  return {};
}

}  // namespace

Result<void> recover_journal_on_open(io::FileSystem& fs, io::File& main,
                                     const std::string& journal_path) {
  Bytes data;
  {
    auto opened = fs.open(journal_path, io::OpenMode::ReadOnly);
    // A failure to open, size or read the journal is treated as having no journal, and the main
    // file is left unchanged.
    if (!opened.ok()) return {};
    io::File& jf = *opened.value();
    auto size = jf.size();
    if (!size.ok()) return {};
    data.resize(static_cast<std::size_t>(size.value()));
    auto read = jf.read_exact_at(0, data);
    if (!read.ok()) return {};
  }
  const bool current = data.size() >= kMagicLen && std::memcmp(data.data(), kMagic, kMagicLen) == 0;
  const bool legacy =
      data.size() >= kMagicLen && std::memcmp(data.data(), kLegacyMagic, kMagicLen) == 0;
  // A short file or unknown magic is deleted and ignored, and any error from that removal is
  // dropped.
  if (data.size() < kHeaderSize || (!current && !legacy)) {
    discard(fs, journal_path);
    return {};
  }
  const std::uint32_t n = load_u32(data.data() + kCountOffset);
  if (n == 0) {
    discard(fs, journal_path);
    return {};
  }
  // Counts whole pages only: a 24576-byte file gives 3, so a record for page 4 is refused.
  const std::uint64_t db_pages = ZV_TRY(main.size()) / kPageSize;
  const std::uint64_t required =
      kHeaderSize + std::uint64_t{kRecordSize} * n + (current ? kTrailerSize : 0);
  if (data.size() < required) {
    return err(StoreError::integrity(fmt::format(
        "journal truncated: have {} bytes, need {} for {} pages", data.size(), required, n)));
  }
  std::vector<Record> records;
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* rec = data.data() + kHeaderSize + kRecordSize * i;
    const std::uint32_t page = load_u32(rec);
    if (page == 0 || page > db_pages) {
      return err(StoreError::integrity(
          fmt::format("journal page {} out of bounds (db_pages={})", page, db_pages)));
    }
    records.push_back(Record{page, Bytes(rec + 4, rec + kRecordSize)});
  }
  if (current) {
    const std::uint8_t* trailer = data.data() + kHeaderSize + kRecordSize * n;
    const auto [s1, s2] = journal_checksum(n, records);
    if (load_u32(trailer) != s1 || load_u32(trailer + 4) != s2) {
      return err(StoreError::integrity("journal integrity trailer mismatch"));
    }
  }
  for (const Record& r : records) {
    // Page n starts at (n - 1) * 8192; for example, page 3 starts at 16384.
    ZV_TRY(main.write_at(std::uint64_t{r.page_no - 1} * kPageSize, r.image));
  }
  // The restored pages are made durable before the journal is removed. A crash in between leaves
  // the journal in place, so the same images are replayed again.
  ZV_TRY(durable_fsync(main));
  // A journal that is already gone counts as removed; the directory sync then makes the removal
  // durable.
  ZV_TRY(remove_tolerating_missing(fs, journal_path));
  return fsync_parent_directory(fs, journal_path);
}

}  // namespace kelvobrain::journal
