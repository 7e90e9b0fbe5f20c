/*
 * Implements the POSIX file system behind the store's FileSystem and File interfaces, plus the
 * shared Io error values. PosixFileSystem::open accepts only regular files and wraps the
 * descriptor in a PosixFile, which owns it and closes it on destruction. PosixFile's reads and
 * writes loop over pread and pwrite, retrying on EINTR, until the buffer is done. A caller
 * therefore sees a full transfer, a short read at end of file, or an error built from errno.
 */
#include "kelvobrain/io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelvobrain::io {

StoreError would_block_error() {
  return StoreError::io(std::make_error_code(std::errc::operation_would_block),
                        "try_lock failed because the operation would block");
}

StoreError short_read_error() {
  return StoreError::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer");
}

StoreError short_write_error() {
  return StoreError::io(std::make_error_code(std::errc::io_error), "failed to write whole buffer");
}

// True only for an Io error whose code equals the no-such-file code; the journal uses it to accept
// removing a file that is already gone.
bool is_not_found(const StoreError& e) {
  return e.kind == StoreError::Kind::Io &&
         e.io_code == std::make_error_code(std::errc::no_such_file_or_directory);
}

std::string parent_directory(const std::string& path) {
  // For example, "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  // read_at stops early only at end of file, so any shortfall here means the file ended before the
  // buffer was filled.
  const std::size_t got = ZV_TRY(read_at(offset, buf));
  if (got != buf.size()) return err(short_read_error());
  return {};
}

namespace {

// Reads errno immediately, before a later call can overwrite it.
StoreError last_error() { return StoreError::io_errno(errno); }

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n =
          ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(last_error());
      }
      // At end of file, return the bytes read so far instead of looping.
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n =
          ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(last_error());
      }
      // A zero-byte write would otherwise repeat forever, so it fails as a short write.
      if (n == 0) return err(short_write_error());
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<void> sync(SyncKind kind) override {
    // Data uses fdatasync, which may skip metadata not needed to read the data back; Full uses
    // fsync.
    const int rc = kind == SyncKind::Data ? ::fdatasync(fd_) : ::fsync(fd_);
    if (rc != 0) return err(last_error());
    return {};
  }

  Result<std::uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return err(last_error());
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<void> truncate(std::uint64_t length) override {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return err(last_error());
    return {};
  }

  // flock locks belong to the open file description, so a second open of the same file
  // conflicts even inside one process.
  Result<void> try_lock_exclusive() override {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      // A held lock is reported with the shared would-block error, so callers can tell contention
      // apart from other failures.
      if (errno == EWOULDBLOCK) return err(would_block_error());
      return err(last_error());
    }
    return {};
  }

  Result<void> unlock() override {
    if (::flock(fd_, LOCK_UN) != 0) return err(last_error());
    return {};
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  // Only regular files are store files: a device, FIFO, socket or directory at the path is
  // refused before anything is read, written, truncated or created beside it. O_NONBLOCK
  // keeps the open of a FIFO from waiting for a peer (it changes nothing for regular
  // files); truncation happens only once the target is known to be a regular file.
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    int flags = O_CLOEXEC | O_NONBLOCK;
    switch (mode) {
      case OpenMode::ReadOnly:
        flags |= O_RDONLY;
        break;
      case OpenMode::ReadWriteCreate:
      case OpenMode::ReadWriteCreateTruncate:
        flags |= O_RDWR | O_CREAT;
        break;
    }
    // Created owner-only from the start (the store's files are 0600); an existing file
    // keeps its mode.
    int fd;
    do {
      // Retried while interrupted by a signal; the 0600 mode applies only when O_CREAT actually
      // creates the file.
      fd = ::open(path.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(last_error());
    // Wrapped before the checks below, so the descriptor is closed on every early return.
    auto file = std::make_unique<PosixFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(last_error());
    if (!S_ISREG(st.st_mode)) {
      return err(StoreError::io(std::make_error_code(std::errc::invalid_argument),
                                path + " is not a regular file"));
    }
    // Truncation comes after the regular-file check, so nothing else at the path is ever cut.
    if (mode == OpenMode::ReadWriteCreateTruncate) ZV_TRY(file->truncate(0));
    return std::unique_ptr<File>(std::move(file));
  }

  Result<void> remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return err(last_error());
    return {};
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return err(last_error());
    return {};
  }

  Result<void> sync_directory(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err(last_error());
    const int rc = ::fsync(fd);
    // Saved before close, which may change errno.
    const int saved = errno;
    ::close(fd);
    if (rc != 0) return err(StoreError::io_errno(saved));
    return {};
  }
};

}  // namespace

FileSystem& default_file_system() {
  // A function-local static, built on the first call and shared by every later caller.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace kelvobrain::io
