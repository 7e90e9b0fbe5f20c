"""Costs against size: does each operation cost what its work costs as the data grows?

Every row is measured at 10k, 100k and 1M (quick runs: 10k and 100k; SCALE_BENCH_10M=1 adds
10M, SCALE_BENCH_SIZES=a,b,... sets the sizes; SCALE_BENCH_ROWS=commit,check,... picks rows
by their keys in ROWS), each measurement in a fresh process: the
process builds or opens its data, then times the one operation and takes the peak of its
resident memory during it (VmHWM, reset just before through /proc/self/clear_refs). The
table shows the time, the peak memory above what the process held when the operation began,
and the growth of the time per 10x of size (x10 is linear, x100 quadratic). Peers that do
the same job sit beside ours: sqlite3 (write-ahead mode, synchronous=FULL), LMDB (sync on
commit) and NumPy.

The data: store trees of n 8-byte keys with 100-byte values; the daemon's table of n rows
of about 200 bytes (records: vec_label, id, kind, ts, body, score; indexes on id, kind and
ts; about 100 rows per kind at 100k); n x 384 float32 vectors. Engine databases are built
once per size and side, then every engine row opens them in a process of its own.

The measurements are single runs (the median of three below 1M): small times are noisy, the
growth factors between the larger sizes are what the suite is for. The harness's own timing
(calls repeated in one process) does not fit that: `rows()` measures, prints the table and
gives the results as harness rows (with the size, memory and growth in extra fields).
"""

from __future__ import annotations

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from benchmarks.harness import optional, pick
from benchmarks.suites.engine import BY_ID, DELETE, INSERT, SCHEMA, UPDATE  # the daemon's table

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VALUE = bytes(range(100))
DIM = 384
VEC_BATCH = 10_000
KINDS_PER_ROW = 1_000  # at 100k rows, about 100 rows per kind
CHILD_TIMEOUT = 3600

BY_KIND_LIMIT = "SELECT * FROM records WHERE kind = ? LIMIT 10"
NEWEST = "SELECT * FROM records ORDER BY ts DESC LIMIT 10"
WORDS = ("alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "lambda")

# (key, title, sides): each side is measured at every size; the first side is ours.
ROWS = [
    ("commit", "store: commit of an n-key transaction + checkpoint",
     ("ours", "lmdb", "sqlite3")),
    ("check", "store: check_integrity of n keys, warm", ("ours", "sqlite3 integrity_check")),
    ("vec_add", f"vec: add_items n x {DIM}, capacity grown ({VEC_BATCH // 1000}k per call)",
     ("ours", "ours, max_elements=n", "numpy normalise")),
    ("first_query", "engine: first indexed query after open (lazy build)", ("ours", "sqlite3")),
    ("kind_limit", "engine: SELECT ... WHERE kind = ? LIMIT 10, warm", ("ours", "sqlite3")),
    ("delete", "engine: one DELETE ... WHERE id = ?", ("ours", "sqlite3")),
    ("update_stale", "engine: first UPDATE by id after an explicit COMMIT", ("ours", "sqlite3")),
    ("persist", "engine: persist_col_indexes (write the sidecar)", ("ours",)),
    ("open_sidecar", "engine: open with the sidecar, then a query by id", ("ours", "sqlite3")),
]
ENGINE_ROWS = ("first_query", "kind_limit", "delete", "update_stale", "persist", "open_sidecar")
# Vector rows at 10M would hold 15 GB of input: left out.
MAX_SIZE = {"vec_add": 1_000_000}


def chosen(row: str) -> bool:
    picked = os.environ.get("SCALE_BENCH_ROWS")
    return not picked or row in picked.split(",")


def sizes() -> list[int]:
    if os.environ.get("SCALE_BENCH_SIZES"):
        return [int(s) for s in os.environ["SCALE_BENCH_SIZES"].split(",")]
    out = pick([10_000, 100_000, 1_000_000], [10_000, 100_000])
    if os.environ.get("SCALE_BENCH_10M") == "1":
        out.append(10_000_000)
    return out


# ---- inside a measuring process ----

def _status_mb(field: str) -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def _measure(op) -> dict:
    """Seconds, CPU seconds and peak resident memory (MB above the start) of op()."""
    import gc
    import resource

    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current resident size
        peak_from_start = True
    except OSError:
        peak_from_start = False
    start_mb = _status_mb("VmRSS")
    cpu0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    op()
    seconds = time.perf_counter() - t0
    cpu1 = resource.getrusage(resource.RUSAGE_SELF)
    peak = _status_mb("VmHWM")
    return {"s": seconds,
            "cpu_s": (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime),
            "peak_mb": peak - start_mb if peak_from_start else None, "rss_mb": peak}


def _be(k: int) -> bytes:
    return (k ^ -(1 << 63)).to_bytes(8, "big", signed=True)


def _sqlite(path: str):
    import sqlite3

    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    return conn


def _store_tree(path: str, n: int, commit: bool):
    from zavmir_native.store import Store

    s = Store.open(path)
    s.enable_wal_mode()
    root = s.create_tree()
    s.begin_write()
    insert = s.insert
    for k in range(n):
        insert(root, k, VALUE)
    if commit:
        s.commit()
        s.checkpoint()
    return s, root


def _kv_sqlite(path: str, n: int, commit: bool):
    conn = _sqlite(path)
    conn.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO t (k, v) VALUES (?, ?)", ((k, VALUE) for k in range(n)))
    if commit:
        conn.execute("COMMIT")
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return conn


def _child_commit(side: str, n: int, work: str) -> dict:
    if side == "ours":
        s, _ = _store_tree(os.path.join(work, "s.db"), n, commit=False)
        return _measure(lambda: (s.commit(), s.checkpoint()))
    if side == "lmdb":
        import lmdb

        env = lmdb.open(work, map_size=max(1 << 30, n * 512), sync=True, metasync=True)
        txn = env.begin(write=True)
        put = txn.put
        for k in range(n):
            put(_be(k), VALUE, append=True)
        return _measure(txn.commit)
    conn = _kv_sqlite(os.path.join(work, "s.db"), n, commit=False)
    return _measure(lambda: (conn.execute("COMMIT"),
                             conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")))


def _child_check(side: str, n: int, work: str) -> dict:
    if side == "ours":
        s, root = _store_tree(os.path.join(work, "s.db"), n, commit=True)
        assert s.check_integrity(root) == []  # warms the cache
        return _measure(lambda: s.check_integrity(root))
    conn = _kv_sqlite(os.path.join(work, "s.db"), n, commit=True)
    conn.execute("PRAGMA cache_size=-4000000")  # room to stay warm, as ours does
    assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    return _measure(lambda: conn.execute("PRAGMA integrity_check").fetchall())


def _child_vec_add(side: str, n: int, work: str) -> dict:
    import numpy as np

    data = np.random.default_rng(n).standard_normal((n, DIM), dtype=np.float32)
    labels = np.arange(n, dtype=np.int64)
    if side == "numpy normalise":
        return _measure(lambda: data / np.linalg.norm(data, axis=1, keepdims=True))
    from zavmir_native.vec import ExactIndex

    capacity = n if side == "ours, max_elements=n" else 0
    held = []

    def add():
        ix = ExactIndex(DIM, capacity)
        for i in range(0, n, VEC_BATCH):
            ix.add_items(data[i:i + VEC_BATCH], labels[i:i + VEC_BATCH])
        held.append(ix)  # freed after the measurement

    return _measure(add)


# ---- engine databases ----

def _row(i: int, rng: random.Random, n: int) -> tuple:
    day, sec = divmod(i * 37, 86_400)
    ts = (f"2025-{1 + day // 28 % 12:02d}-{1 + day % 28:02d} "
          f"{sec // 3600:02d}:{sec // 60 % 60:02d}:{sec % 60:02d}")
    body = f"memory {i} " + " ".join(rng.choice(WORDS) for _ in range(24))
    kinds = max(1, n // 100)
    return (f"id{i:08d}", f"kind{i % kinds:06d}", ts, body, rng.random())


def _engine_path(work: str, side: str) -> str:
    return os.path.join(work, side, "records.db")


def _child_build(side: str, n: int, work: str) -> dict:
    path = _engine_path(work, side)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = random.Random(1)
    chunk = 100_000
    if side == "ours":
        from zavmir_native.engine import Connection

        conn = Connection.open(path)
        conn.execute("PRAGMA journal_mode=WAL")
    else:
        conn = _sqlite(path)
    for sql in SCHEMA:
        conn.execute(sql)

    def build():
        for first in range(0, n, chunk):
            rows = [_row(i, rng, n) for i in range(first, min(n, first + chunk))]
            if side == "ours":
                conn.executemany(INSERT, rows)
            else:
                conn.execute("BEGIN")
                conn.executemany(INSERT, rows)
                conn.execute("COMMIT")
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")

    out = _measure(build)
    conn.close()
    return out


def _open(side: str, path: str):
    if side == "ours":
        from zavmir_native.engine import Connection

        return Connection.open(path)
    return _sqlite(path)


def _child_engine(row: str, side: str, n: int, work: str) -> dict:
    path = _engine_path(work, side)
    if side == "ours":
        import zavmir_native.engine  # noqa: F401  (imported before anything is measured)
    rng = random.Random(os.getpid())
    some_id = lambda: f"id{rng.randrange(n):08d}"  # noqa: E731
    kinds = max(1, n // 100)
    some_kind = lambda: f"kind{rng.randrange(kinds):06d}"  # noqa: E731
    if row == "open_sidecar":
        if side == "ours":
            assert os.path.exists(os.path.join(os.path.dirname(path), "records.colindex"))
        holder = []

        def open_and_query():
            conn = _open(side, path)
            conn.execute(BY_ID, (some_id(),)).fetchall()
            holder.append(conn)

        return _measure(open_and_query)
    conn = _open(side, path)
    if row == "first_query":
        return _measure(lambda: conn.execute(BY_ID, (some_id(),)).fetchall())
    if row == "delete":
        # Ids of the last rows: each run deletes one that is still there.
        victim = f"id{n - 1 - rng.randrange(min(n, 1000)):08d}"
        return _measure(lambda: conn.execute(DELETE, (victim,)))
    if row == "kind_limit":
        conn.execute(BY_KIND_LIMIT, (some_kind(),)).fetchall()  # warm-up
        runs = [_measure(lambda: conn.execute(BY_KIND_LIMIT, (some_kind(),)).fetchall())
                for _ in range(3)]
        return sorted(runs, key=lambda r: r["s"])[1]
    if row == "update_stale":
        conn.execute(BY_ID, (some_id(),)).fetchall()  # the id index is built
        conn.execute("BEGIN")
        conn.execute(INSERT, (f"extra{rng.randrange(1 << 30)}", "kind-extra", "2026", "x", 0.5))
        conn.execute("COMMIT")
        return _measure(lambda: conn.execute(UPDATE, (rng.random(), some_id())))
    if row == "persist":
        conn.execute(BY_ID, (some_id(),)).fetchall()
        conn.execute(BY_KIND_LIMIT, (some_kind(),)).fetchall()
        conn.execute(NEWEST).fetchall()
        return _measure(conn.persist_col_indexes)
    raise SystemExit(f"unknown engine row {row}")


def _child(argv: list[str]) -> None:
    row, side, n, work = argv[0], argv[1], int(argv[2]), argv[3]
    if row == "build":
        out = _child_build(side, n, work)
    elif row == "commit":
        out = _child_commit(side, n, work)
    elif row == "check":
        out = _child_check(side, n, work)
    elif row == "vec_add":
        out = _child_vec_add(side, n, work)
    else:
        out = _child_engine(row, side, n, work)
    print("SCALE-RESULT " + json.dumps(out), flush=True)


# ---- the measuring parent ----

def _run_child(row: str, side: str, n: int, work: str) -> dict | None:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (ROOT, env.get("PYTHONPATH")) if p)
    try:
        done = subprocess.run(
            [sys.executable, "-m", "benchmarks.suites.scale", row, side, str(n), work],
            cwd=ROOT, env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        print(f"  {row} {side} n={n}: no result within {CHILD_TIMEOUT} s", flush=True)
        return None
    for line in done.stdout.splitlines():
        if line.startswith("SCALE-RESULT "):
            return json.loads(line[len("SCALE-RESULT "):])
    tail = (done.stderr.strip().splitlines() or ["no output"])[-1]
    print(f"  {row} {side} n={n}: failed ({tail})", flush=True)
    return None


def _peer_available(side: str) -> bool:
    module = {"lmdb": "lmdb", "numpy normalise": "numpy"}.get(side)
    return module is None or optional(module) is not None


def _repeats(n: int) -> int:
    return 3 if n < 1_000_000 else 1


def _median_run(row: str, side: str, n: int, work: str, fresh_dir: bool) -> dict | None:
    runs = []
    for _ in range(_repeats(n)):
        d = tempfile.mkdtemp(dir=work) if fresh_dir else work
        try:
            r = _run_child(row, side, n, d)
        finally:
            if fresh_dir:
                shutil.rmtree(d, ignore_errors=True)
        if r is not None:
            runs.append(r)
    if not runs:
        return None
    runs.sort(key=lambda r: r["s"])
    return runs[len(runs) // 2]


def measure() -> dict:
    """{(row, side, n): result} for every row, side and size."""
    results: dict = {}
    root = tempfile.mkdtemp(prefix="zavmir-scale-")
    try:
        for n in sizes():
            print(f"  scale: n={n}", flush=True)
            for row, _, sides in ROWS:
                if row in ENGINE_ROWS or n > MAX_SIZE.get(row, n) or not chosen(row):
                    continue
                for side in sides:
                    if _peer_available(side):
                        results[(row, side, n)] = _median_run(row, side, n, root, True)
            if not any(chosen(row) for row in ENGINE_ROWS):
                continue
            work = tempfile.mkdtemp(dir=root)
            try:
                for side in ("ours", "sqlite3"):
                    results[("build", side, n)] = _run_child("build", side, n, work)
                # The writing rows come after the reading ones and before the sidecar is
                # written, so that the sidecar matches the table the last row opens.
                for row in ENGINE_ROWS:
                    if not chosen(row) and not (row == "persist" and chosen("open_sidecar")):
                        continue
                    for side in next(s for r, _, s in ROWS if r == row):
                        results[(row, side, n)] = _median_run(row, side, n, work, False)
            finally:
                shutil.rmtree(work, ignore_errors=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return results


def _fmt_s(s: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def _fmt_mb(mb: float | None) -> str:
    if mb is None:
        return "?"
    return f"{mb / 1024:.2f} GB" if mb >= 1024 else f"{max(mb, 0):.0f} MB"


def _growth(results: dict, row: str, side: str, n: int) -> float | None:
    if n % 10 or (row, side, n // 10) not in results:
        return None
    small, large = results.get((row, side, n // 10)), results.get((row, side, n))
    if not small or not large or small["s"] <= 0:
        return None
    return large["s"] / small["s"]


def print_table(results: dict) -> None:
    ns = sizes()
    width = 30
    print("\nscale: time, peak memory above the operation's start, and xgrowth per 10x size")
    print(f"{'':<26}" + "".join(f"{f'n={n:,}':>{width}}" for n in ns))
    for row, title, sides in [("build", "engine: build the table (executemany)",
                               ("ours", "sqlite3"))] + ROWS:
        if not any(results.get((row, side, n)) for side in sides for n in ns):
            continue  # not chosen, or nothing measured
        print(title)
        for side in sides:
            cells = []
            for n in ns:
                r = results.get((row, side, n))
                if r is None:
                    cells.append(f"{'-':>{width}}")
                    continue
                g = _growth(results, row, side, n)
                text = f"{_fmt_s(r['s'])} {_fmt_mb(r['peak_mb'])}" + (f" x{g:.0f}" if g else "")
                cells.append(f"{text:>{width}}")
            print(f"  {side:<24}" + "".join(cells))


def rows(results: dict | None = None) -> list[dict]:
    """The results as harness rows, one per row and size ("n=" in the case name). Without
    results given, measures them and prints the table first."""
    if results is None:
        results = measure()
        print_table(results)
    out = []
    for row, title, sides in ROWS:
        for n in sizes():
            ours = results.get((row, sides[0], n))
            if ours is None:
                continue
            peers = {}
            for side in sides[1:]:
                p = results.get((row, side, n))
                if p is not None:
                    peers[side] = {"median_s": p["s"], "min_s": p["s"],
                                   "ratio": ours["s"] / p["s"] if p["s"] else float("nan"),
                                   "peak_mb": p["peak_mb"]}
            out.append({"suite": "scale", "case": f"{title} n={n}", "ours_s": ours["s"],
                        "ours_min_s": ours["s"], "peers": peers, "n": n,
                        "peak_mb": ours["peak_mb"], "cpu_s": ours["cpu_s"],
                        "growth_per_10x": _growth(results, row, sides[0], n)})
    return out


def cases() -> list:
    """For runners that only take cases: measures, prints the table, keeps the rows in
    benchmarks/results/scale-sizes.json and gives no cases to time."""
    results = measure()
    print_table(results)
    json_path = os.path.join(ROOT, "benchmarks", "results", "scale-sizes.json")
    try:
        os.makedirs(os.path.dirname(json_path), exist_ok=True)
        with open(json_path, "w") as f:
            json.dump(rows(results), f, indent=2)
        print(f"\nscale rows: {json_path}")
    except OSError:
        pass
    return []


if __name__ == "__main__":
    _child(sys.argv[1:])
