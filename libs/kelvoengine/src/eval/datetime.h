#pragma once
// Date-time normalisation to "YYYY-MM-DD HH:MM:SS" text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvoengine/parser/ast.h"

namespace kelvoengine::eval {

// The normalised date-time as Text, or Null when the value is not a date-time.
ast::Value datetime_scalar(const ast::Value& value);
ast::Value datetime_with_modifiers(const ast::Value& value,
                                   const std::vector<std::string>& modifiers);
std::string datetime_from_unix_epoch(std::int64_t seconds);
std::optional<std::string> parse_datetime(std::string_view text);

}  // namespace kelvoengine::eval
