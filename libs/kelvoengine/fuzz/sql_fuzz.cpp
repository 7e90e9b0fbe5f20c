/*
 * Drives the front end with fuzz input, one statement per line and at most 16 lines. Each line is
 * parsed. A SELECT is planned and bound; INSERT, UPDATE and DELETE are bound; anything else is
 * applied to the catalog. Bound expressions are evaluated against a fixed sample row. The catalog
 * starts with table t and is shared across lines, so DDL in one line shapes how later lines plan.
 * Whatever the parse result, each raw line also goes to the datetime parser, the LIKE matcher and
 * NUMERIC coercion.
 */
#include "sql_fuzz.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvoengine/catalog/catalog.h"
#include "kelvoengine/eval/eval.h"
#include "kelvoengine/parser/parser.h"
#include "kelvoengine/plan/binder.h"
#include "kelvoengine/plan/plan.h"

namespace kelvoengine::fuzz {

namespace {

using ast::Value;

eval::Row sample_row() {
  return eval::Row::from_pairs({{"a", Value::integer(7)},
                                {"b", Value::text("007")},
                                {"c", Value::real(2.5)},
                                {"d", Value::null()},
                                {"e", Value::blob({0xC3, 0x28, 0x41})},
                                {"ts", Value::text("2024-02-29T23:30:00+01:00")}});
}

std::vector<Value> params() {
  std::vector<Value> v;
  // The 24 values cycle through four kinds by i % 4: i = 5 gives text "t5", i = 6 gives real 6.5,
  // and the default case appends the digit i % 9 + 1, so i = 7 ends in 8.
  for (int i = 0; i < 24; ++i) {
    switch (i % 4) {
      case 0:
        v.push_back(Value::integer(i));
        break;
      case 1:
        v.push_back(Value::text("t" + std::to_string(i)));
        break;
      case 2:
        v.push_back(Value::real(i + 0.5));
        break;
      default:
        v.push_back(Value::text("2024-01-0" + std::to_string(i % 9 + 1)));
        break;
    }
  }
  return v;
}

void exercise_expr(const ast::Expr& expr, exec::Binder& binder, const eval::Row& row) {
  auto bound = binder.bind(expr);
  // Unbindable expressions are skipped. The rest are evaluated both as a predicate and as a value,
  // and that value's sort key is compared with column a's sort key built with the opposite flag
  // pair.
  if (!bound.ok()) return;
  (void)eval::eval_predicate(bound.value(), row);
  Value v = eval::eval_expr(bound.value(), row).to_value();
  (void)eval::sort_key(v, true, true).cmp(eval::sort_key(row.get_or_null("a"), false, false));
}

void exercise_stmt(const ast::Stmt& stmt, catalog::Catalog& cat, const eval::Row& row) {
  exec::NamedParams named{{"x", Value::integer(1)}, {"name", Value::text("n")}};
  if (stmt.select()) {
    // A non-owning handle: the statement outlives the plan here.
    auto plan = plan::plan_select(std::shared_ptr<const ast::Stmt>(std::shared_ptr<void>(), &stmt),
                                  cat, params(), named);
    if (!plan.ok()) return;
    exec::Binder binder(std::move(plan.value().positional), std::move(plan.value().named));
    for (const auto& se : plan.value().select.select_exprs) exercise_expr(se.expr, binder, row);
    if (plan.value().select.where_clause)
      exercise_expr(*plan.value().select.where_clause, binder, row);
    (void)binder.resolve_limit(plan.value().select.limit, plan.value().select.limit_param);
    (void)binder.resolve_limit(plan.value().select.offset, plan.value().select.offset_param);
  } else if (const auto* ins = stmt.insert()) {
    // INSERT gets positional parameters only; UPDATE and DELETE also get the named ones.
    exec::Binder binder(params(), std::nullopt);
    for (const auto& e : ins->values) exercise_expr(e, binder, row);
    for (const auto& [col, e] : ins->conflict_sets) exercise_expr(e, binder, row);
  } else if (const auto* up = stmt.update()) {
    exec::Binder binder(params(), named);
    for (const auto& [col, e] : up->sets) exercise_expr(e, binder, row);
    if (up->where_clause) exercise_expr(*up->where_clause, binder, row);
  } else if (const auto* del = stmt.del()) {
    exec::Binder binder(params(), named);
    if (del->where_clause) exercise_expr(*del->where_clause, binder, row);
  } else {
    (void)cat.apply_ddl(stmt);
    const std::string& table = cat.tables.empty() ? std::string() : cat.tables.back().first;
    (void)cat.table_info(table);
    (void)cat.index_list(table);
    (void)cat.sqlite_master_rows();
  }
}

}  // namespace

void run_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  catalog::Catalog cat;
  (void)cat.apply_create_table("CREATE TABLE t (a INTEGER, b TEXT, c REAL, d, e BLOB, ts)");
  const eval::Row row = sample_row();
  std::size_t start = 0;
  // A trailing newline adds one last empty line, and no more than 16 lines are run.
  for (int statements = 0; start <= input.size() && statements < 16; ++statements) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    auto stmt = parser::parse(line);
    if (stmt.ok()) exercise_stmt(stmt.value(), cat, row);
    (void)eval::parse_datetime(line);
    (void)eval::like_match(Value::text(std::string(line)), Value::text(std::string(line)));
    (void)catalog::coerce_affinity(Value::text(std::string(line)), "NUMERIC");
    start = end + 1;
  }
}

}  // namespace kelvoengine::fuzz

#ifdef KELVOENGINE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvoengine::fuzz::run_one(data, size);
  return 0;
}
#endif
