"""Read models handed between connections: IndexSnapshot export / adopt, publish_read_models,
RawConn.refresh, demand-driven publishing, in one process and across processes."""

import textwrap
import threading

import pytest

from zavmir.errors import OperationalError, ProgrammingError
from zavmir_native.engine import Connection, IndexSnapshot

QUERIES = [
    "SELECT id, n FROM a WHERE tag = 'g1' ORDER BY n",
    "SELECT n FROM a WHERE id = 'r17'",
    "SELECT n FROM a ORDER BY n DESC LIMIT 4",
    "SELECT COUNT(*) FROM a WHERE tag = 'g2'",
    "SELECT MIN(n) FROM a",
    "SELECT MAX(n) FROM a",
    "SELECT id FROM b WHERE k = 'k3' ORDER BY id",
]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "rm.db")


SCHEMA = [
    "PRAGMA journal_mode=WAL",
    "CREATE TABLE a (id TEXT, tag TEXT, n INTEGER)",
    "CREATE INDEX a_tag ON a (tag)",
    "CREATE INDEX a_n ON a (n)",
    "CREATE TABLE b (id TEXT, k TEXT)",
    "CREATE INDEX b_k ON b (k)",
    "CREATE TABLE plain (x INTEGER)",
]
ROWS = [
    ("INSERT INTO a (id, tag, n) VALUES (?, ?, ?)", [(f"r{i}", f"g{i % 3}", (i * 7) % 50) for i in range(50)]),
    ("INSERT INTO b (id, k) VALUES (?, ?)", [(f"s{i}", f"k{i % 5}") for i in range(40)]),
]


def open_writer(path):
    conn = Connection.open(path)
    for sql in SCHEMA:
        conn.execute(sql)
    for sql, rows in ROWS:
        conn.executemany(sql, rows)
    return conn


@pytest.fixture
def writer(path):
    conn = open_writer(path)
    yield conn
    conn.close()


def in_fresh_interpreter(run_python, path, body):
    """Runs `body` with `writer`, `answers` and `Connection` at hand in an interpreter of its
    own. The read-model registries are process-wide and emptied when they reach 32 entries,
    so in the test process other tests' entries could empty them halfway through a test that
    counts on its own entries staying put."""
    run_python(f"""
from zavmir_native.engine import Connection
QUERIES, SCHEMA, ROWS, path = {QUERIES!r}, {SCHEMA!r}, {ROWS!r}, {path!r}
def answers(conn):
    return [conn.execute(q).fetchall() for q in QUERIES]
writer = Connection.open(path)
for sql in SCHEMA:
    writer.execute(sql)
for sql, rows in ROWS:
    writer.executemany(sql, rows)
""" + textwrap.dedent(body))


def answers(conn):
    return [conn.execute(q).fetchall() for q in QUERIES]


def test_snapshot_class_is_opaque(writer):
    with pytest.raises(TypeError):
        IndexSnapshot()
    with pytest.raises(TypeError, match="snapshot"):
        writer.adopt_built_indexes(None)
    with pytest.raises(TypeError, match="snapshot"):
        writer.adopt_built_indexes([])


def test_export_inside_a_transaction_is_empty(writer):
    answers(writer)
    assert len(writer.export_built_indexes()) == 2
    writer.execute("BEGIN")
    assert len(writer.export_built_indexes()) == 0
    assert len(writer.try_export_built_indexes()) == 0
    writer.execute("ROLLBACK")


def test_one_snapshot_adopted_by_two_readers_answers_like_lazy_builds(writer, path, run_python):
    expected = answers(writer)
    writer.publish_read_models()  # builds the id index too
    snapshot = writer.export_built_indexes()
    readers = [Connection.open_read_only(path) for _ in range(2)]
    for r in readers:
        r.adopt_built_indexes(snapshot)
        assert r.col_index_ready("a") and r.id_index_ready("a") and r.col_index_ready("b")
        assert answers(r) == expected
    # The same answers from a lazily building reader in a process of its own.
    proc = run_python(f"""
        from zavmir_native.engine import Connection
        c = Connection.open_read_only({path!r})
        assert not c.col_index_ready("a")
        print(repr([c.execute(q).fetchall() for q in {QUERIES!r}]))
    """)
    assert proc.stdout.strip() == repr(expected)
    for r in readers:
        r.close()


def test_table_written_after_export_is_skipped(writer, path):
    answers(writer)
    snapshot = writer.export_built_indexes()
    writer.execute("INSERT INTO a (id, tag, n) VALUES ('late', 'g1', 1000)")
    r = Connection.open_read_only(path)
    r.adopt_built_indexes(snapshot)
    assert not r.col_index_ready("a")
    assert r.col_index_ready("b")
    assert r.execute("SELECT COUNT(*) FROM a WHERE tag = 'g1'").fetchall()[0][0] == 18
    r.close()


def test_try_export_never_waits_for_a_busy_connection(writer):
    rows = [(f"x{i}", "g9", i) for i in range(150_000)]
    shared = writer.share()
    done = threading.Event()
    seen = []

    def work():
        shared.executemany("INSERT INTO plain (x) VALUES (?)", [(r[2],) for r in rows])
        done.set()

    t = threading.Thread(target=work)
    t.start()
    while not done.is_set():
        seen.append(writer.try_export_built_indexes())
    t.join()
    assert None in seen
    assert isinstance(writer.try_export_built_indexes(), IndexSnapshot)
    shared.close()


def test_publish_refresh_and_closed_errors(writer, path):
    r = Connection.open_read_only(path)
    with pytest.raises(OperationalError, match="^publish_read_models: connection is not read-write$"):
        r.publish_read_models()
    with pytest.raises(OperationalError, match="^publish_read_models: connection is not read-write$"):
        r.raw_conn().publish_read_models()
    writer.execute("BEGIN")
    with pytest.raises(OperationalError,
                       match="^publish_read_models: cannot run inside an open transaction$"):
        writer.publish_read_models()
    writer.execute("ROLLBACK")
    with pytest.raises(OperationalError, match="^refresh_read_view: connection is not read-only$"):
        writer.raw_conn().refresh()
    raw = r.raw_conn()
    raw.close()
    for method in (raw.refresh, raw.publish_read_models):
        with pytest.raises(ProgrammingError, match="^Cannot operate on a closed cursor.$"):
            method()
    r.close()
    for method in (r.export_built_indexes, r.try_export_built_indexes, r.publish_read_models,
                   r.persist_col_indexes):
        with pytest.raises(ProgrammingError, match="^Cannot operate on a closed database.$"):
            method()


def test_published_read_models_are_adopted_at_open_and_refresh(path, run_python):
    in_fresh_interpreter(run_python, path, """
        expected = answers(writer)
        writer.publish_read_models()
        r = Connection.open_read_only(path)
        assert r.col_index_ready("a") and r.id_index_ready("a") and r.col_index_ready("b")
        raw = r.raw_conn()
        assert raw.refresh() is False
        assert r.col_index_ready("a") and r.col_index_ready("b")
        assert answers(r) == expected

        # A write to a only: a is dropped, b stays; a re-adopts once the writer publishes.
        writer.execute("INSERT INTO a (id, tag, n) VALUES ('late', 'g1', 1000)")
        assert raw.refresh() is True
        assert not r.col_index_ready("a")
        assert r.col_index_ready("b")
        writer.publish_read_models()
        writer.execute("INSERT INTO b (id, k) VALUES ('t', 'k0')")
        writer.publish_read_models()
        assert raw.refresh() is True
        assert r.col_index_ready("a") and r.col_index_ready("b")
        assert answers(r) == answers(writer)
    """)


def test_demand_drives_publishing_after_empty_commits(path, run_python):
    in_fresh_interpreter(run_python, path, """
        first = Connection.open_read_only(path)  # records demand, nothing published yet
        assert not first.col_index_ready("a")
        writer.execute("BEGIN")
        writer.execute("COMMIT")
        second = Connection.open_read_only(path)
        assert second.col_index_ready("a") and second.col_index_ready("b")
    """)


@pytest.mark.parametrize("ttl, adopted", [("0", False), ("+5", True), ("-5", True), ("abc", True)])
def test_demand_time_to_live_setting(path, run_python, ttl, adopted):
    proc = run_python(f"""
        import os
        os.environ["KELVO_INDEX_DEMAND_TTL_SEC"] = {ttl!r}
        from zavmir_native.engine import Connection
        w = Connection.open({path!r})
        w.execute("CREATE TABLE a (id TEXT, tag TEXT)")
        w.execute("CREATE INDEX a_tag ON a (tag)")
        w.execute("INSERT INTO a (id, tag) VALUES ('x', 'y')")
        Connection.open_read_only({path!r}).close()
        w.commit()
        print(Connection.open_read_only({path!r}).col_index_ready("a"))
    """)
    assert proc.stdout.strip() == str(adopted)


def test_readers_in_other_processes_load_the_persisted_sidecar(writer, path, run_python):
    expected = answers(writer)
    writer.persist_col_indexes()
    script = f"""
        from zavmir_native.engine import Connection
        c = Connection.open_read_only({path!r})
        print(c.col_index_ready("a"), c.id_index_ready("a"), c.col_index_ready("b"))
        print(repr([c.execute(q).fetchall() for q in {QUERIES!r}]))
    """
    for _ in range(3):
        ready, got = run_python(script).stdout.splitlines()
        assert ready == "True True True"
        assert got == repr(expected)


def test_executemany_makes_published_models_and_memos_stale(writer, path):
    """A bulk insert moves the table's generation: read models and COUNT(*) memos of the old
    rows are no longer adopted, by the writer's readers or the writer itself."""
    q_tag = "SELECT id FROM a WHERE tag = 'g1' ORDER BY id"
    q_count = "SELECT COUNT(*) FROM a"
    writer.execute(q_count).fetchall()
    writer.execute(q_tag).fetchall()
    writer.publish_read_models()
    reader = Connection.open_read_only(path)
    assert reader.execute(q_count).fetchall()[0][0] == 50
    reader.close()
    writer.executemany("INSERT INTO a (id, tag, n) VALUES (?, ?, ?)",
                       [(f"x{i}", "g1", i) for i in range(7)])
    want_tag = sorted([(f"r{i}",) for i in range(50) if i % 3 == 1] + [(f"x{i}",) for i in range(7)])
    for conn in (writer, Connection.open_read_only(path)):
        assert conn.execute(q_count).fetchall()[0][0] == 57
        assert [tuple(r) for r in conn.execute(q_tag).fetchall()] == want_tag


def test_executemany_labels_continue_across_batches_and_reopen(path):
    conn = Connection.open(path)
    conn.execute("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, id TEXT)")
    conn.execute("CREATE INDEX t_id ON t (id)")
    conn.executemany("INSERT INTO t (id) VALUES (?)", [(f"a{i}",) for i in range(5)])
    assert conn.execute("INSERT INTO t (id) VALUES ('single')").lastrowid == 6
    conn.executemany("INSERT INTO t (id) VALUES (?)", [(f"b{i}",) for i in range(3)])
    with pytest.raises(ProgrammingError):  # a failing row rolls the whole batch back
        conn.executemany("INSERT INTO t (id) VALUES (?)", [("c0",), ("c1", "surplus")])
    conn.close()
    conn = Connection.open(path)
    assert conn.execute("INSERT INTO t (id) VALUES ('after')").lastrowid == 10
    labels = [tuple(r) for r in conn.execute("SELECT vec_label, id FROM t ORDER BY vec_label")]
    assert labels == ([(i + 1, f"a{i}") for i in range(5)] + [(6, "single")] +
                      [(7 + i, f"b{i}") for i in range(3)] + [(10, "after")])
    conn.close()
