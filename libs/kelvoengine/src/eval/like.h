#pragma once
// LIKE over bytes: '%' and '_' wildcards, ASCII letters matched without case.

#include <optional>
#include <string_view>

#include "kelvoengine/eval/truth.h"
#include "kelvoengine/parser/ast.h"

namespace kelvoengine::eval {

// Null when either side is Null; False when the pattern is not Text. A non-Text value is
// matched as its text rendering.
Truth like_match(const ast::Value& value, const ast::Value& pattern);

// The literal of a "%literal%" pattern without other wildcards (such a pattern matches
// exactly the texts that contain the literal, ASCII case ignored); nothing otherwise.
std::optional<std::string_view> contained_literal(std::string_view pattern);
// True when text contains needle, ASCII case ignored.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view needle);

}  // namespace kelvoengine::eval
