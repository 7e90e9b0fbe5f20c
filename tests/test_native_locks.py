"""Python classes that hold a native lock build no Python object under it.

Building a Python object may run a cyclic garbage collection, and a finalizer run by it may
call the same object again (the thread would lock its own mutex a second time) or release the
GIL to another thread that calls the object and then waits for the mutex while holding the
GIL. Either way the process hangs, so each case runs in a child interpreter with a deadline.
"""

import subprocess
import sys
import textwrap

import pytest

DEADLINE_S = 60

# Garbage that keeps itself coming: each collected cycle runs `on_collect` and leaves a new
# cycle behind, so every collection has a finalizer to run. With the threshold at 1, the
# collector runs every few allocations of tracked objects (tuples, lists, floats' lists).
PRELUDE = """
import gc, os, sys, threading, time

class Finalizer:
    budget = 0
    ran = 0

    def __init__(self, on_collect):
        self.on_collect = on_collect
        self.cycle = self

    def __del__(self):
        if Finalizer.budget > 0:
            Finalizer.budget -= 1
            Finalizer.ran += 1
            self.on_collect()
            Finalizer(self.on_collect)

def under_collections(call, on_collect, budget=200):
    Finalizer.budget, Finalizer.ran = budget, 0
    gc.disable()
    Finalizer(on_collect)
    old = gc.get_threshold()
    gc.set_threshold(1)
    gc.enable()
    try:
        return call()
    finally:
        gc.set_threshold(*old)
        Finalizer.budget = 0
        gc.collect()

def same(a, b):
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    if hasattr(a, "dtype"):
        return a.dtype == b.dtype and a.shape == b.shape and bool((a == b).all())
    return a == b

def store_with_pairs(path, n=3000):
    from zavmir_native.store import Store
    s = Store.open(path)
    root = s.create_tree()
    s.begin_write()
    for k in range(n):
        s.insert(root, k, b"v%d" % k)
    s.commit()
    return s, root

def index_with_vectors(n=200, dim=8):
    import numpy as np
    from zavmir_native.vec import ExactIndex
    idx = ExactIndex(dim, n)
    idx.add_items(np.arange(n * dim, dtype=np.float32).reshape(n, dim) + 1, list(range(n)))
    return idx
"""

# Calls under collections, each with a finalizer that calls the same object back: a name,
# the setup, the call and the callback (`want` is the call's result without collections).
CALLBACKS = {
    "store.full_scan": ("s, root = store_with_pairs(PATH)",
                        "s.full_scan(root)", "s.get(root, 7)"),
    # A scan of another tree inside a scan: neither may see the other's pairs.
    "store.full_scan nested": ("s, root = store_with_pairs(PATH); other = s.create_tree(); "
                               "[s.insert(other, k, b'o') for k in range(50)]; "
                               "want_other = s.full_scan(other)",
                               "s.full_scan(root)",
                               "s.full_scan(other) == want_other or os._exit(3)"),
    "store.range_scan": ("s, root = store_with_pairs(PATH)",
                         "s.range_scan(root, 10, 2500)", "s.max_key(root)"),
    "store.get": ("s, root = store_with_pairs(PATH)",
                  "[s.get(root, k) for k in range(0, 3000, 3)]", "s.full_scan(root)"),
    "store.check_integrity": ("s, root = store_with_pairs(PATH)",
                              "[s.check_integrity(root) for _ in range(50)]", "s.db_size()"),
    "vec.get_items": ("idx = index_with_vectors()",
                      "idx.get_items(list(range(200)))", "idx.get_current_count()"),
    "vec.get_ids_list": ("idx = index_with_vectors()",
                         "[idx.get_ids_list() for _ in range(20)]", "idx.get_max_elements()"),
    "vec.knn_query": ("idx = index_with_vectors(); import numpy as np; q = np.ones(8, np.float32)",
                      "[idx.knn_query(q, 50) for _ in range(100)]", "idx.get_ids_list()"),
}


def run_child(body: str, tmp_path) -> str:
    code = PRELUDE + f"PATH = {str(tmp_path / 'store.db')!r}\n" + textwrap.dedent(body)
    try:
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=DEADLINE_S)
    except subprocess.TimeoutExpired:
        proc = None
    if proc is None:
        pytest.fail(f"child hung for {DEADLINE_S} s (deadlock on a native lock)", pytrace=False)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("name", list(CALLBACKS))
def test_finalizer_calling_back_during_a_call_does_not_deadlock(name, tmp_path):
    setup, call, callback = CALLBACKS[name]
    out = run_child(f"""
        {setup}
        want = {call}
        got = under_collections(lambda: {call}, lambda: {callback})
        assert same(got, want)
        print(Finalizer.ran)
    """, tmp_path)
    assert int(out) > 0, "no finalizer ran during the call: the fixture shows nothing"


def test_finalizer_releasing_the_gil_while_another_thread_calls_the_store(tmp_path):
    # The finalizer sleeps (releasing the GIL) while the scan is in progress; a second thread
    # keeps calling the same store meanwhile.
    out = run_child("""
        s, root = store_with_pairs(PATH)
        want = s.full_scan(root)
        stop = threading.Event()
        calls = [0]

        def hammer():
            while not stop.is_set():
                s.get(root, 5)
                s.db_size()
                calls[0] += 1

        t = threading.Thread(target=hammer)
        t.start()
        try:
            for _ in range(5):
                got = under_collections(lambda: s.full_scan(root), lambda: time.sleep(0.001),
                                        budget=40)
                assert got == want
        finally:
            stop.set()
            t.join()
        print(Finalizer.ran, calls[0])
    """, tmp_path)
    ran, calls = map(int, out.split())
    assert ran > 0 and calls > 0


def test_poisoned_store_reports_under_collections(tmp_path):
    # The poisoned report is itself an exception object; it too is made after the mutex is
    # released, so a finalizer calling back meets the same report instead of a deadlock.
    out = run_child("""
        s, root = store_with_pairs(PATH, n=10)
        try:
            s._abort_for_tests()
        except BaseException:
            pass
        seen = []

        def callback():
            try:
                s.get(root, 1)
            except RuntimeError as e:
                seen.append(str(e))

        for _ in range(20):
            try:
                under_collections(lambda: s.get(root, 1), callback, budget=5)
            except RuntimeError as e:
                seen.append(str(e))
        print(len(seen), seen[0])
    """, tmp_path)
    count, message = out.split(" ", 1)
    assert int(count) > 0
    assert message.strip() == "store poisoned: a prior operation panicked; reopen the store"
