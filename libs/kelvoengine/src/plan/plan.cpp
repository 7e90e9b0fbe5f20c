/*
 * Resolves where a SELECT reads from. The schema-listing names and dbstat map to built-in sources,
 * and any other name must be a catalog table. The statement and its parameters are then bundled
 * into a plan for later binding.
 */
#include "kelvoengine/plan/plan.h"

#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/text/ascii.h"

namespace kelvoengine::plan {

Result<SelectPlan> plan_select(std::shared_ptr<const ast::Stmt> parsed,
                               const catalog::Catalog& catalog, std::vector<ast::Value> positional,
                               std::optional<exec::NamedParams> named) {
  const ast::SelectStmt& stmt = *parsed->select();
  SelectSource source = SelectSource::Table;
  // Names are compared case-insensitively, so SQLITE_MASTER is also the schema listing.
  if (text::iequals_ascii(stmt.table, "sqlite_master") ||
      text::iequals_ascii(stmt.table, "sqlite_schema")) {
    source = SelectSource::SqliteMaster;
  } else if (text::iequals_ascii(stmt.table, "dbstat")) {
    source = SelectSource::Dbstat;
  } else if (!catalog.has_table(stmt.table)) {
    return err(catalog::unknown_table(stmt.table));
  }
  // The select reference points into *parsed. Moving the shared pointer leaves that object where
  // it is, so the reference stays valid for the plan's life.
  return SelectPlan{std::move(parsed), stmt, source, std::move(positional), std::move(named)};
}

EngineError too_many_bindings_error(std::size_t n) {
  // With n = 2 the message ends "2 surplus parameter(s)".
  return EngineError::programming("Incorrect number of bindings supplied: " + std::to_string(n) +
                                  " surplus parameter(s)");
}

}  // namespace kelvoengine::plan
