#pragma once
// Select plan: a SELECT statement with its source resolved and its parameters moved in,
// ready for the executor to bind and run.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvoengine/catalog/catalog.h"
#include "kelvoengine/error.h"
#include "kelvoengine/parser/ast.h"
#include "kelvoengine/plan/binder.h"

namespace kelvoengine::plan {

enum class SelectSource : std::uint8_t {
  Table,         // an ordinary table
  Dbstat,        // the database-size source
  SqliteMaster,  // the schema listing ("sqlite_master" / "sqlite_schema")
};

struct SelectPlan {
  // The parsed statement, shared with the parse cache (never copied per execution).
  std::shared_ptr<const ast::Stmt> stmt;
  // Its SELECT: table, projection, aggregates, grouping, HAVING, the unbound WHERE,
  // ORDER BY, LIMIT / OFFSET and their parameter flags.
  const ast::SelectStmt& select;
  SelectSource source = SelectSource::Table;
  std::vector<ast::Value> positional;
  std::optional<exec::NamedParams> named;
};

// stmt must hold a SELECT.
Result<SelectPlan> plan_select(std::shared_ptr<const ast::Stmt> stmt,
                               const catalog::Catalog& catalog, std::vector<ast::Value> positional,
                               std::optional<exec::NamedParams> named);

// "Incorrect number of bindings supplied: {n} surplus parameter(s)".
EngineError too_many_bindings_error(std::size_t n);

}  // namespace kelvoengine::plan
