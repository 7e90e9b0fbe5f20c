#pragma once
// Write-ahead log "{store}-wal": committed pages are appended as frames instead of
// overwriting the main file; a checkpoint copies the latest frame of each page into the
// main file and resets the log. Layout and checksum follow the SQLite write-ahead log
// (big-endian variant). All integers big-endian.
//
// Log header (32 bytes at offset 0)
//   offset  size  field
//   0       4     magic 0x377F0683
//   4       4     version 3007000
//   8       4     page size 8192
//   12      4     checkpoint generation (0 for a new log, +1 at every checkpoint)
//   16      4     salt-1 (chosen when the log is created)
//   20      4     salt-2 (chosen when the log is created and at every checkpoint)
//   24      4     checksum-1 over bytes 0..24
//   28      4     checksum-2
//
// Frame i (8216 bytes at 32 + 8216 * i)
//   0       4     page number
//   4       4     commit field: db_size after the commit on a transaction's last frame, else 0
//   8       4     salt-1
//   12      4     salt-2
//   16      4     checksum-1 over frame bytes 0..8 and the page image, continued from the
//   20      4     checksum-2   previous frame (the first frame from the header's)
//   24      8192  page image
//
// Checksum over big-endian u32 pairs (x0, x1): s1 += x0 + s2; s2 += x1 + s1 (mod 2^32).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvobrain/codec.h"
#include "kelvobrain/error.h"
#include "kelvobrain/format.h"
#include "kelvobrain/io.h"

namespace kelvobrain::wal {

using codec::Bytes;

inline constexpr std::uint32_t kMagic = 0x377F0683;
inline constexpr std::uint32_t kVersion = 3007000;
// The store's one page size (a log of another page size is invalid).
inline constexpr std::uint32_t kPageSize = static_cast<std::uint32_t>(format::kPageSize);
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kHeaderChecksummed = 24;
inline constexpr std::size_t kGenerationOffset = 12;
inline constexpr std::size_t kSalt1Offset = 16;
inline constexpr std::size_t kSalt2Offset = 20;
inline constexpr std::size_t kHeaderChecksumOffset = 24;
inline constexpr std::size_t kFrameHeaderSize = 24;
inline constexpr std::size_t kFrameSize = kFrameHeaderSize + kPageSize;
static_assert(kFrameSize == 8216 && kHeaderChecksumOffset + 8 == kHeaderSize);
inline constexpr std::size_t kFrameCommitOffset = 4;
inline constexpr std::size_t kFrameSalt1Offset = 8;
inline constexpr std::size_t kFrameSalt2Offset = 12;
inline constexpr std::size_t kFrameChecksumOffset = 16;
static_assert(kFrameChecksumOffset + 8 == kFrameHeaderSize);
// A commit that leaves at least this many frames in the log checkpoints at once.
inline constexpr std::uint64_t kAutoCheckpointFrames = 1000;
// Frames a commit writes per call (about 1 MiB): the bound of its buffer.
inline constexpr std::size_t kCommitBatchFrames = 128;

struct Checksum {
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  bool operator==(const Checksum&) const = default;
};
// Continues seed over data (length a multiple of 8).
Checksum wal_checksum(Checksum seed, std::span<const std::uint8_t> data);

// A fresh unpredictable 32-bit value (clock, pid, stack address, counter; SplitMix64).
std::uint32_t fresh_salt();

std::string wal_path_for(const std::string& store_path);

// What a reader remembers of a log header to notice a checkpoint or a reset.
struct Generation {
  std::uint32_t generation = 0;
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  bool operator==(const Generation&) const = default;
};
// None when the log is missing, unreadable, shorter than a header or has another magic.
std::optional<Generation> read_checkpoint_generation(io::FileSystem& fs,
                                                     const std::string& log_path);

// Page -> image of its latest committed frame.
using FrameImages = std::map<std::uint32_t, Bytes>;
// Every committed frame of the log (latest wins); empty when the log is missing or invalid.
FrameImages read_committed_wal_frames(io::FileSystem& fs, const std::string& log_path,
                                      std::size_t page_size);

// Replays the committed frames of a leftover log into the main file, then retires them in
// place (a header of a new lifetime, the frames cut off); the log file itself stays, so
// that a reader never finds "no log" again once a lifetime has changed the main file. An
// invalid header deletes the log; a torn or uncommitted tail is ignored.
Result<void> recover_wal_on_open(io::FileSystem& fs, io::File& main, const std::string& log_path);

class WalWriter {
 public:
  // Creates the log, or gives an existing one a new lifetime in place (fresh header first,
  // then the old frames are cut off), and syncs the directory.
  static Result<std::unique_ptr<WalWriter>> open(io::FileSystem& fs, const std::string& store_path);

  // Appends the pages as one transaction (the last frame carries db_size) and syncs the
  // log once. On failure the append position and running checksum fall back to the last
  // commit, so the next commit overwrites the partial frames. Nothing for an empty list.
  Result<void> commit_transaction(std::span<const std::pair<std::uint32_t, const Bytes*>> frames,
                                  std::uint32_t db_size);
  // Drops uncommitted appends (used by rollback).
  void reset_to_committed();
  // The image of the page's latest committed frame, or none.
  Result<std::optional<Bytes>> read_page(std::uint32_t page_no);
  bool has_frame(std::uint32_t page_no) const { return frame_map_.count(page_no) != 0; }
  // The highest page number with a committed frame (0 when there is none).
  std::uint32_t max_page() const;
  // Copies the latest frame of every page into main, syncs it and resets the log. While
  // it runs the main file has lengths no reader's fence holds (a page longer while pages
  // are copied, then an odd length until the new header is in place), so that a reader in
  // another process notices the checkpoint from the first page on and never again holds a
  // fence that a later checkpoint of the same log lifetime could revive.
  Result<void> checkpoint(io::File& main);

  std::uint64_t frame_count() const { return frame_count_; }
  std::uint32_t generation() const { return generation_; }
  const std::string& path() const { return path_; }

 private:
  WalWriter(std::string path, std::unique_ptr<io::File> file)
      : path_(std::move(path)), file_(std::move(file)) {}
  // Writes the header for the current generation and salts; resets the checksums and the
  // committed offset to the header's.
  Result<void> write_header();

  std::string path_;
  std::unique_ptr<io::File> file_;
  std::unordered_map<std::uint32_t, std::uint64_t> frame_map_;  // page -> frame index
  std::uint64_t append_offset_ = kHeaderSize;
  std::uint64_t committed_offset_ = kHeaderSize;
  std::uint64_t frame_count_ = 0;
  std::uint32_t salt1_ = 0;
  std::uint32_t salt2_ = 0;
  std::uint32_t generation_ = 0;
  Checksum running_;
  Checksum committed_;
  // The on-disk header is stale (a checkpoint failed after resetting the log); it is
  // rewritten before the next frame.
  bool header_owed_ = false;
  // A failed checkpoint left the main file extended past main_length_ (its real length).
  bool main_extended_ = false;
  std::uint64_t main_length_ = 0;
  // Checkpoints of this log lifetime that failed after extending the main file.
  std::uint32_t failed_checkpoints_ = 0;
  Bytes buffer_;
};

}  // namespace kelvobrain::wal
