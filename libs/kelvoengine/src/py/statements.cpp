/*
 * Runs execute and executemany for the Python classes. Parameters are converted first with the GIL
 * held, because conversion can run Python code. The engine call then runs through run_released,
 * with the GIL released under the database mutex. A failed result is raised through value_or_raise
 * as the mapped Python exception.
 */
#include "kelvoengine/py/statements.h"

#include "kelvoengine/py/errors.h"
#include "kelvoengine/py/values.h"

namespace kelvoengine::py {

conn::CursorState run_execute(const Handle& handle, const std::string& sql, PyObject* params) {
  // A conversion failure raises here, before the mutex is taken or the engine sees the statement.
  StatementParams converted = convert_params(params);
  auto result = run_released(handle, [&](conn::Connection& c) {
    // The converted parameters are moved in, so the lambda must run only once.
    return c.execute_inner(sql, std::move(converted.positional), std::move(converted.named));
  });
  return support::value_or_raise(std::move(result));
}

conn::CursorState run_executemany(const Handle& handle, const std::string& sql,
                                  PyObject* seq_of_params) {
  std::vector<Params> rows = convert_param_rows(seq_of_params);
  auto result = run_released(
      handle, [&](conn::Connection& c) { return c.executemany(sql, std::move(rows)); });
  return support::value_or_raise(std::move(result));
}

}  // namespace kelvoengine::py
