"""Reference implementations of the hypervector operations, in plain Python and NumPy, for the
tests of zavmir_native.hd (imported by test_hd.py and test_hd_project.py). Written from
the definitions of the operations, kept slow and obvious; the few tests at the end pin the references
to known values so that a wrong reference cannot agree with a wrong implementation."""

from __future__ import annotations

import hashlib
import importlib.util
import math
import pathlib

import numpy as np

TWO_PI = 2.0 * math.pi
K = 20
D = 2048
MASK64 = (1 << 64) - 1


# ---- binary spatter codes -------------------------------------------------------------

def bits(b: bytes) -> np.ndarray:
    return np.unpackbits(np.frombuffer(b, dtype=np.uint8))


def pack(bit_array) -> bytes:
    return np.packbits(np.asarray(bit_array, dtype=np.uint8)).tobytes()


def bsc_bind(a: bytes, b: bytes) -> bytes:
    return bytes(x ^ y for x, y in zip(a, b))


def bsc_permute(hv: bytes, shift: int) -> bytes:
    n = 8 * len(hv)
    if n == 0:
        return b""
    s = ((shift % n) + n) % n
    return pack(np.roll(bits(hv), s))  # out[i] = in[i - s]


def bsc_bundle(hvs: list[bytes], d: int) -> bytes:
    if not hvs:
        return bytes(d // 8)
    counts = np.sum([bits(bytes(h)) for h in hvs], axis=0)
    return pack(2 * counts >= len(hvs))


def bsc_hamming(a: bytes, b: bytes) -> float:
    if len(a) != len(b):
        return 1.0
    if not a:
        return 0.0
    return int(np.sum(bits(a) != bits(b))) / (8 * len(a))


def bsc_cosine_packed(a: bytes, b: bytes) -> float:
    if len(a) != len(b) or not a:
        return 0.0
    n = 8 * len(a)
    return (n - 2 * int(np.sum(bits(a) != bits(b)))) / n


# ---- Fourier holographic reduced representations ---------------------------------------

def theta(b: int) -> float:
    return b * 2.0 ** -8 * TWO_PI


SIN = np.array([math.sin(theta(b)) for b in range(256)])
COS = np.array([math.cos(theta(b)) for b in range(256)])


def to_byte(a: float) -> int:
    r = math.fmod(a, TWO_PI)
    w = r + TWO_PI if r < 0 else r
    x = (w / TWO_PI) * 256
    if math.isnan(x):
        i = 0
    elif x >= 2**31 - 1:
        i = 2**31 - 1
    elif x <= -(2**31):
        i = -(2**31)
    else:
        i = int(x)  # truncation towards zero
    return i & 0xFF


def fhrr_bundle(hvs: list[bytes]) -> bytes:
    if not hvs:
        return bytes(10000)
    if len(hvs) == 1:
        return bytes(hvs[0])
    s = np.zeros(10000)
    c = np.zeros(10000)
    for h in hvs:  # in input order, element-wise float64 adds
        idx = np.frombuffer(bytes(h), dtype=np.uint8)
        s = s + SIN[idx]
        c = c + COS[idx]
    return bytes(to_byte(math.atan2(float(si), float(ci))) for si, ci in zip(s, c))


def fhrr_similarity(a: bytes, b: bytes) -> float:
    if len(a) != len(b) or not a:
        return 0.0
    total = 0.0
    for x, y in zip(a, b):
        total += math.cos(theta(x) - theta(y))
    return total / len(a)


# ---- sparse codes ----------------------------------------------------------------------

def seed_from_str(namespace: str, key: str) -> int:
    return int.from_bytes(hashlib.sha256(f"{namespace}:{key}".encode()).digest()[:8], "big")


def splitmix64(state: int):
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        yield z ^ (z >> 31)


def pad_to_k(current: set[int], x: list[int], y: list[int]) -> list[int]:
    key = f"{sorted(x)}|{sorted(y)}"  # Python's list repr is "[3, 5]" and "[]"
    out = set(current)
    for z in splitmix64(seed_from_str("sparse-pad", key)):
        if len(out) >= K:
            break
        out.add(z & (D - 1))
    return sorted(out)


def sparse_bind(a: list[int], b: list[int]) -> list[int]:
    union = sorted(set(a) | set(b))
    return union[:K] if len(union) >= K else pad_to_k(set(union), a, b)


def sparse_unbind(bound: list[int], key: list[int]) -> list[int]:
    rest = sorted(set(bound) - set(key))
    return rest[:K] if len(rest) >= K else pad_to_k(set(rest), bound, key)


def sparse_bundle(hvs: list[list[int]]) -> list[int]:
    counts: dict[int, int] = {}
    for h in hvs:
        for p in h:
            counts[p] = counts.get(p, 0) + 1
    ranked = sorted(counts, key=lambda p: (-counts[p], p))
    return sorted(ranked[:K])


def sparse_permute(hv: list[int], shift: int) -> list[int]:
    s = shift & (D - 1)
    return sorted((p + s) % D for p in hv)


def sparse_similarity(a: list[int], b: list[int]) -> float:
    sa, sb = set(a), set(b)
    if not sa and not sb:
        return 0.0
    return len(sa & sb) / len(sa | sb)


# ---- projection ------------------------------------------------------------------------

GENERATOR = pathlib.Path(__file__).resolve().parents[1] / "libs" / "kelvo-hd" / "tools" / "gen_projection.py"


def matrix_bytes() -> bytes:
    spec = importlib.util.spec_from_file_location("gen_projection", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.matrix_bytes()


def project_accumulators(p: np.ndarray, emb: np.ndarray) -> np.ndarray:
    """acc_k = sum over j in order of P[j][k] * emb[j], float32, a multiply then an add."""
    acc = np.zeros(p.shape[1], dtype=np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        for j in range(p.shape[0]):
            acc = acc + p[j] * emb[j]
    return acc


def project(p: np.ndarray, emb: np.ndarray) -> bytes:
    return pack(project_accumulators(p, emb) >= 0)


# ---- the references' own checks --------------------------------------------------------

def test_reference_fixed_values():
    assert bsc_permute(b"\x80", 1) == b"\x40" and bsc_permute(b"\x80", -1) == b"\x01"
    assert bsc_bundle([b"\x00", b"\x01"], 8) == b"\x01"  # tie to 1
    assert fhrr_bundle([bytes(10000), bytes([64]) * 10000])[:3] == bytes([32, 32, 32])
    assert to_byte(-1e-300) == 0  # w rounds to 2pi, x = 256 keeps its low 8 bits
    assert seed_from_str("sparse-pad", "[3, 5]|[7]") == 0x7576B7FAAB12483C
    first = next(splitmix64(0))
    assert first == 0xE220A8397B1DCDAF  # SplitMix64's published first output from state 0
    assert sparse_bundle([[1, 1], [2]]) == [1, 2]
    assert sparse_permute([0], -1) == [2047]
