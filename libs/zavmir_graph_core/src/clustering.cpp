#include "zavmir_graph_core/clustering.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

namespace zavmir_graph_core {

namespace {

// Work (row entries) below which the coefficients are computed on the calling thread.
constexpr int64_t kParallelMinEntries = 200'000;
constexpr NodeId kNodesPerTask = 1024;

// Coefficient of node i. later[x] counts the positions q > p of row i whose entry x differs
// from i; the pairs (p, q) with row[q] in row u = row[p] are then the counts of the distinct
// entries of row u. later is zero on entry and on return.
double local_clustering(const Csr& csr, NodeId i, uint32_t* later) {
  const int64_t* indptr = csr.indptr.data();
  const int64_t* indices = csr.indices.data();
  const int64_t begin = indptr[i];
  const int64_t end = indptr[i + 1];
  const int64_t d = end - begin;
  if (d < 2) return 0.0;
  uint64_t t = 0;
  for (int64_t p = end; p-- > begin;) {
    const int64_t u = indices[p];
    if (u == i) continue;
    if (p + 1 < end) {  // row u against the counts of the positions after p
      int64_t previous = -1;
      for (int64_t k = indptr[u]; k < indptr[u + 1]; ++k) {
        const int64_t x = indices[k];
        if (x == previous) continue;  // membership, not multiplicity
        previous = x;
        t += later[x];
      }
    }
    ++later[u];
  }
  for (int64_t p = begin; p < end; ++p) later[indices[p]] = 0;
  later[i] = 0;
  return 2.0 * static_cast<double>(t) / (static_cast<double>(d) * static_cast<double>(d - 1));
}

}  // namespace

GraphResult<double> average_clustering(const Csr& csr) {
  ZV_TRY(validate_csr(csr));
  const auto n = static_cast<NodeId>(csr.n_nodes);
  if (n == 0) return 0.0;

  std::vector<double> coefficient(n);
  if (static_cast<int64_t>(csr.indices.size()) < kParallelMinEntries) {
    std::vector<uint32_t> later(n, 0);
    for (NodeId i = 0; i < n; ++i) coefficient[i] = local_clustering(csr, i, later.data());
  } else {
    tbb::enumerable_thread_specific<std::vector<uint32_t>> counts(
        [n] { return std::vector<uint32_t>(n, 0); });
    tbb::parallel_for(tbb::blocked_range<NodeId>(0, n, kNodesPerTask),
                      [&](const tbb::blocked_range<NodeId>& range) {
                        uint32_t* later = counts.local().data();
                        for (NodeId i = range.begin(); i != range.end(); ++i) {
                          coefficient[i] = local_clustering(csr, i, later);
                        }
                      });
  }
  double total = 0.0;
  for (NodeId i = 0; i < n; ++i) total += coefficient[i];
  return total / static_cast<double>(n);
}

}  // namespace zavmir_graph_core
