"""ExactIndex against the libraries a user would otherwise pick for cosine k-NN: FAISS
IndexFlatIP on normalised vectors, hnswlib BFIndex (brute force, cosine) and NumPy
(matrix-vector product + argpartition). 384-dim float32 at several sizes.

Sizes come from VEC_BENCH_SIZES (comma-separated, default "10000,100000,1000000"; quick runs
10000). One size's data and indexes are alive at a time. FAISS and hnswlib columns appear
when they are installed. The "read bound" case times np.max over the
same bytes as a search scans (the memory read floor): its ratio is the inverse of the
fraction of the measured read bandwidth that a search reaches.
"""

from __future__ import annotations

import os
import shutil
import tempfile

import numpy as np

from benchmarks.harness import Case, optional, pick

DIM = 384

faiss = optional("faiss")
hnswlib = optional("hnswlib")


class _World:
    """The data set, one index per library and a scratch directory for one size."""

    current: "_World | None" = None

    def __init__(self, n: int):
        from zavmir_native.vec import ExactIndex

        self.n = n
        rng = np.random.default_rng(n)
        self.data = rng.standard_normal((n, DIM), dtype=np.float32)
        self.labels = np.arange(n, dtype=np.int64)
        self.query = rng.standard_normal(DIM, dtype=np.float32)
        self.dir = tempfile.mkdtemp(prefix="vec_bench_")
        self.ours = ExactIndex(DIM, n)
        self.ours.add_items(self.data, self.labels)
        self.normalised = self.data / np.linalg.norm(self.data, axis=1, keepdims=True)
        self.faiss = None
        if faiss is not None:
            self.faiss = faiss.IndexFlatIP(DIM)
            self.faiss.add(self.normalised)
        self.hnsw = None
        if hnswlib is not None:
            self.hnsw = hnswlib.BFIndex(space="cosine", dim=DIM)
            self.hnsw.init_index(max_elements=n)
            self.hnsw.add_items(self.data, self.labels)

    @classmethod
    def get(cls, n: int) -> "_World":
        if cls.current is None or cls.current.n != n:
            if cls.current is not None:
                shutil.rmtree(cls.current.dir, ignore_errors=True)
            cls.current = None  # free the previous size before building the next
            cls.current = _World(n)
        return cls.current

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)


def _numpy_knn(w: _World, k: int):
    q = w.query / np.linalg.norm(w.query)
    sims = w.normalised @ q
    top = np.argpartition(-sims, k - 1)[:k] if k < w.n else np.arange(w.n)
    return top[np.argsort(-sims[top], kind="stable")], 1 - sims[top]


def _size_cases(n: int) -> list[Case]:
    w = lambda: _World.get(n)  # noqa: E731  (built on first use, in case order)
    big = n >= 1_000_000
    rep = dict(repeat=3 if big else 7)
    tag = f"{n // 1000}k x {DIM}"
    cases = []

    for k in (1, 10, 100):
        peers = {"numpy matvec+argpartition": lambda k=k: _numpy_knn(w(), k)}
        if faiss is not None:
            peers["faiss IndexFlatIP"] = lambda k=k: w().faiss.search(w().query[None], k)
        if hnswlib is not None:
            peers["hnswlib BFIndex"] = lambda k=k: w().hnsw.knn_query(w().query[None], k)
        cases.append(Case(f"knn_query k={k} {tag}", lambda k=k: w().ours.knn_query(w().query, k),
                          peers, **rep))
    cases.append(Case(f"knn_query k=10 {tag} vs read bound",
                      lambda: w().ours.knn_query(w().query, 10),
                      {"np.max over same bytes": lambda: w().data.max()}, **rep))

    def ours_add():
        from zavmir_native.vec import ExactIndex

        ix = ExactIndex(DIM, n)
        ix.add_items(w().data, w().labels)

    add_peers = {"numpy normalise": lambda: w().data / np.linalg.norm(w().data, axis=1, keepdims=True)}
    if faiss is not None:
        def faiss_add():
            x = w().data.copy()
            faiss.normalize_L2(x)
            faiss.IndexFlatIP(DIM).add(x)
        add_peers["faiss normalize+add"] = faiss_add
    if hnswlib is not None:
        def hnsw_add():
            ix = hnswlib.BFIndex(space="cosine", dim=DIM)
            ix.init_index(max_elements=n)
            ix.add_items(w().data, w().labels)
        add_peers["hnswlib BFIndex add"] = hnsw_add
    cases.append(Case(f"add_items {tag}", ours_add, add_peers, **rep))

    save_peers = {"numpy np.save": lambda: np.save(w().path("np.npy"), w().normalised)}
    load_peers = {"numpy np.load": lambda: np.load(w().path("np.npy"))}
    if faiss is not None:
        save_peers["faiss write_index"] = lambda: faiss.write_index(w().faiss, w().path("faiss.idx"))
        load_peers["faiss read_index"] = lambda: faiss.read_index(w().path("faiss.idx"))
    if hnswlib is not None:
        def hnsw_load():
            ix = hnswlib.BFIndex(space="cosine", dim=DIM)
            ix.load_index(w().path("hnsw.idx"), max_elements=n)
        save_peers["hnswlib save_index"] = lambda: w().hnsw.save_index(w().path("hnsw.idx"))
        load_peers["hnswlib load_index"] = hnsw_load
    cases.append(Case(f"save_index {tag} (ours fsyncs)", lambda: w().ours.save_index(w().path("ours.bin")),
                      save_peers, **rep))

    def ours_load():
        from zavmir_native.vec import ExactIndex

        return ExactIndex.load(w().path("ours.bin"), 0)

    cases.append(Case(f"load {tag}", ours_load, load_peers, **rep))
    return cases


def cases() -> list[Case]:
    default = pick("10000,100000,1000000", "10000")
    sizes = [int(s) for s in os.environ.get("VEC_BENCH_SIZES", default).split(",")]
    out = []
    for n in sizes:
        out += _size_cases(n)
    return out
