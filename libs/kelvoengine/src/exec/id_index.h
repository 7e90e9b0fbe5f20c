#pragma once
// IdIndex: text id -> the keys of every row holding that id, for a table with a column
// named exactly "id" (ids need not be unique). The map is a shared immutable handle: copying an
// IdIndex shares it, and every change copies it first when another holder shares it (which copies
// only its recent changes), so a copy handed to another connection never changes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvobrain/store.h"
#include "kelvoengine/error.h"
#include "kelvoengine/exec/posting_map.h"

namespace kelvoengine::exec {

class IdIndex {
 public:
  using Map = PostingMap;

  IdIndex();

  // Builds the map by one scan decoding only "id" (nothing when built, or when the table
  // has no "id" column: then it stays unbuilt and answers nothing).
  Result<void> ensure_built(kelvobrain::store::Store& store, std::uint32_t root,
                            const std::vector<std::string>& columns);
  // The keys of the rows holding id, ascending; empty on an unbuilt index.
  std::vector<std::int64_t> lookup(std::string_view id) const;
  // True when some id is held by more than one row.
  bool has_shared_ids() const;
  // These do nothing on an unbuilt index.
  void insert(std::string_view id, std::int64_t key);
  void remove(std::string_view id, std::int64_t key);
  void invalidate();

  bool built() const { return built_; }
  const std::shared_ptr<const Map>& map() const { return map_; }
  // Installs a map (shared, not copied), e.g. from a read model or the sidecar.
  void adopt(std::shared_ptr<const Map> map, bool built);

 private:
  Map& writable();
  std::shared_ptr<const Map> map_;
  bool built_ = false;
};

}  // namespace kelvoengine::exec
