/*
 * Builds the CursorState shapes a statement can end with and hands their rows out one at a time.
 * Every constructor sets columns, either to one shared empty list or to a fresh shared list, so
 * columns is never null. take_next moves each row's values out and pairs them with that same list.
 */
#include "kelvoengine/conn/cursor_state.h"

#include <utility>

namespace kelvoengine::conn {

namespace {

const ColumnNames& no_columns() {
  // Created on first call and reused by every empty() and write_result(), so those results
  // allocate no column list.
  static const ColumnNames empty = std::make_shared<const std::vector<std::string>>();
  return empty;
}

}  // namespace

CursorState CursorState::empty() {
  CursorState s;
  s.columns = no_columns();
  return s;
}

CursorState CursorState::from_rows(std::vector<std::string> columns,
                                   std::vector<std::vector<Value>> rows) {
  CursorState s;
  s.columns = std::make_shared<const std::vector<std::string>>(std::move(columns));
  s.rows = std::move(rows);
  return s;
}

CursorState CursorState::query_only_report(bool flag) {
  std::vector<std::vector<Value>> rows(1);
  rows[0].push_back(Value::integer(flag ? 1 : 0));
  return from_rows({"query_only"}, std::move(rows));
}

CursorState CursorState::write_result(std::optional<std::int64_t> lastrowid,
                                      std::int64_t rowcount) {
  CursorState s = empty();
  s.lastrowid = lastrowid;
  s.rowcount = rowcount;
  return s;
}

Row CursorState::take_next() {
  // The slot at position is left moved-from; position only grows, so that slot is not read again.
  Row row{columns, std::move(rows[position])};
  ++position;
  return row;
}

}  // namespace kelvoengine::conn
