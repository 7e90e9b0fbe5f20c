"""Read-only processes against a live writer: every scan is one committed state, or a fence
error that a refresh or reopen resolves.

The writer (this process) commits, checkpoints every few commits and now and then closes and
reopens the store (which replays the log it left). Every committed state is recognisable
from its rows alone: row 0 holds the commit number and, per key, the commit that last wrote
it; every other row's value is derived from its key and that commit. A scan that mixes two
states cannot pass the check.
"""

import gc
import json
import os
import random
import struct
import subprocess
import sys
import textwrap
import time

from zavmir_native.store import Store

KEYS = 150
WRITER_SECONDS = float(os.environ.get("KELVO_SNAPSHOT_TEST_SECONDS", "6"))

COMMON = textwrap.dedent(
    """
    import struct

    KEYS = %d

    def value(key, commit):
        length = 40 + (key * 7919 + commit * 104729) %% 12000  # some values overflow
        stamp = struct.pack(">qI", key, commit)
        return (stamp * (length // len(stamp) + 1))[:length]

    def manifest(commit, writers):
        return struct.pack(">I", commit) + b"".join(struct.pack(">I", w) for w in writers)

    def check(rows):
        \"\"\"None when rows are one committed state, else what is wrong.\"\"\"
        if not rows or rows[0][0] != 0:
            return "no manifest row"
        head = rows[0][1]
        writers = struct.unpack(">%%dI" %% KEYS, head[4:])
        want = {k + 1: w for k, w in enumerate(writers) if w}
        got = dict(rows[1:])
        if sorted(got) != sorted(want):
            return "keys %%s, manifest of commit %%d says %%s" %% (
                sorted(got)[:8], struct.unpack(">I", head[:4])[0], sorted(want)[:8])
        for k, w in want.items():
            if got[k] != value(k, w):
                return "key %%d is not the value of commit %%d" %% (k, w)
        return None
    """
    % KEYS
)

READER = COMMON + textwrap.dedent(
    """
    import json, random, sys, time
    from zavmir import errors
    from zavmir_native.store import Store

    path, root, deadline = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    rng = random.Random(int(sys.argv[4]))
    stats = {"scans": 0, "mixed": [], "false_errors": [], "fences": 0, "resolved": 0,
             "reopens": 0}

    def open_store():
        while True:
            try:
                s = Store.open_read_only(path)
                s.set_cache_pages(rng.choice([0, 4, None]))
                return s
            except errors.OperationalError:
                time.sleep(0.001)

    store = open_store()
    fenced = False
    while time.time() < deadline or fenced:
        try:
            if fenced:
                if rng.random() < 0.2:
                    del store
                    store = open_store()
                    stats["reopens"] += 1
                else:
                    store.refresh_read_only()
            elif rng.random() < 0.5:
                store.refresh_read_only()
            rows = store.full_scan(root)
            if fenced:
                stats["resolved"] += 1
                fenced = False
            stats["scans"] += 1
            problem = check(rows)
            if problem:
                stats["mixed"].append(problem)
        except errors.OperationalError:
            stats["fences"] += int(not fenced)
            fenced = True
        except Exception as e:  # any other error is a false one
            stats["false_errors"].append("%s: %s" % (type(e).__name__, e))
            fenced = False
            store = open_store()
    print(json.dumps(stats))
    """
)

namespace = {}
exec(COMMON, namespace)
value, manifest, check = namespace["value"], namespace["manifest"], namespace["check"]


def run_writer(path, seconds, rng):
    """Commits random changes for `seconds`; returns (commits, checkpoints, reopens)."""
    writers = [0] * KEYS
    commits = checkpoints = reopens = 0
    store = Store.open(path)
    store.enable_wal_mode()
    root = store.create_tree()
    store.insert(root, 0, manifest(0, writers))
    yield root
    deadline = time.time() + seconds
    while time.time() < deadline:
        commits += 1
        store.begin_write()
        for key in rng.sample(range(1, KEYS + 1), rng.randint(1, 15)):
            if writers[key - 1] and rng.random() < 0.3:
                store.delete(root, key)
                writers[key - 1] = 0
            else:
                store.insert(root, key, value(key, commits))
                writers[key - 1] = commits
        store.insert(root, 0, manifest(commits, writers))
        store.commit()
        assert check(store.full_scan(root)) is None
        # Fixed periods, so a slow machine still sees checkpoints and reopens.
        if commits % 5 == 0:
            store.checkpoint()
            checkpoints += 1
        if commits % 40 == 0:
            del store
            gc.collect()
            store = Store.open(path)  # replays the log the last writer left
            reopens += 1
    assert store.check_integrity(root) == []
    del store
    gc.collect()
    yield commits, checkpoints, reopens


def test_readers_see_only_committed_states_under_a_live_writer(tmp_path):
    path = str(tmp_path / "live.db")
    rng = random.Random(2024)
    writer = run_writer(path, WRITER_SECONDS, rng)
    root = next(writer)
    deadline = time.time() + WRITER_SECONDS
    readers = [
        subprocess.Popen([sys.executable, "-c", READER, path, str(root), str(deadline), str(seed)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for seed in range(3)
    ]
    commits, checkpoints, reopens = next(writer)
    results = []
    for proc in readers:
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        results.append(json.loads(out))
    summary = (commits, checkpoints, reopens,
               [{k: v if isinstance(v, int) else len(v) for k, v in s.items()} for s in results])
    assert commits > 50 and checkpoints > 5 and reopens > 0, summary
    for stats in results:
        assert stats["mixed"] == [], (summary, stats["mixed"][:5])
        assert stats["false_errors"] == [], (summary, stats["false_errors"][:5])
        assert stats["scans"] > 20, summary
        assert stats["resolved"] == stats["fences"], summary  # every fence error was resolved
    assert sum(s["fences"] for s in results) > 0, summary
