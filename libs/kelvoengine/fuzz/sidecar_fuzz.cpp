/*
 * Checks that the sidecar codec round-trips. Bytes that decode_sidecar accepts must re-encode,
 * decode again to the same shape, and re-encode to the same length; check aborts on any failure.
 * Bytes the decoder rejects end the run quietly.
 */
#include "sidecar_fuzz.h"

#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "kelvoengine/conn/sidecar_codec.h"

namespace kelvoengine::fuzz {

namespace {

using conn::PersistedColIndexes;

// Tables, their columns and the entry count of each index, in file order.
std::vector<std::string> shape(const PersistedColIndexes& file) {
  // The format version comes first. Each table then becomes one line: name, generation, row count,
  // column count, the total of tag entries over all columns, id-index size, ordered-index bucket
  // count and that index's column.
  std::vector<std::string> out{std::to_string(file.format_version)};
  for (const auto& t : file.tables) {
    std::string line = t.table + "|" + std::to_string(t.generation) + "|" +
                       std::to_string(t.row_count) + "|" + std::to_string(t.columns.size());
    std::size_t tags = 0;
    for (const auto& [column, by_tag] : *t.index.map()) tags += by_tag.size();
    line += "|" + std::to_string(tags) + "|" + std::to_string(t.id_index.map()->size()) + "|" +
            std::to_string(t.ordered_index.buckets().size()) + "|" + t.ordered_index.column();
    out.push_back(std::move(line));
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

void run_sidecar(const std::uint8_t* data, std::size_t size) {
  auto decoded = conn::decode_sidecar(std::span<const std::uint8_t>(data, size));
  if (!decoded) return;
  std::string error;
  auto encoded = conn::encode_sidecar(*decoded, error);
  check(encoded.has_value());
  auto again = conn::decode_sidecar(*encoded);
  check(again.has_value());
  check(shape(*again) == shape(*decoded));
  auto re_encoded = conn::encode_sidecar(*again, error);
  // Only the lengths are compared, not the bytes, so two encodings that differ in content but not
  // in size still pass.
  check(re_encoded.has_value() && re_encoded->size() == encoded->size());
}

}  // namespace kelvoengine::fuzz

#ifdef KELVOENGINE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvoengine::fuzz::run_sidecar(data, size);
  return 0;
}
#endif
