#include "zavmir_vec_core/index_file.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "support/debug_quote.h"
#include "support/fault.h"
#include "support/unique_fd.h"
#include "zavmir_vec_core/index_format.h"

namespace zavmir_vec_core {
namespace fmt = index_format;
namespace {

// Bytes staged per write() call while saving.
constexpr std::size_t kWriteBuffer = std::size_t{4} << 20;

std::string errno_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

void put_u64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint64_t get_u64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t get_u32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The CRC-32 of `len` more bytes after `crc`. An empty range leaves it unchanged (libdeflate
// would restart from zero for a null pointer, which an empty vector may hold).
std::uint32_t crc_update(std::uint32_t crc, const void* p, std::size_t len) {
  return len == 0 ? crc : libdeflate_crc32(crc, p, len);
}

using Fd = support::UniqueFd;

// Writes everything or returns the errno.
int write_all(int fd, const unsigned char* p, std::size_t len) {
  while (len > 0) {
    const ssize_t w = ::write(fd, p, std::min<std::size_t>(len, std::size_t{1} << 30));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    len -= static_cast<std::size_t>(w);
  }
  return 0;
}

int pwrite_all(int fd, const unsigned char* p, std::size_t len, off_t offset) {
  while (len > 0) {
    const ssize_t w = ::pwrite(fd, p, len, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    len -= static_cast<std::size_t>(w);
    offset += w;
  }
  return 0;
}

// Buffers the file's bytes into large writes and keeps the CRC of everything after the
// header's first 12 bytes.
class FileWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd), buf_(new unsigned char[kWriteBuffer]) {}

  unsigned char* reserve(std::size_t len) {  // room for len <= kWriteBuffer bytes
    if (used_ + len > kWriteBuffer && flush() != 0) return nullptr;
    return buf_.get() + used_;
  }
  void commit(std::size_t len, bool body) {
    if (body) crc_ = crc_update(crc_, buf_.get() + used_, len);
    used_ += len;
  }
  int put(const unsigned char* p, std::size_t len, bool body) {
    while (len > 0) {
      const std::size_t step = std::min(len, kWriteBuffer);
      unsigned char* dst = reserve(step);
      if (!dst) return error_;
      std::memcpy(dst, p, step);
      commit(step, body);
      p += step;
      len -= step;
    }
    return 0;
  }
  int flush() {
    if (used_ != 0) error_ = write_all(fd_, buf_.get(), used_);
    // Start writing back what is written so far, so that the final fsync waits less.
    if (error_ == 0 && used_ != 0)
      (void)::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(used_),
                              SYNC_FILE_RANGE_WRITE);
    written_ += used_;
    used_ = 0;
    return error_;
  }
  int error() const { return error_; }
  std::uint32_t crc() const { return crc_; }

 private:
  int fd_;
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
  int error_ = 0;
  std::uint32_t crc_ = 0;
};

int write_index(const Inner& inner, int fd) {
  FileWriter out(fd);
  unsigned char head[fmt::kLabelsOffset] = {};
  std::memcpy(head + fmt::kMagicOffset, fmt::kMagic, sizeof fmt::kMagic);
  const std::uint64_t n = inner.count();
  const std::size_t dim = inner.dim();
  put_u64(head + fmt::kDimOffset, dim);
  put_u64(head + fmt::kCountOffset, n);
  if (out.put(head, fmt::kBodyOffset, false) != 0) return out.error();
  if (out.put(head + fmt::kBodyOffset, fmt::kBodyHeaderSize, true) != 0) return out.error();
  if (n != 0) {
    const auto* labels = reinterpret_cast<const unsigned char*>(inner.labels().data());
    if (out.put(labels, n * sizeof(std::int64_t), true) != 0) return out.error();
    if (out.put(inner.deleted().data(), n, true) != 0) return out.error();
  }
  if (dim != 0) {
    // Slot-major vectors, converted from the blocked layout one buffer at a time.
    const std::size_t row_bytes = dim * sizeof(float);
    const std::size_t per_step = std::max<std::size_t>(1, kWriteBuffer / row_bytes);
    std::vector<float> rows;
    for (std::size_t s = 0; s < n; s += per_step) {
      const std::size_t count = std::min<std::size_t>(per_step, n - s);
      rows.resize(count * dim);
      inner.vectors().read_slots(s, count, rows.data());
      if (out.put(reinterpret_cast<const unsigned char*>(rows.data()), count * row_bytes, true) !=
          0)
        return out.error();
    }
  }
  if (out.flush() != 0) return out.error();
  unsigned char crc[4];
  put_u32(crc, out.crc());
  return pwrite_all(fd, crc, sizeof crc, fmt::kCrcOffset);
}

void sync_parent_directory(const std::string& path) {
  // Makes the rename durable. Best effort: the new file is already in place.
  const auto slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

VecError read_error(const std::string& path, int err) {
  return VecError::runtime("read " + quoted(path) + ": " + errno_text(err));
}

VecError crc_mismatch() { return VecError::runtime("exact-vec index CRC mismatch"); }

// Result of one read step: 0, an errno, or kShort when the data ended early.
constexpr int kShort = -1;

// Reads len bytes at the current offset of fd.
int read_exact(int fd, void* dst, std::size_t len) {
  auto* p = static_cast<unsigned char*>(dst);
  while (len > 0) {
    const ssize_t r = ::read(fd, p, std::min<std::size_t>(len, std::size_t{1} << 30));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return kShort;
    p += r;
    len -= static_cast<std::size_t>(r);
  }
  return 0;
}

// Fills a new index with the n slots of a body whose header (dim, n) is already read and
// checked against the length; `read(dst, len)` yields the following bytes in order. Every
// byte read is folded into `crc`. Returns 0 or the first failed read's result.
template <class Read>
int read_slots(Read&& read, std::uint64_t n, Inner& inner, std::uint32_t& crc) {
  const Inner::LoadSlots slots = inner.begin_load(n);
  if (int rc = read(slots.labels, n * sizeof(std::int64_t)); rc != 0) return rc;
  crc = crc_update(crc, slots.labels, n * sizeof(std::int64_t));
  if (int rc = read(slots.flags, n); rc != 0) return rc;
  crc = crc_update(crc, slots.flags, n);
  const std::size_t dim = inner.dim();
  if (dim == 0) {
    inner.finish_load();
    return 0;
  }
  // Vectors pass through a staging buffer of whole rows on their way into the blocks.
  const std::size_t row_bytes = dim * sizeof(float);
  const std::size_t per_step = std::max<std::size_t>(1, kWriteBuffer / row_bytes);
  std::vector<float> staging(std::min<std::uint64_t>(per_step, n) * dim);
  for (std::size_t s = 0; s < n; s += per_step) {
    const std::size_t count = std::min<std::size_t>(per_step, n - s);
    if (int rc = read(staging.data(), count * row_bytes); rc != 0) return rc;
    crc = crc_update(crc, staging.data(), count * row_bytes);
    inner.store_loaded(s, count, staging.data());
  }
  inner.finish_load();
  return 0;
}

// The whole file in one buffer; `len` receives its length.
support::Result<std::unique_ptr<unsigned char[]>, VecError> read_file(int fd,
                                                                      const std::string& path,
                                                                      std::size_t& len) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return support::err(read_error(path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) return support::err(read_error(path, errno));
  // One spare byte tells whether the file grew since fstat.
  std::size_t cap = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[cap]);
  len = 0;
  for (;;) {
    if (len == cap) {
      std::unique_ptr<unsigned char[]> bigger(new unsigned char[cap * 2]);
      std::memcpy(bigger.get(), buf.get(), len);
      buf = std::move(bigger);
      cap *= 2;
    }
    const ssize_t r =
        ::read(fd, buf.get() + len, std::min<std::size_t>(cap - len, std::size_t{1} << 30));
    if (r < 0) {
      if (errno == EINTR) continue;
      return support::err(read_error(path, errno));
    }
    if (r == 0) break;
    len += static_cast<std::size_t>(r);
  }
  return buf;
}

// An empty index for a file of n slots of dim components. Storage is reserved for the
// file's slots only, not for the caller's larger capacity: a header may name any dim when it
// holds no slots, and capacity x dim would then be memory the file never needed (the
// capacity still holds, the storage grows as slots arrive).
support::Result<Inner, VecError> loaded_index(std::uint64_t dim, std::uint64_t n,
                                              std::uint64_t max_elements) {
  return Inner::create(dim, std::max(max_elements, n), n);
}

// The common case, streamed: a file whose size matches its header. Reads it once into the
// index (no whole-file buffer). Returns nullopt when the file changed size under the read;
// the caller then checks a whole-file copy instead.
std::optional<support::Result<Inner, VecError>> load_streaming(int fd, const std::string& path,
                                                               std::uint64_t max_elements) {
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return support::Result<Inner, VecError>(support::err(read_error(path, errno)));
  unsigned char head[fmt::kLabelsOffset];
  if (st.st_size < static_cast<off_t>(sizeof head)) return std::nullopt;
  if (read_exact(fd, head, sizeof head) != 0) return std::nullopt;
  if (std::memcmp(head, fmt::kMagic, sizeof fmt::kMagic) != 0) return std::nullopt;
  const std::uint64_t dim = get_u64(head + fmt::kDimOffset);
  const std::uint64_t n = get_u64(head + fmt::kCountOffset);
  const std::optional<std::uint64_t> expected = fmt::body_length(n, dim);
  if (!expected || *expected != static_cast<std::uint64_t>(st.st_size) - fmt::kBodyOffset ||
      dim > kMaxDim) {
    return std::nullopt;
  }
  Inner inner = std::move(loaded_index(dim, n, max_elements)).value();
  std::uint32_t crc = crc_update(0, head + fmt::kBodyOffset, fmt::kBodyHeaderSize);
  const int rc = read_slots([fd](void* dst, std::size_t len) { return read_exact(fd, dst, len); },
                            n, inner, crc);
  if (rc == kShort) return std::nullopt;
  if (rc != 0) return support::Result<Inner, VecError>(support::err(read_error(path, rc)));
  unsigned char extra;
  const int end = read_exact(fd, &extra, 1);
  if (end == 0) return std::nullopt;  // grew meanwhile
  if (end != kShort) return support::Result<Inner, VecError>(support::err(read_error(path, end)));
  if (crc != get_u32(head + fmt::kCrcOffset))
    return support::Result<Inner, VecError>(support::err(crc_mismatch()));
  return support::Result<Inner, VecError>(std::move(inner));
}

}  // namespace

std::string index_format::body_length_text(std::uint64_t n, std::uint64_t dim) {
  // Little-endian base-10^9 digits: value = 4 * n * dim + 9 * n + 16.
  std::vector<std::uint64_t> digits{0};
  auto add_scaled = [&](std::uint64_t a, std::uint64_t b) {  // digits += a * b
    std::vector<std::uint64_t> term;
    unsigned __int128 v = static_cast<unsigned __int128>(a) * b;
    do {
      term.push_back(static_cast<std::uint64_t>(v % 1000000000u));
      v /= 1000000000u;
    } while (v != 0);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < std::max(digits.size(), term.size()) || carry; ++i) {
      if (i == digits.size()) digits.push_back(0);
      const std::uint64_t sum = digits[i] + (i < term.size() ? term[i] : 0) + carry;
      digits[i] = sum % 1000000000u;
      carry = sum / 1000000000u;
    }
  };
  for (int i = 0; i < 4; ++i) add_scaled(n, dim);
  add_scaled(n, 9);
  add_scaled(kBodyHeaderSize, 1);
  std::string text = std::to_string(digits.back());
  for (std::size_t i = digits.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(digits[i]);
    text += std::string(9 - part.size(), '0') + part;
  }
  return text;
}

std::string temp_path_for(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  const std::size_t start = (slash == std::string::npos || end == 0) ? 0 : slash + 1;
  const std::string name = path.substr(start, end - start);
  if (name.empty() || name == "." || name == "..") return path;  // no file name
  const std::size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return path.substr(0, start) + stem + ".tmp-vecidx";
}

std::string quoted(const std::string& text) { return support::debug_quote(text); }

support::Result<void, VecError> save(const Inner& inner, const std::string& path) {
  // A NUL would silently cut the path short at the system call.
  if (path.find('\0') != std::string::npos) return support::err(VecError::os(EINVAL, "open", path));
  const std::string tmp = temp_path_for(path);
  const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) return support::err(VecError::os(errno, "create", tmp));
  Fd fd(raw);
  auto fail = [&](int err, const char* what, const std::string& where) {
    ::unlink(tmp.c_str());
    return support::err(VecError::os(err, what, where));
  };
  if (const int err = write_index(inner, fd.get()); err != 0) return fail(err, "write", tmp);
  if (::fsync(fd.get()) != 0) return fail(errno, "fsync", tmp);
  if (const int err = fd.close_now(); err != 0) return fail(err, "close", tmp);
  if (tmp != path && ::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, "rename", path);
  sync_parent_directory(path);
  return {};
}

support::Result<Inner, VecError> load(const std::string& path, std::uint64_t max_elements) {
  if (path.find('\0') != std::string::npos) return support::err(read_error(path, EINVAL));
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return support::err(read_error(path, errno));
  Fd fd(raw);
  if (auto streamed = load_streaming(fd.get(), path, max_elements)) return std::move(*streamed);

  // Anything else: the whole file in memory, checked in order.
  std::size_t len = 0;
  auto buf = ZV_TRY(read_file(fd.get(), path, len));
  const unsigned char* p = buf.get();
  if (len <= fmt::kBodyOffset || std::memcmp(p, fmt::kMagic, sizeof fmt::kMagic) != 0) {
    return support::err(VecError::runtime("not an exact-vec index file"));
  }
  const std::size_t body_len = len - fmt::kBodyOffset;
  if (get_u32(p + fmt::kCrcOffset) != crc_update(0, p + fmt::kBodyOffset, body_len)) {
    return support::err(crc_mismatch());
  }
  if (body_len < fmt::kBodyHeaderSize) {
    return support::err(VecError::runtime("exact-vec index truncated header"));
  }
  const std::uint64_t dim = get_u64(p + fmt::kDimOffset);
  const std::uint64_t n = get_u64(p + fmt::kCountOffset);
  const std::optional<std::uint64_t> expected = fmt::body_length(n, dim);
  if (!expected || body_len != *expected) {
    return support::err(VecError::runtime("exact-vec index length " + std::to_string(body_len) +
                                          " != expected " + fmt::body_length_text(n, dim)));
  }
  if (dim > kMaxDim) {
    return support::err(VecError::runtime("exact-vec index " + dim_too_large(dim)));
  }
  Inner inner = std::move(loaded_index(dim, n, max_elements)).value();
  std::size_t offset = fmt::kLabelsOffset;
  std::uint32_t crc = 0;  // already checked above
  const int rc = read_slots(
      [&](void* dst, std::size_t size) {
        if (size != 0) std::memcpy(dst, p + offset, size);
        offset += size;
        return 0;
      },
      n, inner, crc);
  support::require(rc == 0, "reading a checked buffer failed");
  return inner;
}

}  // namespace zavmir_vec_core
