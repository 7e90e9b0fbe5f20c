#pragma once
// CursorState: the materialised result of one statement, read by the Python cursor.
// Column names live in one shared list; a Row is made from the stored values when it is
// fetched, sharing that list instead of copying it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvobrain/value.h"

namespace kelvoengine::conn {

using kelvobrain::codec::Value;
using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

// One fetched result row: its values and the result's column-name list.
struct Row {
  ColumnNames columns;
  std::vector<Value> values;
};

struct CursorState {
  ColumnNames columns;  // never null
  std::vector<std::vector<Value>> rows;
  std::size_t position = 0;  // next row to fetch
  std::optional<std::int64_t> lastrowid;
  std::int64_t rowcount = -1;

  // No columns, no rows, lastrowid absent, rowcount -1.
  static CursorState empty();
  static CursorState from_rows(std::vector<std::string> columns,
                               std::vector<std::vector<Value>> rows);
  // One column "query_only", one row holding Integer 1 or 0.
  static CursorState query_only_report(bool flag);
  // A writing statement's outcome: no columns, no rows.
  static CursorState write_result(std::optional<std::int64_t> lastrowid, std::int64_t rowcount);

  std::size_t remaining() const { return rows.size() - position; }
  // The row at the read position (moved out of the state), and the position advanced.
  // The caller has checked remaining() > 0.
  Row take_next();
};

}  // namespace kelvoengine::conn
