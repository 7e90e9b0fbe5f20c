/*
 * Adds the read-model methods to Connection and RawConn and registers IndexSnapshot, the object
 * that carries exported indexes between connections. Most methods first check that their object
 * still has its handle (ProgrammingError when it is closed), then mark the object busy and run the
 * engine call under the database mutex with the GIL released. Engine results that can fail pass
 * through value_or_raise, which raises the mapped Python exception. A snapshot is a plain vector
 * of entries: export copies entries out of the engine and adopt copies them back in, so one
 * snapshot can serve any number of connections.
 */
#include "kelvoengine/py/read_models.h"

#include <nanobind/stl/optional.h>

#include <mutex>
#include <optional>
#include <utility>

#include "kelvoengine/py/errors.h"
#include "support/py_export.h"

namespace nb = nanobind;

namespace kelvoengine::py {

namespace {

// An empty inner handle means the Connection was closed, and that is reported as ProgrammingError
// before any engine work.
const Handle& open_connection(const PyConnection& self) {
  if (!self.inner) raise_programming_error(kClosedDatabase);
  return self.inner;
}

const Handle& open_adapter(const PyRawConn& self) {
  if (!self.connection) raise_programming_error(kClosedCursor);
  return self.connection;
}

// Publishing can be long, so the GIL is released while the mutex is held; a failed result is
// raised as its mapped exception.
void publish(const Handle& handle) {
  support::value_or_raise(
      run_released(handle, [](conn::Connection& c) { return c.publish_read_models(); }));
}

}  // namespace

void add_connection_read_model_methods(nb::class_<PyConnection>& cls) {
  constexpr const char* kName = "Connection";
  cls.def(
         "export_built_indexes",
         [](PyConnection& self) {
           // The closed check runs before SharedUse, so a closed connection raises
           // ProgrammingError without marking the object busy.
           const Handle& handle = open_connection(self);
           SharedUse use(self.busy, kName);
           return PyIndexSnapshot{
               run_released(handle, [](conn::Connection& c) { return c.export_built_indexes(); })};
         },
         "A snapshot of this connection's built indexes (empty inside a transaction), to hand "
         "to adopt_built_indexes of other connections.")
      .def(
          "try_export_built_indexes",
          [](PyConnection& self) -> std::optional<PyIndexSnapshot> {
            const Handle& handle = open_connection(self);
            // try_to_lock never blocks on the mutex, so the GIL is kept during the short export;
            // contention yields None instead of waiting.
            std::unique_lock<std::mutex> lock(handle->mu, std::try_to_lock);
            if (!lock.owns_lock()) return std::nullopt;
            return PyIndexSnapshot{handle->conn->export_built_indexes()};
          },
          "As export_built_indexes, but None at once when another thread is using the "
          "connection (never waits).")
      .def(
          "adopt_built_indexes",
          [](PyConnection& self, nb::handle snapshot) {
            const Handle& handle = open_connection(self);
            // The argument accepts None at binding level, so this check is what rejects None and
            // wrong types with a clear TypeError.
            if (!nb::isinstance<PyIndexSnapshot>(snapshot))
              throw nb::type_error(
                  "adopt_built_indexes(): argument 'snapshot' must be an IndexSnapshot");
            // The entries are copied while the GIL is held. The engine call below then touches no
            // Python object, and the snapshot stays reusable for other connections.
            std::vector<conn::SnapshotEntry> entries = nb::cast<PyIndexSnapshot&>(snapshot).entries;
            SharedUse use(self.busy, kName);
            run_released(handle, [&](conn::Connection& c) { c.adopt_built_indexes(entries); });
          },
          nb::arg("snapshot").none(),
          "Install the snapshot's indexes for every table whose generation and column set match "
          "this connection's committed state; others are skipped. The snapshot is not consumed.")
      .def(
          "publish_read_models",
          [](PyConnection& self) {
            const Handle& handle = open_connection(self);
            SharedUse use(self.busy, kName);
            publish(handle);
          },
          "Build and publish the read models of every table with declared indexes, for the "
          "read-only connections of this process (read-write connections only).")
      .def(
          "persist_col_indexes",
          [](PyConnection& self) {
            // The sidecar write is done with the GIL released under the mutex, and any engine
            // failure is raised mapped.
            const Handle& handle = open_connection(self);
            support::value_or_raise(
                run_released(handle, [](conn::Connection& c) { return c.persist_col_indexes(); }));
          },
          "Write the built column, id and ordered indexes to the sidecar file records.colindex "
          "beside the database (refused inside a transaction; nothing on a read-only "
          "connection).");
}

void add_raw_conn_read_model_methods(nb::class_<PyRawConn>& cls) {
  constexpr const char* kName = "RawConn";
  cls.def(
         "refresh",
         [](PyRawConn& self) {
           // refresh takes exclusive use while publish takes shared use: moving the visible
           // snapshot must not overlap another call on this adapter.
           const Handle& handle = open_adapter(self);
           ExclusiveUse use(self.busy, kName);
           // The returned value is the engine's answer to whether the visible snapshot moved.
           return support::value_or_raise(
               run_released(handle, [](conn::Connection& c) { return c.refresh_read_view(); }));
         },
         "Re-arm the backing read-only connection to the newest committed snapshot in place, "
         "the freshness path that replaces a close and reopen: unchanged tables keep their "
         "adopted indexes, changed tables re-adopt the writer-published pair at the new "
         "generation. Returns True when the visible snapshot moved; raises on a read-write "
         "backing connection.")
      .def(
          "publish_read_models",
          [](PyRawConn& self) {
            const Handle& handle = open_adapter(self);
            SharedUse use(self.busy, kName);
            publish(handle);
          },
          "Build and publish the read models of every table with declared indexes (read-write "
          "backing connections only).");
}

// IndexSnapshot has no constructor of its own in this binding; instances come from
// export_built_indexes and try_export_built_indexes.
void register_index_snapshot(nb::module_& m) {
  constexpr const char* kDoc =
      "An opaque, transferable snapshot of built index pairs (one entry per table, stamped with "
      "its write generation). Made by Connection.export_built_indexes and handed to "
      "Connection.adopt_built_indexes of any number of other connections.";
  support::export_class<PyIndexSnapshot>(
      m, "IndexSnapshot", kDoc, [](nb::class_<PyIndexSnapshot>& cls) {
        // The length is the number of entries, which the class docstring gives as one per table.
        cls.def("__len__", [](const PyIndexSnapshot& s) { return s.entries.size(); });
      });
}

}  // namespace kelvoengine::py
