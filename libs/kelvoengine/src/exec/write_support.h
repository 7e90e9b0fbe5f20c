#pragma once
// Helpers shared by the writing statements.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvoengine/catalog/catalog.h"
#include "kelvoengine/catalog/meta.h"
#include "kelvoengine/error.h"
#include "kelvoengine/eval/eval.h"
#include "kelvoengine/exec/rowcodec.h"
#include "kelvoengine/exec/rows.h"
#include "kelvoengine/exec/select.h"
#include "kelvoengine/plan/binder.h"

namespace kelvoengine::exec {

// The table's root and columns, or "{verb}: unknown table {name}".
struct TableRef {
  std::uint32_t root = 0;
  const catalog::Catalog::Columns* columns = nullptr;
  std::vector<std::string> names;
};
Result<TableRef> find_table(std::string_view verb, std::string_view table,
                            const catalog::Catalog& catalog, const meta::Roots& roots);

// Position of the column of this name (ASCII case ignored), or -1.
std::ptrdiff_t column_index(const catalog::Catalog::Columns& columns, std::string_view name);

// The values paired with the column names as an evaluable row (no "_rowkey").
eval::Row row_of(const std::vector<std::string>& names, std::span<const Value> values);

// Fails with the binder's surplus message when positional values were left unused.
Result<void> check_no_surplus(const Binder& binder);

// Encodes and writes the row values under key.
Result<void> write_row(Store& store, std::uint32_t root, std::int64_t key,
                       std::span<const Value> values);

// Forgets the table's cached write generation unless disarmed: a statement that bumped it
// and then failed leaves the store's value as the truth. Declare it before the TxnGuard so
// that the rollback comes first.
class GenerationGuard {
 public:
  GenerationGuard(meta::MetaTable& meta, std::string_view table) : meta_(meta), table_(table) {}
  GenerationGuard(const GenerationGuard&) = delete;
  GenerationGuard& operator=(const GenerationGuard&) = delete;
  ~GenerationGuard() {
    if (armed_) meta_.forget_col_generation(table_);
  }
  void disarm() { armed_ = false; }

 private:
  meta::MetaTable& meta_;
  std::string_view table_;
  bool armed_ = true;
};

}  // namespace kelvoengine::exec
