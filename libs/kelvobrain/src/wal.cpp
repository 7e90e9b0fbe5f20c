#include "kelvobrain/wal.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>

#include "kelvobrain/format.h"
#include "kelvobrain/journal.h"

namespace kelvobrain::wal {

using format::load_u32;
using format::store_u32;

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t frame_offset(std::uint64_t index) { return kHeaderSize + index * kFrameSize; }

struct Header {
  Generation gen;
  Checksum checksum;
};

// The header's fields when its magic, page size and checksum are right.
std::optional<Header> parse_header(std::span<const std::uint8_t> h) {
  if (h.size() < kHeaderSize || load_u32(h.data()) != kMagic) return std::nullopt;
  if (load_u32(h.data() + 8) != kPageSize) return std::nullopt;
  const Checksum sum = wal_checksum({}, h.first(kHeaderChecksummed));
  if (load_u32(h.data() + kHeaderChecksumOffset) != sum.s1 ||
      load_u32(h.data() + kHeaderChecksumOffset + 4) != sum.s2) {
    return std::nullopt;
  }
  return Header{{load_u32(h.data() + kGenerationOffset), load_u32(h.data() + kSalt1Offset),
                 load_u32(h.data() + kSalt2Offset)},
                sum};
}

// The committed frames of an open log, or none when its header is invalid. Stops at the
// first frame that is short, carries other salts or breaks the checksum chain.
std::optional<FrameImages> scan_log(io::File& log) {
  std::uint8_t h[kHeaderSize];
  auto got = log.read_at(0, h);
  if (!got.ok() || got.value() != kHeaderSize) return std::nullopt;
  const auto header = parse_header(h);
  if (!header) return std::nullopt;
  FrameImages committed;
  std::vector<std::pair<std::uint32_t, Bytes>> pending;
  Checksum chain = header->checksum;
  Bytes frame(kFrameSize);
  for (std::uint64_t i = 0;; ++i) {
    auto n = log.read_at(frame_offset(i), frame);
    if (!n.ok() || n.value() != kFrameSize) break;
    if (load_u32(frame.data() + kFrameSalt1Offset) != header->gen.salt1 ||
        load_u32(frame.data() + kFrameSalt2Offset) != header->gen.salt2) {
      break;
    }
    Checksum sum = wal_checksum(chain, std::span(frame).first(8));
    sum = wal_checksum(sum, std::span(frame).subspan(kFrameHeaderSize));
    if (load_u32(frame.data() + kFrameChecksumOffset) != sum.s1 ||
        load_u32(frame.data() + kFrameChecksumOffset + 4) != sum.s2) {
      break;
    }
    chain = sum;
    pending.emplace_back(load_u32(frame.data()),
                         Bytes(frame.begin() + kFrameHeaderSize, frame.end()));
    if (load_u32(frame.data() + kFrameCommitOffset) != 0) {
      for (auto& [no, image] : pending) committed.insert_or_assign(no, std::move(image));
      pending.clear();
    }
  }
  return committed;
}

// The header's generation and salts when it is long enough and has the magic (the checksum
// is not verified).
std::optional<Generation> read_generation(io::File& log) {
  std::uint8_t h[kHeaderSize];
  auto got = log.read_at(0, h);
  if (!got.ok() || got.value() != kHeaderSize || load_u32(h) != kMagic) return std::nullopt;
  return Generation{load_u32(h + kGenerationOffset), load_u32(h + kSalt1Offset),
                    load_u32(h + kSalt2Offset)};
}

// Writes a header for gen in one write (so a reader sees the old or the new one); returns
// its checksum, the seed of the first frame's.
Result<Checksum> write_log_header(io::File& log, const Generation& gen) {
  std::uint8_t h[kHeaderSize] = {};
  store_u32(h, kMagic);
  store_u32(h + 4, kVersion);
  store_u32(h + 8, kPageSize);
  store_u32(h + kGenerationOffset, gen.generation);
  store_u32(h + kSalt1Offset, gen.salt1);
  store_u32(h + kSalt2Offset, gen.salt2);
  const Checksum sum = wal_checksum({}, std::span(h).first(kHeaderChecksummed));
  store_u32(h + kHeaderChecksumOffset, sum.s1);
  store_u32(h + kHeaderChecksumOffset + 4, sum.s2);
  ZV_TRY(log.write_at(0, h));
  return sum;
}

// The main file's length while a checkpoint or a replay works on it. Readers' fences hold
// the main length and the log header, so within one log lifetime no length may recur after
// a page changed:
// - while pages are copied, the file is one page past the copied extent (a page multiple
//   longer than the rest length, so every earlier fence breaks first);
// - before the log header names the next lifetime, the length turns odd (tail_length), one
//   or two bytes past that page by the next generation's parity, and stays so until the
//   new header is in place.
// A lifetime thus shows, in order: the odd tail left by the step that began it, its rest
// length (a page multiple), the copy length (a longer page multiple) and an odd tail of
// the other parity (or longer by a page): never one length twice.
// A checkpoint that failed partway leaves the lifetime open, and commits may follow before
// the next attempt; each retry therefore works `retries` pages further out, past every
// length the failed attempts showed.
std::uint64_t copy_length(std::uint64_t final_length, std::uint32_t retries = 0) {
  return final_length + (1 + std::uint64_t{retries}) * kPageSize;
}
std::uint64_t tail_length(std::uint64_t final_length, std::uint32_t next_generation,
                          std::uint32_t retries = 0) {
  return copy_length(final_length, retries) + 1 + next_generation % 2;
}
// The whole pages of a main file (an odd tail left by a crash is not a page).
std::uint64_t whole_pages_length(std::uint64_t length) { return length / kPageSize * kPageSize; }

}  // namespace

Checksum wal_checksum(Checksum seed, std::span<const std::uint8_t> data) {
  std::uint32_t s1 = seed.s1, s2 = seed.s2;
  const std::uint8_t* p = data.data();
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    s1 += load_u32(p + i) + s2;
    s2 += load_u32(p + i + 4) + s1;
  }
  return {s1, s2};
}

std::uint32_t fresh_salt() {
  static std::atomic<std::uint64_t> counter{0};
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  int on_stack = 0;
  std::uint64_t x = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
                    static_cast<std::uint64_t>(ts.tv_nsec);
  x ^= splitmix64(static_cast<std::uint64_t>(::getpid()));
  x ^= splitmix64(reinterpret_cast<std::uintptr_t>(&on_stack));
  x ^= splitmix64(counter.fetch_add(1, std::memory_order_relaxed) + 0x5A17);
  return static_cast<std::uint32_t>(splitmix64(x) >> 32);
}

std::string wal_path_for(const std::string& store_path) { return store_path + "-wal"; }

std::optional<Generation> read_checkpoint_generation(io::FileSystem& fs,
                                                     const std::string& log_path) {
  auto log = fs.open(log_path, io::OpenMode::ReadOnly);
  if (!log.ok()) return std::nullopt;
  return read_generation(*log.value());
}

FrameImages read_committed_wal_frames(io::FileSystem& fs, const std::string& log_path,
                                      std::size_t page_size) {
  if (page_size != kPageSize) return {};
  auto log = fs.open(log_path, io::OpenMode::ReadOnly);
  if (!log.ok()) return {};
  return scan_log(*log.value()).value_or(FrameImages{});
}

Result<void> recover_wal_on_open(io::FileSystem& fs, io::File& main, const std::string& log_path) {
  std::optional<FrameImages> committed;
  Generation replayed;
  {
    auto log = fs.open(log_path, io::OpenMode::ReadOnly);
    if (!log.ok()) return {};
    committed = scan_log(*log.value());
    if (committed) replayed = read_generation(*log.value()).value_or(Generation{});
  }
  if (!committed) {
    (void)fs.remove(log_path);
    return {};
  }
  committed->erase(0);
  // Nothing to replay: the main file stays as it is, and so does the log (the writer's open
  // gives it a new lifetime in place).
  if (committed->empty()) return {};
  // Readers still hold snapshots of this log. Their fences (main length, log header) stay
  // the same while the pages are replayed, so a marker page past the replayed extent
  // breaks them first; it goes once the log header names a new lifetime (which breaks
  // them for good). A crash in between leaves the marker past db_size, where open drops it.
  const std::uint64_t base = whole_pages_length(ZV_TRY(main.size()));
  const std::uint64_t final_length =
      std::max(base, std::uint64_t{committed->rbegin()->first} * kPageSize);
  ZV_TRY(main.truncate(copy_length(final_length)));
  for (const auto& [no, image] : *committed) {
    ZV_TRY(main.write_at(std::uint64_t{no - 1} * kPageSize, image));
  }
  ZV_TRY(journal::durable_fsync(main));
  const Generation retired{replayed.generation + 1, fresh_salt(), fresh_salt()};
  ZV_TRY(main.truncate(tail_length(final_length, retired.generation)));
  // The log is retired in place, never deleted: a reader whose snapshot found no log must
  // never see "no log" again after a lifetime has changed the main file (its fence would
  // hold again). One header write moves every fence on; a crash that loses it replays the
  // same frames again.
  {
    auto log = ZV_TRY(fs.open(log_path, io::OpenMode::ReadWriteCreate));
    ZV_TRY(write_log_header(*log, retired));
    ZV_TRY(log->truncate(kHeaderSize));
  }
  return main.truncate(final_length);
}

// ---- WalWriter ----

Result<std::unique_ptr<WalWriter>> WalWriter::open(io::FileSystem& fs,
                                                   const std::string& store_path) {
  const std::string path = wal_path_for(store_path);
  // An existing log gets its new lifetime in place: the header first (one write moves
  // readers' fences on, and the old frames no longer match its salts), then the frames go.
  // Emptying or deleting it first would show readers "no log" again.
  auto file = ZV_TRY(fs.open(path, io::OpenMode::ReadWriteCreate));
  std::unique_ptr<WalWriter> w(new WalWriter(path, std::move(file)));
  w->salt1_ = fresh_salt();
  w->salt2_ = fresh_salt();
  ZV_TRY(w->write_header());
  ZV_TRY(w->file_->truncate(kHeaderSize));
  ZV_TRY(journal::fsync_parent_directory(fs, path));
  return w;
}

Result<void> WalWriter::write_header() {
  header_owed_ = true;
  const Checksum sum = ZV_TRY(write_log_header(*file_, {generation_, salt1_, salt2_}));
  header_owed_ = false;
  running_ = committed_ = sum;
  append_offset_ = committed_offset_ = kHeaderSize;
  return {};
}

void WalWriter::reset_to_committed() {
  append_offset_ = committed_offset_;
  running_ = committed_;
}

Result<void> WalWriter::commit_transaction(
    std::span<const std::pair<std::uint32_t, const Bytes*>> frames, std::uint32_t db_size) {
  if (frames.empty()) return {};
  for (const auto& [no, image] : frames) {
    if (image->size() != kPageSize) {
      return err(StoreError::integrity("commit: page image of the wrong size"));
    }
  }
  if (header_owed_) ZV_TRY(write_header());
  // Frames go out in batches through one bounded buffer: a large transaction is never
  // copied whole. The transaction counts only once its last frame (the one carrying
  // db_size) is written and the log synced, so a torn batch is as harmless as a torn write.
  const std::size_t batch = std::min(frames.size(), kCommitBatchFrames);
  buffer_.resize(batch * kFrameSize);
  Checksum sum = running_;
  auto durable = [&]() -> Result<void> {
    for (std::size_t first = 0; first < frames.size(); first += batch) {
      const std::size_t count = std::min(batch, frames.size() - first);
      for (std::size_t i = first; i < first + count; ++i) {
        std::uint8_t* f = buffer_.data() + (i - first) * kFrameSize;
        const Bytes& image = *frames[i].second;
        store_u32(f, frames[i].first);
        store_u32(f + kFrameCommitOffset, i + 1 == frames.size() ? db_size : 0);
        store_u32(f + kFrameSalt1Offset, salt1_);
        store_u32(f + kFrameSalt2Offset, salt2_);
        std::copy(image.begin(), image.end(), f + kFrameHeaderSize);
        sum = wal_checksum(sum, std::span(f, 8));
        sum = wal_checksum(sum, image);
        store_u32(f + kFrameChecksumOffset, sum.s1);
        store_u32(f + kFrameChecksumOffset + 4, sum.s2);
      }
      ZV_TRY(file_->write_at(append_offset_, std::span(buffer_).first(count * kFrameSize)));
      append_offset_ += count * kFrameSize;
    }
    running_ = sum;
    // A data sync: it also makes the log's new length durable, which is all an append
    // needs (the log file itself was made durable with its directory when it was created).
    return file_->sync(io::SyncKind::Data);
  }();
  if (!durable.ok()) {
    // Frames written but not durable must not be mistaken for a commit later (by a reader
    // or by recovery after a clean exit): cut them off, best effort.
    reset_to_committed();
    (void)file_->truncate(committed_offset_);
    return durable;
  }
  for (std::size_t i = 0; i < frames.size(); ++i) frame_map_[frames[i].first] = frame_count_ + i;
  frame_count_ += frames.size();
  committed_offset_ = append_offset_;
  committed_ = running_;
  return {};
}

std::uint32_t WalWriter::max_page() const {
  std::uint32_t top = 0;
  for (const auto& [no, index] : frame_map_) top = std::max(top, no);
  return top;
}

Result<std::optional<Bytes>> WalWriter::read_page(std::uint32_t page_no) {
  const auto it = frame_map_.find(page_no);
  if (it == frame_map_.end()) return std::optional<Bytes>{};
  Bytes image(kPageSize);
  ZV_TRY(file_->read_exact_at(frame_offset(it->second) + kFrameHeaderSize, image));
  return std::optional<Bytes>(std::move(image));
}

namespace {

// Pages copied per write during a checkpoint (1 MiB).
constexpr std::size_t kCopyBatchPages = 128;

// Copies each page's latest frame (pairs of page number and frame index, in page order) into
// the main file. Runs of consecutive pages go out in one write and runs of consecutive
// frames come in with one read, so an ascending bulk load costs a few dozen system calls
// instead of two per page.
Result<void> copy_latest_frames(io::File& log, io::File& main,
                                std::span<const std::pair<std::uint32_t, std::uint64_t>> latest) {
  Bytes frames;
  Bytes run;
  for (std::size_t first = 0; first < latest.size();) {
    std::size_t end = first + 1;
    while (end < latest.size() && end - first < kCopyBatchPages &&
           latest[end].first == latest[end - 1].first + 1) {
      ++end;
    }
    run.resize((end - first) * kPageSize);
    for (std::size_t at = first; at < end;) {
      std::size_t stop = at + 1;
      while (stop < end && latest[stop].second == latest[stop - 1].second + 1) ++stop;
      frames.resize((stop - at) * kFrameSize);
      ZV_TRY(log.read_exact_at(frame_offset(latest[at].second), frames));
      for (std::size_t i = at; i < stop; ++i) {
        std::memcpy(run.data() + (i - first) * kPageSize,
                    frames.data() + (i - at) * kFrameSize + kFrameHeaderSize, kPageSize);
      }
      at = stop;
    }
    ZV_TRY(main.write_at(std::uint64_t{latest[first].first - 1} * kPageSize, run));
    first = end;
  }
  return {};
}

}  // namespace

Result<void> WalWriter::checkpoint(io::File& main) {
  if (frame_map_.empty()) return {};
  ZV_TRY(journal::durable_fsync(*file_));
  // Page order: sequential writes into the main file.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> latest(frame_map_.begin(), frame_map_.end());
  std::sort(latest.begin(), latest.end());
  const std::uint64_t base =
      main_extended_ ? main_length_ : whole_pages_length(ZV_TRY(main.size()));
  const std::uint64_t final_length = std::max(base, std::uint64_t{latest.back().first} * kPageSize);
  // Readers' fences break before any page changes under them (see copy_length).
  if (main_extended_) ++failed_checkpoints_;
  ZV_TRY(main.truncate(copy_length(final_length, failed_checkpoints_)));
  main_extended_ = true;
  main_length_ = base;
  ZV_TRY(copy_latest_frames(*file_, main, latest));
  ZV_TRY(journal::durable_fsync(main));
  main_length_ = final_length;
  ZV_TRY(main.truncate(tail_length(final_length, generation_ + 1, failed_checkpoints_)));
  // The main file now holds every committed page: the frames are no longer needed.
  generation_ += 1;
  salt2_ = fresh_salt() + generation_;
  frame_map_.clear();
  frame_count_ = 0;
  // The new generation is published before the frames go: a reader whose frame scan the
  // truncation cuts short then sees the header change and retries. The old frames no
  // longer match the header's salts, so neither readers nor recovery take them.
  ZV_TRY(write_header());
  auto truncated = file_->truncate(kHeaderSize);
  // The new generation is visible: the marker page can go.
  ZV_TRY(main.truncate(final_length));
  main_extended_ = false;
  failed_checkpoints_ = 0;
  return truncated;
}

}  // namespace kelvobrain::wal
