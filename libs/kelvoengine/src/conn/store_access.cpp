#include "kelvoengine/conn/store_access.h"

#include "kelvoengine/conn/store_result.h"

namespace kelvoengine::conn {

Result<std::unique_ptr<kelvobrain::store::Store>> open_store(const std::string& path,
                                                             bool read_only) {
  using kelvobrain::store::Store;
  return store_result(read_only ? Store::open_read_only(path) : Store::open(path));
}

Result<void> revalidate_snapshot_fence(kelvobrain::store::Store& store) {
  return store_result(store.revalidate_snapshot_fence());
}

}  // namespace kelvoengine::conn
