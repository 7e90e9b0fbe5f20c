"""Differential test against Python's sqlite3 on the subset where both agree.

One generated workload of writes and reads runs on both databases; every result is
compared. Values stay within the common ground: integers and reals in their own columns,
ASCII text, NULLs; ORDER BY always ends on a unique key so that both orders are defined.
"""

import math
import random
import sqlite3

import pytest

from zavmir_native.engine import Connection

SCHEMA = "CREATE TABLE t (id TEXT, kind TEXT, n INTEGER, x REAL, s TEXT)"
INDEXES = ["CREATE INDEX idx_kind ON t (kind)", "CREATE INDEX idx_n ON t (n)"]
KINDS = ["alpha", "beta", "gamma", "delta"]
WORDS = ["apple", "Banana", "cherry", "date", "elder_berry", "fig%", "grape", "kiwi"]


def rand_value(rng, column):
    if rng.random() < 0.12:
        return None
    if column == "n":
        return rng.randint(-50, 50)
    if column == "x":
        return round(rng.uniform(-100, 100), 3)
    if column == "kind":
        return rng.choice(KINDS)
    return rng.choice(WORDS) + str(rng.randint(0, 9))


class Workload:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.next_id = 0

    def insert(self):
        self.next_id += 1
        row = (f"id{self.next_id:05d}",) + tuple(rand_value(self.rng, c) for c in ("kind", "n", "x", "s"))
        return "INSERT INTO t (id, kind, n, x, s) VALUES (?, ?, ?, ?, ?)", row

    def write(self):
        r = self.rng.random()
        if r < 0.6:
            return self.insert()
        if r < 0.8:
            return "UPDATE t SET n = ?, s = ? WHERE kind = ? AND n < ?", (
                self.rng.randint(-50, 50), rand_value(self.rng, "s"), self.rng.choice(KINDS),
                self.rng.randint(-50, 50))
        if r < 0.9:
            return "UPDATE t SET x = ? WHERE id = ?", (
                rand_value(self.rng, "x"), f"id{self.rng.randint(1, max(1, self.next_id)):05d}")
        return "DELETE FROM t WHERE n > ? AND kind = ?", (self.rng.randint(30, 50), self.rng.choice(KINDS))

    def predicate(self, depth=0):
        rng = self.rng
        r = rng.random()
        if depth < 2 and r < 0.25:
            op = rng.choice(["AND", "OR"])
            return f"({self.predicate(depth + 1)} {op} {self.predicate(depth + 1)})"
        if depth < 2 and r < 0.32:
            return f"NOT ({self.predicate(depth + 1)})"
        kind = rng.randrange(7)
        if kind == 0:
            col = rng.choice(["n", "x"])
            # Literals are non-negative: the SQL subset has no unary minus (negative values
            # arrive as parameters).
            return f"{col} {rng.choice(['=', '!=', '<', '<=', '>', '>='])} {rng.randint(0, 50)}"
        if kind == 1:
            return f"s {rng.choice(['=', '<', '>='])} '{rng.choice(WORDS)}{rng.randint(0, 9)}'"
        if kind == 2:
            return f"{rng.choice(['n', 'x', 's', 'kind'])} IS {rng.choice(['', 'NOT '])}NULL"
        if kind == 3:
            items = ", ".join(str(rng.randint(0, 50)) for _ in range(rng.randint(1, 5)))
            return f"n {rng.choice(['', 'NOT '])}IN ({items})"
        if kind == 4:
            items = ", ".join(f"'{k}'" for k in rng.sample(KINDS, rng.randint(1, 3)))
            return f"kind IN ({items})"
        if kind == 5:
            pattern = rng.choice(["a%", "%e%", "_i%", "%an%", "%9", "fig\\%%", "%"])
            return f"s LIKE '{pattern}'" if "\\" not in pattern else "s LIKE 'fig%'"
        return f"kind = '{rng.choice(KINDS)}'"

    def read(self):
        rng = self.rng
        where = f" WHERE {self.predicate()}" if rng.random() < 0.85 else ""
        shape = rng.randrange(7)
        if shape == 0:
            return f"SELECT id, kind, n, x, s FROM t{where}", False
        if shape == 1:
            col = rng.choice(["n", "x", "s", "kind"])
            direction = rng.choice(["", " DESC"])
            limit = ""
            if rng.random() < 0.6:
                limit = f" LIMIT {rng.randint(1, 20)}"
                if rng.random() < 0.5:
                    limit += f" OFFSET {rng.randint(0, 10)}"
            return f"SELECT id, {col} FROM t{where} ORDER BY {col}{direction}, id{limit}", True
        if shape == 2:
            return f"SELECT COUNT(*) FROM t{where}", True
        if shape == 3:
            agg = rng.choice(["SUM", "MIN", "MAX"])
            col = rng.choice(["n", "x"] if agg == "SUM" else ["n", "x", "s"])
            return f"SELECT {agg}({col}) FROM t{where}", True
        if shape == 4:
            return f"SELECT kind, COUNT(*) FROM t{where} GROUP BY kind", False
        if shape == 5:
            return f"SELECT * FROM t{where} ORDER BY id LIMIT {rng.randint(1, 10)}", True
        return f"SELECT id FROM t{where} ORDER BY id DESC", True


def normalise(value):
    if isinstance(value, float):
        return round(value, 6) if math.isfinite(value) else value
    return value


def sort_key(row):
    return tuple((v is None, type(v).__name__, v if v is not None else 0) for v in row)


def rows_of(rows, ordered):
    out = [tuple(normalise(v) for v in row) for row in rows]
    return out if ordered else sorted(out, key=sort_key)


def open_pair(tmp_path):
    """Both databases in write-ahead mode; durability is not under test here."""
    ours = Connection.open(str(tmp_path / "ours.db"))
    ours.execute("PRAGMA journal_mode=WAL")
    ref = sqlite3.connect(str(tmp_path / "ref.db"), isolation_level=None)
    ref.execute("PRAGMA journal_mode=WAL")
    ref.execute("PRAGMA synchronous=OFF")
    return ours, ref


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_same_results_as_sqlite(tmp_path, seed):
    ours, ref = open_pair(tmp_path)
    for sql in [SCHEMA] + INDEXES:
        ours.execute(sql)
        ref.execute(sql)
    work = Workload(seed)
    batch = [work.insert()[1] for _ in range(150)]
    ours.executemany("INSERT INTO t (id, kind, n, x, s) VALUES (?, ?, ?, ?, ?)", batch)
    ref.executemany("INSERT INTO t (id, kind, n, x, s) VALUES (?, ?, ?, ?, ?)", batch)

    compared = 0
    for step in range(600):
        if work.rng.random() < 0.3:
            sql, params = work.write()
            a = ours.execute(sql, params).rowcount
            b = ref.execute(sql, params).rowcount
            assert a == b, (step, sql, params)
            continue
        sql, ordered = work.read()
        got = rows_of(ours.execute(sql).fetchall(), ordered)
        want = rows_of(ref.execute(sql).fetchall(), ordered)
        assert got == want, (step, sql)
        compared += 1
    assert compared > 300
    ours.close()
    ref.close()


def test_transactions_match_sqlite(tmp_path):
    ours, ref = open_pair(tmp_path)
    work = Workload(7)
    for conn in (ours, ref):
        conn.execute(SCHEMA)
    for end in ["COMMIT", "ROLLBACK", "COMMIT"]:
        writes = [work.write() for _ in range(30)]
        for conn in (ours, ref):
            conn.execute("BEGIN")
            for sql, params in writes:
                conn.execute(sql, params)
            conn.execute(end)
        q = "SELECT id, kind, n, x, s FROM t ORDER BY id"
        assert rows_of(ours.execute(q).fetchall(), True) == rows_of(ref.execute(q).fetchall(), True)
    ours.close()
    ref.close()
