"""The Python Store class: every method, its docstring and its error mapping."""

import gc
import os

import pytest

from zavmir import errors
from zavmir_native.store import Store

CLASS_DOC = (
    "A handle to a paged record store.\n\nWraps the native store behind a mutex so a host runtime "
    "can hold the handle\nacross threads. Tree access is by root page number, mirroring the "
    "native\n`Store::create_tree` / `Store::tree` seam."
)

DOCS = {
    "open": "Open or create the store at `path`.",
    "create_tree": "Create a new empty tree and return its fixed root page number.",
    "enable_wal_mode": "Switch the store to write-ahead mode (the production write path).",
    "is_wal_mode": "True when the store runs in write-ahead mode.",
    "begin_write": "Begin a write transaction.",
    "commit": "Commit the open transaction durably.",
    "rollback": "Abort the open transaction, restoring the pre-transaction state.",
    "checkpoint": "Merge committed write-ahead frames into the main file.",
    "set_cache_pages": "Set the page-cache budget in pages (`None` is unbounded).",
    "insert": "Insert or replace `(key, value)` in the tree rooted at `tree_root`.",
    "get": "The value bytes for `key`, or `None` when absent.",
    "delete": "Remove `key`. Idempotent when the key is absent.",
    "max_key": "The largest key in the tree, or `None` when empty. Cost is tree height.",
    "full_scan": "Every `(key, value)` pair in ascending key order.",
    "range_scan": "Every `(key, value)` pair with `lo <= key <= hi`, ascending.",
    "db_size": "The total page count in the store file.",
    "free_page_count": "The number of pages currently on the freelist.",
    "read_count": "The number of page reads since the last reset.",
    "reset_read_count": "Reset the page-read counter to zero.",
    "full_scan_count": "The number of whole-tree ascending walks since the last reset.",
    "reset_full_scan_count": "Reset the full-scan counter to zero.",
    "check_integrity": "Structural invariants of the tree rooted at `tree_root`. Empty when clean.",
}


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "s.db")


@pytest.fixture
def store(path):
    s = Store.open(path)
    yield s
    del s
    gc.collect()


def reopen(path, handle):
    """Drops the caller's only handle (a one-element list) and opens the store again."""
    handle.clear()
    gc.collect()
    return Store.open(path)


def test_surface_and_docstrings():
    import zavmir_native.store as mod

    assert mod.__all__ == ["Store"]
    assert Store.__doc__ == CLASS_DOC
    for name, summary in DOCS.items():
        assert summary in getattr(Store, name).__doc__, name


def test_fresh_store_and_trees(store, path):
    assert (store.db_size(), store.free_page_count()) == (3, 0)
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert store.create_tree() == 4
    assert store.create_tree() == 5
    assert store.check_integrity(4) == ["page 5: allocated but not reachable from the tree and "
                                       "not on the freelist (orphaned page)"]
    assert store.max_key(4) is None
    assert store.full_scan(4) == []


def test_point_operations_and_scans(store):
    root = store.create_tree()
    for k in (5, -3, 10, 2**63 - 1, -(2**63)):
        store.insert(root, k, b"v%d" % k)
    store.insert(root, 5, b"")  # replace with an empty value
    store.insert(root, 7, bytes(20000))  # spills into an overflow chain
    cases = [
        (store.get(root, 5), b""),
        (store.get(root, 6), None),
        (store.get(root, 7), bytes(20000)),
        (store.max_key(root), 2**63 - 1),
        ([k for k, _ in store.full_scan(root)], [-(2**63), -3, 5, 7, 10, 2**63 - 1]),
        (store.range_scan(root, -3, 7), [(-3, b"v-3"), (5, b""), (7, bytes(20000))]),
        (store.range_scan(root, 10, 5), []),
    ]
    for got, want in cases:
        assert got == want
    store.delete(root, 6)  # absent: fine
    store.delete(root, 5)
    assert store.get(root, 5) is None
    assert store.check_integrity(root) == []


def test_transactions_and_durability(path):
    store = Store.open(path)
    root = store.create_tree()
    store.insert(root, 1, b"auto")  # durable on return
    store.begin_write()
    store.insert(root, 2, b"rolled back")
    assert store.get(root, 2) == b"rolled back"
    store.rollback()
    assert store.get(root, 2) is None
    store.begin_write()
    store.insert(root, 3, b"committed")
    store.delete(root, 1)
    store.commit()
    store.rollback()  # no transaction: a no-op
    handle = [store]
    del store
    store = reopen(path, handle)
    assert store.full_scan(root) == [(3, b"committed")]


def test_counters_and_cache_budget(store):
    root = store.create_tree()
    store.begin_write()
    for k in range(3000):
        store.insert(root, k, b"x" * 100)
    store.commit()
    store.set_cache_pages(0)
    store.reset_read_count()
    store.get(root, 1500)
    reads = store.read_count()
    assert 2 <= reads <= 4  # header plus tree height
    store.reset_read_count()
    assert store.read_count() == 0
    store.set_cache_pages()  # unbounded again
    store.reset_full_scan_count()
    assert len(store.full_scan(root)) == 3000
    assert store.full_scan_count() == 1
    store.reset_full_scan_count()
    assert store.full_scan_count() == 0


def test_write_ahead_mode(path):
    store = Store.open(path)
    assert not store.is_wal_mode()
    store.enable_wal_mode()
    assert store.is_wal_mode()
    assert os.path.getsize(path + "-wal") == 32
    root = store.create_tree()
    store.insert(root, 1, b"one")
    assert os.path.getsize(path + "-wal") > 32
    store.checkpoint()
    assert os.path.getsize(path + "-wal") == 32
    store.insert(root, 2, b"two")
    handle = [store]
    del store
    store = reopen(path, handle)
    assert store.is_wal_mode()
    assert store.full_scan(root) == [(1, b"one"), (2, b"two")]


def test_error_mapping(store, path, tmp_path):
    root = store.create_tree()
    store.insert(root, 1, b"x")
    cases = [
        (lambda: store.commit(), errors.DatabaseError,
         "integrity violation: commit: no transaction is open"),
        (lambda: store.get(999, 1), errors.DatabaseError, "page 999 out of bounds (db_size=4)"),
        (lambda: Store.open(path), OSError,
         "io error: store is locked: try_lock failed because the operation would block"),
        (lambda: Store.open(str(tmp_path / "missing" / "x.db")), OSError, "io error: "),
        (lambda: Store.open_read_only(str(tmp_path / "none.db")), OSError, "io error: "),
    ]
    for call, cls, message in cases:
        with pytest.raises(cls) as info:
            call()
        assert str(info.value).startswith(message)
    store.begin_write()
    with pytest.raises(errors.DatabaseError, match="a transaction is already open"):
        store.begin_write()
    store.rollback()
    # Argument conversion errors.
    for call in (lambda: store.insert(root, 1, "text"), lambda: store.get(-1, 1),
                 lambda: store.get(root, 2**63), lambda: store.set_cache_pages(-1)):
        with pytest.raises((TypeError, OverflowError)):
            call()


def test_corrupted_page_is_a_database_error(path):
    store = Store.open(path)
    root = store.create_tree()
    store.insert(root, 1, b"x")
    del store
    gc.collect()
    with open(path, "r+b") as f:
        f.seek((root - 1) * 8192 + 50)
        f.write(b"\xff")
    store = Store.open(path)
    with pytest.raises(errors.DatabaseError) as info:
        store.get(root, 1)
    assert str(info.value).startswith(f"checksum mismatch on page {root}")
    assert store.check_integrity(root)[0].startswith(f"page {root}: read error: checksum mismatch")


def test_read_only_store(store, path):
    store.enable_wal_mode()
    root = store.create_tree()
    store.insert(root, 1, b"a")
    reader = Store.open_read_only(path)
    assert reader.full_scan(root) == [(1, b"a")]
    assert reader.refresh_read_only() is False
    store.insert(root, 2, b"b")
    assert reader.full_scan(root) == [(1, b"a")]
    assert reader.refresh_read_only() is True
    assert reader.full_scan(root) == [(1, b"a"), (2, b"b")]
    with pytest.raises(errors.DatabaseError, match="pager is read-only"):
        reader.insert(root, 3, b"c")
    with pytest.raises(errors.DatabaseError, match="refresh_ro_snapshot: pager is not read-only"):
        store.refresh_read_only()
    empty = path + ".empty"
    open(empty, "wb").close()
    with pytest.raises(errors.DatabaseError, match="open_read_only: store file is empty"):
        Store.open_read_only(empty)


def test_poisoned_after_an_aborted_call(store):
    root = store.create_tree()
    with pytest.raises(BaseException) as info:
        store._abort_for_tests()
    assert type(info.value).__name__ == "InternalFault"
    assert not isinstance(info.value, Exception)
    for call in (lambda: store.get(root, 1), lambda: store.db_size(), lambda: store.commit()):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "store poisoned: a prior operation panicked; reopen the store"


def test_random_work_matches_a_model_and_stays_sound(path):
    import random

    rng = random.Random(11)
    store = Store.open(path)
    store.enable_wal_mode()
    root = store.create_tree()
    model = {}
    for round_ in range(30):
        explicit = rng.random() < 0.7
        before = dict(model)
        if explicit:
            store.begin_write()
        for _ in range(rng.randrange(1, 60 if explicit else 5)):
            k = rng.randrange(-500, 500)
            if rng.random() < 0.3:
                store.delete(root, k)
                model.pop(k, None)
            else:
                v = bytes([round_ % 256]) * (9000 if rng.random() < 0.03 else rng.randrange(0, 300))
                store.insert(root, k, v)
                model[k] = v
        if explicit and rng.random() < 0.25:
            store.rollback()
            model = before
        elif explicit:
            store.commit()
        if rng.random() < 0.2:
            store.checkpoint()
        assert store.full_scan(root) == sorted(model.items())
        assert store.check_integrity(root) == []
    lo, hi = -100, 100
    assert store.range_scan(root, lo, hi) == [(k, v) for k, v in sorted(model.items()) if lo <= k <= hi]
    assert store.max_key(root) == max(model)
    handle = [store]
    del store
    store = reopen(path, handle)
    assert store.full_scan(root) == sorted(model.items())


def _mode(p):
    import stat

    return stat.S_IMODE(os.stat(p).st_mode)


def test_open_creates_files_owner_only_and_keeps_the_mode_of_an_existing_store(path):
    s = Store.open(path)
    handle = [s]
    del s
    assert _mode(path) == 0o600
    os.chmod(path, 0o640)
    s = reopen(path, handle)
    s.enable_wal_mode()
    root = s.create_tree()
    s.insert(root, 1, b"x")
    assert _mode(path) == 0o640  # the store's own file, mode chosen by its owner
    assert _mode(path + "-wal") == 0o600  # created by the store
    assert s.get(root, 1) == b"x"


# (A device is refused the same way; not tried here, since a regression would change it.)
@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_open_refuses_what_is_not_a_regular_file(tmp_path, kind):
    target = str(tmp_path / "target")
    if kind == "fifo":
        os.mkfifo(target, 0o644)
    else:
        os.mkdir(target, 0o755)
    before = os.stat(target).st_mode
    for opener in (Store.open, Store.open_read_only):
        with pytest.raises(OSError):
            opener(target)
    assert os.stat(target).st_mode == before  # nothing was changed
    assert not os.path.exists(target + ".journal")
    assert not os.path.exists(target + "-wal")
