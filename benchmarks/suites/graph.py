"""Graph kernels on G(n, m) random graphs against networkx, python-igraph, rustworkx,
NetworKit and scipy.sparse.csgraph (whichever are installed).

Every peer gets the graph converted into its own structure before timing; only the kernel
call is timed. Our timings include copying the CSR arrays and building the Python result.
networkx runs only on the smaller graphs (on the larger ones a single call takes minutes).
"""

from __future__ import annotations

import math

import numpy as np

from benchmarks.harness import Case, optional, pick

nx = optional("networkx")
ig = optional("igraph")
rx = optional("rustworkx")
nk = optional("networkit")
csgraph = optional("scipy.sparse.csgraph")
sparse = optional("scipy.sparse")


class Gnm:
    """One G(n, m) graph as our CSR and, built on demand, in each peer's structure."""

    def __init__(self, n: int, m: int, seed: int = 1):
        import zavmir_native.graph as graph

        u, v = graph.gnm_random_graph(n, m, seed)
        self._set_edges(n, np.asarray(u, dtype=np.int64), np.asarray(v, dtype=np.int64))

    def _set_edges(self, n, u, v):
        self.n, self.m, self.u, self.v = n, len(u), u, v
        rows = np.concatenate([self.u, self.v])
        cols = np.concatenate([self.v, self.u])
        order = np.lexsort((cols, rows))
        self.indices = np.ascontiguousarray(cols[order])
        self.indptr = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(np.bincount(rows, minlength=n), out=self.indptr[1:])
        self.csr = (self.indptr, self.indices, n)
        self._peers = {}
        return self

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
            import zavmir_native.graph as graph

            keep = np.sort(np.asarray(max(graph.connected_components(*self.csr), key=len), dtype=np.int64))
            inside = np.zeros(self.n, dtype=bool)
            inside[keep] = True
            new_id = np.full(self.n, -1, dtype=np.int64)
            new_id[keep] = np.arange(len(keep))
            both = inside[self.u] & inside[self.v]
            return Gnm.__new__(Gnm)._set_edges(len(keep), new_id[self.u[both]], new_id[self.v[both]])
        return self._cached("largest", build)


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

    # Quick runs keep two sizes of each kernel family (for the latency plots) at a fraction of
    # the cost: betweenness and all-pairs paths grow with n * m, the rest with m.
    small = Gnm(*pick((2_000, 10_000), (500, 2_500)))
    medium = Gnm(*pick((10_000, 50_000), (2_000, 10_000)))
    large = Gnm(*pick((100_000, 500_000), (20_000, 100_000)))
    paths = Gnm(*pick((5_000, 25_000), (1_000, 5_000)))
    paths_small = Gnm(*pick((1_000, 5_000), (300, 1_500)))
    out = [
        _betweenness_cases(graph, small, with_networkx=True),
        _betweenness_cases(graph, medium, with_networkx=False),
        _clustering_case(graph, large),
        *_components_cases(graph, large),
        _aspl_case(graph, paths_small, with_networkx=True),
        _aspl_case(graph, paths, with_networkx=False),
        _sampled_case(graph, large, 64),
        _gnm_case(graph, large.n, large.m),
    ]
    return out
