/*
 * Connects the Python module's functions to the projection, bsc, fhrr and sparse cores. Every
 * argument is converted while the GIL is held: bytes are borrowed in place, other inputs are
 * copied into storage owned by the call. Only then do the heavy calls run through
 * support::without_gil, reading nothing but that storage and a fresh output buffer. An HvError
 * from a core becomes a ValueError and a wrong argument type becomes a TypeError, each naming the
 * function and argument. Results go back as bytes objects or as lists of ints.
 */
#include "kelvo_hd/register.h"

#include <nanobind/ndarray.h>

#include <array>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "kelvo_hd/bsc.h"
#include "kelvo_hd/errors.h"
#include "kelvo_hd/fhrr.h"
#include "kelvo_hd/projection.h"
#include "kelvo_hd/sparse.h"
#include "support/py_error.h"
#include "support/py_export.h"
#include "support/py_gil.h"
#include "support/py_int.h"

namespace nb = nanobind;

namespace kelvo_hd {

// The error hook of the Python boundary: every HvError is a ValueError with its display text.
[[noreturn]] void raise_python_error(const HvError& e) {
  support::raise_py(PyExc_ValueError, e.display());
}

namespace {

using ByteSpan = std::span<const uint8_t>;
using support::ArgName;
using support::raise_py;
using support::value_or_raise;

std::string argument(const char* fn, const char* name) { return ArgName{fn, name}.text(); }

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// ---- argument conversion (GIL held) --------------------------------------------------

ByteSpan bytes_arg(nb::handle h, const char* fn, const char* name) {
  PyObject* o = h.ptr();
  if (!PyBytes_Check(o))
    raise_py(PyExc_TypeError, argument(fn, name) + " must be bytes, not " + type_name(o));
  // The span borrows the object's own buffer, so it is valid only while the caller's handle keeps
  // the object alive. PyBytes_Check also accepts subclasses of bytes; bytearray and memoryview are
  // rejected.
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), size_t(PyBytes_GET_SIZE(o))};
}

void require_list(nb::handle h, const char* fn, const char* name) {
  if (!PyList_Check(h.ptr()))
    raise_py(PyExc_TypeError, argument(fn, name) + " must be list, not " + type_name(h.ptr()));
}

int64_t int64_arg(nb::handle h, const char* fn, const char* name) {
  return support::int_arg<int64_t>(h, {fn, name});
}

// A dimension: a non-negative int below 2**63.
uint64_t dimension_arg(nb::handle h, const char* fn, const char* name) {
  return support::int_arg<uint64_t>(h, {fn, name}, 0, uint64_t(INT64_MAX));
}

// Appends the ints in [0, max] of any sequence `seq` to `out`; `where` names the sequence.
template <class T>
void int_sequence(nb::handle seq, T max, const ArgName& where, std::vector<T>& out) {
  PyObject* o = seq.ptr();
  // An exact list is walked in place, which avoids the new list PySequence_Fast would build.
  if (PyList_CheckExact(o)) {
    // The size is read on every step: an item's __index__ may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      PyObject* item = PyList_GET_ITEM(o, i);
      if (PyLong_CheckExact(item)) [[likely]] {  // runs no Python code: no reference needed
        out.push_back(support::int_arg<T>(item, {where.fn, where.name, i}, 0, max));
      } else {
        // A borrowed reference keeps the item alive even if its __index__ removes it from the list
        // during conversion.
        nb::object keep = nb::borrow(item);
        out.push_back(support::int_arg<T>(keep, {where.fn, where.name, i}, 0, max));
      }
    }
    return;
  }
  // Returns an exact list or tuple itself, or a new list built by iterating anything else; the
  // empty message is never shown because a TypeError is replaced below.
  PyObject* fast = PySequence_Fast(o, "");
  if (!fast) {
    // Errors other than TypeError, such as one raised by the object's own iterator, propagate
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise_py(PyExc_TypeError, where.text() + " must be a sequence of ints, not " + type_name(o));
  }
  // Owning the new reference releases it on every exit, including a failed item conversion.
  nb::object keep = nb::steal(fast);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast, i));
    out.push_back(support::int_arg<T>(item, {where.fn, where.name, i}, 0, max));
  }
}

// `sparse::extract_indices`: the unsigned 16-bit positions of a list argument, held inline
// for codes of the usual size (no allocation).
class IndexList {
 public:
  IndexList(nb::handle h, const char* fn, const char* name) {
    require_list(h, fn, name);
    PyObject* list = h.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(list);
    // Longer lists, and any item the fast loop cannot take, go through int_sequence, which
    // reconverts from index 0 and reports the exact offending item and index.
    if (n <= Py_ssize_t(kInline)) {
      // Exact small ints run no Python code, so the list cannot change under this loop;
      // anything else (and every error) takes the general conversion below.
      Py_ssize_t i = 0;
      for (; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        long long v = 0;
        // compact_int_value is tried only on exact ints, so no Python code runs and no reference
        // is needed.
        if (!PyLong_CheckExact(item) || !support::compact_int_value(item, v) || v < 0 ||
            v > 0xFFFF) {
          break;
        }
        inline_[size_t(i)] = uint16_t(v);
      }
      if (i == n) {
        view_ = {inline_.data(), size_t(n)};
        return;
      }
    }
    // int_sequence appends, so heap_ starts empty and is reserved to the list length.
    heap_.reserve(size_t(n));
    int_sequence<uint16_t>(h, 0xFFFF, {fn, name}, heap_);
    // view_ points into either inline_ or heap_ of this object, which is why copying is deleted: a
    // copy's view would still point into the original's storage.
    view_ = heap_;
  }
  IndexList(const IndexList&) = delete;
  IndexList& operator=(const IndexList&) = delete;

  // The returned span is valid only while this IndexList lives.
  sparse::Positions positions() const { return view_; }

 private:
  static constexpr size_t kInline = 64;
  std::array<uint16_t, kInline> inline_;
  sparse::Code heap_;
  sparse::Positions view_;
};

// The byte vectors of a list argument, readable without the GIL: bytes items are used in
// place (kept alive by a reference), other sequences of ints 0 to 255 are copied.
struct ByteVectors {
  // References that keep the borrowed bytes buffers alive until the call ends.
  std::vector<nb::object> refs;
  // A deque, so adding a copy never moves earlier ones and the spans already in `items` stay
  // valid.
  std::deque<std::vector<uint8_t>> copies;
  // One span per list item, in list order.
  std::vector<ByteSpan> items;
};

// Converts item by item, running `check(len)` on each before converting the next, so that
// the first offending item is the one reported.
template <class Check>
void byte_vectors(nb::handle list, const char* fn, const char* name, ByteVectors& out,
                  Check check) {
  require_list(list, fn, name);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    nb::object item = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
    ByteSpan span;
    if (PyBytes_Check(item.ptr())) {
      span = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(item.ptr())),
              size_t(PyBytes_GET_SIZE(item.ptr()))};
      out.refs.push_back(std::move(item));
    } else if (PyByteArray_Check(item.ptr())) {
      const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(item.ptr()));
      out.copies.emplace_back(p, p + PyByteArray_GET_SIZE(item.ptr()));
      span = out.copies.back();
    } else {
      // Any other item must be a sequence of ints 0 to 255; errors name it with its list index.
      int_sequence<uint8_t>(item, 0xFF, {fn, name, i}, out.copies.emplace_back());
      span = out.copies.back();
    }
    // The check sees only the length; if it fails, this item is not added and the error is raised
    // before later items are converted.
    value_or_raise(check(span.size()));
    out.items.push_back(span);
  }
}

// ---- results ---------------------------------------------------------------------------

// A new bytes object of n bytes whose buffer the caller fills (also without the GIL: no
// one else holds it yet).
nb::bytes new_bytes(size_t n, uint8_t*& data) {
  // The buffer is left uninitialised, so the caller must write all n bytes before the object
  // escapes.
  PyObject* o = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
  // A null result means allocation failed with a Python exception already set, which python_error
  // carries.
  if (!o) throw nb::python_error();
  data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(o));
  return nb::steal<nb::bytes>(o);
}

// A new reference to the int p. Positions below sparse::kD (every filled or permuted
// position) come from a table of int objects made once per process, as CPython does for
// its small ints: a result list then costs no int allocation, and freeing it none either.
// Caller holds the GIL, which guards the table.
PyObject* position_int(uint16_t p) {
  // Each filled slot holds one reference for the life of the process and is never released.
  static PyObject* table[sparse::kD] = {};
  // Larger positions get a fresh int each time.
  if (p >= sparse::kD) return PyLong_FromLong(p);
  PyObject*& slot = table[p];
  if (slot == nullptr) {
    slot = PyLong_FromLong(p);
    // On failure the slot stays null, so a later call tries again.
    if (slot == nullptr) return nullptr;
  }
  // The table keeps its own reference; this adds the one handed to the caller.
  Py_INCREF(slot);
  return slot;
}

nb::list int_list(const sparse::Code& code) {
  PyObject* list = PyList_New(Py_ssize_t(code.size()));
  if (!list) throw nb::python_error();
  // Owning the list at once frees it if a later element fails; unfilled slots are null, which list
  // deallocation tolerates.
  nb::list out = nb::steal<nb::list>(list);
  for (size_t i = 0; i < code.size(); ++i) {
    PyObject* v = position_int(code[i]);
    if (!v) throw nb::python_error();
    // PyList_SET_ITEM takes over the reference from position_int.
    PyList_SET_ITEM(list, Py_ssize_t(i), v);
  }
  return out;
}

// ---- the functions ---------------------------------------------------------------------

using Float32Vector = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

nb::bytes py_project(Float32Vector emb) {
  // noconvert on the argument means only a one-dimensional, C-contiguous float32 CPU array reaches
  // here.
  const size_t n = emb.shape(0);
  if (n != projection::kRows) raise_python_error(HvError::length_mismatch(projection::kRows, n));
  // The values are copied so that the array's buffer, which other threads may write, is never read
  // after the GIL is released; project checks length and finiteness again.
  std::vector<float> values(emb.data(), emb.data() + n);
  const projection::Code bits =
      value_or_raise(support::without_gil([&] { return projection::project(values); }));
  return nb::bytes(bits.data(), bits.size());
}

template <auto Op>
nb::bytes elementwise(nb::handle a, nb::handle b, const char* fn, const char* an, const char* bn) {
  // The output takes a's length; Op checks b against it and returns the error that value_or_raise
  // raises.
  ByteSpan x = bytes_arg(a, fn, an), y = bytes_arg(b, fn, bn);
  uint8_t* out;
  // The result object exists before Op runs because Op writes straight into its buffer; on an
  // error it is discarded.
  nb::bytes result = new_bytes(x.size(), out);
  value_or_raise(Op(x, y, std::span<uint8_t>(out, x.size())));
  return result;
}

template <auto Op>
nb::bytes permuted(nb::handle hv, nb::handle shift, const char* fn) {
  ByteSpan x = bytes_arg(hv, fn, "hv");
  int64_t s = int64_arg(shift, fn, "shift");
  uint8_t* out;
  // The output always has the input's length; shift has already been converted, so a bad shift
  // raises before anything is allocated.
  nb::bytes result = new_bytes(x.size(), out);
  Op(x, s, std::span<uint8_t>(out, x.size()));
  return result;
}

nb::bytes py_bsc_bundle(nb::handle bound_hvs, nb::handle d) {
  const char* fn = "bsc_bundle";
  // The list type is checked before d, so a wrong list is reported first.
  require_list(bound_hvs, fn, "bound_hvs");
  const uint64_t d_bits = dimension_arg(d, fn, "d");
  // d is validated before any item so that each item's length check can compare against it.
  value_or_raise(bsc::check_bundle_dimension(d_bits));
  ByteVectors inputs;
  byte_vectors(bound_hvs, fn, "bound_hvs", inputs,
               [&](size_t len) { return bsc::check_bundle_input(d_bits, len); });
  uint8_t* out;
  nb::bytes result = new_bytes(size_t(d_bits / 8), out);
  // Without the GIL the core reads only spans kept alive by `inputs` and writes into the unshared
  // result buffer.
  value_or_raise(support::without_gil([&] {
    return bsc::bundle_impl(inputs.items, d_bits, std::span<uint8_t>(out, size_t(d_bits / 8)));
  }));
  return result;
}

nb::bytes py_fhrr_bundle(nb::handle hvs) {
  ByteVectors inputs;
  // Each item's length is checked by fhrr::check_bundle_input as it is converted.
  byte_vectors(hvs, "fhrr_bundle", "hvs", inputs, fhrr::check_bundle_input);
  uint8_t* out;
  // The output always has kBundleDimension bytes, whatever the inputs.
  nb::bytes result = new_bytes(fhrr::kBundleDimension, out);
  value_or_raise(support::without_gil([&] {
    return fhrr::bundle_impl(inputs.items, std::span<uint8_t>(out, fhrr::kBundleDimension));
  }));
  return result;
}

nb::list py_sparse_bundle(nb::handle hvs) {
  const char* fn = "sparse_bundle";
  require_list(hvs, fn, "hvs");
  // The whole sparse bundle runs with the GIL held.
  std::vector<sparse::Code> codes;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hvs.ptr()); ++i) {
    nb::object item = nb::borrow(PyList_GET_ITEM(hvs.ptr(), i));
    int_sequence<uint16_t>(item, 0xFFFF, {fn, "hvs", i}, codes.emplace_back());
  }
  // Views are taken only after the loop: growing `codes` while converting would move its elements.
  std::vector<sparse::Positions> views(codes.begin(), codes.end());
  return int_list(sparse::bundle_impl(views));
}

}  // namespace

void register_module(nb::module_& m) {
  // Each function is both defined on the module and passed to support::export_name.
  auto add = [&](const char* name, auto&& fn, auto&&... extra) {
    m.def(name, std::forward<decltype(fn)>(fn), std::forward<decltype(extra)>(extra)...);
    support::export_name(m, name);
  };

  // Because of noconvert, nanobind rejects arrays of another dtype or layout instead of converting
  // them.
  add("project", &py_project, nb::arg("emb").noconvert(),
      "Projects a 384-float32 embedding to a 10000-bit binary spatter code (1250 bytes).");

  add(
      "bsc_bind",
      [](nb::handle a, nb::handle b) { return elementwise<bsc::bind>(a, b, "bsc_bind", "a", "b"); },
      nb::arg("a"), nb::arg("b"), nb::sig("def bsc_bind(a: bytes, b: bytes) -> bytes"),
      "Byte-wise exclusive or of two equally long vectors.");
  add("bsc_bundle", &py_bsc_bundle, nb::arg("bound_hvs"), nb::arg("d"),
      nb::sig("def bsc_bundle(bound_hvs: list, d: int) -> bytes"),
      "Bit-wise majority (ties to 1) of vectors of d bits.");
  add(
      "bsc_permute",
      [](nb::handle hv, nb::handle shift) {
        return permuted<bsc::permute_impl>(hv, shift, "bsc_permute");
      },
      nb::arg("hv"), nb::arg("shift"), nb::sig("def bsc_permute(hv: bytes, shift: int) -> bytes"),
      "Cyclic rotation of the bits by shift places towards the end.");
  add(
      "bsc_hamming",
      [](nb::handle a, nb::handle b) {
        return bsc::hamming(bytes_arg(a, "bsc_hamming", "a"), bytes_arg(b, "bsc_hamming", "b"));
      },
      nb::arg("a"), nb::arg("b"), nb::sig("def bsc_hamming(a: bytes, b: bytes) -> float"),
      "Fraction of differing bits (1.0 for different lengths).");
  add(
      "bsc_cosine_packed",
      [](nb::handle a, nb::handle b) {
        return bsc::cosine_packed(bytes_arg(a, "bsc_cosine_packed", "a"),
                                  bytes_arg(b, "bsc_cosine_packed", "b"));
      },
      nb::arg("a"), nb::arg("b"), nb::sig("def bsc_cosine_packed(a: bytes, b: bytes) -> float"),
      "1 - 2 * hamming (0.0 for different lengths or empty vectors).");

  add(
      "fhrr_bind",
      [](nb::handle a, nb::handle b) {
        return elementwise<fhrr::bind>(a, b, "fhrr_bind", "a", "b");
      },
      nb::arg("a"), nb::arg("b"), nb::sig("def fhrr_bind(a: bytes, b: bytes) -> bytes"),
      "Phase addition, element-wise modulo 256.");
  add(
      "fhrr_unbind",
      [](nb::handle bound, nb::handle key) {
        return elementwise<fhrr::unbind>(bound, key, "fhrr_unbind", "bound", "key");
      },
      nb::arg("bound"), nb::arg("key"),
      nb::sig("def fhrr_unbind(bound: bytes, key: bytes) -> bytes"),
      "Phase subtraction, element-wise modulo 256.");
  add("fhrr_bundle", &py_fhrr_bundle, nb::arg("hvs"),
      nb::sig("def fhrr_bundle(hvs: list) -> bytes"),
      "Circular mean of the phases of 10000-element vectors.");
  add(
      "fhrr_permute",
      [](nb::handle hv, nb::handle shift) {
        return permuted<fhrr::permute_impl>(hv, shift, "fhrr_permute");
      },
      nb::arg("hv"), nb::arg("shift"), nb::sig("def fhrr_permute(hv: bytes, shift: int) -> bytes"),
      "Cyclic rotation of the elements by shift places towards the end.");
  add(
      "fhrr_similarity",
      [](nb::handle a, nb::handle b) {
        return fhrr::similarity(bytes_arg(a, "fhrr_similarity", "a"),
                                bytes_arg(b, "fhrr_similarity", "b"));
      },
      nb::arg("a"), nb::arg("b"), nb::sig("def fhrr_similarity(a: bytes, b: bytes) -> float"),
      "Mean cosine of the phase differences (0.0 for different lengths or empty vectors).");

  add(
      "sparse_bind",
      [](nb::handle a, nb::handle b) {
        // hv-style arguments are converted left to right, so a bad a is reported before b is
        // examined.
        const IndexList x(a, "sparse_bind", "a"), y(b, "sparse_bind", "b");
        return int_list(sparse::bind(x.positions(), y.positions()));
      },
      nb::arg("a"), nb::arg("b"), nb::sig("def sparse_bind(a: list, b: list) -> list"),
      "Union of two codes, cut or deterministically filled to 20 positions.");
  add(
      "sparse_unbind",
      [](nb::handle bound, nb::handle key) {
        const IndexList x(bound, "sparse_unbind", "bound"), y(key, "sparse_unbind", "key");
        return int_list(sparse::unbind(x.positions(), y.positions()));
      },
      nb::arg("bound"), nb::arg("key"),
      nb::sig("def sparse_unbind(bound: list, key: list) -> list"),
      "Positions of bound not in key, cut or deterministically filled to 20 positions.");
  add("sparse_bundle", &py_sparse_bundle, nb::arg("hvs"),
      nb::sig("def sparse_bundle(hvs: list) -> list"),
      "The 20 positions named most often, ascending.");
  add(
      "sparse_permute",
      [](nb::handle hv, nb::handle shift) {
        const IndexList x(hv, "sparse_permute", "hv");
        return int_list(
            sparse::permute_impl(x.positions(), int64_arg(shift, "sparse_permute", "shift")));
      },
      nb::arg("hv"), nb::arg("shift"), nb::sig("def sparse_permute(hv: list, shift: int) -> list"),
      "Every position moved by shift modulo 2048, ascending.");
  add(
      "sparse_similarity",
      [](nb::handle a, nb::handle b) {
        const IndexList x(a, "sparse_similarity", "a"), y(b, "sparse_similarity", "b");
        return sparse::similarity(x.positions(), y.positions());
      },
      nb::arg("a"), nb::arg("b"), nb::sig("def sparse_similarity(a: list, b: list) -> float"),
      "Jaccard index of the two position sets.");
}

}  // namespace kelvo_hd
