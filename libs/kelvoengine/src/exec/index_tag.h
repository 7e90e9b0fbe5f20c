#pragma once
// The texts under which values are indexed: the value tag of the column index and the
// conflict key of INSERT's uniqueness check.
//   Integer n -> "i" + decimal n      Real x -> "f" + decimal of x's 64 bits, unsigned
//                                     (every NaN as the quiet NaN)
//   Text s    -> "t" + s              Blob   -> "b" + lower-case hex
//   NULL      -> no tag (never indexed, never conflicts)
// Two values share a tag only when they have the same type and value.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvobrain/value.h"
#include "kelvoengine/eval/eval.h"

namespace kelvoengine::exec {

using kelvobrain::codec::Value;

std::string hex_lower(std::span<const std::uint8_t> bytes);
// The tag, or nullopt for NULL.
std::optional<std::string> scalar_index_tag(const Value& value);
// Appends the tag to out; false (out unchanged) for NULL.
bool append_index_tag(const Value& value, std::string& out);

// The conflict key over `columns` (tags joined by NUL); nullopt when a column is NULL or
// absent, or when there are no values.
std::optional<std::string> conflict_key_string(
    std::span<const std::string> columns, const std::unordered_map<std::string, Value>& values);
std::optional<std::string> row_conflict_key(std::span<const std::string> columns,
                                            const eval::Row& row);
// The same over values given in column order.
std::optional<std::string> conflict_key_of_values(std::span<const Value> values);

}  // namespace kelvoengine::exec
