/*
 * Exposes the exact cosine index to Python as the ExactIndex class. Each method first turns its
 * Python arguments into plain C++ values while holding the GIL: integers, a label vector, and a
 * flat float row buffer. It then runs an Inner operation inside the Guarded mutex. add_items,
 * knn_query and save_index release the GIL around that locked call. Results and failures travel
 * back as Result values, and value_or_raise and raise_python_error turn failures into Python
 * exceptions.
 */
#include "zavmir_vec_core/register.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/guarded.h"
#include "support/py_error.h"
#include "support/py_export.h"
#include "support/py_gil.h"
#include "support/py_int.h"
#include "zavmir_vec_core/error.h"
#include "zavmir_vec_core/index_file.h"
#include "zavmir_vec_core/inner.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace zavmir_vec_core {

// The error hook of the Python boundary: each kind raises its Python class, message
// unchanged; OSError carries the error number and path.
[[noreturn]] void raise_python_error(const VecError& e) {
  switch (e.kind) {
    case VecError::Kind::Value:
      support::raise_py(PyExc_ValueError, e.message);
    case VecError::Kind::Runtime:
      support::raise_py(PyExc_RuntimeError, e.message);
    case VecError::Kind::Os:
      support::raise_os_error(e.os_errno, e.path);
  }
  // Reached only for a kind value outside the three enumerators.
  support::fault("unknown VecError kind");
}

namespace {

using VecArray = nb::ndarray<const float, nb::device::cpu>;

inline constexpr const char* kPoisonedMessage =
    "exact-vec index poisoned: an earlier operation failed with an internal fault";

// Passed to the Guarded state at construction as its report for a poisoned index.
void report_poisoned() { support::fault(kPoisonedMessage); }

// The Python object: the index state behind its mutex, and the dimension outside it for
// argument checks.
struct PyExactIndex {
  // dim is kept outside the guard so flatten_vecs can check lengths without taking the mutex.
  PyExactIndex(std::uint64_t d, Inner inner) : dim(d), state(std::move(inner), report_poisoned) {}
  const std::uint64_t dim;
  support::Guarded<Inner> state;
};

// ---- argument conversion (TypeError for non-integers, OverflowError out of range)

std::uint64_t to_u64(nb::handle h, const char* fn, const char* name) {
  // The {fn, name} pair names the call and argument in TypeError and OverflowError messages.
  return support::int_arg<std::uint64_t>(h, {fn, name});
}

std::int64_t to_i64(nb::handle h, const char* fn, const char* name) {
  return support::int_arg<std::int64_t>(h, {fn, name});
}

// A sequence of integers (never a str), with a fast path for int64 arrays.
std::vector<std::int64_t> to_labels(nb::handle h, const char* fn) {
  PyObject* obj = h.ptr();
  // A str is itself a sequence, so it is refused here with its own message.
  if (PyUnicode_Check(obj)) throw nb::type_error("labels must be a sequence of integers, not str");
  // bytes and bytearray skip the buffer attempt and go to the sequence path, where their items are
  // small ints.
  if (PyObject_CheckBuffer(obj) && !PyBytes_Check(obj) && !PyByteArray_Check(obj)) {
    Py_buffer view;
    // A buffer that cannot be given C-contiguous fails here; the pending error is cleared and the
    // sequence path is used instead.
    if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
      // A missing format means unsigned bytes. Only native and little-endian prefixes are
      // stripped, so "<q" becomes "q" while ">q" stays on the slower path.
      const char* f = view.format ? view.format : "B";
      if (*f == '=' || *f == '<' || *f == '@') ++f;
      // Only a 1-D array of 8-byte 'q' or 'l' items is copied in bulk. Other buffers, such as
      // int32 or float arrays, fall through and each element is converted.
      const bool int64 =
          view.ndim == 1 && view.itemsize == 8 && (f[0] == 'q' || f[0] == 'l') && f[1] == '\0';
      std::vector<std::int64_t> out;
      if (int64) {
        out.resize(static_cast<std::size_t>(view.shape[0]));
        if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * sizeof(std::int64_t));
      }
      // The buffer is released on both outcomes before any return or fallback.
      PyBuffer_Release(&view);
      if (int64) return out;
    } else {
      PyErr_Clear();
    }
  }
  if (!PySequence_Check(obj)) throw nb::type_error("labels must be a sequence of integers");
  // PySequence_Fast yields a list or tuple with a new reference, which steal takes over; on
  // failure its pending error is rethrown.
  nb::object seq = nb::steal(PySequence_Fast(obj, "labels must be a sequence of integers"));
  if (!seq.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<std::int64_t> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    out[static_cast<std::size_t>(i)] = support::int_arg<std::int64_t>(items[i], {fn, "labels", i});
  return out;
}

// Rows of one argument array: borrowed from a C-contiguous array, copied otherwise.
struct Rows {
  // Points either into the caller's array or into owned.
  const float* data = nullptr;
  std::size_t count = 0;
  std::vector<float> owned;
};

support::Result<Rows, VecError> flatten_vecs(const VecArray& a, std::uint64_t dim) {
  const std::size_t ndim = a.ndim();
  if (ndim != 1 && ndim != 2) {
    return support::err(
        VecError::value("expected 1-D or 2-D vector array, got " + std::to_string(ndim) + "-D"));
  }
  // The last axis is the vector length; a 1-D array is a single vector.
  const std::size_t len = a.shape(ndim - 1);
  if (len != dim) {
    return support::err(VecError::value("vector length " + std::to_string(len) + " != index dim " +
                                        std::to_string(dim)));
  }
  Rows rows;
  rows.count = ndim == 1 ? 1 : a.shape(0);
  const std::int64_t col_stride = a.stride(ndim - 1);
  const std::int64_t row_stride = ndim == 1 ? 0 : a.stride(0);
  // Strides are compared in elements. A row-major (n, dim) array has column stride 1 and row
  // stride dim. A length or count of 1 makes its stride irrelevant.
  const bool contiguous = (len <= 1 || col_stride == 1) &&
                          (rows.count <= 1 || row_stride == static_cast<std::int64_t>(len));
  if (contiguous) {
    rows.data = a.data();
    return rows;
  }
  // Otherwise the rows are gathered element by element. Signed offsets let negative strides work:
  // a reversed (3, 4) view with row stride -4 is copied into order.
  rows.owned.resize(rows.count * len);
  for (std::size_t r = 0; r < rows.count; ++r) {
    const float* src = a.data() + static_cast<std::int64_t>(r) * row_stride;
    for (std::size_t j = 0; j < len; ++j)
      rows.owned[r * len + j] = src[static_cast<std::int64_t>(j) * col_stride];
  }
  rows.data = rows.owned.data();
  return rows;
}

template <class T>
nb::object row_array(std::vector<T>&& values) {
  // The vector moves to the heap, and the capsule deletes it once NumPy drops the array; no float
  // or label is copied.
  auto* heap = new std::vector<T>(std::move(values));
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  // The shape (1, n) gives one result row per query.
  const std::size_t shape[2] = {1, heap->size()};
  return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<2>>(heap->data(), 2, shape, owner));
}

// ---- methods

void init(PyExactIndex* self, nb::handle dim, nb::handle max_elements) {
  const std::uint64_t d = to_u64(dim, "ExactIndex", "dim");
  const std::uint64_t cap = to_u64(max_elements, "ExactIndex", "max_elements");
  // The object is built in place in the storage nanobind supplies. A failing Inner::create raises
  // before the constructor runs.
  new (self) PyExactIndex(d, support::value_or_raise(Inner::create(d, cap)));
}

std::unique_ptr<PyExactIndex> load_index(const std::string& path, nb::handle max_elements) {
  const std::uint64_t cap = to_u64(max_elements, "load", "max_elements");
  Inner inner = support::value_or_raise(zavmir_vec_core::load(path, cap));
  // The dimension comes from the file, not from the caller.
  const std::uint64_t dim = inner.dim();
  return std::make_unique<PyExactIndex>(dim, std::move(inner));
}

void add_items(PyExactIndex& self, const VecArray& vecs, nb::handle labels_arg) {
  const std::vector<std::int64_t> labels = to_labels(labels_arg, "add_items");
  // Conversion and validation happen before the GIL is released, because they touch Python
  // objects.
  const Rows rows = support::value_or_raise(flatten_vecs(vecs, self.dim));
  if (rows.count != labels.size()) {
    raise_python_error(VecError::value(std::to_string(rows.count) + " vectors for " +
                                       std::to_string(labels.size()) + " labels"));
  }
  support::without_gil([&] {
    // The mutex is taken after the GIL is dropped, so a thread blocked on the index is not holding
    // the GIL.
    self.state.with([&](Inner& inner) { inner.add_rows(rows.data, rows.count, labels.data()); });
  });
}

nb::object knn_query(PyExactIndex& self, const VecArray& vec, nb::handle k_arg) {
  const std::uint64_t k = to_u64(k_arg, "knn_query", "k");
  Rows rows = support::value_or_raise(flatten_vecs(vec, self.dim));
  if (rows.count != 1) {
    raise_python_error(VecError::value("knn_query expects exactly one query vector"));
  }
  // The query is copied into a buffer owned by this call before the scan runs without the GIL.
  std::vector<float> query(rows.data, rows.data + self.dim);
  SearchResult found = support::without_gil([&] {
    return self.state.with([&](const Inner& inner) { return inner.top_k(query.data(), k); });
  });
  return nb::make_tuple(row_array(std::move(found.labels)), row_array(std::move(found.distances)));
}

void mark_deleted(PyExactIndex& self, nb::handle label) {
  const std::int64_t l = to_i64(label, "mark_deleted", "label");
  // Runs under the mutex with the GIL held. A missing or already deleted label comes back from
  // Inner as an error and is raised here.
  support::value_or_raise(self.state.with([&](Inner& inner) { return inner.mark_deleted(l); }));
}

void unmark_deleted(PyExactIndex& self, nb::handle label) {
  const std::int64_t l = to_i64(label, "unmark_deleted", "label");
  support::value_or_raise(self.state.with([&](Inner& inner) { return inner.unmark_deleted(l); }));
}

std::uint64_t get_current_count(PyExactIndex& self) {
  return self.state.with([](const Inner& inner) { return inner.count(); });
}

nb::list get_ids_list(PyExactIndex& self) {
  const std::vector<std::int64_t> labels =
      self.state.with([](const Inner& inner) { return inner.labels(); });
  nb::list out;
  for (const std::int64_t l : labels) out.append(nb::int_(l));
  return out;
}

nb::list get_items(PyExactIndex& self, nb::handle labels_arg) {
  const std::vector<std::int64_t> labels = to_labels(labels_arg, "get_items");
  // A missing label raises before any list is built, so the caller gets no partial rows.
  const std::vector<float> flat = support::value_or_raise(self.state.with(
      [&](const Inner& inner) { return inner.get_items(labels.data(), labels.size()); }));
  nb::list out;
  const std::size_t dim = self.dim;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    nb::list row;
    // flat is row-major, labels.size() × dim. Example: with dim 3, the second label's row is
    // flat[3..5].
    for (std::size_t j = 0; j < dim; ++j) row.append(nb::float_(flat[i * dim + j]));
    out.append(row);
  }
  return out;
}

std::uint64_t get_max_elements(PyExactIndex& self) {
  return self.state.with([](const Inner& inner) { return inner.max_elements(); });
}

void resize_index(PyExactIndex& self, nb::handle new_size) {
  const std::uint64_t size = to_u64(new_size, "resize_index", "new_size");
  // A size below the element count comes back as ValueError.
  support::value_or_raise(self.state.with([&](Inner& inner) { return inner.resize(size); }));
}

void save_index(PyExactIndex& self, const std::string& path) {
  // The whole Result is returned through without_gil, so the OSError is raised only after the GIL
  // is held again.
  support::value_or_raise(support::without_gil(
      [&] { return self.state.with([&](const Inner& inner) { return save(inner, path); }); }));
}

constexpr const char* kClassDoc =
    "Exact cosine index with the ANN-shaped surface the storage layer calls.";

}  // namespace

void register_module(nb::module_& m) {
  // The lambda receives the nanobind class object and registers each method with its explicit
  // signature and docstring.
  support::export_class<PyExactIndex>(m, "ExactIndex", kClassDoc, [](auto& cls) {
    cls.def("__init__", &init, "dim"_a, "max_elements"_a,
            nb::sig("def __init__(self, dim: int, max_elements: int) -> None"),
            "Creates an empty index for vectors of `dim` float32 components with room for\n"
            "`max_elements` slots (the capacity grows automatically when full).")
        .def_static("load", &load_index, "path"_a, "max_elements"_a,
                    nb::sig("def load(path: str, max_elements: int) -> ExactIndex"),
                    "Reads an index file written by save_index. The capacity becomes the larger\n"
                    "of `max_elements` and the stored element count. Raises RuntimeError when\n"
                    "the file cannot be read or is not a valid, intact index file.")
        .def("add_items", &add_items, "vecs"_a.noconvert(), "labels"_a,
             nb::sig("def add_items(self, vecs: numpy.ndarray, labels: "
                     "collections.abc.Sequence[int]) -> None"),
             "Adds one vector per label: `vecs` is a float32 array, 1-D for one vector or\n"
             "2-D with one vector per row; row i is stored under labels[i]. A label already\n"
             "present is overwritten and undeleted. Vectors are stored L2-normalised.")
        .def("knn_query", &knn_query, "vec"_a.noconvert(), "k"_a,
             nb::sig("def knn_query(self, vec: numpy.ndarray, k: int) -> tuple[numpy.ndarray, "
                     "numpy.ndarray]"),
             "Returns (labels, distances) of the k nearest live vectors to the single query\n"
             "`vec`, nearest first, as int64 and float32 arrays of shape (1, m) with\n"
             "m = min(k, live elements). The distance is 1 - cosine similarity; equal\n"
             "distances keep insertion order. Exact: every live vector is scanned.")
        .def("mark_deleted", &mark_deleted, "label"_a,
             nb::sig("def mark_deleted(self, label: int) -> None"),
             "Hides `label` from knn_query. Raises RuntimeError if the label is missing or\n"
             "already deleted (callers tell a repeated hide from a fresh one this way).")
        .def("unmark_deleted", &unmark_deleted, "label"_a,
             nb::sig("def unmark_deleted(self, label: int) -> None"),
             "Makes a deleted `label` visible again. Raises RuntimeError if the label is\n"
             "missing or not deleted (nothing to restore).")
        .def("get_current_count", &get_current_count, nb::sig("def get_current_count(self) -> int"),
             "Number of occupied slots, deleted ones included.")
        .def("get_ids_list", &get_ids_list, nb::sig("def get_ids_list(self) -> list[int]"),
             "Every label in slot (insertion) order, deleted ones included.")
        .def("get_items", &get_items, "labels"_a,
             nb::sig(
                 "def get_items(self, labels: collections.abc.Sequence[int]) -> list[list[float]]"),
             "The stored (normalised) vectors of `labels`, in the order given; deleted labels\n"
             "are returned too. Raises RuntimeError on the first missing label, returning\n"
             "nothing (callers use this as the sign that the index lacks labels).")
        .def("get_max_elements", &get_max_elements, nb::sig("def get_max_elements(self) -> int"),
             "The current capacity.")
        .def("resize_index", &resize_index, "new_size"_a,
             nb::sig("def resize_index(self, new_size: int) -> None"),
             "Sets the capacity to `new_size`. Raises ValueError below the element count.")
        .def("save_index", &save_index, "path"_a,
             nb::sig("def save_index(self, path: str) -> None"),
             "Writes the index to `path` atomically (a temporary file beside it, synced,\n"
             "then renamed over it). Raises OSError on failure; the old file stays intact.");
    // The type name carries no module: "ExactIndex", with __module__ "builtins" as for any
    // type created without one.
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name = "ExactIndex";
    cls.attr("__module__") = "builtins";
  });
}

}  // namespace zavmir_vec_core
