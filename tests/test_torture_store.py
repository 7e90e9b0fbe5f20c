"""Bounded store torture: a writer killed with SIGKILL at random points in each durability
mode, readers in other processes, a reopen against the model after each kill (the long run
is scripts/torture_store.py)."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "scripts" / "torture_store.py"
SECONDS = float(os.environ.get("ZAVMIR_TORTURE_SECONDS", "25"))


@pytest.mark.parametrize("mode", ["journal", "wal", "checkpoint"])
def test_killed_writer_never_loses_or_tears_a_transaction(mode, tmp_path):
    done = subprocess.run([sys.executable, str(SCRIPT), "--mode", mode, "--seconds", str(SECONDS),
                           "--dir", str(tmp_path)],
                          capture_output=True, text=True, timeout=SECONDS * 4 + 120)
    assert done.returncode == 0, done.stdout + done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["mode"] == mode
    assert report["cycles"] > 0 and report["transactions"] > 0
    if mode != "journal":
        assert report["snapshots_checked"] > 0
