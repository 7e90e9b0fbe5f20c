#pragma once
// INSERT, UPDATE and DELETE. Each runs in a TxnGuard (its own store transaction, or the
// outer one), bumps the table's write generation whenever it changes a row, and changes the
// in-memory indexes only after its commit, so a failed statement leaves them as they were.

#include <cstdint>
#include <optional>
#include <vector>

#include "kelvobrain/store.h"
#include "kelvoengine/catalog/catalog.h"
#include "kelvoengine/catalog/meta.h"
#include "kelvoengine/error.h"
#include "kelvoengine/exec/select.h"
#include "kelvoengine/parser/ast.h"
#include "kelvoengine/plan/binder.h"

namespace kelvoengine::exec {

struct WriteResult {
  std::optional<std::int64_t> lastrowid;
  std::int64_t rowcount = 0;
};

struct Params {
  std::vector<Value> positional;
  std::optional<NamedParams> named;
};

Result<WriteResult> execute_insert(const ast::InsertStmt& stmt, Store& store, meta::MetaTable& meta,
                                   const catalog::Catalog& catalog, const meta::Roots& roots,
                                   Params params, bool outer_transaction_open,
                                   const TableIndexes& indexes);
// All rows in one store transaction (none must be open); on the first failure everything
// is rolled back and the indexes are reset to unbuilt.
Result<WriteResult> execute_insert_many(const ast::InsertStmt& stmt, Store& store,
                                        meta::MetaTable& meta, const catalog::Catalog& catalog,
                                        const meta::Roots& roots,
                                        std::vector<std::vector<Value>> rows,
                                        const TableIndexes& indexes);
Result<WriteResult> execute_update(const ast::UpdateStmt& stmt, Store& store, meta::MetaTable& meta,
                                   const catalog::Catalog& catalog, const meta::Roots& roots,
                                   Params params, bool outer_transaction_open,
                                   const TableIndexes& indexes);
Result<WriteResult> execute_delete(const ast::DeleteStmt& stmt, Store& store, meta::MetaTable& meta,
                                   const catalog::Catalog& catalog, const meta::Roots& roots,
                                   Params params, bool outer_transaction_open,
                                   const TableIndexes& indexes);

// "UNIQUE constraint failed: {table}.{column}, ..."
EngineError unique_constraint_error(std::string_view table, std::span<const std::string> columns);

}  // namespace kelvoengine::exec
