#pragma once
// Binder: substitutes parameter values into a copy of a statement's expressions, with the
// rules for positional ("?") and named (":name") parameters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvoengine/error.h"
#include "kelvoengine/parser/ast.h"

namespace kelvoengine::exec {

using ast::Expr;
using ast::Value;
using NamedParams = std::unordered_map<std::string, Value>;

// A bound IN list of at least this many Text literals gets a hashed text set.
inline constexpr std::size_t kTextSetMinItems = 16;

class Binder {
 public:
  Binder(std::vector<Value> positional, std::optional<NamedParams> named)
      : positional_(std::move(positional)), named_(std::move(named)) {}

  // A bound copy of `expr`; consumes positional values in order.
  Result<Expr> bind(const Expr& expr);
  // The LIMIT or OFFSET value: the literal, or the next positional value when `is_param`.
  Result<std::optional<std::int64_t>> resolve_limit(std::optional<std::int64_t> literal,
                                                    bool is_param);
  // Positional values not yet consumed.
  std::size_t remaining() const { return positional_.size() - next_; }

  bool positional_used = false;
  bool named_used = false;

 private:
  Result<void> use_positional();
  Result<void> use_named();

  std::vector<Value> positional_;
  std::size_t next_ = 0;
  std::optional<NamedParams> named_;
};

}  // namespace kelvoengine::exec
