/*
 * Exposes the graph kernels as a nanobind module. Each wrapper copies its arrays and integers into
 * owned values while holding the GIL, runs the kernel on those copies with the GIL released, and
 * passes the result through support::value_or_raise. Results become NumPy arrays that own their
 * vectors, or Python lists of ints filled slot by slot.
 */
#include "zavmir_graph_core/register.h"

#include <fmt/format.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "support/py_error.h"
#include "support/py_export.h"
#include "support/py_gil.h"
#include "support/py_int.h"
#include "zavmir_graph_core/centrality.h"
#include "zavmir_graph_core/clustering.h"
#include "zavmir_graph_core/connectivity.h"
#include "zavmir_graph_core/generators.h"
#include "zavmir_graph_core/shortest.h"

namespace nb = nanobind;

namespace zavmir_graph_core {

// The error hook of the Python boundary: ValueError or RuntimeError by kind, with the
// display text.
[[noreturn]] void raise_python_error(const GraphError& e) {
  // Invalid node ids and invalid arguments raise ValueError, and empty or disconnected graphs
  // raise RuntimeError; the function is marked noreturn, so raise_py must throw rather than
  // return.
  support::raise_py(e.is_value_error() ? PyExc_ValueError : PyExc_RuntimeError, e.display());
}

namespace {

using support::raise_py;
using support::without_gil;

// ---- arguments (GIL held) -------------------------------------------------------------

std::vector<int64_t> copy_int64_array(nb::handle obj, const char* name) {
  using Array = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  Array array;
  // Conversion is disabled, so only an object that is already a one-dimensional, C-contiguous
  // int64 array on the CPU is accepted; anything else raises TypeError naming its type.
  if (!nb::try_cast(obj, array, false)) {
    raise_py(PyExc_TypeError,
             fmt::format("{} must be a one-dimensional contiguous int64 NumPy array, not {}", name,
                         Py_TYPE(obj.ptr())->tp_name));
  }
  const int64_t* data = array.data();
  // The data is copied into a vector, so the kernel can run without the GIL while the Python array
  // stays free to change.
  return std::vector<int64_t>(data, data + array.shape(0));
}

// A non-negative Python int (or an object with __index__) no larger than max.
uint64_t to_count(nb::handle obj, const char* name, uint64_t max) {
  return support::int_arg<uint64_t>(obj, {nullptr, name}, 0, max);
}

Csr copy_csr(nb::handle indptr, nb::handle indices, nb::handle n_nodes) {
  Csr csr;
  csr.indptr = copy_int64_array(indptr, "indptr");
  csr.indices = copy_int64_array(indices, "indices");
  // The count is capped at INT64_MAX so the cast cannot turn negative; the kernels' own checks
  // reject counts above kMaxNodes.
  csr.n_nodes = static_cast<int64_t>(to_count(n_nodes, "n_nodes", INT64_MAX));
  return csr;
}

// ---- running and results ---------------------------------------------------------------

// Kernels run with the GIL released (support::without_gil) on owned copies of their
// arguments; their results go through support::value_or_raise.

template <class T>
nb::object numpy_array(std::vector<T>&& values) {
  // The vector moves to the heap so its storage outlives this call, and data and size are read
  // before ownership passes on.
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  T* data = owned->data();
  const size_t size = owned->size();
  nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  // Ownership is released only after the capsule exists: if creating the capsule throws, the
  // unique_ptr still frees the vector, and afterwards the capsule's deleter frees it when the
  // array is collected.
  owned.release();
  return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(data, {size}, owner));
}

template <class T>
nb::list int_list(const T* values, size_t count) {
  // PyList_New leaves every slot empty, so each slot must be filled; PyList_SET_ITEM takes over
  // the new reference, leaving nothing to release on success.
  nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list.is_valid()) throw nb::python_error();
  for (size_t i = 0; i < count; ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(values[i]));
    if (!item) throw nb::python_error();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Lists of node ids that repeat (edge endpoints): one int object per distinct id, shared by
// every occurrence, instead of a new object per entry.
class SharedInts {
 public:
  // There is one cache slot per possible id, so every value must be below n; gnm_random_graph
  // draws its ids in [0, n).
  explicit SharedInts(uint64_t n) : cache_(n) {}

  nb::list list_of(const std::vector<uint64_t>& values) {
    nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list.is_valid()) throw nb::python_error();
    for (size_t i = 0; i < values.size(); ++i) {
      // Each int is created on first use and held by the cache; inc_ref gives the list its own
      // reference, because PyList_SET_ITEM takes one over.
      nb::object& item = cache_[values[i]];
      if (!item.is_valid()) {
        item = nb::steal(PyLong_FromUnsignedLongLong(values[i]));
        if (!item.is_valid()) throw nb::python_error();
      }
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.inc_ref().ptr());
    }
    return list;
  }

 private:
  std::vector<nb::object> cache_;
};

// ---- the functions ---------------------------------------------------------------------

nb::tuple py_betweenness_centrality(nb::handle indptr, nb::handle indices, nb::handle n_nodes,
                                    bool normalized) {
  Csr csr = copy_csr(indptr, indices, n_nodes);
  // The length is checked here, with the GIL held and in this message's own wording; an empty
  // indptr wraps size() - 1 to the largest size_t, which no n_nodes matches.
  if (csr.indptr.size() - 1 != static_cast<uint64_t>(csr.n_nodes)) {
    raise_py(PyExc_ValueError,
             fmt::format("indptr length {} does not match n_nodes + 1 = {}", csr.indptr.size(),
                         static_cast<uint64_t>(csr.n_nodes) + 1));
  }
  std::vector<double> values =
      support::value_or_raise(without_gil([&] { return betweenness_centrality(csr, normalized); }));
  // Node ids 0 to n - 1 are returned beside the values as a second int64 array.
  std::vector<int64_t> ids(values.size());
  for (size_t v = 0; v < ids.size(); ++v) ids[v] = static_cast<int64_t>(v);
  return nb::make_tuple(numpy_array(std::move(values)), numpy_array(std::move(ids)));
}

double py_average_clustering(nb::handle indptr, nb::handle indices, nb::handle n_nodes) {
  Csr csr = copy_csr(indptr, indices, n_nodes);
  return support::value_or_raise(without_gil([&] { return average_clustering(csr); }));
}

nb::list py_connected_components(nb::handle indptr, nb::handle indices, nb::handle n_nodes) {
  Csr csr = copy_csr(indptr, indices, n_nodes);
  ComponentList components =
      support::value_or_raise(without_gil([&] { return connected_components(csr); }));
  const size_t count = components.offsets.size() - 1;
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!out.is_valid()) throw nb::python_error();
  for (size_t c = 0; c < count; ++c) {
    const uint64_t first = components.offsets[c];
    nb::list members = int_list(components.nodes.data() + first, components.offsets[c + 1] - first);
    // release hands the member list's reference to the outer list, where PyList_SET_ITEM takes it
    // over.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(c), members.release().ptr());
  }
  return out;
}

bool py_is_connected(nb::handle indptr, nb::handle indices, nb::handle n_nodes) {
  Csr csr = copy_csr(indptr, indices, n_nodes);
  return support::value_or_raise(without_gil([&] { return is_connected(csr); }));
}

nb::list py_selfloop_edges(nb::handle indptr, nb::handle indices, nb::handle n_nodes) {
  Csr csr = copy_csr(indptr, indices, n_nodes);
  std::vector<int64_t> nodes =
      support::value_or_raise(without_gil([&] { return selfloop_nodes(csr); }));
  nb::list out;
  for (int64_t u : nodes) out.append(nb::make_tuple(u, u));
  return out;
}

nb::tuple py_gnm_random_graph(nb::handle n, nb::handle m, nb::handle seed) {
  const uint64_t n_value = to_count(n, "n", UINT64_MAX);
  const uint64_t m_value = to_count(m, "m", UINT64_MAX);
  // Each argument may span the full unsigned 64-bit range; n = 0 and m beyond n(n - 1)/2 are
  // rejected inside the kernel.
  const uint64_t seed_value = to_count(seed, "seed", UINT64_MAX);
  EdgeLists edges = support::value_or_raise(
      without_gil([&] { return gnm_random_graph(n_value, m_value, seed_value); }));
  // There are 2m endpoints for n possible ids; when the endpoints are at least as many as the ids,
  // a cache of n slots costs no more than the lists. Example: n = 10 with m = 5 shares ints, while
  // n = 100 with m = 5 makes one int per entry and allocates no cache.
  if (n_value <= 2 * edges.u.size()) {  // ids repeat: share their int objects
    SharedInts ints(n_value);
    // Both lists draw on one cache, so an id found in both u and v is the same int object.
    nb::list u_list = ints.list_of(edges.u);
    return nb::make_tuple(u_list, ints.list_of(edges.v));
  }
  return nb::make_tuple(int_list(edges.u.data(), edges.u.size()),
                        int_list(edges.v.data(), edges.v.size()));
}

double py_average_shortest_path_length(nb::handle indptr, nb::handle indices, nb::handle n_nodes) {
  Csr csr = copy_csr(indptr, indices, n_nodes);
  return support::value_or_raise(without_gil([&] { return average_shortest_path_length(csr); }));
}

double py_average_shortest_path_length_sampled(nb::handle indptr, nb::handle indices,
                                               nb::handle n_nodes, nb::handle n_sources) {
  Csr csr = copy_csr(indptr, indices, n_nodes);
  // The count has no upper limit within 64 bits; a count at or above the component size gives the
  // exact mean, as the docstring below states.
  const uint64_t sources = to_count(n_sources, "n_sources", UINT64_MAX);
  return support::value_or_raise(
      without_gil([&] { return average_shortest_path_length_sampled(csr, sources); }));
}

// This is the shared tail of every CSR function's docstring.
constexpr const char* kCsrArgs =
    "The graph is undirected and unweighted, given as CSR arrays: the neighbours of node i are\n"
    "indices[indptr[i]:indptr[i + 1]] (both one-dimensional contiguous int64 arrays), node ids\n"
    "0 to n_nodes - 1.";

template <class Fn>
void def_csr_kernel(nb::module_& m, const char* name, Fn fn, const char* summary) {
  const std::string doc = std::string(summary) + "\n\n" + kCsrArgs;
  // Only the three CSR arguments are declared here, so this helper suits kernels with no further
  // parameters.
  m.def(name, fn, nb::arg("indptr"), nb::arg("indices"), nb::arg("n_nodes"), doc.c_str());
  support::export_name(m, name);
}

}  // namespace

void register_module(nb::module_& m) {
  // This function is declared by hand because of its fourth argument, normalized, which defaults
  // to true.
  m.def("betweenness_centrality", &py_betweenness_centrality, nb::arg("indptr"), nb::arg("indices"),
        nb::arg("n_nodes"), nb::arg("normalized") = true,
        (std::string("Brandes betweenness centrality of the multigraph of the CSR's upper "
                     "triangle.\n\nReturns (centrality float64[n_nodes], node ids int64[n_nodes]). "
                     "normalized scales by 1/((n-1)(n-2)) for n > 2; otherwise values are "
                     "halved.\n\n") +
         kCsrArgs)
            .c_str());
  support::export_name(m, "betweenness_centrality");
  def_csr_kernel(m, "average_clustering", &py_average_clustering,
                 "Mean local clustering coefficient over all nodes (0 for degree < 2).");
  def_csr_kernel(m, "connected_components", &py_connected_components,
                 "Connected components as lists of node ids, each sorted, ordered by smallest id.");
  def_csr_kernel(m, "is_connected", &py_is_connected,
                 "Whether the graph has exactly one component (ValueError for no nodes).");
  def_csr_kernel(m, "selfloop_edges", &py_selfloop_edges,
                 "(u, u) for every node u whose row lists u, in node order.");

  m.def("gnm_random_graph", &py_gnm_random_graph, nb::arg("n"), nb::arg("m"), nb::arg("seed"),
        "Erdos-Renyi G(n, m): (u_list, v_list) of m distinct undirected edges, drawn with\n"
        "PCG-XSL-RR 128/64 from the unsigned 64-bit seed; the same seed gives the same lists.");
  support::export_name(m, "gnm_random_graph");

  def_csr_kernel(m, "average_shortest_path_length", &py_average_shortest_path_length,
                 "Exact mean shortest-path length over ordered node pairs of the largest\n"
                 "component (ties to the smallest node id); 0.0 for one node or none.");
  // This function is declared by hand, like betweenness_centrality, because of its extra n_sources
  // argument.
  m.def("average_shortest_path_length_sampled", &py_average_shortest_path_length_sampled,
        nb::arg("indptr"), nb::arg("indices"), nb::arg("n_nodes"), nb::arg("n_sources"),
        (std::string(
             "Mean shortest-path length of the largest component from n_sources evenly\n"
             "strided sources (every node when n_sources >= its size: the exact value).\n\n") +
         kCsrArgs)
            .c_str());
  support::export_name(m, "average_shortest_path_length_sampled");
}

}  // namespace zavmir_graph_core
