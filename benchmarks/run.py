"""Runs benchmark suites: python3 benchmarks/run.py [suite ...] (default: all).

Prints one table per suite and writes benchmarks/results/<suite>.json.
"""

from __future__ import annotations

import argparse
import importlib
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from benchmarks.harness import print_table, run_cases  # noqa: E402


def available_suites() -> list[str]:
    return sorted(p.stem for p in (HERE / "suites").glob("*.py") if not p.stem.startswith("_"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("suites", nargs="*", help=f"suites to run (default all): {available_suites()}")
    args = parser.parse_args()
    suites = args.suites or available_suites()
    out_dir = HERE / "results"
    out_dir.mkdir(exist_ok=True)
    for name in suites:
        module = importlib.import_module(f"benchmarks.suites.{name}")
        print(f"\n## suite {name}")
        rows = run_cases(name, module.cases())
        print_table(rows)
        (out_dir / f"{name}.json").write_text(json.dumps(rows, indent=2))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
