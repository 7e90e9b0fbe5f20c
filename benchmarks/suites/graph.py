"""Graph kernels on G(n, m) random graphs against networkx, python-igraph, rustworkx,
NetworKit and scipy.sparse.csgraph (whichever are installed).

Every peer gets the graph converted into its own structure before timing; only the kernel
call is timed. Our timings include copying the CSR arrays and building the Python result.
networkx runs only on the smaller graphs (on the larger ones a single call takes minutes).
"""

from __future__ import annotations

import importlib
import math

import numpy as np

from benchmarks.harness import Case


def _optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


nx = _optional("networkx")
ig = _optional("igraph")
rx = _optional("rustworkx")
nk = _optional("networkit")
csgraph = _optional("scipy.sparse.csgraph")
sparse = _optional("scipy.sparse")


class Gnm:
    """One G(n, m) graph as our CSR and, built on demand, in each peer's structure."""

    def __init__(self, n: int, m: int, seed: int = 1):
        import zavmir_native.graph as graph

        u, v = graph.gnm_random_graph(n, m, seed)
        self.n, self.m = n, m
        self.u = np.asarray(u, dtype=np.int64)
        self.v = np.asarray(v, dtype=np.int64)
        rows = np.concatenate([self.u, self.v])
        cols = np.concatenate([self.v, self.u])
        order = np.lexsort((cols, rows))
        self.indices = np.ascontiguousarray(cols[order])
        self.indptr = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(np.bincount(rows, minlength=n), out=self.indptr[1:])
        self.csr = (self.indptr, self.indices, n)
        self._peers = {}

    def _cached(self, key, build):
        if key not in self._peers:
            self._peers[key] = build()
        return self._peers[key]

    def networkx(self):
        def build():
            g = nx.Graph()
            g.add_nodes_from(range(self.n))
            g.add_edges_from(zip(self.u.tolist(), self.v.tolist()))
            return g
        return self._cached("networkx", build)

    def igraph(self):
        return self._cached("igraph", lambda: ig.Graph(
            n=self.n, edges=np.column_stack([self.u, self.v]).tolist(), directed=False))

    def rustworkx(self):
        def build():
            g = rx.PyGraph(multigraph=False)
            g.add_nodes_from(range(self.n))
            g.add_edges_from_no_data(list(zip(self.u.tolist(), self.v.tolist())))
            return g
        return self._cached("rustworkx", build)

    def networkit(self):
        def build():
            g = nk.Graph(self.n, weighted=False, directed=False)
            g.addEdges((self.u, self.v))
            return g
        return self._cached("networkit", build)

    def scipy(self):
        return self._cached("scipy", lambda: sparse.csr_matrix(
            (np.ones(len(self.indices), dtype=np.int8), self.indices, self.indptr),
            shape=(self.n, self.n)))

    def largest_component(self):
        """Peers' view of the largest component, for the shortest-path means."""
        def build():
            _, labels = csgraph.connected_components(self.scipy(), directed=False)
            keep = np.flatnonzero(labels == np.bincount(labels).argmax())
            return Gnm.__new__(Gnm)._from_subgraph(self, keep)
        return self._cached("largest", build)

    def _from_subgraph(self, parent, keep):
        sub = parent.scipy()[keep][:, keep].tocsr()
        sub.sort_indices()
        coo = sparse.triu(sub, k=1).tocoo()
        self.n, self.m = len(keep), coo.nnz
        self.u, self.v = coo.row.astype(np.int64), coo.col.astype(np.int64)
        self.indptr, self.indices = sub.indptr.astype(np.int64), sub.indices.astype(np.int64)
        self.csr = (self.indptr, self.indices, self.n)
        self._peers = {}
        return self


def _close(a, b, rel=1e-9):
    assert math.isclose(a, b, rel_tol=rel, abs_tol=1e-12), (a, b)


def _betweenness_cases(graph, g: Gnm, with_networkx: bool):
    ours = graph.betweenness_centrality(*g.csr)[0]
    peers = {}
    if ig:
        gi = g.igraph()
        scale = 2.0 / ((g.n - 1) * (g.n - 2))
        _close(float(ours[5]), gi.betweenness(5) * scale)
        peers["igraph"] = lambda: gi.betweenness(directed=False)
    if rx:
        gr = g.rustworkx()
        peers["rustworkx"] = lambda: rx.graph_betweenness_centrality(gr, normalized=True)
    if nk:
        gk = g.networkit()
        peers["networkit"] = lambda: nk.centrality.Betweenness(gk, normalized=True).run()
    if nx and with_networkx:
        gx = g.networkx()
        peers["networkx"] = lambda: nx.betweenness_centrality(gx)
    return Case(f"betweenness n={g.n} m={g.m}", lambda: graph.betweenness_centrality(*g.csr),
                peers, repeat=3)


def _clustering_case(graph, g: Gnm):
    ours = graph.average_clustering(*g.csr)
    peers = {}
    if ig:
        gi = g.igraph()
        _close(ours, gi.transitivity_avglocal_undirected(mode="zero"))
        peers["igraph"] = lambda: gi.transitivity_avglocal_undirected(mode="zero")
    if nk:
        gk = g.networkit()
        peers["networkit (parallel)"] = lambda: nk.centrality.LocalClusteringCoefficient(gk).run()
        peers["networkit sequential"] = lambda: nk.globals.ClusteringCoefficient.sequentialAvgLocal(gk)
    if nx:
        gx = g.networkx()
        peers["networkx"] = lambda: nx.average_clustering(gx)
    return Case(f"average_clustering n={g.n} m={g.m}", lambda: graph.average_clustering(*g.csr),
                peers, repeat=5)


def _components_cases(graph, g: Gnm):
    want = graph.connected_components(*g.csr)
    peers = {}
    if csgraph:
        gs = g.scipy()
        assert csgraph.connected_components(gs, directed=False)[0] == len(want)
        peers["scipy csgraph"] = lambda: csgraph.connected_components(gs, directed=False)
    if ig:
        gi = g.igraph()
        peers["igraph"] = lambda: gi.connected_components()
    if rx:
        gr = g.rustworkx()
        peers["rustworkx"] = lambda: rx.connected_components(gr)
    if nk:
        gk = g.networkit()
        peers["networkit"] = lambda: nk.components.ConnectedComponents(gk).run()
    if nx:
        gx = g.networkx()
        peers["networkx"] = lambda: list(nx.connected_components(gx))
    components = Case(f"connected_components n={g.n} m={g.m}",
                      lambda: graph.connected_components(*g.csr), peers, repeat=5)

    peers = {}  # igraph caches is_connected on the graph object, so it is left out here
    if csgraph:
        peers["scipy csgraph"] = lambda: csgraph.connected_components(gs, directed=False)[0] == 1
    if nk:
        peers["networkit"] = lambda: nk.components.ConnectedComponents(gk).run().numberOfComponents() == 1
    if rx:
        peers["rustworkx"] = lambda: rx.is_connected(gr)
    if nx:
        peers["networkx"] = lambda: nx.is_connected(gx)
    connected = Case(f"is_connected n={g.n} m={g.m}", lambda: graph.is_connected(*g.csr), peers,
                     repeat=5)

    peers = {}
    if csgraph:
        peers["scipy diagonal"] = lambda: np.flatnonzero(gs.diagonal())
    if nx:
        peers["networkx"] = lambda: list(nx.selfloop_edges(gx))
    loops = Case(f"selfloop_edges n={g.n} m={g.m}", lambda: graph.selfloop_edges(*g.csr), peers,
                 repeat=5)
    return [components, connected, loops]


def _aspl_case(graph, g: Gnm, with_networkx: bool):
    ours = graph.average_shortest_path_length(*g.csr)
    comp = g.largest_component()
    peers = {}
    if ig:
        gi = comp.igraph()
        _close(ours, gi.average_path_length(directed=False))
        peers["igraph"] = lambda: gi.average_path_length(directed=False)
    if rx:
        gr = comp.rustworkx()
        _close(ours, rx.unweighted_average_shortest_path_length(gr))
        peers["rustworkx"] = lambda: rx.unweighted_average_shortest_path_length(gr)
    if nk:
        gk = comp.networkit()
        peers["networkit APSP"] = lambda: nk.distance.APSP(gk).run()
    if csgraph:
        gs = comp.scipy()
        k = comp.n
        peers["scipy shortest_path"] = lambda: csgraph.shortest_path(
            gs, directed=False, unweighted=True).sum() / (k * (k - 1))
    if nx and with_networkx:
        gx = comp.networkx()
        peers["networkx"] = lambda: nx.average_shortest_path_length(gx)
    return Case(f"average_shortest_path_length n={g.n} m={g.m}",
                lambda: graph.average_shortest_path_length(*g.csr), peers, repeat=3)


def _sampled_case(graph, g: Gnm, sources: int):
    comp = g.largest_component()
    k = comp.n
    picks = [i * k // sources for i in range(sources)]
    peers = {}
    if ig:
        gi = comp.igraph()

        def igraph_sampled():
            d = np.asarray(gi.distances(source=picks))
            return d.sum() / (len(picks) * (k - 1))
        _close(graph.average_shortest_path_length_sampled(*g.csr, sources), igraph_sampled())
        peers["igraph distances"] = igraph_sampled
    if csgraph:
        gs = comp.scipy()
        peers["scipy shortest_path"] = lambda: csgraph.shortest_path(
            gs, directed=False, unweighted=True, indices=picks).sum() / (len(picks) * (k - 1))
    return Case(f"aspl_sampled {sources} sources n={g.n} m={g.m}",
                lambda: graph.average_shortest_path_length_sampled(*g.csr, sources), peers, repeat=5)


def _gnm_case(graph, n, m):
    peers = {}
    if ig:
        peers["igraph Erdos_Renyi"] = lambda: ig.Graph.Erdos_Renyi(n=n, m=m)
    if rx:
        peers["rustworkx"] = lambda: rx.undirected_gnm_random_graph(n, m, seed=1)
    if nx:
        peers["networkx"] = lambda: nx.gnm_random_graph(n, m, seed=1)
    return Case(f"gnm_random_graph n={n} m={m}", lambda: graph.gnm_random_graph(n, m, 1), peers,
                repeat=3)


def cases() -> list[Case]:
    import zavmir_native.graph as graph

    small = Gnm(2_000, 10_000)
    medium = Gnm(10_000, 50_000)
    large = Gnm(100_000, 500_000)
    paths = Gnm(5_000, 25_000)
    paths_small = Gnm(1_000, 5_000)
    out = [
        _betweenness_cases(graph, small, with_networkx=True),
        _betweenness_cases(graph, medium, with_networkx=False),
        _clustering_case(graph, large),
        *_components_cases(graph, large),
        _aspl_case(graph, paths_small, with_networkx=True),
        _aspl_case(graph, paths, with_networkx=False),
        _sampled_case(graph, large, 64),
        _gnm_case(graph, 100_000, 500_000),
    ]
    return out
