#pragma once
// Table payloads to values: whole-record and column-selective decoding over the store's
// record format. Decode failures read "row decode: {store error}" (Sql kind).

#include <cstddef>
#include <cstdint>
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

EngineError decode_error(const kelvobrain::StoreError& e);

}  // namespace kelvoengine::rowcodec
