#pragma once
// The connection's only reach past the Store API into its pager: opening a store (writer
// or read-only) and re-checking a read-only snapshot's fence at the start of a statement.

#include <memory>
#include <string>

#include "kelvobrain/store.h"
#include "kelvoengine/error.h"

namespace kelvoengine::conn {

// Writer open (takes the advisory lock) or read-only open (no lock, last committed state).
Result<std::unique_ptr<kelvobrain::store::Store>> open_store(const std::string& path,
                                                             bool read_only);

// SnapshotFence when a checkpoint changed the main file since the read-only snapshot.
Result<void> revalidate_snapshot_fence(kelvobrain::store::Store& store);

}  // namespace kelvoengine::conn
