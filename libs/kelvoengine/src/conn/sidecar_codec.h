#pragma once
// The column-index sidecar's CBOR form: one definite-length map {"format_version",
// "database_id", "tables", "crc32"}, each table record a map of seven pairs holding its column, id
// and ordered indexes. Encoding uses the shortest integer and float forms (half precision where
// exact) and writes map pairs in a fixed order. Decoding is a bounds-checked streaming reader that
// fills the index structures directly; it accepts the keys of the top map and of a table
// record in any order, skips unknown keys there, and refuses missing or repeated keys.
//
// Integrity: "crc32" is the last pair, its value always a 4-byte unsigned integer (the 5
// bytes 0x1a + big-endian CRC-32 that end the file), the CRC-32 of every byte before them.
// "database_id" is the meta table's id of the database the indexes were taken from.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvoengine/exec/col_index.h"
#include "kelvoengine/exec/id_index.h"
#include "kelvoengine/exec/ordered_index.h"

namespace kelvoengine::conn {

inline constexpr std::uint64_t kSidecarFormatVersion = 3;

struct PersistedTableIndex {
  std::string table;
  std::vector<std::string> columns;
  std::int64_t generation = 0;
  std::uint64_t row_count = 0;
  exec::ColIndex index;
  exec::IdIndex id_index;
  exec::OrderedColIndex ordered_index;
};

struct PersistedColIndexes {
  std::uint64_t format_version = kSidecarFormatVersion;
  std::string database_id;
  std::vector<PersistedTableIndex> tables;
};

// The file's bytes; an error text when the encoder fails.
std::optional<std::vector<std::uint8_t>> encode_sidecar(const PersistedColIndexes& file,
                                                        std::string& error);
// nullopt for anything that is not one well-formed sidecar item (trailing bytes included)
// or whose checksum does not match.
std::optional<PersistedColIndexes> decode_sidecar(std::span<const std::uint8_t> bytes);

// True when the bytes end in the "crc32" value and it matches the bytes before it.
bool sidecar_checksum_ok(std::span<const std::uint8_t> bytes);

// The shortest of half / single / double that holds value exactly: 2, 4 or 8 bytes.
int shortest_float_width(double value);

}  // namespace kelvoengine::conn
