"""Bounded store torture: a writer killed with SIGKILL at random points in each durability
mode, a reopen against the model after each kill, and readers in other processes checking
every snapshot they see (the long run is scripts/torture_store.py)."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "scripts" / "torture_store.py"
SECONDS = float(os.environ.get("ZAVMIR_TORTURE_SECONDS", "20"))


def torture(mode, tmp_path, readers):
    done = subprocess.run([sys.executable, str(SCRIPT), "--mode", mode, "--seconds", str(SECONDS),
                           "--readers", str(readers), "--dir", str(tmp_path)],
                          capture_output=True, text=True, timeout=SECONDS * 4 + 120)
    assert done.stdout.strip(), done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["mode"] == mode
    return done, report


@pytest.mark.parametrize("mode", ["journal", "wal", "checkpoint"])
def test_killed_writer_never_loses_or_tears_a_transaction(mode, tmp_path):
    done, report = torture(mode, tmp_path, readers=0)
    assert done.returncode == 0, done.stdout + done.stderr
    assert report["cycles"] > 0 and report["transactions"] > 0


# Known fault: a reader without a lock validates its snapshot fence before it reads a page
# from the main file, so a checkpoint (or the recovery of a restarted writer) that copies
# log frames into the main file in between hands it a page of a newer commit.
@pytest.mark.xfail(reason="read-only snapshots can mix in pages of a concurrent checkpoint",
                   strict=False)
@pytest.mark.parametrize("mode", ["wal", "checkpoint"])
def test_readers_only_see_committed_states(mode, tmp_path):
    done, report = torture(mode, tmp_path, readers=2)
    assert report["snapshots_checked"] > 0
    assert report["reader_errors"] == [], report["reader_errors"]
    assert done.returncode == 0, done.stdout + done.stderr
