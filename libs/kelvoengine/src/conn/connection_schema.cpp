// The schema path of Connection: CREATE TABLE through the meta table, the other schema
// statements applied to the catalog and recorded in the DDL history, and VACUUM.

#include <string>
#include <utility>

#include "kelvoengine/conn/connection.h"
#include "kelvoengine/parser/parser.h"

namespace kelvoengine::conn {

namespace {

// The table a DROP TABLE or ALTER TABLE statement names (the token after "TABLE", or after
// "IF EXISTS"), and for ALTER TABLE ... RENAME TO the new name.
struct DdlTables {
  std::string table;
  std::string renamed_to;
};

DdlTables ddl_tables(std::string_view sql, std::string_view kind) {
  DdlTables out;
  auto walker = catalog::Walker::over(sql);
  if (!walker.ok()) return out;
  catalog::Walker& w = walker.value();
  w.advance();  // DROP / ALTER
  w.advance();  // TABLE
  if (kind == "drop_table" && w.peek_upper() == "IF") {
    w.advance();
    w.advance();
  }
  out.table = w.peek_raw();
  if (kind == "alter_rename_table") {
    while (!w.at_end() && w.peek_upper() != "TO") w.advance();
    if (!w.at_end()) w.advance();
    if (!w.at_end()) out.renamed_to = w.peek_raw();
  }
  return out;
}

}  // namespace

Result<void> Connection::run_create_table(std::string_view sql) {
  ZV_TRY(meta_.create_table_scoped(*store_, catalog_, roots_, sql, in_explicit_txn_));
  return {};
}

Result<void> Connection::run_ddl_passthrough(std::string_view sql) {
  ast::Stmt stmt = ZV_TRY(parser::parse(sql));
  const ast::DdlStmt* ddl = stmt.ddl();
  if (!ddl || ddl->kind == "pragma")
    return err(EngineError::sql("expected a DDL statement, got: " + debug_quote(sql)));

  DdlTables tables;
  if (ddl->kind == "create_index") {
    catalog::CreateIndexDecl decl = ZV_TRY(catalog::Catalog::parse_create_index(sql));
    if (catalog_.has_index(decl.table, decl.name)) {
      if (decl.if_not_exists) return {};
      return err(EngineError::sql("index " + decl.name + " already exists"));
    }
    tables.table = decl.table;
  } else {
    tables = ddl_tables(sql, ddl->kind);
  }

  ZV_TRY(catalog_.apply_ddl(stmt));
  ZV_TRY(meta_.record_ddl(*store_, sql, in_explicit_txn_));
  if (ddl->kind == "drop_table") {
    roots_.erase(tables.table);
  } else if (ddl->kind == "alter_rename_table" && !tables.renamed_to.empty() &&
             tables.renamed_to != tables.table) {
    if (auto node = roots_.extract(tables.table)) {
      const std::uint32_t page = node.mapped();
      node.key() = tables.renamed_to;
      roots_.insert(std::move(node));
      ZV_TRY(meta_.record_root(*store_, tables.renamed_to, page, in_explicit_txn_));
    }
  }
  forget_table(tables.table);
  if (!tables.renamed_to.empty()) forget_table(tables.renamed_to);
  return {};
}

Result<CursorState> Connection::vacuum() {
  if (!read_only_ && !in_explicit_txn_) ZV_TRY(meta_.compact_ddl_history(*store_));
  return CursorState::empty();
}

}  // namespace kelvoengine::conn
