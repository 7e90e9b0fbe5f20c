#pragma once
// SELECT execution: picks the cheapest access path for the plan (id lookup, id IN, column
// index probe, ordered top-k / walk / MIN-MAX, COUNT without decode, column-selective
// scan), then runs the common tail (filter, order, offset, limit, projection).

#include <cstdint>
#include <string>
#include <vector>

#include "kelvobrain/store.h"
#include "kelvoengine/catalog/catalog.h"
#include "kelvoengine/catalog/meta.h"
#include "kelvoengine/error.h"
#include "kelvoengine/exec/col_index.h"
#include "kelvoengine/exec/conflict_index.h"
#include "kelvoengine/exec/id_index.h"
#include "kelvoengine/exec/ordered_index.h"
#include "kelvoengine/plan/plan.h"

namespace kelvoengine::exec {

using kelvobrain::codec::Value;
using kelvobrain::store::Store;

// The connection's indexes of one table; each may be absent.
struct TableIndexes {
  IdIndex* id = nullptr;
  ConflictIndex* conflict = nullptr;  // writers only
  ColIndex* col = nullptr;
  OrderedColIndex* ordered = nullptr;
};

struct SelectResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// The access path a SELECT took, in the order the paths are tried.
enum class AccessPath : std::uint8_t {
  SqliteMaster,
  Dbstat,
  SelectExprs,
  GroupBy,
  CountNoDecode,
  CountScan,
  CountProbe,
  OrderedMinMax,
  IdLookup,
  IdIn,
  ColumnProbe,
  OrderedTopK,
  OrderedWalk,
  LimitZero,
  Scan,
};
const char* access_path_name(AccessPath path);

Result<SelectResult> execute_select(const plan::SelectPlan& plan, Store& store,
                                    const catalog::Catalog& catalog, const meta::Roots& roots,
                                    const TableIndexes& indexes);
// As execute_select, also reporting the path taken.
Result<SelectResult> execute_select_instrumented(const plan::SelectPlan& plan, Store& store,
                                                 const catalog::Catalog& catalog,
                                                 const meta::Roots& roots,
                                                 const TableIndexes& indexes, AccessPath& path);

}  // namespace kelvoengine::exec
