"""The engine's Python classes: Connection, Cursor, Row, RawConn."""

import datetime
import decimal
import fractions

import pytest

from zavmir.errors import DatabaseError, OperationalError, ProgrammingError
from zavmir_native.engine import Connection, Cursor, RawConn, Row, SnapshotFenceError

CLOSED_DB = "Cannot operate on a closed database."
CLOSED_CURSOR = "Cannot operate on a closed cursor."
READONLY = "attempt to write a readonly database"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "e.db")


@pytest.fixture
def db(path):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE t (id TEXT, n INTEGER, x REAL, b BLOB)")
    conn.executemany("INSERT INTO t (id, n, x, b) VALUES (?, ?, ?, ?)",
                     [(f"r{i}", i, i / 2, bytes([i])) for i in range(5)])
    yield conn
    conn.close()


def child_can_open_writer(run_python, path) -> bool:
    proc = run_python(f"""
        from zavmir_native.engine import Connection
        try:
            Connection.open({path!r}).close()
            print("opened")
        except Exception as e:
            print(type(e).__name__, e)
    """)
    return proc.stdout.startswith("opened")


# ---- classes and module ----

def test_module_surface():
    import zavmir_native.engine as engine
    assert {"Connection", "Cursor", "Row", "RawConn", "SnapshotFenceError"} <= set(engine.__all__)
    assert issubclass(SnapshotFenceError, OperationalError)
    assert SnapshotFenceError.__module__ == "zavmir_native.engine"
    assert Row.__doc__ == "A sqlite3.Row-compatible result row: dict-like (by name) AND positional."
    assert Cursor.__doc__ == "A sqlite3.Cursor-compatible cursor over a materialized result set."
    assert Cursor.description.__doc__ == "The DB-API description tuple."


@pytest.mark.parametrize("cls", [Connection, Cursor, Row, RawConn])
def test_no_constructor_from_python(cls):
    with pytest.raises(TypeError):
        cls()


# ---- closed objects ----

@pytest.mark.parametrize("call", [
    lambda c: c.execute("SELECT * FROM t"),
    lambda c: c.executemany("INSERT INTO t (n) VALUES (?)", [(1,)]),
    lambda c: c.cursor(),
    lambda c: c.share(),
    lambda c: c.raw_conn(),
    lambda c: c.commit(),
    lambda c: c.rollback(),
    lambda c: c.set_vec_label_hwm("t", 5),
    lambda c: c.col_index_ready("t"),
    lambda c: c.id_index_ready("t"),
    lambda c: c.__exit__(None, None, None),
    lambda c: c.full_scan_count(),
    lambda c: c.reset_full_scan_count(),
    lambda c: c.cells_visited_count(),
    lambda c: c.reset_cells_visited_count(),
])
def test_closed_connection_raises(db, call):
    db.close()
    with pytest.raises(ProgrammingError, match=CLOSED_DB):
        call(db)


def test_closed_connection_close_again_and_flags(db):
    db.close()
    assert db.close() is None
    assert db.is_closed
    assert db.in_transaction is False
    assert db.__enter__() is db  # no check, no effect


def test_closed_cursor_keeps_rows_but_refuses_execute(db):
    cur = db.execute("SELECT n FROM t ORDER BY n")
    assert cur.fetchone()[0] == 0
    cur.close()
    assert cur.close() is None
    assert [r[0] for r in cur.fetchall()] == [1, 2, 3, 4]
    assert cur.description == (("n", None, None, None, None, None, None),)
    for call in (lambda: cur.execute("SELECT 1 FROM t"), lambda: cur.executemany("SELECT 1 FROM t", [])):
        with pytest.raises(ProgrammingError, match=CLOSED_CURSOR):
            call()


@pytest.mark.parametrize("call", [
    lambda r: r.execute("SELECT * FROM t"),
    lambda r: r.col_index_ready("t"),
    lambda r: r.id_index_ready("t"),
    lambda r: r.cells_visited_count(),
])
def test_closed_raw_conn_raises_cursor_wording(db, call):
    raw = db.raw_conn()
    raw.close()
    with pytest.raises(ProgrammingError, match=CLOSED_CURSOR):
        call(raw)
    assert raw.commit() is None
    assert raw.close() is None


# ---- shared handles and the lock's lifetime ----

@pytest.mark.parametrize("holder", [
    lambda c: c.execute("SELECT * FROM t"),
    lambda c: c.cursor(),
    lambda c: c.share(),
    lambda c: c.raw_conn(),
])
def test_lock_released_at_last_holders_close(db, path, run_python, holder):
    other = holder(db)
    db.close()
    assert db.is_closed
    assert not child_can_open_writer(run_python, path)
    other.close()
    assert child_can_open_writer(run_python, path)


def test_last_close_releases_lock_while_objects_still_referenced(path, run_python):
    conn = Connection.open(path)
    share = conn.share()
    conn.close()
    share.close()
    # Both Python objects are still alive; the lock went with the last close.
    assert child_can_open_writer(run_python, path)
    assert share.is_closed and conn.is_closed


def test_shared_connection_sees_the_same_database(db):
    other = db.share()
    other.execute("INSERT INTO t (id, n) VALUES ('s', 99)")
    assert db.execute("SELECT n FROM t WHERE id = 's'").fetchone()[0] == 99
    db.close()
    assert other.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 6
    other.close()


def test_reopen_after_close_sees_committed_rows(db, path):
    db.close()
    again = Connection.open(path)
    assert again.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 5
    again.close()


def test_close_rolls_back_an_open_transaction(db, path):
    db.execute("BEGIN")
    db.execute("INSERT INTO t (id, n) VALUES ('gone', 1)")
    db.close()
    again = Connection.open(path)
    assert again.execute("SELECT COUNT(*) FROM t WHERE id = 'gone'").fetchone()[0] == 0
    again.close()


# ---- fetch methods ----

def test_fetch_methods(db):
    cur = db.execute("SELECT n FROM t ORDER BY n")
    assert cur.rowcount == -1
    assert cur.fetchmany(0) == []
    assert [r[0] for r in cur.fetchmany(2)] == [0, 1]
    assert cur.fetchone()[0] == 2
    assert [r[0] for r in cur] == [3, 4]
    assert cur.fetchone() is None
    assert cur.fetchall() == []
    assert cur.fetchmany(5) == []
    with pytest.raises(StopIteration):
        next(cur)


@pytest.mark.parametrize("bad", [(), (-1,), ("2",), (1.5,)])
def test_fetchmany_size_is_a_required_non_negative_int(db, bad):
    cur = db.execute("SELECT n FROM t")
    with pytest.raises(TypeError):
        cur.fetchmany(*bad)


def test_cursor_method_gives_empty_cursor(db):
    cur = db.cursor()
    assert cur.description == ()
    assert cur.rowcount == -1
    assert cur.lastrowid is None
    assert cur.fetchall() == []
    assert cur.execute("SELECT n FROM t WHERE n = 3") is cur
    assert cur.fetchone()[0] == 3


def test_failed_execute_keeps_previous_rows(db):
    cur = db.execute("SELECT n FROM t ORDER BY n")
    cur.fetchone()
    with pytest.raises(OperationalError):
        cur.execute("SELECT * FROM missing")
    assert [r[0] for r in cur.fetchall()] == [1, 2, 3, 4]


def test_rowcount_and_lastrowid(path):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, id TEXT)")
    cur = conn.execute("INSERT INTO v (id) VALUES ('a')")
    assert (cur.rowcount, cur.lastrowid, cur.description) == (1, 1, ())
    assert conn.execute("INSERT INTO v (id) VALUES ('b')").lastrowid == 2
    assert conn.execute("INSERT INTO v (vec_label, id) VALUES (10, 'c')").lastrowid is None
    assert conn.execute("UPDATE v SET id = 'z'").rowcount == 3
    assert conn.execute("DELETE FROM v WHERE id = 'none'").rowcount == 0
    conn.set_vec_label_hwm("v", 100)
    assert conn.execute("INSERT INTO v (id) VALUES ('d')").lastrowid == 101
    conn.set_vec_label_hwm("v", 50)  # never lowers the mark
    assert conn.execute("INSERT INTO v (id) VALUES ('e')").lastrowid == 102
    many = conn.executemany("INSERT INTO v (id) VALUES (?)", [("f",), ("g",)])
    assert many.rowcount == 2
    conn.close()


# ---- Row ----

def test_row_access(db):
    row = db.execute("SELECT id, n, x, b FROM t WHERE n = 3").fetchone()
    assert isinstance(row, Row)
    assert row.keys() == ["id", "n", "x", "b"]
    assert row.keys() is not row.keys()
    assert len(row) == 4
    assert tuple(row) == ("r3", 3, 1.5, b"\x03")
    assert list(row) == ["r3", 3, 1.5, b"\x03"]
    assert dict(zip(row.keys(), row)) == {"id": "r3", "n": 3, "x": 1.5, "b": b"\x03"}
    assert row["n"] == row[1] == row[-3] == 3
    assert row[-1] == b"\x03"
    assert row[True] == 3


@pytest.mark.parametrize("key, exc, message", [
    (4, IndexError, "row index out of range"),
    (-5, IndexError, "row index out of range"),
    (2**70, IndexError, "row index out of range"),
    ("N", KeyError, "N"),
    ("missing", KeyError, "missing"),
    (1.5, TypeError, "row index must be an int or a column name"),
    (None, TypeError, "row index must be an int or a column name"),
    (b"n", TypeError, "row index must be an int or a column name"),
])
def test_row_index_errors(db, key, exc, message):
    row = db.execute("SELECT id, n, x, b FROM t WHERE n = 3").fetchone()
    with pytest.raises(exc) as info:
        row[key]
    assert info.value.args[0] == message


def test_row_equality_and_hash(db):
    a = db.execute("SELECT id, n FROM t WHERE n = 1").fetchone()
    b = db.execute("SELECT id, n FROM t WHERE n = 1").fetchone()
    c = db.execute("SELECT id, n FROM t WHERE n = 2").fetchone()
    d = db.execute("SELECT id AS k, n FROM t WHERE n = 1").fetchone()
    assert a == b and hash(a) == hash(b)
    assert a != c and a != d
    assert a != ("r1", 1)
    assert {a, b, c} == {a, c}


def test_rows_share_the_column_list_and_outlive_the_cursor(db):
    cur = db.execute("SELECT id FROM t ORDER BY n")
    rows = cur.fetchall()
    cur.close()
    db.close()
    assert [r["id"] for r in rows] == [f"r{i}" for i in range(5)]


# ---- parameters, both ways ----

class Idx:
    def __index__(self):
        return 7


class Flt:
    def __float__(self):
        return 2.5


class IntSub(int):
    pass


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("value, stored", [
    (None, None),
    (True, 1),
    (False, 0),
    (0, 0),
    (2**63 - 1, 2**63 - 1),
    (-(2**63), -(2**63)),
    (1.25, 1.25),
    (-0.0, -0.0),
    (float("inf"), float("inf")),
    (IntSub(5), 5),
    (Idx(), 7),
    (Flt(), 2.5),
    (decimal.Decimal("1.5"), 1.5),
    (fractions.Fraction(1, 4), 0.25),
    ("", ""),
    ("a\x00b", "a\x00b"),
    ("\U0001F600 \u00e9", "\U0001F600 \u00e9"),
    (b"", b""),
    (b"\x00\xff", b"\x00\xff"),
    (BytesSub(b"xy"), b"xy"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05"),
    (datetime.date(2024, 1, 2), "2024-01-02"),
])
def test_parameter_round_trip(path, value, stored):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE p (v BLOB)")  # BLOB affinity keeps every type
    conn.execute("INSERT INTO p (v) VALUES (?)", (value,))
    got = conn.execute("SELECT v FROM p").fetchone()[0]
    assert type(got) is type(stored)
    assert got == stored
    if isinstance(stored, float):
        assert str(got) == str(stored)  # keeps -0.0
    conn.close()


@pytest.mark.parametrize("value, name", [
    (bytearray(b"x"), "bytearray"),
    (memoryview(b"x"), "memoryview"),
    (object(), "object"),
    ([1], "list"),
    (1 + 2j, "complex"),
])
def test_unsupported_parameter_types(db, value, name):
    with pytest.raises(RuntimeError) as info:
        db.execute("SELECT * FROM t WHERE n = ?", (value,))
    assert str(info.value) == f"unsupported bind parameter type: {name}"


def test_conversion_errors_propagate_unchanged(db):
    class Bad:
        def __index__(self):
            raise ZeroDivisionError("from index")

    with pytest.raises(ZeroDivisionError, match="from index"):
        db.execute("SELECT * FROM t WHERE n = ?", (Bad(),))


@pytest.mark.parametrize("params, expected", [
    (None, 5),
    ((), 5),
    ([], 5),
    (iter(()), 5),
])
def test_no_parameters(db, params, expected):
    assert db.execute("SELECT COUNT(*) FROM t", params).fetchone()[0] == expected


def test_parameter_containers(db):
    assert db.execute("SELECT n FROM t WHERE id = ?", ["r2"]).fetchone()[0] == 2
    assert db.execute("SELECT n FROM t WHERE id = ?", (x for x in ["r3"])).fetchone()[0] == 3
    assert db.execute("SELECT n FROM t WHERE id = :k", {"k": "r4"}).fetchone()[0] == 4
    # A str is a sequence of characters.
    assert db.execute("SELECT COUNT(*) FROM t WHERE id = ? OR id = ?", "ab").fetchone()[0] == 0
    with pytest.raises(TypeError):
        db.execute("SELECT n FROM t WHERE id = ?", 5)
    with pytest.raises(TypeError):
        db.execute("SELECT n FROM t WHERE id = :k", {1: "r4"})


def test_executemany_converts_every_row_before_running(db):
    rows = [("ok", 1), ("bad", bytearray(b"x"))]
    with pytest.raises(RuntimeError):
        db.executemany("INSERT INTO t (id, n) VALUES (?, ?)", rows)
    assert db.execute("SELECT COUNT(*) FROM t WHERE id = 'ok'").fetchone()[0] == 0


def test_executemany_with_a_failing_row_leaves_nothing(db):
    db.execute("CREATE TABLE u (k TEXT NOT NULL)")
    with pytest.raises(OperationalError, match="NOT NULL constraint failed: u.k"):
        db.executemany("INSERT INTO u (k) VALUES (?)", [("a",), (None,)])
    assert db.execute("SELECT COUNT(*) FROM u").fetchone()[0] == 0
    # The loop path (not an INSERT): the second row fails, the first row's change is undone.
    db.execute("INSERT INTO u (k) VALUES ('a')")
    with pytest.raises(ProgrammingError, match="Incorrect number of bindings"):
        db.executemany("UPDATE u SET k = ?", [("b",), ("c", "surplus")])
    assert [r[0] for r in db.execute("SELECT k FROM u")] == ["a"]
    assert not db.in_transaction


def test_executemany_of_a_dict_row_binds_its_keys(db):
    db.executemany("INSERT INTO t (id, n) VALUES (?, ?)", [{"kk": 1, "ll": 2}])
    row = db.execute("SELECT id, n FROM t WHERE id = 'kk'").fetchone()
    assert tuple(row) == ("kk", "ll")


# ---- RawConn gate ----

def test_raw_conn_gate(db):
    raw = db.raw_conn(read_only=True)
    assert isinstance(raw, RawConn)
    assert tuple(raw.execute("PRAGMA query_only").fetchone()) == (1,)
    with pytest.raises(OperationalError) as info:
        raw.execute("INSERT INTO t (id) VALUES ('w')")
    assert str(info.value) == READONLY
    assert raw.execute("  pragma QUERY_ONLY=  off ;").fetchall() == []
    assert tuple(raw.execute("PRAGMA query_only").fetchone()) == (0,)
    assert raw.execute("INSERT INTO t (id) VALUES ('w')").rowcount == 1
    assert raw.execute("SELECT COUNT(*) FROM t WHERE id = 'w'").fetchone()[0] == 1
    # The adapter's flag is its own: the connection still writes.
    raw.execute("PRAGMA query_only = ON")
    assert db.execute("INSERT INTO t (id) VALUES ('w2')").rowcount == 1
    raw.close()


def test_raw_conn_read_only_must_be_bool(db):
    with pytest.raises(TypeError, match="read_only"):
        db.raw_conn(read_only=1)
    assert db.raw_conn(read_only=False).execute("PRAGMA query_only").fetchone()[0] == 0


def test_raw_conn_gate_runs_before_parameters(db):
    raw = db.raw_conn(read_only=True)
    with pytest.raises(OperationalError, match=READONLY):
        raw.execute("DELETE FROM t WHERE n = ?", object())


def test_connection_pragma_query_only(db):
    db.execute("PRAGMA query_only = 1")
    assert db.execute("PRAGMA query_only").fetchone()["query_only"] == 1
    for sql in ("INSERT INTO t (n) VALUES (1)", "DELETE FROM t", "CREATE TABLE z (a)"):
        with pytest.raises(OperationalError, match=READONLY):
            db.execute(sql)
    with pytest.raises(OperationalError, match=READONLY):
        db.executemany("INSERT INTO t (n) VALUES (?)", [(1,)])
    db.execute("PRAGMA query_only = false")
    assert db.execute("DELETE FROM t WHERE n = 0").rowcount == 1


# ---- transactions, context manager ----

def test_context_manager_commits_on_success(db, path):
    with db as same:
        assert same is db
        db.execute("BEGIN")
        db.execute("INSERT INTO t (id) VALUES ('cm')")
        assert db.in_transaction
    assert not db.in_transaction
    assert not db.is_closed
    db.rollback()  # nothing open: no error
    assert db.execute("SELECT COUNT(*) FROM t WHERE id = 'cm'").fetchone()[0] == 1


def test_context_manager_rolls_back_on_error(db):
    with pytest.raises(KeyError):
        with db:
            db.execute("BEGIN")
            db.execute("INSERT INTO t (id) VALUES ('cm')")
            raise KeyError("boom")
    assert not db.in_transaction
    assert db.execute("SELECT COUNT(*) FROM t WHERE id = 'cm'").fetchone()[0] == 0
    assert db.__exit__(ValueError, ValueError("x"), None) is False


@pytest.mark.parametrize("begin, end, kept", [
    ("BEGIN", "COMMIT", 1),
    ("begin immediate", "  commit  ", 1),
    ("Begin Exclusive", "rollback", 0),
    ("BEGIN DEFERRED", "ROLLBACK", 0),
])
def test_transaction_statements(db, begin, end, kept):
    db.execute(begin)
    assert db.in_transaction
    db.execute("INSERT INTO t (id) VALUES ('tx')")
    db.execute(end)
    assert not db.in_transaction
    assert db.execute("SELECT COUNT(*) FROM t WHERE id = 'tx'").fetchone()[0] == kept


@pytest.mark.parametrize("setup, sql, message", [
    (["BEGIN"], "BEGIN", "cannot start a transaction within a transaction"),
    ([], "COMMIT", "cannot commit - no transaction is active"),
    ([], "ROLLBACK", "cannot rollback - no transaction is active"),
    # Transaction words are compared with the whole text, before ';' is stripped.
    ([], "COMMIT;", None),
])
def test_transaction_errors(db, setup, sql, message):
    for s in setup:
        db.execute(s)
    with pytest.raises(OperationalError) as info:
        db.execute(sql)
    if message:
        assert str(info.value) == message


def test_failed_insert_leaves_no_row_and_keeps_labels_in_order(path):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, k TEXT NOT NULL)")
    conn.execute("CREATE INDEX idx_k ON v (k)")
    assert conn.execute("INSERT INTO v (k) VALUES ('a')").lastrowid == 1
    assert len(conn.execute("SELECT * FROM v WHERE k = 'a'").fetchall()) == 1
    with pytest.raises(OperationalError, match="NOT NULL constraint failed: v.k"):
        conn.execute("INSERT INTO v (k) VALUES (NULL)")
    assert conn.col_index_ready("v")  # a failed statement leaves the indexes alone
    assert conn.execute("INSERT INTO v (k) VALUES ('b')").lastrowid == 2
    conn.close()
    conn = Connection.open(path)
    assert conn.execute("INSERT INTO v (k) VALUES ('c')").lastrowid == 3
    assert [tuple(r) for r in conn.execute("SELECT * FROM v")] == [(1, "a"), (2, "b"), (3, "c")]
    conn.close()


def test_rollback_undoes_schema_and_labels(path):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, id TEXT)")
    assert conn.execute("INSERT INTO v (id) VALUES ('a')").lastrowid == 1
    conn.execute("BEGIN")
    assert conn.execute("INSERT INTO v (id) VALUES ('b')").lastrowid == 2
    conn.execute("CREATE TABLE w (a)")
    conn.execute("ROLLBACK")
    assert conn.execute("INSERT INTO v (id) VALUES ('c')").lastrowid == 2
    with pytest.raises(OperationalError):
        conn.execute("SELECT * FROM w")
    conn.close()


# ---- PRAGMAs and administrative statements ----

@pytest.mark.parametrize("sql, columns, rows", [
    ("PRAGMA journal_mode", ["journal_mode"], [("wal",)]),
    ("PRAGMA journal_mode = DELETE", ["journal_mode"], [("wal",)]),
    ("PRAGMA foreign_keys = OFF", ["foreign_keys"], [(1,)]),
    ("PRAGMA cache_size = -2000", [], []),
    ("PRAGMA cache_size = abc", [], []),
    ("PRAGMA busy_timeout", ["busy_timeout"], [(0,)]),
    ("PRAGMA busy_timeout = 5000", ["busy_timeout"], [(5000,)]),
    ("PRAGMA table_info(missing)", ["cid", "name", "type", "notnull", "dflt_value", "pk"], []),
    ("PRAGMA table_info('t')", ["cid", "name", "type", "notnull", "dflt_value", "pk"],
     [(0, "id", "TEXT", 0, None, 0), (1, "n", "INTEGER", 0, None, 0),
      (2, "x", "REAL", 0, None, 0), (3, "b", "BLOB", 0, None, 0)]),
    ("PRAGMA index_list(t)", ["seq", "name", "unique", "origin", "partial"], []),
    ("PRAGMA synchronous = NORMAL", [], []),
    ("VACUUM", [], []),
    ("ANALYZE", [], []),
    ("REINDEX t;", [], []),
])
def test_pragmas(db, sql, columns, rows):
    cur = db.execute(sql)
    assert [d[0] for d in cur.description] == columns
    assert [tuple(r) for r in cur.fetchall()] == rows


def test_journal_mode_wal_and_checkpoint(db, path):
    assert db.execute("PRAGMA journal_mode=WAL").fetchone()[0] == "wal"
    db.execute("INSERT INTO t (id) VALUES ('w')")
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    again = Connection.open(path)
    assert again.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 6
    again.close()


def test_index_list_and_duplicate_index(db):
    db.execute("CREATE INDEX idx_n ON t (n)")
    db.execute("CREATE INDEX IF NOT EXISTS idx_n ON t (n)")
    with pytest.raises(OperationalError) as info:
        db.execute("CREATE INDEX idx_n ON t (n)")
    assert str(info.value) == "index idx_n already exists"
    rows = [tuple(r) for r in db.execute("PRAGMA index_list(t)")]
    assert rows == [(0, "idx_n", 0, "c", 0)]


def test_schema_survives_reopen(db, path):
    db.execute("CREATE INDEX idx_id ON t (id)")
    db.execute("ALTER TABLE t ADD COLUMN extra TEXT")
    db.execute("UPDATE t SET extra = 'd'")
    db.execute("ALTER TABLE t RENAME TO t2")
    db.execute("CREATE TABLE gone (a)")
    db.execute("DROP TABLE gone")
    db.close()
    conn = Connection.open(path)
    assert conn.execute("SELECT extra FROM t2 WHERE n = 1").fetchone()[0] == "d"
    assert [r["name"] for r in conn.execute("PRAGMA index_list(t2)")] == ["idx_id"]
    with pytest.raises(OperationalError):
        conn.execute("SELECT * FROM gone")
    conn.execute("VACUUM")
    conn.close()


# ---- COUNT(*) memo and index counters ----

def test_count_memo_follows_writes(path):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE r (id TEXT, kind TEXT)")
    conn.execute("CREATE INDEX idx_kind ON r (kind)")
    conn.executemany("INSERT INTO r (id, kind) VALUES (?, ?)", [(str(i), "ab"[i % 2]) for i in range(10)])
    for _ in range(2):
        assert conn.execute("SELECT COUNT(*) FROM r").fetchone()[0] == 10
        assert conn.execute("SELECT COUNT(*) AS c FROM r WHERE kind = 'a'").fetchone()["c"] == 5
    conn.execute("INSERT INTO r (id, kind) VALUES ('x', 'a')")
    assert conn.execute("SELECT COUNT(*) FROM r").fetchone()[0] == 11
    assert conn.execute("SELECT COUNT(*) AS c FROM r WHERE kind = 'a'").fetchone()["c"] == 6
    conn.execute("BEGIN")
    conn.execute("DELETE FROM r WHERE kind = 'b'")
    assert conn.execute("SELECT COUNT(*) FROM r").fetchone()[0] == 6
    conn.execute("ROLLBACK")
    assert conn.execute("SELECT COUNT(*) FROM r").fetchone()[0] == 11
    conn.close()


def test_filtered_count_memo_skips_the_scan_until_a_write(path):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE r (id TEXT, kind TEXT)")
    conn.execute("CREATE INDEX idx_kind ON r (kind)")
    conn.executemany("INSERT INTO r (id, kind) VALUES (?, ?)", [(str(i), "ab"[i % 2]) for i in range(200)])
    sql = "SELECT COUNT(*) FROM r WHERE kind = 'a'"

    def cost():
        conn.reset_cells_visited_count()
        n = conn.execute(sql).fetchone()[0]
        return n, conn.cells_visited_count()

    first = cost()
    assert first[0] == 100 and first[1] > 0
    assert cost() == (100, 0)
    conn.execute("INSERT INTO r (id, kind) VALUES ('x', 'a')")
    assert cost()[0] == 101
    # With a parameter the column index counts it: no scan, and right after a write.
    conn.reset_cells_visited_count()
    assert conn.execute("SELECT COUNT(*) FROM r WHERE kind = ?", ("a",)).fetchone()[0] == 101
    conn.execute("INSERT INTO r (id, kind) VALUES ('y', 'a')")
    assert conn.execute("SELECT COUNT(*) FROM r WHERE kind = ?", ("a",)).fetchone()[0] == 102
    assert conn.cells_visited_count() == 0
    conn.close()


def test_index_readiness_and_counters(path):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE r (id TEXT, kind TEXT)")
    conn.execute("CREATE INDEX idx_kind ON r (kind)")
    conn.executemany("INSERT INTO r (id, kind) VALUES (?, ?)", [(str(i), "k") for i in range(50)])
    assert not conn.col_index_ready("r") and not conn.id_index_ready("r")
    conn.execute("SELECT * FROM r WHERE kind = 'k'").fetchall()
    assert conn.col_index_ready("r")
    assert not conn.col_index_ready("R")
    conn.execute("SELECT * FROM r WHERE id = '7' LIMIT 1").fetchall()
    assert conn.id_index_ready("r")
    raw = conn.raw_conn()
    assert raw.col_index_ready("r") and raw.id_index_ready("r")
    conn.reset_cells_visited_count()
    conn.reset_full_scan_count()
    conn.execute("SELECT * FROM r WHERE id = '7' LIMIT 1").fetchall()
    assert conn.cells_visited_count() <= 2
    assert raw.cells_visited_count() == conn.cells_visited_count()
    conn.reset_cells_visited_count()
    conn.execute("SELECT * FROM r WHERE id LIKE '%'").fetchall()
    assert conn.cells_visited_count() == 50  # a streaming scan of every row
    raw.close()
    conn.close()


# ---- errors ----

@pytest.mark.parametrize("sql, params, cls, message", [
    ("SELEC 1", None, OperationalError, None),
    ("SELECT * FROM nope", None, OperationalError, None),
    ("SELECT * FROM t WHERE n = ?", (), ProgrammingError, None),
    ("SELECT * FROM t WHERE n = ?", (1, 2), ProgrammingError,
     "Incorrect number of bindings supplied: 1 surplus parameter(s)"),
    ("BEGIN;", None, OperationalError, None),
])
def test_error_classes(db, sql, params, cls, message):
    with pytest.raises(cls) as info:
        db.execute(sql, params)
    assert type(info.value) is cls
    if message:
        assert str(info.value) == message


def test_read_only_connection_refuses_writes(db, path):
    ro = Connection.open_read_only(path)
    for sql in ("INSERT INTO t (n) VALUES (1)", "update t set n = 1", "DROP TABLE t"):
        with pytest.raises(OperationalError) as info:
            ro.execute(sql)
        assert str(info.value) == READONLY
    assert ro.execute("PRAGMA query_only").fetchone()[0] == 1
    assert ro.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 5
    ro.close()


def test_open_errors(tmp_path):
    with pytest.raises(OperationalError, match="storage io error: "):
        Connection.open(str(tmp_path / "no" / "such" / "dir.db"))
    with pytest.raises(OperationalError):
        Connection.open_read_only(str(tmp_path / "missing.db"))


def test_corrupt_file_raises_database_error(tmp_path):
    p = tmp_path / "c.db"
    conn = Connection.open(str(p))
    conn.execute("CREATE TABLE t (a)")
    conn.executemany("INSERT INTO t (a) VALUES (?)", [("x" * 100,)] * 200)
    conn.close()
    data = bytearray(p.read_bytes())
    for off in range(8192 * 3 + 100, len(data), 8192):
        data[off] ^= 0xFF
    p.write_bytes(bytes(data))
    with pytest.raises(DatabaseError) as info:
        c = Connection.open(str(p))
        c.execute("SELECT * FROM t").fetchall()
    assert str(info.value).startswith("storage corruption: ")


def test_missing_host_class_gives_runtime_error(db, monkeypatch):
    import zavmir.errors
    monkeypatch.delattr(zavmir.errors, "OperationalError")
    with pytest.raises(RuntimeError) as info:
        db.execute("SELECT * FROM nope")
    assert "nope" in str(info.value)


def test_row_factory_property(db):
    assert db.row_factory is None
    db.row_factory = dict
    assert db.row_factory is dict
    assert isinstance(db.execute("SELECT n FROM t").fetchone(), Row)  # never consulted
    db.row_factory = None
    assert db.row_factory is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del db.row_factory
    raw = db.raw_conn()
    raw.row_factory = tuple
    assert raw.row_factory is tuple
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del raw.row_factory


def test_open_accepts_embed_dim(path):
    conn = Connection.open(path, embed_dim=384)
    conn.close()
    Connection.open_read_only(path, 384).close()
    with pytest.raises(TypeError):
        Connection.open(path, embed_dim="x")
