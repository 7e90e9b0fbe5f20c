"""Runs benchmark suites: python3 benchmarks/run.py [--quick] [suite ...] (default: all).

Prints one table per suite and writes benchmarks/results/<suite>.json. A suite whose own tools
or every peer are missing is skipped with the reason; missing peers leave out only their rows.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from benchmarks import harness  # noqa: E402


def available_suites() -> list[str]:
    return sorted(p.stem for p in (HERE / "suites").glob("*.py") if not p.stem.startswith("_"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("suites", nargs="*", help=f"suites to run (default all): {available_suites()}")
    parser.add_argument("--quick", action="store_true", help="small sizes and few repeats (default: full)")
    args = parser.parse_args()
    if args.quick:
        os.environ[harness.QUICK_ENV] = "1"
    suites = args.suites or available_suites()
    out_dir = HERE / "results"
    out_dir.mkdir(exist_ok=True)
    for name in suites:
        print(f"\n## suite {name}")
        try:
            module = importlib.import_module(f"benchmarks.suites.{name}")
            # A suite that times in processes of its own gives its rows; the others give cases.
            rows = list(module.rows()) if hasattr(module, "rows") else harness.run_cases(name, module.cases())
        except ImportError as e:
            print(f"skipped: {e.name or e} is not installed")
            continue
        except SystemExit as e:
            print(f"skipped: {e}")
            continue
        harness.print_table(rows)
        (out_dir / f"{name}.json").write_text(json.dumps(rows, indent=2))
    if harness.MISSING:
        print(f"\nnot installed (their rows are left out): {', '.join(sorted(harness.MISSING))}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
