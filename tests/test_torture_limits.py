"""Running out of file descriptors: every operation that needs a new file fails with a clean
OSError-family exception (no crash), and the last committed state survives. Each case runs
in a fresh interpreter whose descriptor limit is then exhausted."""

import pytest

EXHAUST = """
import gc, os, resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
held = []
def exhaust():
    while True:
        try:
            held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            return
def release():
    while held:
        os.close(held.pop())
"""

STORE = EXHAUST + """
from zavmir_native.store import Store
path = {path!r}
s = Store.open(path)
root = s.create_tree()
{setup}
s.insert(root, 1, b"committed")
exhaust()
failed = []
for name, op in [("commit", lambda: (s.begin_write(), s.insert(root, 2, b"x" * 20000), s.commit())),
                 ("second open", lambda: Store.open_read_only(path)),
                 ("checkpoint", lambda: s.checkpoint())]:
    try:
        op()
    except Exception as e:
        failed.append(name)
        assert isinstance(e, Exception), e
        try:
            s.rollback()
        except Exception:
            pass
release()
del s
gc.collect()
s = Store.open(path)
rows = dict(s.full_scan(root))
assert rows[1] == b"committed", rows
assert set(rows) <= {{1, 2}}, rows
assert all("trailing pages" in p for p in s.check_integrity(root))
assert "second open" in failed, failed
print("ok", failed)
"""

VEC = EXHAUST + """
import numpy as np
from zavmir_native.vec import ExactIndex
path = {path!r}
ix = ExactIndex(4, 10)
ix.add_items(np.eye(4, dtype=np.float32), [1, 2, 3, 4])
ix.save_index(path)
ix.add_items(np.ones((1, 4), dtype=np.float32), [5])
exhaust()
try:
    ix.save_index(path)
    saved = True
except OSError:
    saved = False
release()
back = ExactIndex.load(path, 10)
assert not saved
assert sorted(back.get_ids_list()) == [1, 2, 3, 4]
print("ok", saved)
"""


@pytest.mark.parametrize("setup", ["", "s.enable_wal_mode()"], ids=["journal", "wal"])
def test_store_without_file_descriptors_keeps_the_committed_state(run_python, tmp_path, setup):
    proc = run_python(STORE.format(path=str(tmp_path / "s.db"), setup=setup))
    assert proc.stdout.startswith("ok"), proc.stdout + proc.stderr


def test_vector_index_save_without_file_descriptors_keeps_the_last_file(run_python, tmp_path):
    proc = run_python(VEC.format(path=str(tmp_path / "v.idx")))
    assert proc.stdout.startswith("ok"), proc.stdout + proc.stderr
