// Read-model seams of Connection: where built in-memory indexes will be handed between
// connections of one process (publish after commits and SELECTs, adoption at open) and
// loaded from the column-index sidecar. Each is a no-op here: every index is built lazily
// by the connection that needs it.

#include "kelvoengine/conn/connection.h"

namespace kelvoengine::conn {

void Connection::serve_pending_publishes() {}

void Connection::publish_indexes_on_demand() {}

void Connection::maybe_publish_built_indexes(const std::string&) {}

void Connection::adopt_sidecar_indexes() {}

void Connection::adopt_from_built_cache_or_demand() {}

}  // namespace kelvoengine::conn
