"""A full disk during store commits and checkpoints, engine commits and vector-index saves:
the failing call raises a clean error (no crash), and the last committed state survives a
reopen.

Two kinds of full disk: a small tmpfs mounted by the test (a real ENOSPC; needs the right to
mount, skipped otherwise) and a file-size limit (RLIMIT_FSIZE, EFBIG) set in the child
interpreter that does the writing. Each writer runs in a fresh interpreter; a second one
reopens the files once space is back and checks them."""

import json
import os
import subprocess

import pytest

TMPFS_BYTES = 1 << 20  # tmpfs size; a ballast file leaves about BALLAST_FREE of it free
BALLAST_FREE = 300_000
FSIZE_LIMIT = 300_000  # bytes any one file may reach under the file-size limit

PRELUDE = """
import json, resource, signal
limit = {limit!r}
if limit:
    # Writing past the limit then fails with EFBIG instead of killing the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
def value(key, size):
    return bytes([key % 251]) * size
"""

STORE_WRITER = PRELUDE + """
from zavmir_native.store import Store
s = Store.open({path!r})
if {wal!r}:
    s.enable_wal_mode()
root = s.create_tree()
model = {{}}
s.begin_write()
for k in range(1, 21):
    s.insert(root, k, value(k, 100))
    model[k] = 100
s.commit()
failed = None
key = 100
# Transactions of spilling values until the disk is full.
for txn in range(400):
    s.begin_write()
    try:
        batch = {{}}
        for _ in range(4):
            key += 1
            s.insert(root, key, value(key, 6000))
            batch[key] = 6000
        if txn % 3 == 2:
            s.delete(root, key - 5)
            batch[key - 5] = None
        s.commit()
    except OSError as e:
        failed = "commit: " + str(e)
        s.rollback()
        break
    for k, size in batch.items():
        if size is None:
            model.pop(k, None)
        else:
            model[k] = size
checkpoint = None
if {wal!r}:
    if limit:
        # The main file may not grow any more: the checkpoint's copy needs it to.
        import os
        resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize({path!r}), resource.RLIM_INFINITY))
    try:
        s.checkpoint()
        checkpoint = "ok"
    except OSError as e:
        checkpoint = "failed: " + str(e)
print(json.dumps({{"root": root, "model": model, "failed": failed, "checkpoint": checkpoint}}))
"""

STORE_CHECKER = PRELUDE + """
from zavmir_native.store import Store
s = Store.open({path!r})
rows = dict(s.full_scan({root}))
want = {{int(k): v for k, v in json.loads({model!r}).items()}}
assert {{k: len(v) for k, v in rows.items()}} == want, sorted(set(rows) ^ set(want))
assert all(v == value(k, len(v)) for k, v in rows.items())
problems = s.check_integrity({root})
assert all("trailing pages" in p for p in problems), problems
print("ok")
"""

ENGINE_WRITER = PRELUDE + """
from zavmir.errors import Error
from zavmir_native.engine import Connection
c = Connection.open({path!r})
c.execute("CREATE TABLE t (k INTEGER, b BLOB)")
committed = 0
failed = None
for txn in range(400):
    try:
        c.execute("BEGIN")
        for i in range(4):
            k = committed + i
            c.execute("INSERT INTO t (k, b) VALUES (?, ?)", (k, value(k, 6000)))
        c.execute("COMMIT")
    except (OSError, Error) as e:
        failed = type(e).__name__ + ": " + str(e)
        c.rollback()
        break
    committed += 4
c.close()
print(json.dumps({{"failed": failed, "committed": committed}}))
"""

ENGINE_CHECKER = PRELUDE + """
from zavmir_native.engine import Connection
c = Connection.open({path!r})
rows = c.execute("SELECT k, b FROM t ORDER BY k").fetchall()
assert [r[0] for r in rows] == list(range({committed})), len(rows)
assert all(r[1] == value(r[0], 6000) for r in rows)
print("ok")
"""

VEC_WRITER = PRELUDE + """
import os
import numpy as np
from zavmir_native.vec import ExactIndex
path = {path!r}
ix = ExactIndex(64, 10)
ix.add_items(np.eye(64, dtype=np.float32)[:8], list(range(8)))
ix.save_index(path)
saved = list(range(8))
failed = None
rng = np.random.default_rng(1)
for round in range(1, 100):
    ix.add_items(rng.random((200, 64), dtype=np.float32), list(range(1000 * round, 1000 * round + 200)))
    try:
        ix.save_index(path)
    except OSError as e:
        failed = str(e)
        break
    saved = sorted(ix.get_ids_list())
leftovers = sorted(n for n in os.listdir(os.path.dirname(path)) if n not in ("v.idx", "ballast"))
print(json.dumps({{"failed": failed, "saved": saved, "leftovers": leftovers}}))
"""

VEC_CHECKER = PRELUDE + """
from zavmir_native.vec import ExactIndex
back = ExactIndex.load({path!r}, 0)
assert sorted(back.get_ids_list()) == json.loads({saved!r}), len(back.get_ids_list())
print("ok")
"""


def run(code):
    # The sanitizer runtime preloaded by scripts/asan_pytest.sh reaches the children through
    # the environment; nothing else is passed on specially.
    return subprocess.run(["python3", "-c", code], capture_output=True, text=True, timeout=300,
                          env=os.environ.copy())


@pytest.fixture(params=["tmpfs", "fsize"])
def full_disk(request, tmp_path):
    """(directory, file-size limit for the writer, callback that frees space again)."""
    if request.param == "fsize":
        yield tmp_path, FSIZE_LIMIT, lambda: None
        return
    mount = tmp_path / "small"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_BYTES}", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.strip())
    try:
        ballast = mount / "ballast"
        ballast.write_bytes(b"\0" * (TMPFS_BYTES - BALLAST_FREE))
        yield mount, None, lambda: ballast.unlink(missing_ok=True)
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def parse(proc):
    assert proc.returncode == 0, f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_store_commit_and_checkpoint_on_a_full_disk_keep_the_last_committed_state(full_disk, wal):
    folder, limit, free_space = full_disk
    path = str(folder / "s.db")
    report = parse(run(STORE_WRITER.format(limit=limit, path=path, wal=wal)))
    assert report["failed"] is not None, "the disk never filled up"
    if wal:
        assert report["checkpoint"].startswith("failed"), report["checkpoint"]
    free_space()
    checked = run(STORE_CHECKER.format(limit=None, path=path, root=report["root"],
                                       model=json.dumps(report["model"])))
    assert checked.returncode == 0 and checked.stdout.strip() == "ok", checked.stdout + checked.stderr


def test_engine_commit_on_a_full_disk_keeps_the_committed_rows(full_disk):
    folder, limit, free_space = full_disk
    path = str(folder / "e.db")
    report = parse(run(ENGINE_WRITER.format(limit=limit, path=path)))
    assert report["failed"] is not None, "the disk never filled up"
    free_space()
    checked = run(ENGINE_CHECKER.format(limit=None, path=path, committed=report["committed"]))
    assert checked.returncode == 0 and checked.stdout.strip() == "ok", checked.stdout + checked.stderr


def test_vector_index_save_on_a_full_disk_keeps_the_last_file(full_disk):
    folder, limit, free_space = full_disk
    path = str(folder / "v.idx")
    report = parse(run(VEC_WRITER.format(limit=limit, path=path)))
    assert report["failed"] is not None, "the disk never filled up"
    assert report["leftovers"] == [], "a failed save left its temporary file"
    free_space()
    checked = run(VEC_CHECKER.format(limit=None, path=path, saved=json.dumps(report["saved"])))
    assert checked.returncode == 0 and checked.stdout.strip() == "ok", checked.stdout + checked.stderr
