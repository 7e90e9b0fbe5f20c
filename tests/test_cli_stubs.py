"""The generated type stubs: present beside the module with py.typed, and mypy checks a typed
usage file against them (and catches a wrong call, so the stubs are not Any)."""

from __future__ import annotations

import os
import pathlib
import site
import subprocess
import sys
import sysconfig

import pytest

import zavmir_native

USAGE = pathlib.Path(__file__).resolve().parent / "typed" / "usage.py"
ENGINE_USAGE = USAGE.with_name("engine_usage.py")
# The untyped stand-in of the host's zavmir.errors, which the engine stub imports.
HOST_STANDIN = [d for d in (pathlib.Path(__file__).resolve().parents[1] / "python",
                            pathlib.Path(__file__).resolve().parents[1] / "python" / "zavmir-errors-standin")
                if (d / "zavmir" / "errors.py").is_file()]
STUB_DIR = pathlib.Path(zavmir_native.__file__).parent / "zavmir_native"


def mypy(*files: pathlib.Path) -> subprocess.CompletedProcess:
    pytest.importorskip("mypy")
    # An installed module is found in site-packages (which mypy refuses in MYPYPATH); a build
    # folder on PYTHONPATH is named.
    site_dirs = {pathlib.Path(p).resolve() for p in (*site.getsitepackages(), sysconfig.get_paths()["platlib"])}
    paths = [*([] if STUB_DIR.parent.resolve() in site_dirs else [STUB_DIR.parent]), *HOST_STANDIN]
    env = {**os.environ, "MYPYPATH": os.pathsep.join(map(str, paths))}
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary",
                           "--cache-dir", os.devnull, *map(str, files)],
                          capture_output=True, text=True, env=env, timeout=300)


def test_stubs_cover_every_submodule_with_a_marker():
    assert (STUB_DIR / "py.typed").is_file()
    assert sorted(p.stem for p in STUB_DIR.glob("*.pyi")) == sorted(["__init__", *zavmir_native.__all__])
    init = (STUB_DIR / "__init__.pyi").read_text()
    assert "__nanobind_internals__" not in init
    assert "def betweenness_centrality(" in (STUB_DIR / "graph.pyi").read_text()


def test_mypy_accepts_typed_usage_and_rejects_wrong_calls(tmp_path):
    ok = mypy(USAGE)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    bad = tmp_path / "bad.py"
    bad.write_text("from zavmir_native import hd, vec\n"
                   "index = vec.ExactIndex('384', 10)\n"
                   "text: str = hd.bsc_hamming(b'', b'')\n")
    out = mypy(bad).stdout
    assert 'Argument 1 to "ExactIndex" has incompatible type "str"; expected "int"' in out
    assert 'expression has type "float", variable has type "str"' in out


@pytest.mark.skipif(not hasattr(zavmir_native.engine, "Connection"),
                    reason="zavmir_native.engine has no Connection in this build (engine classes not merged)")
def test_mypy_accepts_typed_engine_usage():
    ok = mypy(ENGINE_USAGE)
    assert ok.returncode == 0, ok.stdout + ok.stderr
