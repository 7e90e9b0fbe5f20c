"""Typed use of zavmir_native, checked by mypy against the generated stubs (never run)."""

from __future__ import annotations

import numpy as np

import zavmir_native
from zavmir_native import embed, graph, hd, store, vec


def nearest(index: vec.ExactIndex, query: np.ndarray, k: int) -> list[int]:
    labels, _distances = index.knn_query(query, k)
    return [int(x) for x in labels[0]]


def code(emb: np.ndarray) -> bytes:
    hv: bytes = hd.project(emb)
    return hd.bsc_bind(hv, hv)


def similarity(a: bytes, b: bytes) -> float:
    return hd.bsc_hamming(a, b) + hd.fhrr_similarity(a, b)


def clustering(indptr: np.ndarray, indices: np.ndarray, n: int) -> float:
    return graph.average_clustering(indptr, indices, n)


def roots(path: str) -> list[str]:
    s = store.Store.open(path)
    root: int = s.create_tree()
    s.insert(root, 1, b"value")
    return s.check_integrity(root)


def vector(e: embed.Embedder) -> list[float]:
    return e.encode("a text")


def submodules() -> list[str]:
    return list(zavmir_native.__all__)
