"""Finds the source checkout (for the benchmark suites and the test copy of the model files)."""

from __future__ import annotations

import os
import pathlib

SOURCE_ENV = "ZAVMIR_SOURCE_DIR"


def is_checkout(d: pathlib.Path) -> bool:
    return (d / "benchmarks" / "harness.py").is_file() and (d / "pyproject.toml").is_file()


def checkout_root() -> pathlib.Path | None:
    """$ZAVMIR_SOURCE_DIR when set; otherwise the nearest checkout above the working directory
    or above this package (when it runs from the source tree)."""
    if os.environ.get(SOURCE_ENV):
        d = pathlib.Path(os.environ[SOURCE_ENV]).resolve()
        return d if is_checkout(d) else None
    for start in (pathlib.Path.cwd().resolve(), pathlib.Path(__file__).resolve().parent):
        for d in (start, *start.parents):
            if is_checkout(d):
                return d
    return None
