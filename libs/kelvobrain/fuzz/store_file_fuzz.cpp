#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_targets.h"
#include "io_sim.h"
#include "kelvobrain/format.h"
#include "kelvobrain/store.h"

namespace kelvobrain::fuzz {

namespace {

constexpr char kMain[] = "/fz/s.db";
constexpr char kJournal[] = "/fz/s.db.journal";
constexpr char kLog[] = "/fz/s.db-wal";

// Trees start on page 2 onwards; a root that is not a tree must be refused cleanly.
constexpr std::uint32_t kFirstTreeRoot = 2;
constexpr std::uint32_t kLastTreeRoot = 6;

// Reads what the file offers through every read path; errors are fine. Every tree is read,
// but only `checked_root` is integrity-checked: a damaged leaf can claim 65,535 cells and the
// check reports each one, so checking every root made the check most of the target's time.
// The input picks the root, so across the corpus every root is still checked.
void read_all(store::Store& s, std::optional<std::uint32_t> checked_root) {
  auto size = s.db_size();
  const std::uint32_t pages = size.ok() ? size.value() : 3;
  (void)s.free_page_count();
  for (std::uint32_t root = kFirstTreeRoot; root <= std::min(pages, kLastTreeRoot); ++root) {
    store::Tree t = s.tree(root);
    (void)t.full_scan();
    (void)t.count_cells();
    (void)t.max_key();
    (void)t.range_scan(-5, 1000);
    (void)t.get(1);
    const std::int64_t keys[] = {0, 1, 2, 50};
    (void)t.get_many(keys);
    if (root == checked_root) (void)s.check_integrity(root);
  }
}

}  // namespace

void run_store_file(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t flags = data[0];
  const std::uint32_t checked_root =
      kFirstTreeRoot + (flags >> kCheckedRootShift) % (kLastTreeRoot - kFirstTreeRoot + 1);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() < 2) {
    const std::size_t at = rest.find(kPartSeparator, start);
    if (at == std::string_view::npos) break;
    parts.push_back(rest.substr(start, at - start));
    start = at + sizeof kPartSeparator - 1;
  }
  parts.push_back(rest.substr(start));
  parts.resize(3);
  auto bytes = [](std::string_view p) { return codec::Bytes(p.begin(), p.end()); };

  io::SimFileSystem fs;
  codec::Bytes main = bytes(parts[0]);
  if ((flags & kRestampMain) != 0) {
    for (std::size_t off = 0; off + format::kPageSize <= main.size(); off += format::kPageSize) {
      format::stamp_checksum(std::span<std::uint8_t>(main.data() + off, format::kPageSize));
    }
  }
  fs.set_contents(kMain, std::move(main));
  if ((flags & kHasJournal) != 0) fs.set_contents(kJournal, bytes(parts[1]));
  if ((flags & kHasLog) != 0) fs.set_contents(kLog, bytes(parts[2]));

  if (auto ro = store::Store::open_read_only(kMain, fs); ro.ok()) {
    read_all(*ro.value(), checked_root);
    (void)ro.value()->refresh_read_only();
  }
  auto rw = store::Store::open(kMain, fs);
  if (!rw.ok()) return;
  store::Store& s = *rw.value();
  // A header whose db_size lies far past the file's end would make the next page
  // allocation write there (a sparse file of up to 32 TiB); the simulated file system holds
  // files in memory, so such stores are only read.
  auto pages = s.db_size();
  const std::size_t physical =
      fs.contents(kMain) ? fs.contents(kMain)->size() / format::kPageSize : 0;
  if ((flags & kWriteAfterOpen) == 0 || !pages.ok() || pages.value() > physical + 256) {
    read_all(s, checked_root);
    return;
  }
  read_all(s, std::nullopt);
  const std::uint8_t value[] = {1, 2, 3};
  if (s.begin_write().ok()) {
    (void)s.tree(2).insert(7, value);
    (void)s.tree(2).delete_key(1);
    if (!s.commit().ok()) (void)s.rollback();
  }
  (void)s.create_tree();
  (void)s.checkpoint();
  read_all(s, checked_root);
}

}  // namespace kelvobrain::fuzz

#ifdef ZAVMIR_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvobrain::fuzz::run_store_file(data, size);
  return 0;
}
#endif
