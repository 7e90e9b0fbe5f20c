"""zavmir_native.hd against NumPy equivalents (and torchhd where it has the operation).

Every contender runs on one core, like ours: NumPy's BLAS (for the rest of the process) and
torch are limited to one thread (on a shared two-core machine a threaded BLAS spends its time
waiting: NumPy's projection took 20 ms with two threads against 0.8 ms with one).
Per-call cases also list the bare cost of one native call (bsc_hamming of two empty byte
strings, called through a lambda like ours) as a peer: those functions are dominated by call overhead, and the goal
is to stay within 2x of it.
"""

from __future__ import annotations

import importlib.util
import math
import pathlib
import random

import numpy as np

from benchmarks.harness import Case

TWO_PI = 2.0 * math.pi
GENERATOR = (pathlib.Path(__file__).resolve().parents[2] / "libs" / "kelvo-hd" / "tools"
             / "gen_projection.py")


def _matrix() -> np.ndarray:
    spec = importlib.util.spec_from_file_location("gen_projection", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return np.frombuffer(module.matrix_bytes(), dtype="<f4").reshape(384, 10000).copy()


def _one_blas_thread() -> str:
    """Limits NumPy's BLAS to one thread for the rest of the process: through threadpoolctl when
    installed, else through OpenBLAS's own setter found among the loaded libraries. Returns how."""
    try:
        from threadpoolctl import threadpool_limits

        threadpool_limits(limits=1)
        return "threadpoolctl"
    except ImportError:
        pass
    import ctypes
    import re

    with open("/proc/self/maps", encoding="utf-8") as maps:
        paths = sorted(set(re.findall(r"(/\S*openblas\S*\.so\S*)", maps.read())))
    for path in paths:
        lib = ctypes.CDLL(path)
        for name in ("scipy_openblas_set_num_threads64_", "scipy_openblas_set_num_threads_64_",
                     "openblas_set_num_threads64_", "openblas_set_num_threads"):
            setter = getattr(lib, name, None)
            if setter is not None:
                setter(ctypes.c_int(1))
                return name
    return "not limited (no threadpoolctl, no OpenBLAS found)"


def _torchhd():
    try:
        import torch
        import torchhd
    except ImportError:
        return None, None
    torch.set_num_threads(1)  # like ours and NumPy's serial BLAS: one core
    return torch, torchhd


def _numpy_fhrr_bundle(stack: np.ndarray) -> bytes:
    phases = stack * (TWO_PI / 256)
    a = np.arctan2(np.sin(phases).sum(0), np.cos(phases).sum(0))
    w = np.mod(a, TWO_PI)
    return ((w / TWO_PI * 256).astype(np.int32) & 0xFF).astype(np.uint8).tobytes()


def cases() -> list[Case]:
    from zavmir_native import hd

    _one_blas_thread()
    empty = b""
    bare_call = {"bare native call": lambda: hd.bsc_hamming(empty, empty)}
    rng = np.random.default_rng(0)
    torch, torchhd = _torchhd()
    out: list[Case] = []

    # project: one embedding to 10000 bits.
    p = _matrix()
    emb = rng.standard_normal(384).astype(np.float32)
    emb /= np.linalg.norm(emb)
    peers = {"numpy emb @ P >= 0, packbits": lambda: np.packbits(emb @ p >= 0).tobytes()}
    if torch is not None:
        layer = torchhd.embeddings.Projection(384, 10000)
        with torch.no_grad():
            layer.weight.copy_(torch.from_numpy(p.T.copy()))
        t_emb = torch.from_numpy(emb)

        def torch_project():
            with torch.no_grad():
                return np.packbits((layer(t_emb) >= 0).numpy()).tobytes()

        peers["torchhd Projection >= 0"] = torch_project
    hd.project(emb)  # first use loads the matrix
    out.append(Case("project (384 -> 10000 bits)", lambda: hd.project(emb), peers))

    # bsc_bundle: majority of 1000 vectors of 10000 bits.
    stack = rng.integers(0, 256, (1000, 1250), dtype=np.uint8)
    hvs = [row.tobytes() for row in stack]
    peers = {"numpy unpackbits/sum/packbits":
             lambda: np.packbits(2 * np.unpackbits(stack, axis=1).sum(0, dtype=np.int32)
                                 >= len(hvs)).tobytes()}
    if torch is not None:
        bool_hvs = torchhd.BSCTensor(torch.from_numpy(np.unpackbits(stack, axis=1).astype(bool)))
        peers["torchhd BSC multibundle (unpacked)"] = lambda: bool_hvs.multibundle()
    out.append(Case("bsc_bundle 1000 x 10000 bits", lambda: hd.bsc_bundle(hvs, 10000), peers))

    # Per-call functions on 10000-bit vectors.
    a, b = hvs[0], hvs[1]
    a8, b8 = np.frombuffer(a, np.uint8), np.frombuffer(b, np.uint8)
    peers = {"numpy bitwise_count": lambda: int(np.bitwise_count(a8 ^ b8).sum()) / 10000,
             **bare_call}
    if torch is not None:
        ta, tb = bool_hvs[0], bool_hvs[1]
        peers["torchhd hamming_similarity"] = lambda: torchhd.hamming_similarity(ta, tb)
    out.append(Case("bsc_hamming 10000 bits", lambda: hd.bsc_hamming(a, b), peers))

    peers = {"numpy frombuffer xor tobytes":
             lambda: (np.frombuffer(a, np.uint8) ^ np.frombuffer(b, np.uint8)).tobytes(),
             **bare_call}
    if torch is not None:
        peers["torchhd BSC bind (unpacked)"] = lambda: ta.bind(tb)
    out.append(Case("bsc_bind 10000 bits", lambda: hd.bsc_bind(a, b), peers))

    # fhrr_bundle: circular mean of 100 phase vectors.
    fstack = rng.integers(0, 256, (100, 10000), dtype=np.uint8)
    fhvs = [row.tobytes() for row in fstack]
    peers = {"numpy sin/cos/arctan2": lambda: _numpy_fhrr_bundle(fstack)}
    if torch is not None:
        cplx = torchhd.FHRRTensor(torch.polar(torch.ones(100, 10000, dtype=torch.float64),
                                              torch.from_numpy(fstack * (TWO_PI / 256))))
        peers["torchhd FHRR multibundle (complex)"] = lambda: cplx.multibundle()
    out.append(Case("fhrr_bundle 100 x 10000", lambda: hd.fhrr_bundle(fhvs), peers))

    # sparse_bind: two 20-position codes.
    r = random.Random(0)
    sa, sb = sorted(r.sample(range(2048), 20)), sorted(r.sample(range(2048), 20))
    peers = {"numpy union1d[:20]": lambda: np.union1d(sa, sb)[:20].tolist(), **bare_call}
    out.append(Case("sparse_bind 20 + 20", lambda: hd.sparse_bind(sa, sb), peers))
    return out
