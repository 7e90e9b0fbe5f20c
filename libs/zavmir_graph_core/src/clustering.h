#pragma once
// Average local clustering coefficient (Watts-Strogatz) straight from the CSR rows.

#include "zavmir_graph_core/csr.h"

namespace zavmir_graph_core {

// validate_csr, then the mean over all nodes of 2t / (d(d - 1)), where d is the row length
// (every entry counts) and t the number of position pairs p < q of the row whose entries
// u, w both differ from the node and w occurs in row u. Coefficients of nodes with d < 2
// are 0; the mean is summed in node order; 0.0 for no nodes. Rows must be sorted ascending
// for membership in row u to be exact (the host's CSR is).
GraphResult<double> average_clustering(const Csr& csr);

}  // namespace zavmir_graph_core
