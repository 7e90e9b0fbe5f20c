"""A writer in write-ahead mode (this process) and readers in separate processes."""

import gc
import textwrap

import pytest

from zavmir_native.store import Store

from json_child import JsonChild

READER = textwrap.dedent(
    """
    import json, sys
    from zavmir_native.store import Store
    store = Store.open_read_only(sys.argv[1])
    root = int(sys.argv[2])
    print(json.dumps({"ok": "open"}), flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        try:
            if cmd == "scan":
                store.set_cache_pages(0)  # every page not in the snapshot comes from the main file
                rows = store.full_scan(root)
                out = {"ok": [len(rows), rows[-1][0] if rows else None,
                              rows[-1][1][:1].decode() if rows else None]}
            elif cmd == "refresh":
                out = {"ok": store.refresh_read_only()}
            else:
                break
        except Exception as e:  # reported to the parent
            out = {"error": type(e).__name__, "message": str(e)}
        print(json.dumps(out), flush=True)
    """
)


class Reader(JsonChild):
    def __init__(self, path, root):
        super().__init__(READER, path, root)


def state(n, tag):
    return {"ok": [n, n - 1, tag]}


@pytest.fixture
def writer(tmp_path):
    path = str(tmp_path / "mp.db")
    s = Store.open(path)
    s.enable_wal_mode()
    root = s.create_tree()
    s.begin_write()
    for k in range(2000):
        s.insert(root, k, b"a" * 100)
    s.commit()
    s.checkpoint()  # most leaves now live only in the main file
    yield s, path, root
    del s
    gc.collect()


def fill(s, root, n, tag):
    s.begin_write()
    for k in range(n):
        s.insert(root, k, tag.encode() * 100)
    s.commit()


def test_readers_see_their_snapshot_until_a_checkpoint_fences_them(writer):
    s, path, root = writer
    s.insert(root, 1999, b"b")  # in the log only
    first = Reader(path, root)
    try:
        assert first.ask("scan") == state(2000, "b")
        s.insert(root, 1999, b"c")  # new commit: the reader keeps its snapshot
        assert first.ask("scan") == state(2000, "b")
        second = Reader(path, root)
        try:
            assert second.ask("scan") == state(2000, "c")

            # A checkpoint of the same file size: the generation moved.
            s.checkpoint()
            for reader in (first, second):
                out = reader.ask("scan")
                assert out == {"error": "OperationalError",
                               "message": "read-only snapshot invalidated: checkpoint generation "
                                          "advanced under a concurrent checkpoint"}
                assert reader.ask("refresh") == {"ok": True}
                assert reader.ask("scan") == state(2000, "c")
                assert reader.ask("refresh") == {"ok": False}

            # A checkpoint that grows the main file.
            fill(s, root, 3000, "d")
            s.checkpoint()
            out = first.ask("scan")
            assert out["error"] == "OperationalError"
            assert out["message"] in (
                "read-only snapshot invalidated: main file size changed under a concurrent checkpoint",
                "read-only snapshot invalidated: checkpoint generation advanced under a concurrent "
                "checkpoint")
            assert "main file size changed" in out["message"]
            assert first.ask("refresh") == {"ok": True}
            assert first.ask("scan") == state(3000, "d")
        finally:
            second.close()
    finally:
        first.close()


def test_refresh_sees_new_commits_without_a_checkpoint(writer):
    s, path, root = writer
    reader = Reader(path, root)
    try:
        assert reader.ask("scan") == state(2000, "a")
        for tag in "xyz":
            s.insert(root, 1999, tag.encode())
            assert reader.ask("scan") == state(2000, "a" if tag == "x" else prev)
            assert reader.ask("refresh") == {"ok": True}
            assert reader.ask("scan") == state(2000, tag)
            prev = tag
    finally:
        reader.close()
