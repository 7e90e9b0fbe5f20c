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


def torture(mode, tmp_path, readers, reopen=False):
    args = ["--mode", mode, "--seconds", str(SECONDS), "--readers", str(readers),
            "--dir", str(tmp_path)] + (["--reopen"] if reopen else [])
    done = subprocess.run([sys.executable, str(SCRIPT), *args],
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


# Readers refreshing one snapshot, and readers taking a fresh snapshot for every scan (which
# lands more snapshots inside a checkpoint or a writer's open).
@pytest.mark.parametrize("mode,reopen", [("wal", False), ("checkpoint", False),
                                         ("checkpoint", True)])
def test_readers_only_see_committed_states(mode, reopen, tmp_path):
    done, report = torture(mode, tmp_path, readers=2, reopen=reopen)
    assert report["snapshots_checked"] > 0
    # No mixed snapshot, no false error, and every fence error settled by a later good scan.
    assert report["reader_errors"] == [], report["reader_errors"]
    assert report["false_errors"] == 0, report["examples"]
    assert done.returncode == 0, done.stdout + done.stderr
