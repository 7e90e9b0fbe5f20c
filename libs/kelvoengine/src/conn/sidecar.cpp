// Writing the column-index sidecar and adopting it at open. Loading never fails an open:
// a missing, unreadable, undecodable or out-of-date file or record is skipped.

#include "kelvoengine/conn/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvobrain/format.h"
#include "kelvoengine/conn/connection.h"
#include "kelvoengine/conn/read_models.h"
#include "kelvoengine/conn/store_result.h"
#include "support/unique_fd.h"

namespace kelvoengine::conn {

namespace {

// At most four decoded files are cached; a new path arriving at that size clears the cache first.
constexpr std::size_t kDecodeCacheLimit = 4;
// Likewise at most 64 remembered row counts, keyed by database path, table and generation.
constexpr std::size_t kGateMemoLimit = 64;

// A cached decode is reused only while the file's size and modification time, to the nanosecond,
// match what fstat reports.
struct DecodedFile {
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::shared_ptr<const PersistedColIndexes> file;
};

using GateKey = std::tuple<std::string, std::string, std::int64_t>;

// Each map has its own mutex; both the maps and the mutexes are allocated once and never freed.
std::mutex& decode_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, DecodedFile>& decode_cache() {
  static auto* m = new std::map<std::string, DecodedFile>;
  return *m;
}
std::mutex& gate_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<GateKey, std::int64_t>& gate_memo() {
  static auto* m = new std::map<GateKey, std::int64_t>;
  return *m;
}

// Keeps the trailing slash, so "/data/app.db" gives "/data/", and a bare "app.db" gives "",
// putting the sidecar in the working directory.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

using Fd = support::UniqueFd;

// pread from offset done reads from byte 0 whatever the descriptor's position; end of file before
// size bytes, or an error other than EINTR, fails.
bool read_all(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Retries on EINTR and continues after short writes; a return of zero or any other error fails.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads errno when called, so it must come before any other call that could change it.
EngineError os_error(const char* what) {
  return EngineError::sql(std::string("persist_col_indexes: ") + what + ": " +
                          std::strerror(errno));
}

}  // namespace

// Depends only on the directory: databases sharing a directory name the same file, which the
// database_id check at adoption tells apart.
std::string sidecar_path(const std::string& database_path) {
  return directory_of(database_path) + "records.colindex";
}

std::string sidecar_temp_path(const std::string& database_path) {
  return directory_of(database_path) + "records.colindex.tmp";
}

// Example: a 4096-byte database allows 8*4096 + 1 MiB = 1,081,344 bytes.
std::uint64_t sidecar_size_bound(std::uint64_t database_bytes) {
  constexpr std::uint64_t kSlack = 1u << 20;
  return 8 * database_bytes + kSlack;
}

// Returns nullptr unless the path is a non-empty regular file within max_bytes that reads in full
// and decodes.
std::shared_ptr<const PersistedColIndexes> load_sidecar(const std::string& path,
                                                        std::uint64_t max_bytes) {
  // Non-blocking, so that a FIFO or device under the sidecar's name cannot hang the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return nullptr;
  {
    // The cache is checked against fstat of the descriptor just opened, so a file replaced by
    // rename shows a new size or mtime and is decoded again.
    std::lock_guard<std::mutex> lock(decode_mu());
    auto it = decode_cache().find(path);
    if (it != decode_cache().end() && it->second.size == st.st_size &&
        it->second.mtime_sec == st.st_mtim.tv_sec && it->second.mtime_nsec == st.st_mtim.tv_nsec)
      return it->second.file;
  }
  // Read, not mapped: a file cut short by someone else while mapped would fault the process.
  // The size is bounded above, so the buffer is too.
  const auto size = static_cast<std::size_t>(st.st_size);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  const std::span<std::uint8_t> bytes(buffer.get(), size);
  if (!read_all(fd.get(), bytes)) return nullptr;
  std::optional<PersistedColIndexes> decoded = decode_sidecar(bytes);
  // The raw bytes are released before the decoded object is built and cached, so only the decoded
  // form stays in memory.
  buffer.reset();
  if (!decoded) return nullptr;
  auto shared = std::make_shared<const PersistedColIndexes>(std::move(*decoded));
  {
    std::lock_guard<std::mutex> lock(decode_mu());
    auto& cache = decode_cache();
    // Updating a cached path never clears the cache; only a new path at the limit does.
    if (!cache.contains(path) && cache.size() >= kDecodeCacheLimit) cache.clear();
    cache.insert_or_assign(path,
                           DecodedFile{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, shared});
  }
  return shared;
}

// The memo is shared by every connection of the process, so for each generation only the first
// open that misses it walks the tree.
std::optional<std::int64_t> gate_count_lookup(const std::string& db, const std::string& table,
                                              std::int64_t generation) {
  std::lock_guard<std::mutex> lock(gate_mu());
  auto it = gate_memo().find(GateKey{db, table, generation});
  if (it == gate_memo().end()) return std::nullopt;
  return it->second;
}

void gate_count_store(const std::string& db, const std::string& table, std::int64_t generation,
                      std::int64_t count) {
  std::lock_guard<std::mutex> lock(gate_mu());
  auto& memo = gate_memo();
  GateKey key{db, table, generation};
  if (!memo.contains(key) && memo.size() >= kGateMemoLimit) memo.clear();
  memo.insert_or_assign(std::move(key), count);
}

std::size_t sidecar_decode_cache_size_for_testing() {
  std::lock_guard<std::mutex> lock(decode_mu());
  return decode_cache().size();
}

void reset_sidecar_registries_for_testing() {
  {
    std::lock_guard<std::mutex> lock(decode_mu());
    decode_cache().clear();
  }
  std::lock_guard<std::mutex> lock(gate_mu());
  gate_memo().clear();
}

void Connection::adopt_sidecar_indexes() {
  // Only a file taken from this very database is trusted (a copy from another database with
  // the same schema and counts would answer with its rows).
  const std::string& database_id = meta_.database_id();
  // Without a database id no file can match, so nothing is read.
  if (database_id.empty()) return;
  auto pages = store_->db_size();
  if (!pages.ok()) return;
  // The size bound is eight times the database's bytes plus 1 MiB, the bytes taken from its page
  // count.
  const std::uint64_t bound =
      sidecar_size_bound(static_cast<std::uint64_t>(pages.value()) * kelvobrain::format::kPageSize);
  std::shared_ptr<const PersistedColIndexes> file = load_sidecar(sidecar_path(path()), bound);
  if (!file || file->format_version != kSidecarFormatVersion || file->database_id != database_id)
    return;
  const std::string& db = path();
  for (const PersistedTableIndex& record : file->tables) {
    const std::string& table = record.table;
    auto root = roots_.find(table);
    if (root == roots_.end()) continue;
    const std::vector<std::string> declared = catalog_col_index_columns(table);
    // The stored index must cover the declared columns too, or it would answer probes of a
    // declared column it does not hold with nothing.
    if (!same_column_set(declared, record.columns) ||
        !same_column_set(declared, record.index.columns()))
      continue;
    auto generation = meta_.col_generation(*store_, table);
    if (!generation.ok() || generation.value() != record.generation) continue;
    // The record is used only when the table's live cell count equals the count stored at persist
    // time; that count comes from the shared memo or from one walk of the tree.
    std::optional<std::int64_t> live = gate_count_lookup(db, table, record.generation);
    if (!live) {
      auto counted = store_->tree(root->second).count_cells();
      if (!counted.ok()) continue;
      live = counted.value();
      gate_count_store(db, table, record.generation, *live);
    }
    // A negative count never matches, and it is tested before the unsigned cast.
    if (*live < 0 || static_cast<std::uint64_t>(*live) != record.row_count) continue;
    // The column index is adopted last, after the optional id and ordered indexes; the ordered
    // index only when catalog_ordered_index_column accepts its column for this table.
    if (record.id_index.built()) id_indexes_.insert_or_assign(table, record.id_index);
    if (record.ordered_index.built() &&
        catalog_ordered_index_column(table, record.ordered_index.column()))
      ordered_indexes_.insert_or_assign(table, record.ordered_index);
    col_indexes_.insert_or_assign(table, record.index);
  }
}

// Builds any missing column and id indexes and writes every table with declared columns into one
// file; a read-only connection returns success without writing. ensure_database_id runs first, so
// the file carries the id that adoption compares.
Result<void> Connection::persist_col_indexes() {
  if (in_explicit_txn_)
    return err(EngineError::sql("persist_col_indexes: cannot persist while a transaction is open"));
  if (read_only_) return {};
  PersistedColIndexes file;
  file.database_id = ZV_TRY(meta_.ensure_database_id(*store_));
  for (const auto& [table, root] : roots_) {
    std::vector<std::string> declared = catalog_col_index_columns(table);
    if (declared.empty()) continue;
    // A table whose column names cannot be read is left out of the file, while a build, generation
    // or count failure aborts the whole persist.
    auto names = catalog_.column_names(table);
    if (!names.ok()) continue;
    const std::vector<std::string>& columns = names.value();
    PersistedTableIndex record;
    record.table = table;
    record.columns = declared;
    exec::ColIndex& col = col_indexes_.try_emplace(table, std::move(declared)).first->second;
    ZV_TRY(col.ensure_built(*store_, root, columns));
    record.index = col;
    if (std::find(columns.begin(), columns.end(), "id") != columns.end()) {
      exec::IdIndex& id = id_indexes_[table];
      ZV_TRY(id.ensure_built(*store_, root, columns));
      record.id_index = id;
    }
    if (auto ordered = ordered_indexes_.find(table);
        ordered != ordered_indexes_.end() && ordered->second.built())
      record.ordered_index = ordered->second;
    record.generation = ZV_TRY(meta_.col_generation(*store_, table));
    const std::int64_t count = ZV_TRY(store_result(store_->tree(root).count_cells()));
    // A negative count is stored as 0.
    record.row_count = static_cast<std::uint64_t>(count < 0 ? 0 : count);
    file.tables.push_back(std::move(record));
  }
  std::string encode_error;
  std::optional<std::vector<std::uint8_t>> bytes = encode_sidecar(file, encode_error);
  if (!bytes) return err(EngineError::sql("persist_col_indexes: encode error: " + encode_error));

  // The new file replaces the old one only by the rename, after its bytes are on disk, so a
  // crash leaves either the previous complete file or the new one.
  const std::string temp = sidecar_temp_path(path());
  // O_TRUNC overwrites any leftover temp file; mode 0600 applies only when the file is created.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0 || !write_all(fd.get(), *bytes) || ::fsync(fd.get()) != 0)
    return err(os_error("write error"));
  // A failed close returns before the rename, leaving the temp file and the previous sidecar in
  // place.
  if (fd.close_now() != 0) return err(os_error("write error"));
  // Both paths lie in the database's directory, so the rename stays within one file system.
  if (::rename(temp.c_str(), sidecar_path(path()).c_str()) != 0)
    return err(os_error("rename error"));
  return {};
}

}  // namespace kelvoengine::conn
