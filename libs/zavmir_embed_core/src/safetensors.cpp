/*
 * Reads the safetensors layout. SafeTensors::open maps the whole file read-only through MappedFile
 * and hands its bytes to SafeTensors::parse. parse decodes the little-endian header length, parses
 * the JSON header and checks each tensor entry with parse_entry against the data region that
 * follows. Each accepted entry becomes a TensorView pointing into those bytes, so tensor data is
 * never copied, and the result of open keeps the mapping alive through a shared pointer. The
 * kDtypes table drives both dtype parsing and dtype_name.
 */
#include "zavmir_embed_core/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "zavmir_embed_core/json_guard.h"

namespace zavmir_embed_core::safetensors {
namespace {

// Row of kDtypes: the header's dtype string, the enum value, and the element size in bytes used by
// the size and alignment checks.
struct DtypeInfo {
  const char* name;
  Dtype dtype;
  std::size_t size;
};

constexpr DtypeInfo kDtypes[] = {
    {"F64", Dtype::F64, 8},   {"F32", Dtype::F32, 4}, {"F16", Dtype::F16, 2},
    {"BF16", Dtype::BF16, 2}, {"I64", Dtype::I64, 8}, {"I32", Dtype::I32, 4},
    {"I16", Dtype::I16, 2},   {"I8", Dtype::I8, 1},   {"U8", Dtype::U8, 1},
    {"BOOL", Dtype::BOOL, 1},
};

// Formats a shape for error messages, for example {2, 3} as "[2, 3]".
std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

EmbedError bad(std::string detail) { return EmbedError::safetensors(std::move(detail)); }

// One header entry checked against a data region of `data_len` bytes.
Result<TensorView> parse_entry(const std::string& name, const nlohmann::json& entry,
                               const std::byte* data, std::uint64_t data_len) {
  if (!entry.is_object()) return support::err(bad("tensor " + name + ": entry is not an object"));
  auto dt = entry.find("dtype");
  auto sh = entry.find("shape");
  auto off = entry.find("data_offsets");
  if (dt == entry.end() || sh == entry.end() || off == entry.end())
    return support::err(bad("tensor " + name + ": entry lacks dtype, shape or data_offsets"));
  if (!dt->is_string()) return support::err(bad("tensor " + name + ": dtype is not a string"));
  // Linear search of kDtypes by exact string, so a lower-case "f32" leaves info null and is
  // refused.
  const DtypeInfo* info = nullptr;
  for (const auto& d : kDtypes)
    if (dt->get_ref<const std::string&>() == d.name) info = &d;
  if (!info)
    return support::err(
        bad("tensor " + name + ": unknown dtype " + dt->get_ref<const std::string&>()));

  if (!sh->is_array()) return support::err(bad("tensor " + name + ": shape is not an array"));
  std::vector<std::uint64_t> shape;
  // The count is kept in 128 bits and capped at data_len + 1 after each factor, so the product
  // cannot overflow. Once the cap is hit, need exceeds any span that fits in the data region. A
  // zero dimension resets the count to 0, which then requires an empty span.
  unsigned __int128 elements = 1;
  for (const auto& d : *sh) {
    // A non-negative size may be stored as a signed integer, so both kinds are accepted; floats
    // and negatives are refused.
    if (!d.is_number_unsigned() && !(d.is_number_integer() && d.get<std::int64_t>() >= 0))
      return support::err(bad("tensor " + name + ": shape holds a non-integer or negative size"));
    std::uint64_t v = d.get<std::uint64_t>();
    shape.push_back(v);
    elements *= v;
    if (elements > data_len) elements = static_cast<unsigned __int128>(data_len) + 1;  // cap
  }
  // A negative offset parses as a signed integer and fails the unsigned test.
  if (!off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
      !(*off)[1].is_number_unsigned())
    return support::err(bad("tensor " + name + ": data_offsets is not a pair of offsets"));
  std::uint64_t begin = (*off)[0].get<std::uint64_t>();
  std::uint64_t end = (*off)[1].get<std::uint64_t>();
  // Offsets are relative to the start of the data region, not the file; begin == end is an empty
  // tensor.
  if (begin > end || end > data_len)
    return support::err(bad("tensor " + name + ": data_offsets [" + std::to_string(begin) + ", " +
                            std::to_string(end) + "] outside the data region of " +
                            std::to_string(data_len) + " bytes (file truncated?)"));
  // Worked example: F32 of shape [2, 3] needs 6 * 4 = 24 bytes, so data_offsets must span exactly
  // 24, such as [0, 24].
  unsigned __int128 need = elements * info->size;
  if (need != end - begin)
    return support::err(bad("tensor " + name + ": " + std::to_string(end - begin) +
                            " bytes of data do not match dtype " + info->name + " and shape " +
                            shape_text(shape)));
  const std::byte* p = data + begin;
  // The test is on the absolute address, so it depends on where the data lands: the page-aligned
  // mapping base plus 8 + header length + begin, or the caller's buffer for parse. f32()
  // reinterprets these bytes as floats.
  if (reinterpret_cast<std::uintptr_t>(p) % info->size != 0)
    return support::err(bad("tensor " + name + ": data is not aligned to its element size"));
  return TensorView{info->dtype, std::move(shape), p, static_cast<std::size_t>(end - begin)};
}

}  // namespace

// Returns "?" for a value with no row in kDtypes.
const char* dtype_name(Dtype dtype) {
  for (const auto& d : kDtypes)
    if (d.dtype == dtype) return d.name;
  return "?";
}

Result<std::unique_ptr<MappedFile>> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return support::err(EmbedError::io("cannot open " + path + ": " + std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    return support::err(EmbedError::io("cannot stat " + path + ": " + std::strerror(e)));
  }
  std::size_t size = static_cast<std::size_t>(st.st_size);
  // An empty file is not mapped, since mmap refuses a zero length. bytes() is then an empty span,
  // which parse rejects as too short.
  if (size == 0) {
    ::close(fd);
    return std::unique_ptr<MappedFile>(new MappedFile(nullptr, 0));
  }
  // The descriptor is closed right after, because the mapping stays valid without it.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int e = errno;
  ::close(fd);
  if (p == MAP_FAILED)
    return support::err(EmbedError::io("cannot map " + path + ": " + std::strerror(e)));
  return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const std::byte*>(p), size));
}

MappedFile::~MappedFile() {
  // base_ is null only for an empty file, which has nothing to unmap.
  if (base_) ::munmap(const_cast<std::byte*>(base_), size_);
}

Result<SafeTensors> SafeTensors::parse(std::span<const std::byte> bytes) {
  // The subtractions from bytes.size() below rely on this check to stay non-negative.
  if (bytes.size() < kHeaderLenSize)
    return support::err(bad("file of " + std::to_string(bytes.size()) +
                            " bytes is too short for the header length"));
  std::uint64_t header_len = 0;
  // Little-endian: byte i fills bits 8i to 8i+7, so bytes 10 00 00 00 00 00 00 00 give 16.
  for (std::size_t i = 0; i < kHeaderLenSize; ++i)
    header_len |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  if (header_len > kMaxHeaderLen)
    return support::err(bad("header length " + std::to_string(header_len) + " exceeds the limit"));
  // Written as a subtraction from the remaining size, so no sum can overflow.
  if (header_len > bytes.size() - kHeaderLenSize)
    return support::err(bad("header length " + std::to_string(header_len) + " exceeds the file (" +
                            std::to_string(bytes.size()) + " bytes; file truncated?)"));
  const char* text = reinterpret_cast<const char*>(bytes.data() + kHeaderLenSize);
  // Depth is checked on the raw text before the JSON parser sees it, so deeply nested input is
  // refused unparsed.
  if (!json_depth_within({text, static_cast<std::size_t>(header_len)}, kMaxJsonDepth))
    return support::err(
        bad("header nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  nlohmann::json header = nlohmann::json::parse(text, text + header_len, nullptr, false);
  if (header.is_discarded()) return support::err(bad("header is not valid JSON"));
  if (!header.is_object()) return support::err(bad("header is not a JSON object"));

  const std::byte* data = bytes.data() + kHeaderLenSize + header_len;
  std::uint64_t data_len = bytes.size() - kHeaderLenSize - header_len;
  SafeTensors st;
  for (auto it = header.begin(); it != header.end(); ++it) {
    // __metadata__ is only type-checked; its contents are never read.
    if (it.key() == kMetadataKey) {
      if (!it.value().is_object()) return support::err(bad("__metadata__ is not an object"));
      continue;
    }
    // ZV_TRY returns the first failing entry's error, so one bad tensor rejects the whole file.
    TensorView view = ZV_TRY(parse_entry(it.key(), it.value(), data, data_len));
    st.tensors_.emplace(it.key(), std::move(view));
  }
  return st;
}

Result<SafeTensors> SafeTensors::open(const std::string& path) {
  // Shared ownership lets the result and any copies of it keep one mapping alive.
  std::shared_ptr<MappedFile> file = ZV_TRY(MappedFile::open(path));
  SafeTensors st = ZV_TRY(parse(file->bytes()));
  st.file_ = std::move(file);
  return st;
}

void SafeTensors::release(const void* p, std::size_t bytes) const {
  // Without a mapping, as for a SafeTensors built by parse, the bytes belong to the caller and are
  // left alone.
  if (!file_) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // begin rounds up and end rounds down to page boundaries, so only whole pages inside the range
  // are dropped. With 4096-byte pages, p = 5000 and bytes = 10000 give begin 8192 and end 12288,
  // which is one page.
  std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

Result<const float*> SafeTensors::f32(const std::string& name,
                                      std::vector<std::uint64_t> shape) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return support::err(bad("tensor " + name + " is missing"));
  const TensorView& t = it->second;
  if (t.dtype != Dtype::F32)
    return support::err(
        bad("tensor " + name + " has dtype " + dtype_name(t.dtype) + ", expected F32"));
  // Rank counts too, so [768] does not match [1, 768].
  if (t.shape != shape)
    return support::err(bad("tensor " + name + " has shape " + shape_text(t.shape) + ", expected " +
                            shape_text(shape)));
  return t.f32();
}

}  // namespace zavmir_embed_core::safetensors
