"""The SQL engine against sqlite3 on the daemon's table and statements.

Both sides: write-ahead mode, a sync per commit (sqlite3 synchronous=FULL, our default),
the table records(vec_label INTEGER PRIMARY KEY, id TEXT, kind TEXT, ts TEXT, body TEXT,
score REAL) with indexes on id, kind and ts, 100,000 rows (about 100 per kind). The same
statement texts and parameters run on both. Reads run on warm connections; "first query
after open" opens a fresh connection each call (our in-memory index build included).
"""

from __future__ import annotations

import itertools
import os
import random
import shutil
import sqlite3
import tempfile

from benchmarks.harness import Case, pick

N = pick(100_000, 20_000)
KINDS = pick(1_000, 200)
SCHEMA = [
    "CREATE TABLE records (vec_label INTEGER PRIMARY KEY, id TEXT, kind TEXT, ts TEXT, body TEXT, "
    "score REAL)",
    "CREATE INDEX idx_records_id ON records (id)",
    "CREATE INDEX idx_records_kind ON records (kind)",
    "CREATE INDEX idx_records_ts ON records (ts)",
]
INSERT = "INSERT INTO records (id, kind, ts, body, score) VALUES (?, ?, ?, ?, ?)"
BY_ID = "SELECT * FROM records WHERE id = ? LIMIT 1"
BY_KIND = "SELECT * FROM records WHERE kind = ?"
NEWEST = "SELECT id FROM records ORDER BY ts DESC LIMIT 10"
COUNT = "SELECT COUNT(*) FROM records"
COUNT_KIND = "SELECT COUNT(*) FROM records WHERE kind = ?"
UPDATE = "UPDATE records SET score = ? WHERE id = ?"
DELETE = "DELETE FROM records WHERE id = ?"
LIKE = "SELECT * FROM records WHERE body LIKE '%needle%'"


# ours/sqlite3 goals by case.
GOALS = {
    "one auto-committed INSERT": 1.0,
    "SELECT * WHERE id = ? LIMIT 1": 0.5,
    "SELECT * WHERE kind = ? (~100 rows)": 0.5,
    "SELECT id ORDER BY ts DESC LIMIT 10": 0.5,
    "COUNT(*) WHERE kind = ?": 0.5,
    "UPDATE ... WHERE id = ?": 1.0,
    "DELETE ... WHERE id = ?": 1.0,
    "SELECT * WHERE body LIKE '%needle%'": 1.0,
}


def _named(case: str) -> str:
    goal = GOALS.get(case)
    return case if goal is None else f"{case} [goal {goal}]"


def _row(i: int, rng: random.Random) -> tuple:
    day, sec = divmod(i * 37, 86_400)
    ts = f"2025-{1 + day // 28 % 12:02d}-{1 + day % 28:02d} {sec // 3600:02d}:{sec // 60 % 60:02d}:{sec % 60:02d}"
    body = f"memory {i} " + " ".join(rng.choice(("alpha", "beta", "gamma", "delta", "omega"))
                                      for _ in range(12))
    if i % 5_000 == 0:
        body += " needle"
    return (f"id{i:07d}", f"kind{i % KINDS:04d}", ts, body, rng.random())


def _rows(n: int, seed: int = 1) -> list[tuple]:
    rng = random.Random(seed)
    return [_row(i, rng) for i in range(n)]


class _Dirs:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kelvo-engine-bench-")
        self.n = 0

    def fresh(self, name: str) -> str:
        self.n += 1
        d = os.path.join(self.root, f"{name}-{self.n}")
        os.makedirs(d)
        return os.path.join(d, "db")


def _ours_open(path):
    from zavmir_native.engine import Connection

    conn = Connection.open(path)
    conn.execute("PRAGMA journal_mode=WAL")
    return conn


def _ours_open_read_only(path):
    from zavmir_native.engine import Connection

    return Connection.open_read_only(path)


def _sqlite_open_read_only(path):
    return sqlite3.connect(f"file:{path}?mode=ro", uri=True, isolation_level=None)


def _ours_build(path, rows):
    conn = _ours_open(path)
    for sql in SCHEMA:
        conn.execute(sql)
    conn.executemany(INSERT, rows)
    return conn


def _sqlite_open(path):
    conn = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    return conn


def _sqlite_build(path, rows):
    conn = _sqlite_open(path)
    for sql in SCHEMA:
        conn.execute(sql)
    conn.execute("BEGIN")
    conn.executemany(INSERT, rows)
    conn.execute("COMMIT")
    return conn


def _fresh_build(dirs, rows, side):
    """A new database per call; the files of the previous call are removed."""
    last = []

    def build():
        if last:
            conn, path = last.pop()
            conn.close()
            shutil.rmtree(os.path.dirname(path), ignore_errors=True)
        path = dirs.fresh(side)
        last.append(((_ours_build if side == "ours" else _sqlite_build)(path, rows), path))

    return build


def cases() -> list[Case]:
    dirs = _Dirs()
    rows = _rows(N)
    rng = random.Random(5)
    ours_path, lite_path = dirs.fresh("ours"), dirs.fresh("sqlite")
    ours = _ours_build(ours_path, rows)
    lite = _sqlite_build(lite_path, rows)
    ours.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    lite.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    # Closed copies for the first-query case (the warm writers keep their files locked).
    ours_copy, lite_copy = dirs.fresh("ours-copy"), dirs.fresh("sqlite-copy")
    for src, dst in ((ours_path, ours_copy), (lite_path, lite_copy)):
        for suffix in ("", "-wal"):
            if os.path.exists(src + suffix):
                shutil.copyfile(src + suffix, dst + suffix)

    ids = itertools.cycle([f"id{rng.randrange(N):07d}" for _ in range(4096)])
    kinds = itertools.cycle([f"kind{rng.randrange(KINDS):04d}" for _ in range(4096)])
    # Deletes take distinct ids, the same sequence on both sides.
    victims = list(range(0, N, 7))
    rng.shuffle(victims)
    del_ours, del_lite = iter(victims), iter(victims)
    new_ours, new_lite = (itertools.count(N) for _ in range(2))
    new_rng = random.Random(9)

    def q(conn, sql, params=()):
        return lambda: conn.execute(sql, params).fetchall()

    def per_call(conn, sql, source):
        return lambda: conn.execute(sql, (next(source),)).fetchall()

    def first_query(open_fn, path):
        def run():
            c = open_fn(path)
            c.execute(BY_ID, (next(ids),)).fetchall()
            c.close()
        return run

    extra_row = _row(0, new_rng)
    cases = [
        Case(_named("one auto-committed INSERT"),
             lambda: ours.execute(INSERT, (f"new{next(new_ours)}",) + extra_row[1:]),
             {"sqlite3": lambda: lite.execute(INSERT, (f"new{next(new_lite)}",) + extra_row[1:])},
             repeat=5, min_batch_seconds=0.2),
        Case("executemany 100k rows (fresh db)", _fresh_build(dirs, rows, "ours"),
             {"sqlite3": _fresh_build(dirs, rows, "sqlite")}, repeat=3, min_batch_seconds=0.0),
        Case(_named("SELECT * WHERE id = ? LIMIT 1"), per_call(ours, BY_ID, ids),
             {"sqlite3": per_call(lite, BY_ID, ids)}),
        Case(_named("SELECT * WHERE kind = ? (~100 rows)"), per_call(ours, BY_KIND, kinds),
             {"sqlite3": per_call(lite, BY_KIND, kinds)}),
        Case(_named("SELECT id ORDER BY ts DESC LIMIT 10"), q(ours, NEWEST), {"sqlite3": q(lite, NEWEST)}),
        Case("COUNT(*)", q(ours, COUNT), {"sqlite3": q(lite, COUNT)}),
        Case(_named("COUNT(*) WHERE kind = ?"), per_call(ours, COUNT_KIND, kinds),
             {"sqlite3": per_call(lite, COUNT_KIND, kinds)}, repeat=5),
        Case("COUNT(*) WHERE kind = 'kind0042' (literal)",
             q(ours, COUNT_KIND.replace("?", "'kind0042'")),
             {"sqlite3": q(lite, COUNT_KIND.replace("?", "'kind0042'"))}),
        Case(_named("UPDATE ... WHERE id = ?"),
             lambda: ours.execute(UPDATE, (new_rng.random(), next(ids))),
             {"sqlite3": lambda: lite.execute(UPDATE, (new_rng.random(), next(ids)))},
             repeat=5, min_batch_seconds=0.2),
        Case(_named("DELETE ... WHERE id = ?"),
             lambda: ours.execute(DELETE, (f"id{next(del_ours):07d}",)),
             {"sqlite3": lambda: lite.execute(DELETE, (f"id{next(del_lite):07d}",))},
             repeat=5, min_batch_seconds=0.2),
        Case("open read-only + first id lookup", first_query(_ours_open_read_only, ours_copy),
             {"sqlite3": first_query(_sqlite_open_read_only, lite_copy)}, repeat=5, min_batch_seconds=0.0),
        Case(_named("SELECT * WHERE body LIKE '%needle%'"), q(ours, LIKE), {"sqlite3": q(lite, LIKE)}, repeat=5),
    ]
    return cases + read_model_cases(dirs)


RM_N = pick(1_000_000, 100_000)


def read_model_cases(dirs: _Dirs, n: int = RM_N) -> list[Case]:
    """First index-served query of a fresh read-only connection on an n-row table with
    declared indexes: lazy build, adoption of the writer's published read model, and the
    sidecar. Each open goes through a path spelling of its own ("dir/./././db"), so that no
    registry entry or decoded sidecar of an earlier call is reused."""
    import itertools as _it

    from zavmir_native.engine import Connection

    live = dirs.fresh("rm-live")
    writer = _ours_build(live, _rows(n, seed=3))
    writer.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    lazy_db, side_db = dirs.fresh("rm-lazy"), dirs.fresh("rm-sidecar")
    for dst in (lazy_db, side_db):
        shutil.copyfile(live, dst)
    writer.persist_col_indexes()
    side = os.path.join(os.path.dirname(live), "records.colindex")
    shutil.move(side, os.path.join(os.path.dirname(side_db), "records.colindex"))
    side_mb = os.path.getsize(os.path.join(os.path.dirname(side_db), "records.colindex")) / 1e6
    writer.publish_read_models()
    spellings = _it.count(1)
    kinds = _it.cycle([f"kind{k:04d}" for k in range(0, KINDS, 7)])

    def spelled(path):
        d, f = os.path.split(path)
        return os.path.join(d, *(["."] * next(spellings)), f)

    def first_query(path, fresh_spelling):
        def run():
            c = Connection.open_read_only(spelled(path) if fresh_spelling else path)
            c.execute(BY_KIND, (next(kinds),)).fetchall()
            c.close()
        return run

    def open_only(path):
        def run():
            Connection.open_read_only(spelled(path)).close()
        return run

    opts = dict(repeat=3, min_batch_seconds=0.0)
    return [
        Case(f"RM {n // 1000}k: first query, lazy build", first_query(lazy_db, True), **opts),
        Case(f"RM {n // 1000}k: first query, adopted", first_query(live, False), **opts),
        Case(f"RM {n // 1000}k: first query, sidecar", first_query(side_db, True), **opts),
        Case("RM: open, no sidecar", open_only(lazy_db), **opts),
        Case(f"RM: open + sidecar decode ({side_mb:.1f} MB)", open_only(side_db), **opts),
    ]
