"""Graph kernels on CSR arrays: networkx as the oracle on simple graphs, the multigraph and
self-loop handling on hand-built CSRs, and every validation message."""

import random
from collections import deque

import networkx as nx
import numpy as np
import pytest

import zavmir_native.graph as graph


def csr_of(g: nx.Graph):
    """Symmetric CSR with sorted rows of a networkx graph on nodes 0..n-1."""
    n = g.number_of_nodes()
    rows = [sorted(g.adj[v]) for v in range(n)]
    indptr = np.zeros(n + 1, dtype=np.int64)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    indices = np.array([w for r in rows for w in r], dtype=np.int64)
    return indptr, indices, n


def csr_rows(rows):
    """CSR exactly as listed, row by row (asymmetric, repeated or loop entries allowed)."""
    indptr = np.array([0] + list(np.cumsum([len(r) for r in rows])), dtype=np.int64)
    return indptr, np.array([w for r in rows for w in r], dtype=np.int64), len(rows)


def _random_graphs():
    rng = random.Random(2024)
    graphs = {
        "empty": nx.empty_graph(0),
        "single": nx.empty_graph(1),
        "isolated": nx.empty_graph(7),
        "pair": nx.path_graph(2),
        "path": nx.path_graph(9),
        "star": nx.star_graph(12),
        "complete": nx.complete_graph(11),
        "barbell": nx.barbell_graph(6, 3),
        "karate": nx.karate_club_graph(),
    }
    for i in range(8):
        graphs[f"tree{i}"] = nx.random_labeled_tree(rng.randint(2, 80), seed=rng.randrange(1 << 30))
    for i in range(14):
        n = rng.randint(3, 130)
        p = rng.choice([0.01, 0.03, 0.08, 0.2, 0.6])
        graphs[f"gnp{i}_{n}_{p}"] = nx.gnp_random_graph(n, p, seed=rng.randrange(1 << 30))
    for i in range(4):  # several components of mixed sizes, relabelled so they interleave
        parts = [nx.gnp_random_graph(rng.randint(1, 25), 0.3, seed=rng.randrange(1 << 30))
                 for _ in range(rng.randint(2, 5))]
        g = nx.disjoint_union_all(parts)
        order = list(g)
        rng.shuffle(order)
        graphs[f"components{i}"] = nx.relabel_nodes(g, dict(zip(g, order)))
    return graphs


GRAPHS = _random_graphs()
NAMES = list(GRAPHS)


def close(a, b, rel=1e-9):
    return abs(a - b) <= rel * max(abs(a), abs(b)) + 1e-12


def largest_component(g):
    if g.number_of_nodes() == 0:
        return g
    comps = sorted(nx.connected_components(g), key=lambda c: (-len(c), min(c)))
    return g.subgraph(comps[0])


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("normalized", [True, False])
def test_betweenness_matches_networkx(name, normalized):
    g = GRAPHS[name]
    values, ids = graph.betweenness_centrality(*csr_of(g), normalized=normalized)
    want = nx.betweenness_centrality(g, normalized=normalized)
    assert values.dtype == np.float64 and ids.dtype == np.int64
    assert ids.tolist() == list(range(g.number_of_nodes()))
    assert all(close(values[v], want[v]) for v in g), (values, want)


@pytest.mark.parametrize("name", NAMES)
def test_clustering_components_connectivity_match_networkx(name):
    g = GRAPHS[name]
    csr = csr_of(g)
    n = g.number_of_nodes()
    want_clustering = nx.average_clustering(g) if n else 0.0
    assert close(graph.average_clustering(*csr), want_clustering)
    want = sorted(sorted(c) for c in nx.connected_components(g))
    assert graph.connected_components(*csr) == want
    if n:
        assert graph.is_connected(*csr) is nx.is_connected(g)
    assert graph.selfloop_edges(*csr) == []


def bfs_mean(g, sources):
    total = count = 0
    for s in sources:
        for v, d in nx.single_source_shortest_path_length(g, s).items():
            if d:
                total += d
                count += 1
    return total / count if count else 0.0


@pytest.mark.parametrize("name", NAMES)
def test_shortest_path_lengths_match_networkx(name):
    g = GRAPHS[name]
    csr = csr_of(g)
    comp = largest_component(g)
    k = comp.number_of_nodes()
    want = nx.average_shortest_path_length(comp) if k > 1 else 0.0
    assert close(graph.average_shortest_path_length(*csr), want)
    assert close(graph.average_shortest_path_length_sampled(*csr, k), want)
    assert close(graph.average_shortest_path_length_sampled(*csr, 10**9), want)
    nodes = sorted(comp)
    for s in (1, 3, 7):
        if s < k:
            strided = [nodes[i * k // s] for i in range(s)]
            assert close(graph.average_shortest_path_length_sampled(*csr, s), bfs_mean(comp, strided))


def test_larger_graphs_take_the_parallel_paths():
    # Enough sources for several chunks and several search batches.
    g = nx.gnm_random_graph(700, 2100, seed=5)
    csr = csr_of(g)
    values, _ = graph.betweenness_centrality(*csr)
    want = nx.betweenness_centrality(g)
    assert all(close(values[v], want[v]) for v in g)
    again, _ = graph.betweenness_centrality(*csr)
    assert again.tobytes() == values.tobytes()  # deterministic merge order
    comp = largest_component(g)
    assert close(graph.average_shortest_path_length(*csr), nx.average_shortest_path_length(comp))


# ---- beyond simple graphs: fixed expected values ----------------------------------------

def test_documented_small_cases():
    path = csr_rows([[1], [0, 2], [1]])
    for normalized in (True, False):
        values, ids = graph.betweenness_centrality(*path, normalized=normalized)
        assert values.tolist() == [0.0, 1.0, 0.0] and ids.tolist() == [0, 1, 2]
    assert graph.average_clustering(*csr_rows([[1, 2], [0, 2], [0, 1]])) == 1.0
    assert graph.average_clustering(*csr_rows([[1, 2, 3], [0], [0], [0]])) == 0.0
    assert graph.average_clustering(*csr_rows([])) == 0.0
    assert graph.connected_components(*csr_rows([[1], [0], [3], [2]])) == [[0, 1], [2, 3]]
    assert graph.connected_components(*csr_rows([])) == []
    triangle_and_edge = csr_rows([[3], [2, 4], [1, 4], [0], [1, 2]])
    assert graph.average_shortest_path_length(*triangle_and_edge) == 1.0
    assert graph.average_shortest_path_length(*csr_rows([])) == 0.0
    assert graph.average_shortest_path_length(*csr_rows([[]])) == 0.0
    assert graph.average_shortest_path_length_sampled(*triangle_and_edge, 0) == 0.0


def test_betweenness_counts_parallel_edges_and_ignores_loops():
    # 0=1 doubled, 1-2, loop at 1: both 0-2 paths pass 1.
    values, _ = graph.betweenness_centrality(*csr_rows([[1, 1], [0, 0, 1, 2], [1]]), normalized=False)
    assert values.tolist() == [0.0, 1.0, 0.0]
    # Square 0=1-3, 0-2-3 with 0=1 doubled: pair (0, 3) has 3 paths, 2 through node 1;
    # pair (1, 2) has 3 paths, 2 through node 0.
    square = csr_rows([[1, 1, 2], [0, 0, 3], [0, 3], [1, 2]])
    values, _ = graph.betweenness_centrality(*square, normalized=False)
    assert np.allclose(values, [2 / 3, 2 / 3, 1 / 3, 1 / 3], rtol=1e-12)
    values, _ = graph.betweenness_centrality(*square)
    assert np.allclose(values, np.array([2 / 3, 2 / 3, 1 / 3, 1 / 3]) * 2 / 6, rtol=1e-12)


def test_only_the_upper_triangle_builds_the_graph():
    # Edge 1-2 listed only in row 2 (below the diagonal): absent for betweenness and
    # components; edge 0-1 listed only in row 0 is present.
    rows = csr_rows([[1], [], [1]])
    assert graph.betweenness_centrality(*rows, normalized=False)[0].tolist() == [0.0, 0.0, 0.0]
    assert graph.connected_components(*rows) == [[0, 1], [2]]
    assert graph.is_connected(*rows) is False
    # Shortest paths take every entry: the path 0-1-2 is there.
    assert graph.average_shortest_path_length(*rows) == pytest.approx(8 / 6)


def test_clustering_counts_every_entry_of_a_row():
    # Triangle with a loop at 0: row 0 has d = 3 (0, 1, 2); only the pair (1, 2) counts.
    assert graph.average_clustering(*csr_rows([[0, 1, 2], [0, 2], [0, 1]])) == pytest.approx(
        (1 / 3 + 1 + 1) / 3)
    # A repeated entry: row 0 = [1, 1, 2]; pairs (1,1) no (1 has no loop), (1,2) twice.
    assert graph.average_clustering(*csr_rows([[1, 1, 2], [0, 2], [0, 1]])) == pytest.approx(
        (2 * 2 / 6 + 1 + 1) / 3)


def test_selfloop_edges_once_per_node_within_indices():
    assert graph.selfloop_edges(*csr_rows([[0, 0, 1], [0], [2]])) == [(0, 0), (2, 2)]
    # Row 1 runs past the end of indices: the part beyond is ignored, not an error.
    indptr = np.array([0, 1, 5], dtype=np.int64)
    indices = np.array([0, 0], dtype=np.int64)
    assert graph.selfloop_edges(indptr, indices, 2) == [(0, 0)]


def test_arrays_are_copied_and_read_only_input_is_accepted():
    indptr, indices, n = csr_rows([[1], [0, 2], [1]])
    indptr.setflags(write=False)
    indices.setflags(write=False)
    assert graph.connected_components(indptr, indices, n) == [[0, 1, 2]]
    assert graph.is_connected(indptr, indices, np.int64(3)) is True


# ---- validation messages ----------------------------------------------------------------

I64 = lambda *xs: np.array(xs, dtype=np.int64)  # noqa: E731
BETWEENNESS = lambda p, i, n: graph.betweenness_centrality(p, i, n)  # noqa: E731
SAMPLED = lambda p, i, n: graph.average_shortest_path_length_sampled(p, i, n, 5)  # noqa: E731
VALIDATED = [graph.average_clustering, graph.average_shortest_path_length, SAMPLED]
BUILT = [BETWEENNESS, graph.connected_components, graph.is_connected]
ALL = VALIDATED + BUILT + [graph.selfloop_edges]

CASES = [
    # validate_csr, in its order
    (VALIDATED, (I64(0, 1), I64(0), 2), "invalid node id: indptr length 2 != n_nodes + 1 = 3"),
    (VALIDATED, (I64(0, 2, 1), I64(0, 1), 2), "invalid node id: indptr not monotonic at 2: 1 < 2"),
    (VALIDATED, (I64(-1, 0, 0), I64(), 2), "invalid node id: indptr not monotonic at 0: -1 < 0"),
    (VALIDATED, (I64(0, 1, 3), I64(0, 1), 2), "invalid node id: indptr tail 3 != indices length 2"),
    (VALIDATED, (I64(0, 1, 2), I64(1, 2), 2), "invalid node id: indices[1] = 2 out of range [0, 2)"),
    (VALIDATED, (I64(0, 1, 2), I64(1, -1), 2), "invalid node id: indices[1] = -1 out of range [0, 2)"),
    # the graph builder
    (BUILT, (I64(0, 1, 2), I64(-1, 0), 2), "invalid node id: indices[0] = -1 is negative"),
    (BUILT, (I64(0, 1, 2), I64(2, 0), 2), "invalid node id: indices[0] = 2 >= n_nodes (2)"),
    (BUILT, (I64(0, 1, 4), I64(1, 0), 2), "invalid node id: indices[2] out of range"),
    (BUILT, (I64(-3, 1, 2), I64(1, 0), 2), "invalid node id: indices[-3] out of range"),
    (BUILT, (I64(0, -1, 2), I64(1, 0), 2), "invalid node id: indices[-1] out of range"),
    (BUILT, (I64(0, 0, 9), I64(), 2), "invalid node id: indices[0] out of range"),
    ([graph.connected_components, graph.is_connected, graph.selfloop_edges], (I64(0, 1), I64(1), 2),
     "invalid node id: indptr length 2 != n_nodes + 1 (3)"),
    ([BETWEENNESS], (I64(0, 1), I64(1), 2), "indptr length 2 does not match n_nodes + 1 = 3"),
    ([graph.is_connected], (I64(0, 1), I64(1), 0), "Connectivity is undefined for the null graph."),
]


@pytest.mark.parametrize("functions, args, message", CASES)
def test_value_errors(functions, args, message):
    for fn in functions:
        with pytest.raises(ValueError) as info:
            fn(*args)
        assert str(info.value) == message, fn


@pytest.mark.parametrize("fn", ALL)
@pytest.mark.parametrize("args, exc, message", [
    ((I64(0, 2, 4)[::2], I64(), 1), TypeError, "indptr must be a one-dimensional contiguous int64"),
    ((I64(0, 0), np.zeros(0, np.int32), 1), TypeError, "indices must be a one-dimensional"),
    ((I64(0, 0), [], 1), TypeError, "indices must be a one-dimensional contiguous int64 NumPy array, not list"),
    ((I64(0, 0).reshape(1, 2), I64(), 1), TypeError, "indptr must be a one-dimensional"),
    ((I64(0, 0), I64(), -1), OverflowError, "n_nodes must be non-negative, got -1"),
    ((I64(0, 0), I64(), 1.0), TypeError, "n_nodes must be a non-negative int, not float"),
    ((I64(0, 0), I64(), 2**63), OverflowError, "n_nodes is too large: 9223372036854775808"),
])
def test_argument_types_come_first(fn, args, exc, message):
    with pytest.raises(exc) as info:
        fn(*args)
    assert str(info.value).startswith(message)


def test_sampled_source_count_must_be_a_non_negative_int():
    with pytest.raises(OverflowError, match="n_sources must be non-negative"):
        graph.average_shortest_path_length_sampled(I64(0, 0), I64(), 1, -2)
    with pytest.raises(TypeError, match="n_sources must be a non-negative int"):
        graph.average_shortest_path_length_sampled(I64(0, 0), I64(), 1, "3")
