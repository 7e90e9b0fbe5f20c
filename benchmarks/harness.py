"""Benchmark harness: times our code and its peers in one process and prints medians.

A suite is a module in benchmarks/suites/ with a function `cases()` returning a list of
`Case`. Each case times one callable of ours against zero or more peer callables doing
the same work; the table shows per-call medians and the ratio ours/peer (below 1 means
we are faster).

What a suite does to fit every run:
- Peers are optional. Import them with `optional("lmdb")` (None when not installed) and add
  their entries only when present, so a suite runs with whichever peers are here; ours always
  run. A peer callable that raises ImportError when first called is dropped the same way.
- Quick runs (`zavmir-native bench --quick`, `run.py --quick`) set ZAVMIR_BENCH_QUICK=1: a
  suite takes its sizes from `pick(full, quick)` so that the whole quick run takes minutes.
- A suite that must time in processes of its own (sizes, peak memory) defines `rows()`
  returning harness rows (the dicts `run_cases` makes, extra fields allowed); the runners then
  call it instead of `cases()`.
- Peer names: a name starting with "ours" is one of our own configurations (compared with
  our main one), and the names in FLOORS are lower bounds (a bare call, a memory read); the
  report lists neither among the places where a peer is faster.
"""

from __future__ import annotations

import importlib
import os
import statistics
import time
from dataclasses import dataclass, field
from typing import Any, Callable, TypeVar

QUICK_ENV = "ZAVMIR_BENCH_QUICK"
OWN_PREFIX = "ours"
FLOORS = frozenset({"bare native call", "np.max over same bytes"})
MISSING: set[str] = set()  # peers some suite asked for and did not find, for the report

T = TypeVar("T")


def quick() -> bool:
    return os.environ.get(QUICK_ENV) == "1"


def pick(full: T, quick_value: T) -> T:
    """`quick_value` in a quick run, else `full`."""
    return quick_value if quick() else full


def optional(name: str) -> Any:
    """The module `name`, or None (noted in MISSING) when it is not installed."""
    try:
        return importlib.import_module(name)
    except ImportError:
        MISSING.add(name.split(".")[0])
        return None


def is_reference(peer: str) -> bool:
    """Our own configurations and the lower-bound columns: not peers a user would pick."""
    return peer.startswith(OWN_PREFIX) or peer in FLOORS


@dataclass
class Case:
    name: str
    ours: Callable[[], object]
    peers: dict[str, Callable[[], object]] = field(default_factory=dict)
    repeat: int = 7
    min_batch_seconds: float = 0.05


@dataclass
class Timing:
    median: float
    minimum: float
    loops: int


def time_callable(fn: Callable[[], object], repeat: int, min_batch_seconds: float) -> Timing:
    """Median and minimum seconds per call over `repeat` batches of equal loop count."""
    fn()  # warm-up (first-use loads, caches)
    loops = 1
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= min_batch_seconds or loops >= 1 << 24:
            break
        loops *= 2 if elapsed == 0 else max(2, min(10, int(min_batch_seconds / elapsed) + 1))
    per_call = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        per_call.append((time.perf_counter() - start) / loops)
    return Timing(statistics.median(per_call), min(per_call), loops)


def format_seconds(s: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def run_cases(suite: str, cases: list[Case]) -> list[dict]:
    rows = []
    for case in cases:
        if quick():
            case.repeat = min(case.repeat, 3)
            case.min_batch_seconds = min(case.min_batch_seconds, 0.01)
        ours = time_callable(case.ours, case.repeat, case.min_batch_seconds)
        peers: dict[str, dict] = {}
        row = {"suite": suite, "case": case.name, "ours_s": ours.median, "ours_min_s": ours.minimum,
               "peers": peers}
        for peer_name, peer_fn in case.peers.items():
            try:
                t = time_callable(peer_fn, case.repeat, case.min_batch_seconds)
            except ImportError as e:  # a peer imported on first use and not installed
                MISSING.add((e.name or peer_name).split(".")[0])
                continue
            peers[peer_name] = {"median_s": t.median, "min_s": t.minimum,
                                       "ratio": ours.median / t.median if t.median else float("nan")}
        rows.append(row)
    return rows


def print_table(rows: list[dict]) -> None:
    header = f"{'case':<44} {'ours':>10}  {'peer':<22} {'peer time':>10} {'ours/peer':>9}"
    print(header)
    print("-" * len(header))
    for row in rows:
        peers = list(row["peers"].items()) or [("-", None)]
        for i, (peer_name, p) in enumerate(peers):
            case = row["case"] if i == 0 else ""
            ours = format_seconds(row["ours_s"]) if i == 0 else ""
            if p is None:
                print(f"{case:<44} {ours:>10}  {'-':<22} {'-':>10} {'-':>9}")
            else:
                print(f"{case:<44} {ours:>10}  {peer_name:<22} {format_seconds(p['median_s']):>10} "
                      f"{p['ratio']:>9.3f}")
