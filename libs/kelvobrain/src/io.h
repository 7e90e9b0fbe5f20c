#pragma once
// The store's only door to the file system. Every open, positioned read and write, sync,
// truncate, rename, unlink and lock of the main file, the journal and the log goes through
// FileSystem / File, so tests can swap in a simulated file system that injects faults and
// power cuts (the tests' simulated file system).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kelvobrain/error.h"

namespace kelvobrain::io {

// Every mode refuses a path that is not a regular file (an Io error, nothing changed).
enum class OpenMode : std::uint8_t {
  ReadOnly,
  ReadWriteCreate,          // create when missing (mode 0600), keep content and mode
  ReadWriteCreateTruncate,  // as above, and cut the content to length 0
};

enum class SyncKind : std::uint8_t { Full, Data };

class File {
 public:
  virtual ~File() = default;
  // Reads up to buf.size() bytes at offset; fewer only at the end of the file.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
  // Writes all of data at offset, or fails.
  virtual Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  virtual Result<void> sync(SyncKind kind) = 0;
  virtual Result<std::uint64_t> size() = 0;
  virtual Result<void> truncate(std::uint64_t length) = 0;
  // Exclusive advisory lock without waiting; a contended lock fails with an Io error of
  // kind would-block and the text "try_lock failed because the operation would block".
  virtual Result<void> try_lock_exclusive() = 0;
  virtual Result<void> unlock() = 0;

  // Reads exactly buf.size() bytes; a short read fails with "failed to fill whole buffer".
  Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf);
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) = 0;
  // Fails with an Io error whose code is ENOENT when the file does not exist.
  virtual Result<void> remove(const std::string& path) = 0;
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  // Opens the directory read-only and fully syncs it.
  virtual Result<void> sync_directory(const std::string& dir) = 0;
};

// The real (POSIX) file system, shared by every store that is not given another one.
FileSystem& default_file_system();

// The directory part of path ("." when there is none).
std::string parent_directory(const std::string& path);

bool is_not_found(const StoreError& e);
StoreError would_block_error();
StoreError short_read_error();
StoreError short_write_error();

}  // namespace kelvobrain::io
