#pragma once
// Rollback journal "{store}.journal": the before-images of the pages a transaction
// overwrites, made durable before the main file is touched, replayed at open after a crash.
//
//   offset          size        field
//   0               10          magic "KELVO-JRN2" ("KELVO-JRNL": older, no trailer)
//   10              2           zero
//   12              4           record count n (0 until the commit point)
//   16              8196 * n    records: u32 page number | 8192-byte before-image
//   16 + 8196 * n   8           trailer: checksum words s1, s2 ("KELVO-JRN2" only)
//
// Trailer: s1 = s2 = n; per record s1 += s2 + page; s2 += s1; then for each pair (x0, x1)
// of big-endian u32 words of the image s1 += x0 + s2; s2 += x1 + s1 (all mod 2^32).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvobrain/codec.h"
#include "kelvobrain/error.h"
#include "kelvobrain/format.h"
#include "kelvobrain/io.h"

namespace kelvobrain::journal {

using codec::Bytes;

inline constexpr char kMagic[] = "KELVO-JRN2";
inline constexpr char kLegacyMagic[] = "KELVO-JRNL";
inline constexpr std::size_t kMagicLen = 10;
inline constexpr std::size_t kCountOffset = 12;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kRecordSize = 4 + format::kPageSize;  // page number, image
inline constexpr std::size_t kTrailerSize = 8;
static_assert(kCountOffset + 4 == kHeaderSize && kMagicLen + 2 == kCountOffset);

struct Record {
  std::uint32_t page_no;
  Bytes image;
};

std::string journal_path_for(const std::string& store_path);

// The trailer words (s1, s2) over the records, seeded with seed (the record count).
std::pair<std::uint32_t, std::uint32_t> journal_checksum(std::uint32_t seed,
                                                         std::span<const Record> records);

// Full sync, or a data sync when KELVO_FSYNC_MODE is exactly "fast" (read on every call).
Result<void> durable_fsync(io::File& file);
Result<void> fsync_parent_directory(io::FileSystem& fs, const std::string& path);

class Journal {
 public:
  // Creates (or truncates) the journal file and writes a header with count 0.
  static Result<std::unique_ptr<Journal>> create(io::FileSystem& fs, const std::string& store_path);

  // Creates the journal file afresh (header only), keeping the records in memory: used
  // when a commit is retried after a failed attempt may have removed the file.
  Result<void> recreate_file(io::FileSystem& fs);

  // Keeps the first image recorded for each page.
  void record_before_image(std::uint32_t page_no, std::span<const std::uint8_t> image);
  // Writes the records and the trailer at offset 16 (nothing without records).
  Result<void> flush_pending();
  // Writes the record count: the commit point once synced.
  Result<void> write_count();

  bool has_record(std::uint32_t page_no) const { return recorded_.count(page_no) != 0; }
  std::vector<Record> take_records() { return std::move(records_); }

  io::File& file() { return *file_; }
  const std::string& path() const { return path_; }
  const std::vector<Record>& records() const { return records_; }

 private:
  Journal(std::string path, std::unique_ptr<io::File> file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  std::unique_ptr<io::File> file_;
  std::vector<Record> records_;
  std::unordered_set<std::uint32_t> recorded_;
};

// Replays a committed journal into the main file (run at open before any page is read).
Result<void> recover_journal_on_open(io::FileSystem& fs, io::File& main,
                                     const std::string& journal_path);

}  // namespace kelvobrain::journal
