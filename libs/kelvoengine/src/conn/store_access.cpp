/*
 * Opens a store over a writer or read-only pager and re-checks a read-only snapshot's fence,
 * converting each store error to an engine error.
 */
#include "kelvoengine/conn/store_access.h"

#include "kelvobrain/pager.h"
#include "kelvoengine/conn/store_result.h"

namespace kelvoengine::conn {

Result<std::unique_ptr<kelvobrain::store::Store>> open_store(const std::string& path,
                                                             bool read_only) {
  using kelvobrain::pager::Pager;
  // Open failures return here, before any store exists.
  auto pager = ZV_TRY(store_result(read_only ? Pager::open_read_only(path) : Pager::open(path)));
  return kelvobrain::store::Store::from_pager(std::move(pager));
}

Result<void> revalidate_snapshot_fence(kelvobrain::store::Store& store) {
  return store_result(store.pager().revalidate_ro_snapshot_fence());
}

}  // namespace kelvoengine::conn
