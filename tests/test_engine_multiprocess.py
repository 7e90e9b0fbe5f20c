"""A writer (this process) and read-only reader processes on one file in write-ahead mode."""

import textwrap

import pytest

from zavmir_native.engine import Connection

from json_child import JsonChild

READER = textwrap.dedent(
    """
    import json, sys
    from zavmir_native.engine import Connection, SnapshotFenceError
    path = sys.argv[1]
    conn = Connection.open_read_only(path)
    print(json.dumps({"ok": "open"}), flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        try:
            if cmd == "count":
                rows = conn.execute("SELECT COUNT(*) FROM t").fetchall()
                last = conn.execute("SELECT n FROM t ORDER BY n DESC LIMIT 1").fetchone()
                out = {"ok": [rows[0][0], last[0] if last else None]}
            elif cmd == "reopen":
                conn.close()
                conn = Connection.open_read_only(path)
                out = {"ok": "reopened"}
            elif cmd == "write":
                conn.execute("INSERT INTO t (n) VALUES (1)")
                out = {"ok": "wrote"}
            else:
                break
        except SnapshotFenceError as e:
            out = {"error": "SnapshotFenceError", "message": str(e)}
        except Exception as e:
            out = {"error": type(e).__name__, "message": str(e)}
        print(json.dumps(out), flush=True)
    """
)


class Reader(JsonChild):
    def __init__(self, path):
        super().__init__(READER, path)


@pytest.fixture
def writer(tmp_path):
    path = str(tmp_path / "wal.db")
    conn = Connection.open(path)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("CREATE TABLE t (n INTEGER, body TEXT)")
    conn.executemany("INSERT INTO t (n, body) VALUES (?, ?)", [(i, "x" * 200) for i in range(300)])
    yield conn, path
    conn.close()


def test_readers_see_committed_snapshots_and_fence_after_checkpoint(writer):
    conn, path = writer
    readers = [Reader(path) for _ in range(2)]
    try:
        for r in readers:
            assert r.ask("count") == {"ok": [300, 299]}
            assert r.ask("write") == {"error": "OperationalError",
                                      "message": "attempt to write a readonly database"}

        # An open transaction is invisible; a commit is invisible until the reader reopens.
        conn.execute("BEGIN")
        conn.executemany("INSERT INTO t (n, body) VALUES (?, ?)", [(i, "y" * 200) for i in range(300, 400)])
        for r in readers:
            assert r.ask("count") == {"ok": [300, 299]}
        conn.execute("COMMIT")
        assert readers[0].ask("count") == {"ok": [300, 299]}
        assert readers[0].ask("reopen") == {"ok": "reopened"}
        assert readers[0].ask("count") == {"ok": [400, 399]}

        # A checkpoint moves the committed frames into the main file: readers whose snapshot
        # predates it are fenced off until they reopen.
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        for r in readers:
            answer = r.ask("count")
            assert answer["error"] == "SnapshotFenceError", answer
            assert r.ask("reopen") == {"ok": "reopened"}
            assert r.ask("count") == {"ok": [400, 399]}
    finally:
        for r in readers:
            r.close()


def test_writer_lock_excludes_a_second_writer_process(writer, run_python):
    _, path = writer
    proc = run_python(f"""
        from zavmir.errors import OperationalError
        from zavmir_native.engine import Connection
        try:
            Connection.open({path!r})
        except OperationalError as e:
            print("refused", e)
    """)
    assert proc.stdout.startswith("refused storage io error: ")
