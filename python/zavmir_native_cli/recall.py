"""Recall: text -> embedding -> nearest records; and hypervector Hamming search for comparison."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from . import database


@dataclass
class Hit:
    label: int
    distance: float
    id: str
    kind: str
    body: str


def embed(model: Any, text: str) -> np.ndarray:
    return np.asarray(model.encode(text), dtype=np.float32)


def nearest(index: Any, vector: np.ndarray, k: int) -> tuple[list[int], list[float]]:
    labels, distances = index.knn_query(vector, k)
    return [int(x) for x in labels[0]], [float(x) for x in distances[0]]


def search(conn: Any, index: Any, vector: np.ndarray, k: int) -> list[Hit]:
    labels, distances = nearest(index, vector, k)
    rows = database.rows_by_label(conn, labels)
    return [Hit(label, dist, str(rows[label][1]), str(rows[label][2]), str(rows[label][4]))
            for label, dist in zip(labels, distances) if label in rows]


class HammingSearch:
    """Brute-force Hamming search over the records' 10000-bit hypervectors."""

    def __init__(self, labels: list[int], hvs: list[bytes]):
        self.labels = np.asarray(labels, dtype=np.int64)
        self.bits = np.unpackbits(np.frombuffer(b"".join(hvs), dtype=np.uint8).reshape(len(hvs), -1),
                                  axis=1) if hvs else np.zeros((0, 0), np.uint8)

    def top(self, hv: bytes, k: int) -> list[int]:
        if not len(self.labels):
            return []
        q = np.unpackbits(np.frombuffer(hv, dtype=np.uint8))
        distances = (self.bits != q).sum(axis=1)
        order = np.argsort(distances, kind="stable")[:k]
        return [int(x) for x in self.labels[order]]


def recall_at_k(exact: list[int], approx: list[int], k: int) -> float:
    want = exact[:k]
    return len(set(want) & set(approx[:k])) / len(want) if want else 1.0
