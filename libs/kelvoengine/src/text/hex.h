#pragma once
// Hex digits to bytes (blob literals).

#include <optional>
#include <string_view>

#include "kelvobrain/value.h"

namespace kelvoengine::text {

// An even number of hex digits to bytes; nullopt on odd length or a non-hex digit.
std::optional<kelvobrain::codec::Bytes> decode_hex(std::string_view text);

}  // namespace kelvoengine::text
