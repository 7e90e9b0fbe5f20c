"""The k-nearest-neighbour similarity graph of the stored vectors and its measures."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from . import progress


@dataclass
class Csr:
    indptr: np.ndarray
    indices: np.ndarray
    n_nodes: int

    @property
    def edges(self) -> int:
        return len(self.indices) // 2

    def args(self) -> tuple[np.ndarray, np.ndarray, int]:
        return self.indptr, self.indices, self.n_nodes


def knn_graph(index: Any, labels: list[int], k: int) -> Csr:
    """Undirected graph over node ids 0..n-1 (positions in `labels`): an edge joins each node
    to its k nearest neighbours by cosine. Rows are symmetric and sorted, as the kernels want."""
    n = len(labels)
    node = {label: i for i, label in enumerate(labels)}
    vectors = np.asarray(index.get_items(labels), dtype=np.float32)
    pairs: set[tuple[int, int]] = set()
    with progress.bar(n, "neighbours", "query") as bar:
        for i in range(n):
            found, _ = index.knn_query(vectors[i], k + 1)
            for label in found[0].tolist():
                j = node.get(int(label))
                if j is not None and j != i:
                    pairs.add((min(i, j), max(i, j)))
            bar.update(1)
    if not pairs:
        return Csr(np.zeros(n + 1, dtype=np.int64), np.zeros(0, dtype=np.int64), n)
    u = np.fromiter((p[0] for p in pairs), dtype=np.int64, count=len(pairs))
    v = np.fromiter((p[1] for p in pairs), dtype=np.int64, count=len(pairs))
    rows, cols = np.concatenate([u, v]), np.concatenate([v, u])
    order = np.lexsort((cols, rows))
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=n), out=indptr[1:])
    return Csr(indptr, np.ascontiguousarray(cols[order]), n)


@dataclass
class Measures:
    nodes: int
    edges: int
    components: int
    largest_component: int
    clustering: float
    mean_distance: float
    central: list[tuple[int, float]]  # (node, betweenness), most central first


def measures(csr: Csr, top: int = 5) -> Measures:
    from zavmir_native import graph

    comps = graph.connected_components(*csr.args())
    clustering = graph.average_clustering(*csr.args())
    mean_distance = graph.average_shortest_path_length_sampled(*csr.args(), 64)
    centrality, ids = graph.betweenness_centrality(*csr.args())
    order = np.argsort(-centrality, kind="stable")[:top]
    return Measures(csr.n_nodes, csr.edges, len(comps), max((len(c) for c in comps), default=0),
                    clustering, mean_distance,
                    [(int(ids[i]), float(centrality[i])) for i in order])
