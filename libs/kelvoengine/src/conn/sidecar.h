#pragma once
// The column-index sidecar "records.colindex" beside the database: its paths and the two
// process-wide registries of its loading (decoded files by size and modification time, and
// the row-count gate's memo).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelvoengine/conn/sidecar_codec.h"

namespace kelvoengine::conn {

// "records.colindex" in the directory of the database path (the current directory when
// the path has none), and its temporary sibling "records.colindex.tmp".
std::string sidecar_path(const std::string& database_path);
std::string sidecar_temp_path(const std::string& database_path);

// The decoded sidecar at `path`, through SIDECAR_DECODE_CACHE; nullptr when the file is
// missing, not a regular file, larger than max_bytes, unreadable, undecodable or fails
// its checksum. Only a file within max_bytes is read into memory.
std::shared_ptr<const PersistedColIndexes> load_sidecar(const std::string& path,
                                                        std::uint64_t max_bytes);
// The largest sidecar worth loading beside a database of this many bytes: its indexes
// cannot need more than a few times the table data they index.
std::uint64_t sidecar_size_bound(std::uint64_t database_bytes);

// GATE_COUNT_MEMO.
std::optional<std::int64_t> gate_count_lookup(const std::string& db, const std::string& table,
                                              std::int64_t generation);
void gate_count_store(const std::string& db, const std::string& table, std::int64_t generation,
                      std::int64_t count);

// Entry counts of the decode cache and the gate memo, and their reset (tests only).
std::size_t sidecar_decode_cache_size_for_testing();
void reset_sidecar_registries_for_testing();

}  // namespace kelvoengine::conn
