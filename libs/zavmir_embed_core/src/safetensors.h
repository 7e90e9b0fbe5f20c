#pragma once
// Reader of "model.safetensors": the file is memory-mapped and its header validated; tensors
// are views into the mapping (no copy).
//
// File layout (all integers little-endian):
//   offset  size  field
//   0       8     header_len: u64, length of the JSON header
//   8       N     JSON object: name -> {"dtype": str, "shape": [u64...], "data_offsets": [b, e]},
//                 plus an optional "__metadata__" object of strings (ignored)
//   8 + N   ...   data region; a tensor's bytes are [8 + N + b, 8 + N + e)

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zavmir_embed_core/error.h"

namespace zavmir_embed_core::safetensors {

inline constexpr std::size_t kHeaderLenSize = 8;
inline constexpr std::uint64_t kMaxHeaderLen = 100'000'000;
inline constexpr const char* kMetadataKey = "__metadata__";

enum class Dtype { F64, F32, F16, BF16, I64, I32, I16, I8, U8, BOOL };

struct TensorView {
  Dtype dtype;
  std::vector<std::uint64_t> shape;
  const std::byte* data;  // into the mapping (or the parsed buffer)
  std::size_t nbytes;

  // Float data, valid only when dtype is F32 (checked by the caller).
  const float* f32() const { return reinterpret_cast<const float*>(data); }
};

// A read-only private mapping of a whole file.
class MappedFile {
 public:
  static Result<std::unique_ptr<MappedFile>> open(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::byte> bytes() const { return {base_, size_}; }

 private:
  MappedFile(const std::byte* base, std::size_t size) : base_(base), size_(size) {}
  const std::byte* base_;
  std::size_t size_;
};

class SafeTensors {
 public:
  // Validates the header of `bytes` (which must outlive the result): every entry's dtype,
  // shape and offsets are checked against the data region.
  static Result<SafeTensors> parse(std::span<const std::byte> bytes);
  // Maps the file at `path` and parses it; the mapping lives as long as the result.
  static Result<SafeTensors> open(const std::string& path);

  // The tensor `name`, which must be F32 of exactly `shape`.
  Result<const float*> f32(const std::string& name, std::vector<std::uint64_t> shape) const;
  const std::map<std::string, TensorView>& tensors() const { return tensors_; }
  // Drops the mapping's resident pages wholly inside [p, p + bytes): for tensors whose data
  // has been copied elsewhere. The pages read back from the file if touched again.
  void release(const void* p, std::size_t bytes) const;

 private:
  std::shared_ptr<MappedFile> file_;
  std::map<std::string, TensorView> tensors_;
};

const char* dtype_name(Dtype dtype);

}  // namespace zavmir_embed_core::safetensors
