#pragma once
// Table payloads to values: whole-record and column-selective decoding over the store's
// record format. Decode failures read "row decode: {store error}" (Sql kind).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvobrain/codec.h"
#include "kelvoengine/error.h"

namespace kelvoengine::rowcodec {

using kelvobrain::codec::Value;

// Every value of the record.
Result<std::vector<Value>> decode_row(std::span<const std::uint8_t> payload);
// Only the listed column positions, in the order listed (Null for a position past the
// record's end).
Result<std::vector<Value>> decode_row_columns(std::span<const std::uint8_t> payload,
                                              std::span<const std::size_t> wanted);

// The reusable form of decode_row_columns for scans: writes values[i] for wanted[i],
// reusing the storage the slots already hold. values.size() must equal wanted.size().
Result<void> decode_columns_into(std::span<const std::uint8_t> payload,
                                 std::span<const std::size_t> wanted, std::span<Value> values);

// The bytes of the Text value at a column position, checked as UTF-8 but not copied; nothing
// when the value there is not a Text (NULL past the record's end included).
Result<std::optional<std::span<const std::uint8_t>>> text_cell(
    std::span<const std::uint8_t> payload, std::size_t position);

EngineError decode_error(const kelvobrain::StoreError& e);

}  // namespace kelvoengine::rowcodec
