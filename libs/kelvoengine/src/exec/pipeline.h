#pragma once
// The common tail of a SELECT over candidate rows: order, LIMIT 0, the rowid rule, OFFSET,
// LIMIT, projection; and the scalar aggregates.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvoengine/eval/eval.h"
#include "kelvoengine/exec/select.h"
#include "kelvoengine/parser/ast.h"

namespace kelvoengine::exec {

// Resolved LIMIT / OFFSET. Active only when present and > 0; LIMIT 0 means no rows;
// negative values mean neither.
struct Window {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;

  bool limit_active() const { return limit && *limit > 0; }
  bool limit_zero() const { return limit && *limit == 0; }
  bool offset_active() const { return offset && *offset > 0; }
  std::size_t offset_count() const {
    return offset_active() ? static_cast<std::size_t>(*offset) : 0;
  }
  // LIMIT + active OFFSET: how many matching rows an early stop must hold.
  std::size_t target() const { return static_cast<std::size_t>(*limit) + offset_count(); }
};

// True when a projection list names "rowid".
bool names_rowid(const std::vector<std::string>& names);
// The column a sort key reads: "rowid" sorts by "vec_label" when the table has one, else
// by "_rowkey".
std::string sort_column(const std::string& column, bool table_has_vec_label);

// Stable sort by one or two ORDER BY keys.
void order_rows(std::vector<eval::Row>& rows, const std::vector<ast::OrderKey>& order_by,
                bool table_has_vec_label);
std::vector<std::string> output_columns(const ast::SelectStmt& s,
                                        const std::vector<std::string>& table_columns);
// Rows to output values (consumes the rows).
std::vector<std::vector<Value>> project_rows(std::vector<eval::Row> rows, const ast::SelectStmt& s,
                                             const std::vector<std::string>& table_columns);
// presorted: the rows already stand in ORDER BY order (the sort is skipped).
SelectResult finish_row_pipeline(std::vector<eval::Row> rows, const ast::SelectStmt& s,
                                 const std::vector<std::string>& table_columns,
                                 bool table_has_vec_label, const Window& window,
                                 bool presorted = false);

// COUNT / SUM / MIN / MAX over rows: one row, or none under LIMIT 0.
Result<SelectResult> aggregate_scalar(const std::string& name,
                                      const std::optional<std::string>& column,
                                      const std::vector<eval::Row>& rows,
                                      const std::optional<std::string>& alias,
                                      const Window& window);

// GROUP BY over already filtered rows.
SelectResult group_rows(const std::vector<eval::Row>& rows, const ast::SelectStmt& s,
                        const Window& window);

}  // namespace kelvoengine::exec
