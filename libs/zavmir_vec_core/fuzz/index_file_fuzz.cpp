#include "index_file_fuzz.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zavmir_vec_core/index_file.h"
#include "zavmir_vec_core/index_format.h"
#include "zavmir_vec_core/inner.h"

namespace zavmir_vec_core::fuzz {

namespace {

// An anonymous in-memory file holding `bytes`; its path is /proc/self/fd/<fd>.
class MemFile {
 public:
  explicit MemFile(const std::vector<std::uint8_t>& bytes) : fd_(::memfd_create("vecidx", 0)) {
    if (fd_ < 0) std::abort();
    if (!bytes.empty() &&
        ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
  }
  ~MemFile() { ::close(fd_); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

void run_index_file(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  std::vector<std::uint8_t> file(data + 1, data + size);
  if ((data[0] & kFixCrc) != 0 && file.size() >= index_format::kBodyOffset) {
    const std::uint32_t crc = libdeflate_crc32(0, file.data() + index_format::kBodyOffset,
                                               file.size() - index_format::kBodyOffset);
    std::memcpy(file.data() + index_format::kCrcOffset, &crc, 4);
  }
  const MemFile mem(file);
  auto loaded = load(mem.path(), data[0] >> 4);
  if (!loaded.ok()) return;
  Inner& inner = loaded.value();
  const std::vector<std::int64_t> labels = inner.labels();
  if (inner.count() != labels.size() || inner.max_elements() < inner.count()) std::abort();
  // A file may declare any dimension up to the index's limit with no slots; queries need a
  // vector of that length, so they run only for dimensions a caller could pass.
  if (inner.dim() > 65536) return;
  const std::vector<float> query(inner.dim(), 0.5f);
  (void)inner.top_k(query.data(), 3);
  if (!labels.empty()) {
    (void)inner.get_items(labels.data(), 1);
    (void)inner.mark_deleted(labels.front());
    (void)inner.unmark_deleted(labels.back());
    (void)inner.add_one(query.data(), query.size(), labels.front());
  }
  (void)inner.resize(inner.count() + 1);
}

}  // namespace zavmir_vec_core::fuzz

#ifdef ZAVMIR_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zavmir_vec_core::fuzz::run_index_file(data, size);
  return 0;
}
#endif
