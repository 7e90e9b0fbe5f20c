#include "kelvo_hd/projection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "kelvo_hd/codebook.h"
#include "support/fault.h"

// Defined in the generated projection_data.S (the matrix file assembled in with .incbin).
extern "C" const float kelvo_hd_projection_data[];
extern "C" const uint64_t kelvo_hd_projection_size;

namespace kelvo_hd::projection {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the matrix is used in place as little-endian float32");

std::atomic<const float*> g_matrix{nullptr};  // the loaded values, published once
std::mutex g_load_mutex;
const Matrix* g_loaded = nullptr;  // owner of those values; guarded by g_load_mutex

// Reads a regular file, at most `limit` bytes. Returns nothing when the file cannot be
// opened or read.
std::optional<std::vector<uint8_t>> read_file(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<uint8_t> data(std::min<uint64_t>(uint64_t(st.st_size), limit));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;  // shrank while reading
    done += size_t(n);
  }
  ::close(fd);
  data.resize(done);
  return data;
}

[[noreturn]] void length_fault(size_t got) {
  // An override read stops one byte past the expected length.
  std::string got_text =
      got > kMatrixBytes ? "more than " + std::to_string(kMatrixBytes) : std::to_string(got);
  support::fault("assertion failed: projection matrix length is not " +
                 std::to_string(kMatrixBytes) + " bytes (got " + got_text + ")");
}

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kMappedBytes = (kMatrixBytes + kHugePage - 1) / kHugePage * kHugePage;

// A copy of the matrix bytes in anonymous memory aligned to a huge page, with huge pages
// requested and write access dropped once filled; nullptr when no memory can be mapped.
float* huge_page_copy(std::span<const uint8_t> bytes) {
  void* raw = ::mmap(nullptr, kMappedBytes + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  // Trim the mapping to an aligned window of kMappedBytes.
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (base + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  if (start > base) ::munmap(raw, start - base);
  const uintptr_t end = base + kMappedBytes + kHugePage;
  if (end > start + kMappedBytes)
    ::munmap(reinterpret_cast<void*>(start + kMappedBytes), end - (start + kMappedBytes));
  void* window = reinterpret_cast<void*>(start);
  ::madvise(window, kMappedBytes, MADV_HUGEPAGE);  // advice only: 4 KiB pages still work
  std::memcpy(window, bytes.data(), kMatrixBytes);
  ::mprotect(window, kMappedBytes, PROT_READ);
  return static_cast<float*>(window);
}

// Drops this process's mappings of the whole pages inside `bytes`, a part of the module's own
// read-only data: once copied they would only count twice in the resident size. They stay in
// the page cache and come back from the file if ever read again.
void release_pages(std::span<const uint8_t> bytes) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

void Matrix::Unmap::operator()(float* values) const { ::munmap(values, kMappedBytes); }

std::span<const uint8_t> embedded_bytes() {
  return {reinterpret_cast<const uint8_t*>(kelvo_hd_projection_data),
          size_t(kelvo_hd_projection_size)};
}

std::optional<std::vector<uint8_t>> override_bytes() {
  const char* dir = std::getenv(kFixturesEnv);
  if (dir == nullptr) return std::nullopt;
  std::string path = (std::filesystem::path(dir) / kOverrideFileName).string();
  // One byte past the expected length is enough to know the length is wrong.
  return read_file(path, kMatrixBytes + 1);
}

Matrix decode_matrix(std::span<const uint8_t> bytes) {
  if (bytes.size() != kMatrixBytes) length_fault(bytes.size());
  auto hex = codebook::hex_digest(codebook::sha256(bytes));
  std::string_view got(hex.data(), hex.size());
  if (got != kLockedDigest) {
    support::fault("assertion failed: projection matrix hash drifted from the locked value (got " +
                   std::string(got) + ", locked " + std::string(kLockedDigest) + ")");
  }
  Matrix m;
  if (float* copy = huge_page_copy(bytes)) {
    m.mapped.reset(copy);
    m.values = copy;
    if (bytes.data() == embedded_bytes().data()) release_pages(bytes);
  } else if (bytes.data() == embedded_bytes().data()) {
    m.values = kelvo_hd_projection_data;
  } else {
    m.owned.resize(kRows * kCols);
    std::memcpy(m.owned.data(), bytes.data(), kMatrixBytes);
    m.values = m.owned.data();
  }
  return m;
}

const float* matrix() {
  if (const float* p = g_matrix.load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (const float* p = g_matrix.load(std::memory_order_relaxed)) return p;
  auto override_data = override_bytes();
  Matrix decoded = override_data ? decode_matrix(*override_data) : decode_matrix(embedded_bytes());
  // Kept for the life of the process and never destroyed: a thread that runs without the
  // GIL may still be projecting while the process exits.
  g_loaded = new Matrix(std::move(decoded));
  g_matrix.store(g_loaded->values, std::memory_order_release);
  return g_loaded->values;
}

HvResult<Code> project_with(project_kernel::Kernel kernel, std::span<const float> emb) {
  if (emb.size() != kRows) return support::err(HvError::length_mismatch(kRows, emb.size()));
  for (float v : emb)
    if (!std::isfinite(v)) return support::err(HvError::non_finite());
  const float* p = matrix();
  std::vector<float> acc(kCols);  // on the heap: callers' thread stacks may be small
  project_kernel::accumulate(kernel, p, emb.data(), kRows, kCols, acc.data());
  Code code{};
  for (size_t byte = 0; byte < kOutputBytes; ++byte) {
    unsigned bits = 0;
    for (size_t t = 0; t < 8; ++t) bits = (bits << 1) | unsigned(acc[byte * 8 + t] >= 0.0f);
    code[byte] = uint8_t(bits);
  }
  return code;
}

HvResult<Code> project(std::span<const float> emb) {
  return project_with(project_kernel::best(), emb);
}

}  // namespace kelvo_hd::projection
