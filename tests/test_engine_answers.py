"""Every index path, memo, read model and sidecar answers exactly what a scan of the committed
table answers: the same statements on a table with declared indexes and on one without, and
the cases where the two once differed."""

import math
import os
import random

import pytest

from zavmir.errors import OperationalError
from zavmir_native.engine import Connection

COLUMNS = "id TEXT, i INTEGER, r REAL, nm NUMERIC, tx TEXT, u"
INDEXED = ["i", "r", "nm", "tx", "u"]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "records.db")


def make_pair(conn):
    """`a` has a declared index on every column but id (which has the id index); `b` none."""
    conn.execute(f"CREATE TABLE a ({COLUMNS})")
    conn.execute(f"CREATE TABLE b ({COLUMNS})")
    for c in INDEXED:
        conn.execute(f"CREATE INDEX a_{c} ON a ({c})")


def both(conn, sql, params=()):
    """Runs the statement on `a` and on `b`: (rows or rowcount of a, of b)."""
    out = []
    for table in ("a", "b"):
        cur = conn.execute(sql.replace("{t}", table), params)
        out.append(cur.fetchall() if sql.lstrip().upper().startswith("SELECT") else cur.rowcount)
    return out


def plain(rows):
    return [tuple(r) for r in rows] if isinstance(rows, list) else rows


# Values whose comparisons cross types: 3 and 3.0, 0.0 and -0.0, numeric texts, blobs.
MIXED = [None, 0, 3, 5, -7, 2**53 + 1, 2**63 - 1, 0.0, -0.0, 3.0, 4.5, -2.5, 1e300,
         "5", "4.5", "05", "+5", "3.0", "abc", "", b"\x05", b""]


def literal_sql(v):
    """A literal for values the SQL subset can spell (no unary minus), else None."""
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return None
    if isinstance(v, int):
        return str(v) if v >= 0 else None
    if isinstance(v, float):
        return repr(v) if v >= 0 and not (v == 0 and math.copysign(1, v) < 0) and v < 1e20 else None
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return "x'" + v.hex() + "'"


class Workload:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def value(self):
        return self.rng.choice(MIXED)

    def row(self):
        return (self.rng.choice(["dup", "x1", "x2", "x3", None, "solo"]),) + tuple(
            self.value() for _ in INDEXED)

    def where(self):
        rng = self.rng
        col = rng.choice(INDEXED + ["id"])
        v = self.value() if col != "id" else rng.choice(["dup", "x1", "x2", "nope", 5])
        shape = rng.randrange(5)
        lit = literal_sql(v)
        if shape == 0 or lit is None:
            return f"{col} = ?", (v,)
        if shape == 1:
            return f"{col} = {lit}", ()
        if shape == 2:
            items = [self.value() for _ in range(rng.randint(1, 3))]
            if all(literal_sql(x) is not None for x in items):
                return f"{col} IN ({', '.join(literal_sql(x) for x in items)})", ()
            return f"{col} = ?", (v,)
        if shape == 3:
            return f"{col} >= ? AND {col} IS NOT NULL", (v,)
        return f"({col} = ? OR {rng.choice(INDEXED)} = ?)", (v, self.value())

    def statement(self):
        rng = self.rng
        where, params = self.where()
        r = rng.random()
        col = rng.choice(INDEXED)
        if r < 0.12:
            return "INSERT INTO {t} (id, i, r, nm, tx, u) VALUES (?, ?, ?, ?, ?, ?)", self.row()
        if r < 0.2:
            return f"UPDATE {{t}} SET {col} = ? WHERE {where}", (self.value(),) + params
        if r < 0.24:
            return f"UPDATE {{t}} SET id = ? WHERE {where}", (rng.choice(["dup", "x9"]),) + params
        if r < 0.3:
            return f"DELETE FROM {{t}} WHERE {where}", params
        if r < 0.5:
            return f"SELECT * FROM {{t}} WHERE {where}", params
        if r < 0.6:
            return f"SELECT COUNT(*) FROM {{t}} WHERE {where}", params
        if r < 0.65:
            return "SELECT COUNT(*) FROM {t}", ()
        if r < 0.75:
            d = rng.choice(["", " DESC"])
            return f"SELECT id, {col} FROM {{t}} ORDER BY {col}{d} LIMIT {rng.randint(1, 8)}", ()
        if r < 0.82:
            return f"SELECT {rng.choice(['MIN', 'MAX'])}({col}) FROM {{t}} WHERE {where}", params
        if r < 0.9:
            return f"SELECT id FROM {{t}} WHERE {where} LIMIT {rng.randint(1, 4)}", params
        return f"SELECT {col} FROM {{t}} WHERE {where} ORDER BY {col} DESC LIMIT 3", params


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_indexed_table_answers_like_plain_table(path, seed):
    conn = Connection.open(path)
    make_pair(conn)
    work = Workload(seed)
    rows = [work.row() for _ in range(60)]
    for t in ("a", "b"):
        conn.executemany(f"INSERT INTO {t} (id, i, r, nm, tx, u) VALUES (?, ?, ?, ?, ?, ?)", rows)
    checked = 0
    for batch in range(6):
        for step in range(120):
            sql, params = work.statement()
            got, want = both(conn, sql, params)
            assert plain(got) == plain(want), (batch, step, sql, params)
            checked += 1
        # Hand the indexes over the ways a later open takes them: the sidecar, or nothing.
        if batch % 2 == 0:
            conn.persist_col_indexes()
        conn.close()
        conn = Connection.open(path)
        reader = Connection.open_read_only(path)
        for sql in ["SELECT * FROM {t} WHERE i = 3", "SELECT * FROM {t} WHERE id = 'dup'",
                    "SELECT COUNT(*) FROM {t} WHERE tx = '5'", "SELECT * FROM {t} WHERE r IN (3, 0)"]:
            got, want = both(reader, sql)
            assert plain(got) == plain(want), (batch, sql)
        reader.close()
    conn.close()
    assert checked == 720


@pytest.mark.parametrize("where, params, expected", [
    # REAL column holding 3.0, 0.0, -0.0 (rows 1, 2, 3).
    ("r = 3", (), [1]),
    ("r IN (3, 1)", (), [1]),
    ("r = ?", (0.0,), [2, 3]),
    ("r = ?", (-0.0,), [2, 3]),
    ("r = '3'", (), [1]),
    # INTEGER column holding 5 (row 1).
    ("i = '5'", (), [1]),
    ("i = ?", (5.0,), [1]),
    ("i IN ('5', 7)", (), [1]),
    ("i = '5.0'", (), []),
    # NUMERIC column holding 4.5 (row 1) and 2 (row 2).
    ("nm = '4.5'", (), [1]),
    ("nm = 2.0", (), [2]),
    # TEXT column holding '7' (row 1) and '07' (row 2).
    ("tx = 7", (), [1]),
    ("tx IN (7)", (), [1, 2]),
    ("tx = '07'", (), [2]),
])
def test_probes_compare_as_scans(path, where, params, expected):
    conn = Connection.open(path)
    make_pair(conn)
    data = [(3.0, 5, 4.5, "7"), (0.0, 6, 2, "07"), (-0.0, 8, "x", "z")]
    for t in ("a", "b"):
        conn.executemany(f"INSERT INTO {t} (id, r, i, nm, tx) VALUES (?, ?, ?, ?, ?)",
                         [(f"k{n}",) + d for n, d in enumerate(data, 1)])
    got, want = both(conn, f"SELECT id FROM {{t}} WHERE {where}", params)
    assert got == want
    assert [int(r[0][1:]) for r in got] == expected
    conn.close()


def test_rows_sharing_an_id(path):
    conn = Connection.open(path)
    make_pair(conn)
    for t in ("a", "b"):
        conn.executemany(f"INSERT INTO {t} (id, i) VALUES (?, ?)",
                         [("dup", 1), ("zz", 2), ("dup", 3), ("dup", 4)])
    for sql in ["SELECT i FROM {t} WHERE id = 'dup' LIMIT 5",
                "SELECT i FROM {t} WHERE id IN ('dup', 'zz')",
                "SELECT i FROM {t} WHERE id = 'dup' LIMIT 2 OFFSET 1",
                "SELECT * FROM {t} WHERE id IN ('dup', 'zz') LIMIT 2 OFFSET 2",
                "SELECT id, i FROM {t} WHERE id IN ('dup') LIMIT 0",
                "SELECT rowid, i FROM {t} WHERE id = 'dup' LIMIT 5"]:
        got, want = both(conn, sql)
        assert got == want, sql
    assert [tuple(r) for r in conn.execute("SELECT i FROM a WHERE id = 'dup' LIMIT 5")] == [
        (1,), (3,), (4,)]
    assert both(conn, "UPDATE {t} SET i = 99 WHERE id = 'dup'") == [3, 3]
    assert both(conn, "DELETE FROM {t} WHERE id = 'dup'") == [3, 3]
    got, want = both(conn, "SELECT id, i FROM {t} ORDER BY i")
    assert got == want and [tuple(r) for r in got] == [("zz", 2)]
    conn.close()


def test_counts_follow_every_write(path):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE t (id TEXT, s TEXT)")
    conn.execute("CREATE TABLE x (id TEXT, s TEXT)")
    conn.execute("CREATE INDEX x_s ON x (s)")
    counts = []
    for _ in range(3):
        conn.execute("INSERT INTO t (id, s) VALUES ('a', 'old')")
        counts.append(conn.execute("SELECT COUNT(*) FROM t").fetchone()[0])
    conn.execute("DELETE FROM t")
    counts.append(conn.execute("SELECT COUNT(*) FROM t").fetchone()[0])
    assert counts == [1, 2, 3, 0]

    conn.executemany("INSERT INTO x (id, s) VALUES (?, 'old')", [(str(n),) for n in range(5)])
    q = "SELECT COUNT(*) FROM x WHERE s = 'new'"
    assert conn.execute(q).fetchone()[0] == 0
    conn.execute("UPDATE x SET s = 'new'")
    assert conn.execute(q).fetchone()[0] == 5
    conn.close()


def test_renamed_id_is_found_through_every_hand_over(path):
    """The id index a reader holds, the one the registry holds and the one a sidecar holds
    all move with an UPDATE of the id."""
    conn = Connection.open(path)
    conn.execute("CREATE TABLE t (id TEXT, kind TEXT)")
    conn.execute("CREATE INDEX t_kind ON t (kind)")
    conn.executemany("INSERT INTO t (id, kind) VALUES (?, ?)", [(f"r{n}", "k") for n in range(20)])
    conn.execute("SELECT * FROM t WHERE id = 'r3' LIMIT 1").fetchall()  # builds and publishes
    conn.persist_col_indexes()
    ro = Connection.open_read_only(path)
    raw = ro.raw_conn()
    assert raw.execute("SELECT kind FROM t WHERE id = 'r3' LIMIT 1").fetchall()
    assert raw.id_index_ready("t")
    conn.execute("UPDATE t SET id = 'renamed' WHERE id = 'r3'")
    q = "SELECT id FROM t WHERE id = 'renamed' LIMIT 1"
    scan = [("renamed",)]
    # A reader's own index across refresh.
    assert raw.refresh() is True
    assert [tuple(r) for r in raw.execute(q).fetchall()] == scan
    ro.close()
    # The registry of this process, and the sidecar written before the rename (read under a
    # path spelling of its own, so that only the file can hand indexes over).
    assert [tuple(r) for r in Connection.open_read_only(path).execute(q)] == scan
    d, f = os.path.split(path)
    assert [tuple(r) for r in Connection.open_read_only(os.path.join(d, ".", f)).execute(q)] == scan
    conn.close()


@pytest.mark.parametrize("values, expected", [
    ([1.5, float("inf")], float("inf")),
    ([float("-inf"), 2.0], float("-inf")),
    ([1e308, 1e308], float("inf")),
    ([2**62, 2**62 - 1], 2**63 - 1),
])
def test_sum_of_infinities_and_large_values(path, values, expected):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE t (v)")
    conn.executemany("INSERT INTO t (v) VALUES (?)", [(v,) for v in values])
    assert conn.execute("SELECT SUM(v) FROM t").fetchone()[0] == expected
    conn.close()


def test_integer_sum_overflow_raises(path):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE t (v INTEGER)")
    conn.executemany("INSERT INTO t (v) VALUES (?)", [(2**63 - 1,), (1,), (0.5,)])
    with pytest.raises(OperationalError, match="^integer overflow$"):
        conn.execute("SELECT SUM(v) FROM t")
    conn.close()


def test_out_of_range_integer_parameter_is_refused(path):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE t (v INTEGER)")
    for big in (2**63, 2**64, -(2**63) - 1):
        with pytest.raises(OverflowError, match="Python int too large to convert to SQLite INTEGER"):
            conn.execute("INSERT INTO t (v) VALUES (?)", (big,))
    conn.execute("INSERT INTO t (v) VALUES (?)", (2**63 - 1,))
    assert [tuple(r) for r in conn.execute("SELECT v FROM t")] == [(2**63 - 1,)]
    conn.close()


@pytest.mark.parametrize("sql, message", [
    ("INSERT INTO t (a, b) VALUES (1, 2, 3)", "3 values for 2 columns"),
    ("INSERT INTO t (a, b, c) VALUES (1)", "1 values for 3 columns"),
])
def test_insert_values_must_match_columns(path, sql, message):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE t (a, b, c)")
    with pytest.raises(OperationalError, match=f"^{message}$"):
        conn.execute(sql)
    assert conn.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    conn.close()


def test_rolled_back_transaction_publishes_nothing(path):
    """Indexes built inside a transaction describe rows that may never commit: a reader of
    the same process must never adopt them."""
    conn = Connection.open(path)
    conn.execute("CREATE TABLE t (id TEXT, kind TEXT)")
    conn.execute("CREATE INDEX t_kind ON t (kind)")
    conn.executemany("INSERT INTO t (id, kind) VALUES (?, ?)", [(f"r{n}", "k") for n in range(6)])
    conn.execute("BEGIN")
    conn.execute("DELETE FROM t WHERE id = 'r2'")
    assert len(conn.execute("SELECT id FROM t WHERE kind = 'k'").fetchall()) == 5
    conn.execute("ROLLBACK")
    conn.execute("INSERT INTO t (id, kind) VALUES ('r6', 'k')")  # the next generation
    ro = Connection.open_read_only(path)
    assert sorted(r[0] for r in ro.execute("SELECT id FROM t WHERE kind = 'k'")) == sorted(
        f"r{n}" for n in range(7))
    assert ro.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 7
    ro.close()
    conn.close()
