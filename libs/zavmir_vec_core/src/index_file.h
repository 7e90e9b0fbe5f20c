#pragma once
// Saving an index to its file (atomically: temporary file, fsync, rename) and loading it
// back with every check. The format is in index_format.h.

#include <cstdint>
#include <string>

#include "support/result.h"
#include "zavmir_vec_core/error.h"
#include "zavmir_vec_core/inner.h"

namespace zavmir_vec_core {

// Writes `inner` to `path`. On failure the file at `path` is untouched and the temporary
// file is removed; the error is VecError::Kind::Os.
support::Result<void, VecError> save(const Inner& inner, const std::string& path);

// Reads the index at `path`; its capacity becomes max(max_elements, stored slot count).
// Every failure is VecError::Kind::Runtime.
support::Result<Inner, VecError> load(const std::string& path, std::uint64_t max_elements);

// The temporary path a save writes first: the extension of the last component replaced by
// (or, without one, extended with) "tmp-vecidx".
std::string temp_path_for(const std::string& path);

// `text` as a double-quoted string with escapes, the form read errors name paths in.
std::string quoted(const std::string& text);

}  // namespace zavmir_vec_core
