#pragma once
// LIKE over bytes: '%' and '_' wildcards, ASCII letters matched without case.

#include "kelvoengine/eval/truth.h"
#include "kelvoengine/parser/ast.h"

namespace kelvoengine::eval {

// Null when either side is Null; False when the pattern is not Text. A non-Text value is
// matched as its text rendering.
Truth like_match(const ast::Value& value, const ast::Value& pattern);

}  // namespace kelvoengine::eval
