"""Bounded engine torture: a writer killed with SIGKILL inside DDL, executemany, UPDATE and
DELETE, readers in other processes checking a table invariant through every access path, and
a check after each recovery (the long run is scripts/torture_engine.py)."""

import json
import os
import pathlib
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "scripts" / "torture_engine.py"
SECONDS = float(os.environ.get("ZAVMIR_TORTURE_SECONDS", "20"))


def test_killed_engine_writer_leaves_every_path_consistent(tmp_path):
    done = subprocess.run([sys.executable, str(SCRIPT), "--seconds", str(SECONDS), "--readers", "2",
                           "--dir", str(tmp_path)],
                          capture_output=True, text=True, timeout=SECONDS * 4 + 180)
    assert done.stdout.strip(), done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["failures"] == [], report["failures"][:10]
    assert report["kills"] > 0 and report["statements"] > 0
    assert all(r["checks"] > 0 for r in report["readers"]), report["readers"]
    assert done.returncode == 0, done.stderr[-2000:]
