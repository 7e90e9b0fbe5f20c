"""The engine classes under several Python threads."""

import threading
import time

import pytest

from zavmir_native.engine import Connection

THREADS = 4
ROUNDS = 50


@pytest.fixture
def path(tmp_path):
    p = str(tmp_path / "threads.db")
    conn = Connection.open(p)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("CREATE TABLE t (id TEXT, kind TEXT, body TEXT)")
    conn.execute("CREATE INDEX idx_kind ON t (kind)")
    conn.close()
    return p


def run_threads(target, count=THREADS):
    errors = []

    def wrapped(i):
        try:
            target(i)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=wrapped, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors, errors


def test_threads_share_one_connection(path):
    conn = Connection.open(path)

    def work(i):
        for r in range(ROUNDS):
            conn.execute("INSERT INTO t (id, kind, body) VALUES (?, ?, ?)", (f"{i}-{r}", f"k{i}", "x"))
            rows = conn.execute("SELECT id FROM t WHERE kind = ?", (f"k{i}",)).fetchall()
            assert len(rows) == r + 1

    run_threads(work)
    assert conn.execute("SELECT COUNT(*) FROM t").fetchone()[0] == THREADS * ROUNDS
    conn.close()


def test_threads_with_own_shares_and_cursors(path):
    conn = Connection.open(path)
    conn.executemany("INSERT INTO t (id, kind, body) VALUES (?, ?, ?)",
                     [(str(i), f"k{i % 4}", "b") for i in range(400)])

    def work(i):
        mine = conn.share()
        cur = mine.cursor()
        for _ in range(ROUNDS):
            cur.execute("SELECT COUNT(*) FROM t WHERE kind = ?", (f"k{i}",))
            assert cur.fetchone()[0] == 100
        cur.close()
        mine.close()

    run_threads(work)
    conn.close()


def test_separate_read_only_connections_alongside_a_writer(path):
    writer = Connection.open(path)
    writer.executemany("INSERT INTO t (id, kind, body) VALUES (?, ?, ?)",
                       [(str(i), "old", "b") for i in range(100)])
    stop = threading.Event()

    def write():
        n = 0
        while not stop.is_set() and n < 200:
            writer.execute("INSERT INTO t (id, kind, body) VALUES (?, 'new', 'b')", (f"w{n}",))
            n += 1

    def read(_):
        for _ in range(ROUNDS):
            ro = Connection.open_read_only(path)
            try:
                old = ro.execute("SELECT COUNT(*) FROM t WHERE kind = 'old'").fetchone()[0]
                total = ro.execute("SELECT COUNT(*) FROM t").fetchone()[0]
            finally:
                ro.close()
            assert old == 100
            assert 100 <= total <= 300

    w = threading.Thread(target=write)
    w.start()
    try:
        run_threads(read)
    finally:
        stop.set()
        w.join()
    writer.close()


def test_gil_is_released_during_a_long_execute(path):
    conn = Connection.open(path)
    conn.executemany("INSERT INTO t (id, kind, body) VALUES (?, ?, ?)",
                     [(str(i), "k", "lorem ipsum dolor sit amet " * 4) for i in range(20000)])
    started = threading.Event()
    done = threading.Event()

    def long_query():
        started.set()
        # Many full scans in one call: the loop path runs them all inside the engine.
        conn.executemany("SELECT COUNT(*) FROM t WHERE body LIKE ?", [("%zzz%",)] * 40)
        done.set()

    t = threading.Thread(target=long_query)
    t.start()
    started.wait()
    ticks = 0
    begin = time.perf_counter()
    while not done.is_set():
        ticks += 1
    elapsed = time.perf_counter() - begin
    t.join()
    assert elapsed > 0.02, "query too short to tell"
    # With the GIL held by the query this thread could not run at all meanwhile.
    assert ticks > 1000
    conn.close()


@pytest.mark.parametrize("runner, intruder, close_refused", [
    # A cursor busy in execute refuses another thread's fetch.
    (lambda conn, cur: cur.executemany, lambda conn, cur: cur.fetchall(), False),
    # A connection busy in execute refuses another thread's change (setting row_factory);
    # close() is refused the same way (checked below once the worker is known to be inside).
    (lambda conn, cur: conn.executemany, lambda conn, cur: setattr(conn, "row_factory", None), True),
])
def test_busy_object_refuses_a_second_thread(path, runner, intruder, close_refused):
    conn = Connection.open(path)
    conn.executemany("INSERT INTO t (id, kind, body) VALUES (?, ?, ?)",
                     [(str(i), "k", "lorem ipsum " * 8) for i in range(20000)])
    cur = conn.cursor()
    run = runner(conn, cur)
    started = threading.Event()
    result = {}

    def long_query():
        started.set()
        run("SELECT COUNT(*) FROM t WHERE body LIKE ?", [("%zzz%",)] * 40)
        result["done"] = True

    t = threading.Thread(target=long_query)
    t.start()
    started.wait()
    refused = None
    while t.is_alive() and refused is None:
        try:
            intruder(conn, cur)
        except RuntimeError as e:
            refused = e
    if close_refused and refused is not None and t.is_alive():
        with pytest.raises(RuntimeError, match="another thread"):
            conn.close()
    t.join()
    assert result.get("done")
    assert refused is not None and "another thread" in str(refused)
    assert not conn.is_closed
    conn.close()
