"""The page store against sqlite3 (WAL, prepared statements) and LMDB.

Same machine, same process, same durability settings: our store in write-ahead mode, sqlite3
in WAL mode with synchronous=FULL (a sync per commit), LMDB with its default sync. Values
are 100 bytes unless a case says otherwise. Point gets and scans run on warm caches. File
sizes, and the bytes that deletes and inserts of 20 kB values write, are printed once when
the cases are built. Quick runs take a fifth of the keys; without LMDB its columns are left
out.
"""

from __future__ import annotations

import os
import random
import shutil
import sqlite3
import struct
import tempfile

from benchmarks.harness import Case, optional, pick

lmdb = optional("lmdb")

N = pick(100_000, 20_000)
VALUE = bytes(range(100))
RANGE = 1_000
SINGLES = 1_000
BIG = 20_000  # bytes: a value that spills into a three-page overflow chain
BIG_KEYS = pick(2_000, 400)
BIG_DELETES = pick(1_500, 300)  # enough for leaves to underflow and rebalance
BIG_INSERTS = pick(500, 100)
LARGE_TXN = pick(100_000, 20_000)
K = f"{N // 1000}k"


class _Dirs:
    """A scratch directory; each build gets a fresh sub-directory (the previous one removed)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kelvo-bench-")
        self.n = 0
        self.last: dict[str, str] = {}

    def fresh(self, tag: str) -> str:
        if tag in self.last:
            shutil.rmtree(self.last[tag], ignore_errors=True)
        self.n += 1
        path = os.path.join(self.root, f"{tag}-{self.n}")
        os.makedirs(path)
        self.last[tag] = path
        return path


def _be(k: int) -> bytes:
    return struct.pack(">q", k ^ -(1 << 63))  # order-preserving for signed keys


# ---- ours ----

def _ours_build(dirs, keys, name="ours"):
    from zavmir_native.store import Store

    path = os.path.join(dirs.fresh(name), "s.db")
    s = Store.open(path)
    s.enable_wal_mode()
    root = s.create_tree()
    s.begin_write()
    insert = s.insert
    for k in keys:
        insert(root, k, VALUE)
    s.commit()
    return s, root, path


# ---- sqlite3 ----

def _sqlite_open(path, synchronous="FULL"):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute(f"PRAGMA synchronous={synchronous}")
    conn.execute("CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v BLOB)")
    return conn


def _sqlite_build(dirs, keys, name="sqlite"):
    path = os.path.join(dirs.fresh(name), "s.db")
    conn = _sqlite_open(path)
    conn.execute("BEGIN")
    conn.executemany("INSERT OR REPLACE INTO t (k, v) VALUES (?, ?)", ((k, VALUE) for k in keys))
    conn.execute("COMMIT")
    return conn, path


# ---- LMDB ----

def _lmdb_build(dirs, keys, name="lmdb"):
    path = dirs.fresh(name)
    env = lmdb.open(path, map_size=1 << 31, sync=True, metasync=True)
    with env.begin(write=True) as txn:
        txn.cursor().putmulti(((_be(k), VALUE) for k in keys))
    return env, path


def _sizes(dirs):
    """File sizes after the ascending bulk insert and after deleting every second key."""
    keys = range(N)
    s, root, path = _ours_build(dirs, keys, "size-ours")
    s.checkpoint()
    ours = [os.path.getsize(path)]
    s.begin_write()
    for k in range(0, N, 2):
        s.delete(root, k)
    s.commit()
    s.checkpoint()
    ours.append(os.path.getsize(path))
    del s

    conn, spath = _sqlite_build(dirs, keys, "size-sqlite")
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    lite = [os.path.getsize(spath)]
    conn.execute("BEGIN")
    conn.executemany("DELETE FROM t WHERE k = ?", ((k,) for k in range(0, N, 2)))
    conn.execute("COMMIT")
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    lite.append(os.path.getsize(spath))
    conn.close()

    mdb = ["-", "-"]
    if lmdb is not None:
        env, lpath = _lmdb_build(dirs, keys, "size-lmdb")
        mdb = [os.path.getsize(os.path.join(lpath, "data.mdb"))]
        with env.begin(write=True) as txn:
            for k in range(0, N, 2):
                txn.delete(_be(k))
        env.sync(True)
        mdb.append(os.path.getsize(os.path.join(lpath, "data.mdb")))
        env.close()
    print("\nfile size (bytes)          ours        sqlite3     lmdb")
    print(f"{f'after {K} ascending':<23}{ours[0]:>10} {lite[0]:>12} {mdb[0]:>10}")
    print(f"after deleting half    {ours[1]:>10} {lite[1]:>12} {mdb[1]:>10}")
    print("(freed pages stay in the file on a freelist in all three; none shrinks without a "
          "vacuum)\n")


def _singles(dirs, mode):
    """1000 auto-committed single inserts per call, on a fresh store each time."""
    from zavmir_native.store import Store

    def ours():
        old = os.environ.get("KELVO_FSYNC_MODE")
        if mode == "fast":
            os.environ["KELVO_FSYNC_MODE"] = "fast"
        else:
            os.environ.pop("KELVO_FSYNC_MODE", None)
        try:
            s = Store.open(os.path.join(dirs.fresh("single-ours"), "s.db"))
            s.enable_wal_mode()
            root = s.create_tree()
            for k in range(SINGLES):
                s.insert(root, k, VALUE)
            del s
        finally:
            if old is None:
                os.environ.pop("KELVO_FSYNC_MODE", None)
            else:
                os.environ["KELVO_FSYNC_MODE"] = old

    def lite():
        conn = _sqlite_open(os.path.join(dirs.fresh("single-sqlite"), "s.db"))
        sql = "INSERT INTO t (k, v) VALUES (?, ?)"
        for k in range(SINGLES):
            conn.execute(sql, (k, VALUE))
        conn.close()

    def mdb():
        env = lmdb.open(dirs.fresh("single-lmdb"), map_size=1 << 28, sync=True)
        for k in range(SINGLES):
            with env.begin(write=True) as txn:
                txn.put(_be(k), VALUE)
        env.close()

    return ours, lite, mdb


def _big_store(dirs, name):
    """A write-ahead store of BIG_KEYS random keys with 20 kB values, checkpointed."""
    from zavmir_native.store import Store

    rng = random.Random(11)
    path = os.path.join(dirs.fresh(name), "s.db")
    s = Store.open(path)
    s.enable_wal_mode()
    root = s.create_tree()
    keys = rng.sample(range(10 * BIG_KEYS), BIG_KEYS)
    s.begin_write()
    for k in keys:
        s.insert(root, k, _big_value(k))
    s.commit()
    s.checkpoint()
    rng.shuffle(keys)
    return s, root, path, keys


def _big_value(k: int) -> bytes:
    return (struct.pack(">q", k) * (BIG // 8 + 1))[:BIG]


def _bytes_written() -> int:
    """Bytes this process has handed to write calls (log frames, checkpoint copies, ...)."""
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def _big_values(dirs):
    """Time and bytes written per auto-committed delete and insert of 20 kB values, each
    committed on its own (bytes include the automatic checkpoints they trigger)."""
    import statistics
    import time

    s, root, _, keys = _big_store(dirs, "big-bytes")
    rows = []
    for name, op, args in (
            ("delete", s.delete, [(root, k) for k in keys[:BIG_DELETES]]),
            ("insert", s.insert,
             [(root, 10 * BIG_KEYS + i, _big_value(i)) for i in range(BIG_INSERTS)])):
        times, written = [], []
        for a in args:
            before = _bytes_written()
            t0 = time.perf_counter()
            op(*a)
            times.append(time.perf_counter() - t0)
            written.append(_bytes_written() - before)
        rows.append((name, len(args), statistics.median(times) * 1e3, max(times) * 1e3,
                     statistics.mean(written), max(written)))
    del s
    print(f"20 kB values ({BIG_KEYS} keys)  ops  median ms   max ms   bytes/op mean        max")
    for name, n, ms, top_ms, mean, top in rows:
        print(f"{name:<26} {n:>5} {ms:>9.3f} {top_ms:>8.1f} {mean:>14.0f} {top:>10}")
    print()


def _large_txn(dirs, budget):
    """One transaction of LARGE_TXN inserts (100-byte values), optionally under a cache
    budget of 10 pages."""
    from zavmir_native.store import Store

    s = Store.open(os.path.join(dirs.fresh("txn-budget" if budget else "txn-free"), "s.db"))
    s.enable_wal_mode()
    root = s.create_tree()
    if budget:
        s.set_cache_pages(10)
    s.begin_write()
    insert = s.insert
    for k in range(LARGE_TXN):
        insert(root, k, VALUE)
    s.commit()


def cases() -> list[Case]:
    dirs = _Dirs()
    rng = random.Random(7)
    ascending = list(range(N))
    shuffled = ascending[:]
    rng.shuffle(shuffled)
    probes = [rng.randrange(N) for _ in range(N)]
    probe_bytes = [_be(k) for k in probes]
    lo = N // 2

    _sizes(dirs)
    _big_values(dirs)

    # Warm read fixtures, built once.
    store, root, _ = _ours_build(dirs, ascending, "read-ours")
    conn, _ = _sqlite_build(dirs, ascending, "read-sqlite")
    rtxn = _lmdb_build(dirs, ascending, "read-lmdb")[0].begin() if lmdb is not None else None

    def ours_gets():
        get = store.get
        for k in probes:
            get(root, k)

    def sqlite_gets():
        sql = "SELECT v FROM t WHERE k = ?"
        ex = conn.execute
        for k in probes:
            ex(sql, (k,)).fetchone()

    def lmdb_gets():
        get = rtxn.get
        for k in probe_bytes:
            get(k)

    def lmdb_range():
        cur = rtxn.cursor()
        cur.set_range(_be(lo))
        out = []
        for key, value in cur:
            out.append((key, value))
            if len(out) == RANGE:
                break
        return out

    def peers(lite, name="lmdb", mdb=None):
        """sqlite3's entry, and LMDB's when it is installed."""
        out = dict(lite)
        if lmdb is not None and mdb is not None:
            out[name] = mdb
        return out

    bulk = Case(
        f"bulk insert {K} ascending, one txn",
        lambda: _ours_build(dirs, ascending),
        peers({"sqlite3": lambda: _sqlite_build(dirs, ascending)},
              mdb=lambda: _lmdb_build(dirs, ascending)),
        repeat=3, min_batch_seconds=0.0)
    bulk_random = Case(
        f"bulk insert {K} random, one txn",
        lambda: _ours_build(dirs, shuffled),
        peers({"sqlite3": lambda: _sqlite_build(dirs, shuffled)},
              mdb=lambda: _lmdb_build(dirs, shuffled)),
        repeat=3, min_batch_seconds=0.0)
    gets = Case(f"{K} random point gets, warm", ours_gets,
                peers({"sqlite3": sqlite_gets}, mdb=lmdb_gets), repeat=3, min_batch_seconds=0.0)
    scan = Case(f"full scan {K}", lambda: store.full_scan(root),
                peers({"sqlite3": lambda: conn.execute("SELECT k, v FROM t").fetchall()},
                      mdb=lambda: list(rtxn.cursor())), repeat=5)
    range_scan = Case(
        "range scan 1000 keys", lambda: store.range_scan(root, lo, lo + RANGE - 1),
        peers({"sqlite3": lambda: conn.execute("SELECT k, v FROM t WHERE k BETWEEN ? AND ?",
                                               (lo, lo + RANGE - 1)).fetchall()},
              mdb=lmdb_range))
    full_o, full_s, full_l = _singles(dirs, "full")
    fast_o, fast_s, fast_l = _singles(dirs, "fast")
    singles_full = Case("1000 auto-commit inserts, fsync", full_o,
                        peers({"sqlite3 (FULL)": full_s}, "lmdb (sync)", full_l),
                        repeat=5, min_batch_seconds=0.0)
    singles_fast = Case("1000 auto-commit inserts, 'fast'", fast_o,
                        peers({"sqlite3 (FULL)": full_s}, "lmdb (sync)", full_l),
                        repeat=5, min_batch_seconds=0.0)
    big, big_root, _, big_keys = _big_store(dirs, "big-time")
    big_cycle = {"i": 0}

    def big_delete_insert():
        k = big_keys[big_cycle["i"] % len(big_keys)]
        big_cycle["i"] += 1
        big.delete(big_root, k)
        big.insert(big_root, k, _big_value(k))

    big_case = Case("delete + re-insert a 20 kB value, 2 commits", big_delete_insert, repeat=5)
    large_txn = Case(f"{LARGE_TXN // 1000}k inserts in one txn, cache budget 10",
                     lambda: _large_txn(dirs, True),
                     {"ours, no budget": lambda: _large_txn(dirs, False)},
                     repeat=3, min_batch_seconds=0.0)
    return [bulk, bulk_random, gets, scan, range_scan, singles_full, singles_fast, big_case,
            large_txn]
