#!/usr/bin/env python3
"""Store torture: a writer process under random load is killed with SIGKILL at random
points; readers in other processes check every snapshot they see; after each kill a reopen
(with recovery) checks the store against a model and runs the integrity check.

Every transaction is derived from (seed, transaction number) alone and writes its number
under key 0, so the number read back names the exact state the store must hold: the model
replays the transactions up to it. The writer reports each commit as it returns; after a
kill the store must hold the last reported transaction or the one in flight, complete and
nothing else (no lost and no partial transaction).

Modes: "journal" (rollback journal), "wal" (write-ahead log, never checkpointed by hand),
"checkpoint" (write-ahead log, checkpoints between transactions). Readers run beside the
writer in the write-ahead modes (a reader without a lock may not overlap a journal commit).

Usage: scripts/torture_store.py [--mode journal|wal|checkpoint|all] [--cycles N]
                                [--seconds S] [--seed N] [--dir PATH] [--readers N]
                                [--reopen]
Prints one JSON report per mode (cycles, transactions, snapshots checked, fence errors and
the good scans that followed them, false errors, reader errors); exits non-zero at the
first inconsistency after a kill, or after the run when a reader saw a snapshot that is not
a committed state, failed with anything but the fence error, or never got past a fence
error.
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

KEYS = 300          # data keys 1..KEYS; key 0 holds the transaction number
SPILL = 9000        # values this long spill into overflow chains
MODES = ("journal", "wal", "checkpoint")


def txn_ops(seed, txn):
    """The operations of transaction `txn`: ("put", key, value) or ("del", key)."""
    rng = random.Random(seed * 1_000_003 + txn)
    ops = []
    for _ in range(rng.randint(1, 12)):
        key = rng.randint(1, KEYS)
        if rng.random() < 0.3:
            ops.append(("del", key))
        else:
            size = SPILL + rng.randint(0, 9000) if rng.random() < 0.05 else rng.randint(0, 200)
            ops.append(("put", key, rng.randbytes(size)))
    # Now and then a large batch that grows and shrinks the tree by many pages.
    if rng.random() < 0.05:
        lo = rng.randint(1, KEYS - 100)
        delete = rng.random() < 0.5
        for key in range(lo, lo + 100):
            ops.append(("del", key) if delete else ("put", key, rng.randbytes(rng.randint(50, 300))))
    return ops


def apply_ops(model, ops):
    for op in ops:
        if op[0] == "put":
            model[op[1]] = op[2]
        else:
            model.pop(op[1], None)


def txn_bytes(txn):
    return txn.to_bytes(8, "big")


class Model:
    """The expected contents after each transaction, advanced on demand."""

    def __init__(self, seed):
        self.seed = seed
        self.txn = 0
        self.rows = {}

    def at(self, txn):
        if txn < self.txn:
            raise AssertionError(f"transaction number went back from {self.txn} to {txn}")
        while self.txn < txn:
            self.txn += 1
            apply_ops(self.rows, txn_ops(self.seed, self.txn))
        expected = dict(self.rows)
        if txn > 0:
            expected[0] = txn_bytes(txn)
        return expected


def describe_difference(rows, expected):
    missing = sorted(set(expected) - set(rows))
    extra = sorted(set(rows) - set(expected))
    changed = sorted(k for k in set(rows) & set(expected) if rows[k] != expected[k])
    return f"{len(rows)} rows, missing keys {missing[:10]}, extra {extra[:10]}, changed {changed[:10]}"


def read_txn(rows):
    if not rows:
        return 0
    if 0 not in rows:
        raise AssertionError("key 0 is missing from a non-empty store")
    return int.from_bytes(rows[0], "big")


# ---- child processes


def writer(path, root, mode, seed, first_txn):
    from zavmir_native.store import Store

    store = Store.open(path)
    rng = random.Random(seed ^ first_txn ^ os.getpid())
    print("ready", flush=True)
    txn = first_txn
    while True:
        ops = txn_ops(seed, txn)
        if rng.random() < 0.1:  # a transaction that is rolled back leaves no trace
            store.begin_write()
            store.insert(root, 0, b"rolled back")
            apply_store(store, root, txn_ops(seed + 1, txn))
            store.rollback()
        store.begin_write()
        apply_store(store, root, ops)
        store.insert(root, 0, txn_bytes(txn))
        store.commit()
        print(txn, flush=True)
        txn += 1
        if mode == "checkpoint" and rng.random() < 0.3:
            store.checkpoint()


def apply_store(store, root, ops):
    for op in ops:
        if op[0] == "put":
            store.insert(root, op[1], op[2])
        else:
            store.delete(root, op[1])


def reader(path, root, seed, reopen):
    """Checks snapshots until stdin closes; prints what it saw as one JSON line. With reopen
    every scan takes a fresh snapshot (a new read-only open) instead of a refresh.

    A fence error (OperationalError: the snapshot was overtaken) is expected and must be
    followed by a successful refresh (or reopen) and scan; any other error is a false error.
    """
    import select

    from zavmir.errors import OperationalError
    from zavmir_native.store import Store

    model = Model(seed)
    store = None
    stats = {"checked": 0, "fence_errors": 0, "recovered_after_fence": 0, "false_errors": 0,
             "false_error_examples": [], "went_back": [], "went_back_count": 0}
    newest = 0
    fenced = False  # a fence error not yet followed by a good scan
    stop_by = None  # once asked to stop: the time left to settle an open fence error
    events = []  # the last few steps, reported with a bad snapshot

    def note(*what):
        events.append(what)
        del events[:-12]

    while True:
        if stop_by is None and select.select([sys.stdin], [], [], 0)[0]:
            stop_by = time.monotonic() + 10
        if stop_by is not None and (not fenced or time.monotonic() > stop_by):
            break
        try:
            if store is None or reopen:
                store = Store.open_read_only(path)
                note("open")
            else:
                changed = store.refresh_read_only()
                note("refresh", changed)
                if not changed and not fenced:
                    time.sleep(0.002)
                    continue
            rows = dict(store.full_scan(root))
        except OperationalError as e:
            if "read-only snapshot invalidated" not in str(e):
                raise
            note("fence", str(e)[-40:])
            stats["fence_errors"] += 1
            fenced = True
            time.sleep(0.001)
            continue
        except Exception as e:  # noqa: BLE001 - every other error is a finding
            stats["false_errors"] += 1
            if len(stats["false_error_examples"]) < 5:
                stats["false_error_examples"].append(f"{type(e).__name__}: {e}")
            store = None
            time.sleep(0.005)
            continue
        txn = read_txn(rows)
        if txn < newest:
            # An older snapshot than one seen before: counted, and checked like any other.
            stats["went_back_count"] += 1
            if len(stats["went_back"]) < 20:
                stats["went_back"].append([newest, txn])
        newest = max(newest, txn)
        if txn < model.txn:
            model = Model(seed)
        expected = model.at(txn)
        if rows != expected:
            print(json.dumps({"error": f"snapshot of transaction {txn} differs from the model: "
                                       f"{describe_difference(rows, expected)}; "
                                       f"{explain_mix(seed, rows, txn)}; "
                                       f"{second_look(store, root, rows)}; steps {events}"}),
                  flush=True)
            return
        note("scan", txn)
        stats["checked"] += 1
        if fenced:
            stats["recovered_after_fence"] += 1
            fenced = False
    if fenced:
        print(json.dumps({"error": "a fence error was never followed by a good scan"}), flush=True)
        return
    print(json.dumps(stats), flush=True)


def second_look(store, root, rows):
    """Whether the same snapshot still reads the same rows (a stale cache does), and what a
    fresh snapshot holds."""
    try:
        again = "same rows" if dict(store.full_scan(root)) == rows else "other rows"
    except Exception as e:  # noqa: BLE001
        again = f"{type(e).__name__}"
    return f"rescan of the same snapshot: {again}"


def explain_mix(seed, rows, txn, span=40):
    """For each key that differs from state `txn`: the nearby states whose value it holds."""
    model = Model(seed)
    states = {}
    for t in range(max(0, txn - span), txn + span + 1):
        states[t] = model.at(t)
    bad = [k for k in set(rows) | set(states[txn]) if rows.get(k) != states[txn].get(k)]
    out = []
    for k in sorted(bad)[:8]:
        match = [t for t, st in states.items() if st.get(k) == rows.get(k)]
        out.append(f"key {k} matches states {match[:3]}..{match[-3:]}" if match else f"key {k}: no state")
    return "; ".join(out)


# ---- the parent


def python_child(*args):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def verify(path, root, model, acked):
    """Reopens with recovery; returns the committed transaction number."""
    import gc

    from zavmir_native.store import Store

    store = Store.open(path)
    try:
        rows = dict(store.full_scan(root))
        txn = read_txn(rows)
        if txn not in (acked, acked + 1):
            raise AssertionError(f"store holds transaction {txn}, last acknowledged {acked}")
        expected = model.at(txn)
        if rows != expected:
            raise AssertionError(f"store after transaction {txn} differs from the model: "
                                 f"{describe_difference(rows, expected)}")
        # Pages appended by a transaction that never committed stay past db_size until the
        # file grows over them: expected after a kill, never read.
        problems = [p for p in store.check_integrity(root) if "trailing pages past" not in p]
        if problems:
            raise AssertionError(f"integrity check after transaction {txn}: {problems[:5]}")
        return txn
    finally:
        del store
        gc.collect()


def run_mode(mode, cycles, seconds, seed, base_dir, readers=2, reopen=False):
    from zavmir_native.store import Store

    path = os.path.join(base_dir, f"{mode}.db")
    for suffix in ("", ".journal", "-wal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    store = Store.open(path)
    root = store.create_tree()
    if mode != "journal":
        store.enable_wal_mode()
    del store
    import gc
    gc.collect()

    model = Model(seed)
    rng = random.Random(seed)
    txn = 0
    totals = {"snapshots_checked": 0, "fence_errors": 0, "recovered_after_fence": 0,
              "false_errors": 0, "older_snapshots_after_newer": 0}
    examples = []
    done = 0
    deadline = time.monotonic() + seconds if seconds else None
    # Readers live across the writer's deaths, as they would beside a crashing daemon.
    count = readers if mode != "journal" else 0
    readers = [python_child("reader", path, root, seed, int(reopen)) for _ in range(count)]
    while (cycles is None or done < cycles) and (deadline is None or time.monotonic() < deadline):
        w = python_child("writer", path, root, mode, seed, txn + 1)
        if w.stdout.readline().strip() != "ready":
            raise AssertionError(f"writer failed to start: {w.communicate()}")
        time.sleep(rng.uniform(0.0, 0.4))
        w.send_signal(signal.SIGKILL)
        # Read through the same buffered reader as "ready": it may hold acknowledgements.
        out = w.stdout.read()
        w.wait()
        acked = txn
        for line in out.split():
            acked = int(line)
        txn = verify(path, root, model, acked)
        done += 1
    reader_errors = []
    for r in readers:
        r.stdin.close()
        line = r.stdout.readline()
        r.wait(timeout=60)
        result = json.loads(line) if line else {"error": "reader died"}
        if "error" in result:
            reader_errors.append(result["error"])
            continue
        totals["snapshots_checked"] += result["checked"]
        totals["older_snapshots_after_newer"] += result["went_back_count"]
        for key in ("fence_errors", "recovered_after_fence", "false_errors"):
            totals[key] += result[key]
        examples += result["went_back"][:3] + result["false_error_examples"][:3]
        if result["false_errors"]:
            reader_errors.append(f"false errors: {result['false_error_examples']}")
    return {"mode": mode, "cycles": done, "transactions": txn, **totals, "examples": examples,
            "reader_errors": reader_errors}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "writer":
        path, root, mode, seed, first = sys.argv[2:7]
        writer(path, int(root), mode, int(seed), int(first))
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "reader":
        reader(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1")
        return 0
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--mode", choices=MODES + ("all",), default="all")
    p.add_argument("--cycles", type=int, help="kill cycles per mode")
    p.add_argument("--seconds", type=float, help="time per mode")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--dir", help="working directory (default: a temporary one)")
    p.add_argument("--readers", type=int, default=2, help="reader processes (write-ahead modes)")
    p.add_argument("--reopen", action="store_true",
                   help="readers open a fresh snapshot for every scan instead of refreshing")
    args = p.parse_args()
    if args.cycles is None and args.seconds is None:
        args.cycles = 50
    modes = MODES if args.mode == "all" else (args.mode,)
    failed = False
    with tempfile.TemporaryDirectory(prefix="kelvo-torture-", dir=args.dir) as d:
        for mode in modes:
            report = run_mode(mode, args.cycles, args.seconds, args.seed, d, args.readers,
                              args.reopen)
            print(json.dumps(report), flush=True)
            failed = failed or bool(report["reader_errors"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
