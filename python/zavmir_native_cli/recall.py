"""Hypervector Hamming search, compared with exact cosine search in the demo."""

from __future__ import annotations

import numpy as np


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
