#!/usr/bin/env python3
"""Engine torture: a writer process running DDL, executemany, UPDATE and DELETE is killed
with SIGKILL at random points; reader processes check a table invariant through every access
path the whole time; after each kill a reopen checks it again.

The table t(id, kind, n) holds rows in pairs that share an id and a kind and whose n cancel
(+v and -v); every writing statement keeps that true: executemany inserts whole pairs, an
UPDATE moves both rows of an id to another kind, a DELETE removes both rows of an id. So in
every committed state, whatever path answers: the count is even, SUM(n) is 0, each kind's
count (index probe and scan) is even and they add up to the total, MAX(n) is -MIN(n) and
the top of ORDER BY n DESC, and an id has an even number of rows summing to 0. A torn statement or a stale index,
memo or sidecar breaks one of these.

Usage: scripts/torture_engine.py [--seconds S] [--readers N] [--seed N] [--dir PATH]
Prints one JSON report (kills, statements, reader checks, fence retries, failures) and exits
non-zero when any check failed.
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

KINDS = [f"k{i}" for i in range(6)]
IDS = 400


def writer(path, seed):
    """Runs statements until killed; prints each statement number after it returns."""
    from zavmir_native.engine import Connection

    conn = Connection.open(path)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("CREATE TABLE IF NOT EXISTS t (id TEXT, kind TEXT, n INTEGER)")
    conn.execute("CREATE INDEX IF NOT EXISTS t_kind ON t (kind)")
    rng = random.Random(seed)
    step = 0
    while True:
        step += 1
        r = rng.random()
        if r < 0.35:
            rows = []
            for _ in range(rng.randint(1, 40)):
                pid, kind, v = f"p{rng.randrange(IDS)}", rng.choice(KINDS), rng.randint(1, 10**6)
                rows += [(pid, kind, v), (pid, kind, -v)]
            conn.executemany("INSERT INTO t (id, kind, n) VALUES (?, ?, ?)", rows)
        elif r < 0.6:
            conn.execute("UPDATE t SET kind = ? WHERE id = ?",
                         (rng.choice(KINDS), f"p{rng.randrange(IDS)}"))
        elif r < 0.8:
            conn.execute("DELETE FROM t WHERE id = ?", (f"p{rng.randrange(IDS)}",))
        elif r < 0.85:
            conn.execute(f"CREATE TABLE IF NOT EXISTS aux{rng.randrange(20)} (a TEXT, b INTEGER)")
        elif r < 0.9:
            conn.execute("CREATE INDEX IF NOT EXISTS t_n ON t (n)")
        elif r < 0.95:
            conn.persist_col_indexes()
        else:
            conn.execute("BEGIN")
            conn.execute("DELETE FROM t WHERE id = ?", (f"p{rng.randrange(IDS)}",))
            conn.execute("SELECT id FROM t WHERE kind = ?", (rng.choice(KINDS),)).fetchall()
            conn.execute("ROLLBACK" if rng.random() < 0.5 else "COMMIT")
        print(step, flush=True)


def check(conn):
    """The invariant through every path; returns a list of violations."""
    bad = []
    one = lambda sql, p=(): conn.execute(sql, p).fetchone()[0]  # noqa: E731
    total = one("SELECT COUNT(*) FROM t")
    if total % 2:
        bad.append(f"odd count {total}")
    if (one("SELECT SUM(n) FROM t") or 0) != 0:
        bad.append("sum not 0")
    by_kind = 0
    for kind in KINDS:
        probe = one("SELECT COUNT(*) FROM t WHERE kind = ?", (kind,))
        listed = len(conn.execute("SELECT id FROM t WHERE kind = ?", (kind,)).fetchall())
        if probe != listed or probe % 2:
            bad.append(f"kind {kind}: count {probe}, rows {listed}")
        by_kind += listed
    if by_kind != total:
        bad.append(f"kinds hold {by_kind} of {total}")
    hi, lo = one("SELECT MAX(n) FROM t"), one("SELECT MIN(n) FROM t")
    top = conn.execute("SELECT n FROM t ORDER BY n DESC LIMIT 1").fetchall()
    if (hi is None) != (total == 0) or (hi is not None and (hi != -lo or top[0][0] != hi)):
        bad.append(f"max {hi} min {lo} top {top}")
    for pid in random.sample(range(IDS), 5):
        ns = [r[0] for r in conn.execute("SELECT n FROM t WHERE id = ? LIMIT 1000", (f"p{pid}",))]
        if len(ns) % 2 or sum(ns) != 0:
            bad.append(f"id p{pid}: {ns}")
    return bad


def reader(path, seconds):
    """Checks fresh and refreshed snapshots; prints one JSON line."""
    from zavmir_native.engine import Connection, SnapshotFenceError

    stop = time.monotonic() + seconds
    checks, fences, failures = 0, 0, []
    raw = None
    while time.monotonic() < stop and len(failures) < 5:
        try:
            if raw is None or random.random() < 0.3:
                if raw is not None:
                    raw.close()
                raw = Connection.open_read_only(path)
            else:
                raw.raw_conn().refresh()
            failures += check(raw)
            checks += 1
        except SnapshotFenceError:
            fences += 1
            raw = None
        except Exception as e:  # noqa: BLE001 - every other failure is a finding
            failures.append(f"{type(e).__name__}: {e}")
            raw = None
    print(json.dumps({"checks": checks, "fences": fences, "failures": failures}), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--readers", type=int, default=2)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dir")
    ap.add_argument("--role", choices=["writer", "reader"])
    ap.add_argument("--path")
    args = ap.parse_args()
    if args.role == "writer":
        return writer(args.path, args.seed)
    if args.role == "reader":
        return reader(args.path, args.seconds)

    from zavmir_native.engine import Connection

    root = args.dir or tempfile.mkdtemp(prefix="kelvo-engine-torture-")
    path = os.path.join(root, "records.db")
    me = [sys.executable, os.path.abspath(__file__), "--path", path]
    rng = random.Random(args.seed)
    conn = Connection.open(path)  # the table exists before any reader starts
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("CREATE TABLE IF NOT EXISTS t (id TEXT, kind TEXT, n INTEGER)")
    conn.close()
    readers = [subprocess.Popen(me + ["--role", "reader", "--seconds", str(args.seconds)],
                                stdout=subprocess.PIPE, text=True) for _ in range(args.readers)]
    report = {"kills": 0, "statements": 0, "failures": []}
    stop = time.monotonic() + args.seconds
    cycle = 0
    while time.monotonic() < stop and not report["failures"]:
        cycle += 1
        w = subprocess.Popen(me + ["--role", "writer", "--seed", str(args.seed * 7919 + cycle)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(rng.uniform(0.05, 1.5))
        w.send_signal(signal.SIGKILL)
        out, err = w.communicate()
        report["kills"] += 1
        report["statements"] += len(out.split())
        if w.returncode != -signal.SIGKILL:
            report["failures"].append(f"writer exited {w.returncode}: {err[-500:]}")
            break
        conn = Connection.open(path)  # recovery
        report["failures"] += [f"after kill {cycle}: {b}" for b in check(conn)]
        conn.close()
    report["readers"] = []
    for r in readers:
        out, _ = r.communicate(timeout=args.seconds + 120)
        got = json.loads(out.strip().splitlines()[-1]) if out.strip() else {"failures": ["no report"]}
        report["readers"].append(got)
        report["failures"] += got["failures"]
    print(json.dumps(report))
    return 1 if report["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
