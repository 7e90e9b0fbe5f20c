#include "kelvoengine/exec/write.h"

namespace kelvoengine::exec {

EngineError unique_constraint_error(std::string_view table, std::span<const std::string> columns) {
  std::string msg = "UNIQUE constraint failed: ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += std::string(table) + "." + columns[i];
  }
  return EngineError::sql(std::move(msg));
}

Result<WriteResult> execute_insert(const ast::InsertStmt&, Store&, meta::MetaTable&,
                                   const catalog::Catalog&, const meta::Roots&, Params, bool,
                                   const TableIndexes&) {
  return err(EngineError::sql("insert: not implemented"));
}

Result<WriteResult> execute_insert_many(const ast::InsertStmt&, Store&, meta::MetaTable&,
                                        const catalog::Catalog&, const meta::Roots&,
                                        std::vector<std::vector<Value>>, const TableIndexes&) {
  return err(EngineError::sql("insert: not implemented"));
}

Result<WriteResult> execute_update(const ast::UpdateStmt&, Store&, meta::MetaTable&,
                                   const catalog::Catalog&, const meta::Roots&, Params, bool,
                                   const TableIndexes&) {
  return err(EngineError::sql("update: not implemented"));
}

Result<WriteResult> execute_delete(const ast::DeleteStmt&, Store&, meta::MetaTable&,
                                   const catalog::Catalog&, const meta::Roots&, Params, bool,
                                   const TableIndexes&) {
  return err(EngineError::sql("delete: not implemented"));
}

}  // namespace kelvoengine::exec
